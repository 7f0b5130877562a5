// The model check against the synthetic model and damaged copies of it. Every damaged file here
// is one whisper.cpp either refuses or aborts the process on.
#include "engine/ModelCheck.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "sidecar/testing/temp_dir.h"

namespace lotisk {
namespace {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, because
// the stream fails before the first character.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Reads a 4-byte integer in host byte order at offset at, with no bounds check, so callers pass
// only offsets that lie inside b.
int32_t i32At(const std::string& b, size_t at) {
  int32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void setI32(std::string& b, size_t at, int32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}

// The hyperparameters are eleven int32 values (44 bytes) after the 4-byte magic, and ftype is the
// last of them, so the mel header starts right behind it at 4 + 44.
constexpr size_t kHparams = 4;  // after the magic
constexpr size_t kFtype = 4 + 40;
constexpr size_t kMel = 4 + 44;  // n_mel, n_fft, then the filters

// Skips n_mel and n_fft (8 bytes) and n_mel * n_fft filter floats of 4 bytes each; with 80 and
// 201, for example, the vocabulary would start at 48 + 8 + 64320 = 64376.
size_t vocabAt(const std::string& b) {
  return kMel + 8 + static_cast<size_t>(i32At(b, kMel)) * i32At(b, kMel + 4) * 4;
}
// Offset of the first tensor record.
size_t tensorsAt(const std::string& b) {
  // The vocabulary is a token count followed by that many entries, each a 4-byte length and then
  // that many bytes.
  size_t at = vocabAt(b);
  int32_t count = i32At(b, at);
  at += 4;
  for (int32_t i = 0; i < count; ++i) at += 4 + static_cast<uint32_t>(i32At(b, at));
  return at;
}

// Offset of the last tensor record (the synthetic model has only f32 and f16 tensors).
size_t lastTensorAt(const std::string& b) {
  // Each tensor record is dims, name length and type (12 bytes), one int32 per dimension, the
  // name, then the data; the walk stops at the end of the file and returns the start of the last
  // record it passed.
  size_t at = tensorsAt(b), last = at;
  while (at < b.size()) {
    last = at;
    int32_t dims = i32At(b, at), nameLen = i32At(b, at + 4), type = i32At(b, at + 8);
    size_t elements = 1;
    // For example, 384 by 80 elements of type 1 with a 20-byte name span 12 + 8 + 20 + 30720 * 2 =
    // 61480 bytes.
    for (int32_t d = 0; d < dims; ++d) elements *= static_cast<size_t>(i32At(b, at + 12 + 4 * d));
    at += 12 + 4 * static_cast<size_t>(dims) + static_cast<size_t>(nameLen) +
          elements * (type == 0 ? 4 : 2);
  }
  return last;
}

// Both synthetic models, the multilingual one and the English-only one, must pass without an
// error.
TEST(ModelCheckTest, GoodModelsPass) {
  for (const char* path : {LOTISK_SYNTH_MODEL, LOTISK_SYNTH_EN_MODEL}) {
    SCOPED_TRACE(path);
    auto s = checkModelFile(path);
    EXPECT_TRUE(s.ok()) << s.message();
  }
}

TEST(ModelCheckTest, BadFilesAreErrors) {
  const std::string good = readAll(LOTISK_SYNTH_MODEL);
  // The cut offsets below must lie inside the good file, so it has to be large enough to hold
  // them.
  ASSERT_GT(good.size(), 1000000u);
  struct Case {
    std::string name;
    std::function<std::string()> bytes;
    std::string error;  // a part of the message
  };
  // Each call copies the good bytes before editing, so no case sees another case's damage.
  auto edited = [&](std::function<void(std::string&)> edit) {
    return [=] {
      std::string b = good;
      edit(b);
      return b;
    };
  };
  // A prefix of the good file, n bytes long.
  auto cut = [&](size_t n) { return [=] { return good.substr(0, n); }; };
  // Computed once on the good file; edits that write at this offset change only fields inside the
  // record, so the offset stays valid for the edited copy.
  const size_t tensors = tensorsAt(good);
  // Offsets used here: kHparams + 4 is the second hyperparameter and kHparams + 20 the sixth;
  // tensors + 8 is the first record's type, and tensors + 12 + 8 + 2 is the third name byte if the
  // first tensor has two dimensions. Cutting at the last record's start leaves every remaining
  // record whole, so the file is short by a tensor ("missing"), while four trailing junk bytes
  // read as a partial tensor header ("truncated").
  std::vector<Case> cases = {
      {"empty", cut(0), "bad magic"},
      {"garbage", [] { return std::string(4096, 'x'); }, "bad magic"},
      {"cut in the header", cut(20), "truncated in the header"},
      {"cut in the mel filters", cut(kMel + 100), "truncated in the mel filters"},
      {"cut in the vocabulary", cut(vocabAt(good) + 5000), "truncated in the vocabulary"},
      {"cut in a tensor header", cut(tensors + 6), "truncated"},
      {"cut in tensor data", cut(good.size() - 10), "truncated in tensor"},
      {"cut before the last tensor", cut(lastTensorAt(good)), "missing"},
      {"trailing bytes", edited([](std::string& b) { b += "junk"; }), "truncated"},
      {"f32 weights model", edited([](std::string& b) { setI32(b, kFtype, 0); }),
       "unsupported weight type 0"},
      {"vocabulary too large", edited([](std::string& b) { setI32(b, kHparams, 60000); }),
       "vocabulary size 60000"},
      {"audio context", edited([](std::string& b) { setI32(b, kHparams + 4, 1499); }),
       "context sizes"},
      // whisper_full crashes with 2 (the start tokens run past the positional embedding), samples
      // nothing with 8 and cuts the text off with 16.
      {"text context 2", edited([](std::string& b) { setI32(b, kHparams + 20, 2); }),
       "unsupported context sizes 1500/2"},
      {"text context 8", edited([](std::string& b) { setI32(b, kHparams + 20, 8); }),
       "unsupported context sizes 1500/8"},
      {"text context 16", edited([](std::string& b) { setI32(b, kHparams + 20, 16); }),
       "unsupported context sizes 1500/16"},
      {"text context 447", edited([](std::string& b) { setI32(b, kHparams + 20, 447); }),
       "unsupported context sizes 1500/447"},
      {"text context 449", edited([](std::string& b) { setI32(b, kHparams + 20, 449); }),
       "unsupported context sizes 1500/449"},
      {"five dimensions", edited([&](std::string& b) { setI32(b, tensors, 5); }),
       "bad tensor header"},
      {"unknown tensor", edited([&](std::string& b) { b[tensors + 12 + 8 + 2] = 'X'; }),
       "unknown tensor"},
      {"unknown tensor type", edited([&](std::string& b) { setI32(b, tensors + 8, 4); }),
       "unsupported type 4"},
      {"vocabulary count over n_vocab",
       edited([&](std::string& b) { setI32(b, vocabAt(b), 51866); }), "bad vocabulary size"},
      {"f32 convolution weights", [] { return readAll(LOTISK_SYNTH_CONV_F32_MODEL); },
       "convolution weights \"encoder.conv1.weight\" are not f16"},
      {"vocabulary without \" -\"", [] { return readAll(LOTISK_SYNTH_NO_DASH_MODEL); },
       "vocabulary lacks"},
  };
  // Every case reuses m.bin in the same folder; the trunc flag replaces the previous case's bytes.
  sidecar::testing::TempDir dir("model_check_test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = (dir / "m.bin").string();
    // The temporary stream is destroyed at the end of the statement, so the bytes are flushed and
    // closed before the check opens the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes();
    auto s = checkModelFile(path);
    ASSERT_FALSE(s.ok());
    // The expected text needs to be only part of the message, not all of it.
    EXPECT_NE(s.message().find(c.error), std::string::npos) << s.message();
  }
  // A path that does not exist must give an error that carries the system's errno text.
  auto missing = checkModelFile(dir / "absent.bin");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.message().find("No such file"), std::string::npos) << missing.message();
}

}  // namespace
}  // namespace lotisk
