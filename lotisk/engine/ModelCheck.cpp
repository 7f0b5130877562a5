#include "engine/ModelCheck.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>

namespace lotisk {

namespace {

constexpr uint32_t kMagic = 0x67676d6c;  // "ggml"
// Whisper's vocabularies: 51864 (English-only), 51865 (99 languages), 51866 (100 languages).
// whisper.cpp derives its special token ids and language count from this number.
constexpr int32_t kMinVocab = 51864, kMaxVocab = 51866;
constexpr int32_t kAudioCtx = 1500;  // 30 s of audio after the encoder's stride-2 convolution
// The text context: whisper_full (1.9.4) prefills up to n_text_ctx/2 tokens of earlier text and the
// 3 start tokens (start of transcript, language, task), then samples up to n_text_ctx/2 - 4 tokens
// a window, each on a row of the decoder's positional embedding (n_text_ctx rows). Under 4 rows the
// start tokens run past the embedding (a crash inside whisper_full_with_state); under 10 nothing
// is sampled; and the decoding settings ask for Whisper's sample length of 224 tokens a window,
// half of 448. Every released model has 448, which is what a model must have here.
constexpr int32_t kSampleLen = 224;
constexpr int32_t kMinTextCtx = 2 * kSampleLen, kMaxTextCtx = 448;
constexpr int32_t kMelFft = 201;  // n_fft/2 + 1 for n_fft 400
constexpr int32_t kQuantVersionFactor = 1000;
constexpr int32_t kTypeF16 = 1;

struct TypeSize {
  int64_t block, bytes;
};

// Storage of the ggml tensor types whisper.cpp's files use; nullopt for any other.
std::optional<TypeSize> typeSize(int32_t type) {
  switch (type) {
    case 0:
      return TypeSize{1, 4};  // f32
    case 1:
      return TypeSize{1, 2};  // f16
    case 2:
      return TypeSize{32, 18};  // q4_0
    case 3:
      return TypeSize{32, 20};  // q4_1
    case 6:
      return TypeSize{32, 22};  // q5_0
    case 7:
      return TypeSize{32, 24};  // q5_1
    case 8:
      return TypeSize{32, 34};  // q8_0
    case 10:
      return TypeSize{256, 84};  // q2_K
    case 11:
      return TypeSize{256, 110};
    case 12:
      return TypeSize{256, 144};
    case 13:
      return TypeSize{256, 176};
    case 14:
      return TypeSize{256, 210};  // q6_K
    default:
      return std::nullopt;
  }
}

// The file types (ftype modulo the quantisation version) whisper.cpp maps onto a weight type
// that it can run. 0 (everything f32) makes f32 convolution weights, which abort the encoder.
bool supportedFileType(int32_t ftype) {
  return ftype == 1 || ftype == 2 || ftype == 3 || (ftype >= 7 && ftype <= 14);
}

struct Hparams {
  int32_t nVocab, nAudioCtx, nAudioState, nAudioHead, nAudioLayer, nTextCtx, nTextState, nTextHead,
      nTextLayer, nMels, ftype;
};

std::set<std::string> expectedTensors(const Hparams& h) {
  std::set<std::string> names = {"encoder.positional_embedding",
                                 "encoder.conv1.weight",
                                 "encoder.conv1.bias",
                                 "encoder.conv2.weight",
                                 "encoder.conv2.bias",
                                 "encoder.ln_post.weight",
                                 "encoder.ln_post.bias",
                                 "decoder.positional_embedding",
                                 "decoder.token_embedding.weight",
                                 "decoder.ln.weight",
                                 "decoder.ln.bias"};
  auto attention = [&](const std::string& p) {
    for (const char* s : {"_ln.weight", "_ln.bias", ".query.weight", ".query.bias", ".key.weight",
                          ".value.weight", ".value.bias", ".out.weight", ".out.bias"}) {
      names.insert(p + s);
    }
  };
  auto mlp = [&](const std::string& p) {
    for (const char* s : {"mlp_ln.weight", "mlp_ln.bias", "mlp.0.weight", "mlp.0.bias",
                          "mlp.2.weight", "mlp.2.bias"}) {
      names.insert(p + s);
    }
  };
  for (int i = 0; i < h.nAudioLayer; ++i) {
    std::string p = "encoder.blocks." + std::to_string(i) + ".";
    attention(p + "attn");
    mlp(p);
  }
  for (int i = 0; i < h.nTextLayer; ++i) {
    std::string p = "decoder.blocks." + std::to_string(i) + ".";
    attention(p + "attn");
    attention(p + "cross_attn");
    mlp(p);
  }
  return names;
}

// Bounded reads over the file; every read and skip fails past the end.
class Walker {
 public:
  Walker(std::ifstream& in, uint64_t size) : in_(in), size_(size) {}
  uint64_t offset() const { return offset_; }
  uint64_t left() const { return size_ - offset_; }
  template <class T>
  bool read(T& value) {
    if (left() < sizeof(T)) return false;
    in_.read(reinterpret_cast<char*>(&value), sizeof(T));
    offset_ += sizeof(T);
    return static_cast<bool>(in_);
  }
  bool readBytes(std::string& out, uint64_t n) {
    if (left() < n) return false;
    out.resize(n);
    in_.read(out.data(), static_cast<std::streamsize>(n));
    offset_ += n;
    return static_cast<bool>(in_);
  }
  bool skip(uint64_t n) {
    if (left() < n) return false;
    offset_ += n;
    in_.seekg(static_cast<std::streamoff>(offset_));
    return static_cast<bool>(in_);
  }

 private:
  std::ifstream& in_;
  uint64_t size_;
  uint64_t offset_ = 0;
};

sidecar::Status bad(const std::string& why) {
  return sidecar::Status::Error(why);
}

sidecar::Status checkHparams(const Hparams& h) {
  auto inRange = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
  if (!inRange(h.nVocab, kMinVocab, kMaxVocab)) {
    return bad("unsupported vocabulary size " + std::to_string(h.nVocab));
  }
  if (h.nAudioCtx != kAudioCtx || !inRange(h.nTextCtx, kMinTextCtx, kMaxTextCtx)) {
    return bad("unsupported context sizes " + std::to_string(h.nAudioCtx) + "/" +
               std::to_string(h.nTextCtx));
  }
  if (h.nAudioState != h.nTextState || !inRange(h.nAudioState, 1, 8192) ||
      !inRange(h.nAudioHead, 1, 256) || !inRange(h.nTextHead, 1, 256) ||
      h.nAudioState % h.nAudioHead != 0 || h.nTextState % h.nTextHead != 0 ||
      !inRange(h.nAudioLayer, 1, 128) || !inRange(h.nTextLayer, 1, 128)) {
    return bad("inconsistent model dimensions");
  }
  if (h.nMels != 80 && h.nMels != 128) {
    return bad("unsupported number of mel bands " + std::to_string(h.nMels));
  }
  if (h.ftype < 0 || !supportedFileType(h.ftype % kQuantVersionFactor)) {
    return bad("unsupported weight type " + std::to_string(h.ftype));
  }
  return sidecar::Status::Ok();
}

sidecar::Status checkVocabulary(Walker& w, const Hparams& h) {
  int32_t count = 0;
  if (!w.read(count)) return bad("truncated in the vocabulary");
  if (count < 0 || count > h.nVocab) return bad("bad vocabulary size " + std::to_string(count));
  bool space = false, dash = false, quote = false;
  std::string word;
  for (int32_t i = 0; i < count; ++i) {
    uint32_t len = 0;
    if (!w.read(len) || !w.readBytes(word, len)) return bad("truncated in the vocabulary");
    space |= word == " ";
    dash |= word == " -";
    quote |= word == " '";
  }
  if (!space || !dash || !quote) return bad("vocabulary lacks the tokens \" \", \" -\" or \" '\"");
  return sidecar::Status::Ok();
}

sidecar::Status checkTensors(Walker& w, const Hparams& h) {
  std::set<std::string> wanted = expectedTensors(h);
  std::set<std::string> seen;
  while (w.left() > 0) {
    int32_t nDims = 0, nameLen = 0, type = 0;
    if (!w.read(nDims) || !w.read(nameLen) || !w.read(type)) {
      return bad("truncated after tensor " + std::to_string(seen.size()));
    }
    if (nDims < 1 || nDims > 4 || nameLen < 1 || nameLen > 256) {
      return bad("bad tensor header at byte " + std::to_string(w.offset() - 12));
    }
    int64_t elements = 1;
    int32_t ne0 = 0;
    for (int32_t d = 0; d < nDims; ++d) {
      int32_t ne = 0;
      if (!w.read(ne)) return bad("truncated in a tensor header");
      if (ne < 1) return bad("bad tensor shape at byte " + std::to_string(w.offset() - 4));
      if (d == 0) ne0 = ne;
      elements *= ne;
      if (elements > INT32_MAX) return bad("tensor too large");
    }
    std::string name;
    if (!w.readBytes(name, static_cast<uint64_t>(nameLen)))
      return bad("truncated in a tensor name");
    if (!wanted.count(name)) return bad("unknown tensor \"" + name + "\"");
    if (!seen.insert(name).second) return bad("tensor \"" + name + "\" appears twice");
    auto size = typeSize(type);
    if (!size) return bad("tensor \"" + name + "\" has unsupported type " + std::to_string(type));
    if (name.find(".conv") != std::string::npos && name.ends_with(".weight") && type != kTypeF16) {
      return bad("convolution weights \"" + name + "\" are not f16");
    }
    if (ne0 % size->block != 0) return bad("tensor \"" + name + "\" has a partial block");
    uint64_t bytes = static_cast<uint64_t>(elements / size->block * size->bytes);
    if (!w.skip(bytes)) return bad("truncated in tensor \"" + name + "\"");
  }
  if (seen.size() != wanted.size()) {
    for (const auto& name : wanted) {
      if (!seen.count(name)) return bad("tensor \"" + name + "\" is missing");
    }
  }
  return sidecar::Status::Ok();
}

}  // namespace

sidecar::Status checkModelFile(const std::filesystem::path& path) {
  std::error_code ec;
  uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return bad(ec.message());
  std::ifstream in(path, std::ios::binary);
  if (!in) return bad(std::strerror(errno));
  Walker w(in, size);

  uint32_t magic = 0;
  if (!w.read(magic) || magic != kMagic) return bad("not a ggml model file (bad magic)");
  Hparams h{};
  if (!w.read(h)) return bad("truncated in the header");
  if (auto s = checkHparams(h); !s.ok()) return s;

  int32_t nMel = 0, nFft = 0;
  if (!w.read(nMel) || !w.read(nFft)) return bad("truncated in the mel filters");
  if (nMel != h.nMels || nFft != kMelFft) return bad("bad mel filter header");
  if (!w.skip(static_cast<uint64_t>(nMel) * nFft * sizeof(float))) {
    return bad("truncated in the mel filters");
  }
  if (auto s = checkVocabulary(w, h); !s.ok()) return s;
  return checkTensors(w, h);
}

}  // namespace lotisk
