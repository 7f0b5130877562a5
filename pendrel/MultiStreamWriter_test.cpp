#include "MultiStreamWriter.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "Recorder.h"
#include "sidecar/testing/stderr_capture.h"
#include "sidecar/testing/temp_dir.h"

namespace {

// The writes of this program that reach into the 44 header bytes: their offset and bytes.
struct HeaderWrite {
  off_t offset;
  std::string bytes;
};
std::mutex headerWritesLock;
std::vector<HeaderWrite> headerWrites;  // guarded by headerWritesLock

}  // namespace

// Every pwrite of this test program passes through here on its way to the C library's, so the
// tests see each write the writer makes to the header, as it makes it.
extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
  static const auto real = reinterpret_cast<Pwrite>(::dlsym(RTLD_NEXT, "pwrite"));
  if (offset < 44) {
    std::lock_guard<std::mutex> guard(headerWritesLock);
    headerWrites.push_back({offset, std::string(static_cast<const char*>(buf), n)});
  }
  return real(fd, buf, n, offset);
}

namespace pendrel {
namespace {

using sidecar::testing::readFile;
using sidecar::testing::StderrCapture;
using sidecar::testing::TempDir;

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

uint32_t u32At(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return v;
}

// The int16 samples after the header.
std::vector<int16_t> samplesOf(const std::string& bytes) {
  std::vector<int16_t> out((bytes.size() - 44) / 2);
  std::memcpy(out.data(), bytes.data() + 44, out.size() * 2);
  return out;
}

// Channel c of every frame.
std::vector<int16_t> channel(const std::vector<int16_t>& samples, int channels, int c) {
  std::vector<int16_t> out;
  for (size_t i = c; i < samples.size(); i += channels) out.push_back(samples[i]);
  return out;
}

class WriterTest : public ::testing::Test {
 protected:
  TempDir dir_{"writer_test"};
  std::filesystem::path file_ = dir_ / "capture.wav";
  std::string bytes() const { return readFile(file_.string()); }
};

TEST_F(WriterTest, HeaderBytes) {
  const std::string stereo =
      "52 49 46 46 24 00 00 00 57 41 56 45 66 6d 74 20 10 00 00 00 01 00 02 00 80 bb 00 00 00 ee "
      "02 00 04 00 10 00 64 61 74 61 00 00 00 00";
  const std::string mono =
      "52 49 46 46 24 00 00 00 57 41 56 45 66 6d 74 20 10 00 00 00 01 00 01 00 80 bb 00 00 00 77 "
      "01 00 02 00 10 00 64 61 74 61 00 00 00 00";
  struct Case {
    std::string name;
    int micCount;
    std::string expected;
  };
  for (const Case& c : {Case{"stereo", 1, stereo}, Case{"mono", 0, mono}}) {
    SCOPED_TRACE(c.name);
    MultiStreamWriter writer(file_, 48000, c.micCount);
    EXPECT_EQ(hex(bytes()), c.expected);
    EXPECT_EQ(writer.finish(), 0);
    // Finished without data: the sizes read 36 and 0, exactly as before.
    EXPECT_EQ(hex(bytes()), c.expected);
  }
  const auto patched = MultiStreamWriter::header(2, 48000, 192000);
  const std::string patchedBytes(patched.begin(), patched.end());
  EXPECT_EQ(hex(patchedBytes.substr(4, 4)), "24 ee 02 00");
  EXPECT_EQ(hex(patchedBytes.substr(40, 4)), "00 ee 02 00");
}

// The two sizes always reach the file together, in one write of bytes 4 … 43, so the header
// read (or left by a kill) at any moment has them in agreement.
TEST_F(WriterTest, BothSizesGoToTheFileInOneWrite) {
  MultiStreamWriter writer(file_, 48000, 1);
  std::vector<HeaderWrite> writes;
  const auto takeWrites = [&writes] {
    std::lock_guard<std::mutex> guard(headerWritesLock);
    writes = std::move(headerWrites);
    headerWrites.clear();
  };
  takeWrites();  // the header written whole as the file is made
  writer.appendSystem(std::vector<float>(48000, 0.5f));  // a second: the sizes follow
  writer.appendSystem(std::vector<float>(100, 0.5f));
  writer.finish();
  takeWrites();
  const uint32_t dataBytes[] = {192000, 192400};  // a second of stereo frames; all of them
  ASSERT_EQ(writes.size(), 2u);
  for (size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(dataBytes[i]);
    EXPECT_EQ(writes[i].offset, 4);
    ASSERT_EQ(writes[i].bytes.size(), 40u);
    EXPECT_EQ(u32At(writes[i].bytes, 0), dataBytes[i] + 36);
    EXPECT_EQ(u32At(writes[i].bytes, 36), dataBytes[i]);
  }
  const auto whole = MultiStreamWriter::header(2, 48000, 192400);
  EXPECT_EQ(bytes().substr(0, 44), std::string(whole.begin(), whole.end()));
}

TEST(WriterSample, ConvertsBySingleRuleTruncatingTowardZero) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float x;
    int16_t stored;
  };
  const Case cases[] = {
      {1.0f, 32767},     {1.5f, 32767},       {inf, 32767},      {std::nanf(""), 32767},
      {-1.0f, -32767},   {-3.0f, -32767},     {-inf, -32767},    {0.5f, 16383},
      {-0.5f, -16383},   {0.25f, 8191},       {0.99999f, 32766}, {0.001f, 32},
      {1.0f / 32767, 1}, {-1.0f / 32767, -1}, {3e-5f, 0},        {0.0f, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(MultiStreamWriter::toPcm16(c.x), c.stored);
  }
}

TEST_F(WriterTest, SmallStereoFixture) {
  MultiStreamWriter writer(file_, 48000, 1);
  const float mic[] = {0.5f, -0.5f};
  const float sys[] = {1.0f, 0.25f, -1.0f};
  writer.appendMic(0, mic);
  writer.appendSystem(sys);
  EXPECT_EQ(hex(bytes().substr(44)), "ff 7f ff 3f ff 1f 01 c0 01 80 00 00");
  // The queue was emptied: the next block's microphone channel is silent.
  writer.appendSystem(std::vector<float>{0.5f});
  EXPECT_EQ(hex(bytes().substr(56)), "ff 3f 00 00");
  EXPECT_EQ(writer.finish(), 0);
  const std::string b = bytes();
  EXPECT_EQ(b.size(), 60u);
  EXPECT_EQ(u32At(b, 4), 52u);
  EXPECT_EQ(u32At(b, 40), 16u);
}

TEST_F(WriterTest, MicrophoneQueueFillsFramesInArrivalOrder) {
  struct Case {
    std::string name;
    size_t queued;
    size_t block;
    size_t micFramesInFirstBlock;  // frames of the first block that carry microphone samples
    size_t leftForSecondBlock;
  };
  const Case cases[] = {
      {"empty queue", 0, 512, 0, 0},
      {"short queue", 300, 512, 300, 0},
      {"long queue", 700, 512, 512, 188},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MultiStreamWriter writer(file_, 48000, 1);
    // Microphone sample k is (k+1)/32767, stored as k+1, so order and position show in the file.
    std::vector<float> mic(c.queued);
    for (size_t k = 0; k < mic.size(); ++k) mic[k] = static_cast<float>(k + 1) / 32767.0f;
    writer.appendMic(0, mic);
    writer.appendSystem(std::vector<float>(c.block, 0.5f));
    writer.appendSystem(std::vector<float>(c.block, 0.25f));
    writer.finish();

    const auto samples = samplesOf(bytes());
    ASSERT_EQ(samples.size(), 2 * c.block * 2);
    const auto sys = channel(samples, 2, 0);
    const auto micCh = channel(samples, 2, 1);
    for (size_t i = 0; i < 2 * c.block; ++i) {
      ASSERT_EQ(sys[i], i < c.block ? 16383 : 8191) << "frame " << i;
      int16_t expected = 0;
      if (i < c.micFramesInFirstBlock) expected = static_cast<int16_t>(i + 1);
      if (i >= c.block && i - c.block < c.leftForSecondBlock)
        expected = static_cast<int16_t>(c.block + (i - c.block) + 1);
      ASSERT_EQ(micCh[i], expected) << "frame " << i;
    }
  }
}

TEST_F(WriterTest, MonoWriterIgnoresMicrophoneSamples) {
  MultiStreamWriter writer(file_, 48000, 0);
  writer.appendMic(0, std::vector<float>(100, 0.5f));
  writer.appendSystem(std::vector<float>{0.5f, -0.5f});
  writer.finish();
  EXPECT_EQ(hex(bytes().substr(44)), "ff 3f 01 c0");
  EXPECT_EQ(u32At(bytes(), 40), 4u);
}

TEST_F(WriterTest, BadMicrophoneAppendsChangeNothing) {
  MultiStreamWriter writer(file_, 48000, 1);
  writer.appendMic(-1, std::vector<float>(10, 0.5f));
  writer.appendMic(1, std::vector<float>(10, 0.5f));
  writer.appendMic(0, std::vector<float>{});
  writer.appendSystem(std::vector<float>(10, 0.5f));
  writer.appendSystem(std::vector<float>{});  // an empty block writes nothing
  writer.finish();
  const auto samples = samplesOf(bytes());
  ASSERT_EQ(samples.size(), 20u);
  for (int16_t s : channel(samples, 2, 1)) EXPECT_EQ(s, 0);
}

TEST_F(WriterTest, MicrophoneQueueKeepsTheNewestThirtySeconds) {
  constexpr size_t kCap = 48000 * 30;
  MultiStreamWriter writer(file_, 48000, 1);
  std::vector<float> mic(kCap + 1, 0.125f);
  mic[0] = 0.75f;  // dropped
  mic[1] = 0.5f;   // the oldest kept
  mic.back() = 0.25f;
  writer.appendMic(0, mic);
  writer.appendSystem(std::vector<float>(kCap + 1, 0.0f));
  writer.finish();
  const auto micCh = channel(samplesOf(bytes()), 2, 1);
  ASSERT_EQ(micCh.size(), kCap + 1);
  EXPECT_EQ(micCh[0], 16383);
  EXPECT_EQ(micCh[1], 4095);
  EXPECT_EQ(micCh[kCap - 1], 8191);
  EXPECT_EQ(micCh[kCap], 0);
}

TEST_F(WriterTest, DurationCountsWholeFramesInDoublePrecision) {
  struct Case {
    int64_t frames;
    int64_t ms;
  };
  const Case cases[] = {{0, 0},       {1, 0},        {47, 0},       {48, 1},
                        {47999, 999}, {48000, 1000}, {48048, 1000}, {2880000, 60000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    MultiStreamWriter writer(file_, 48000, 1);
    if (c.frames > 0) writer.appendSystem(std::vector<float>(static_cast<size_t>(c.frames), 0.1f));
    EXPECT_EQ(writer.finish(), c.ms);
    EXPECT_EQ(writer.finish(), c.ms);  // a second finish only answers again
    const std::string b = bytes();
    EXPECT_EQ(b.size(), 44u + c.frames * 4);
    EXPECT_EQ(u32At(b, 40), c.frames * 4);
    EXPECT_EQ(u32At(b, 4), c.frames * 4 + 36);
  }
}

// While recording, the header states the data written up to the last full second of audio, so a
// writer that never finishes (the process killed) leaves a file that reads as all but that last
// second.
TEST_F(WriterTest, SizesFollowTheDataEverySecondOfAudio) {
  struct Case {
    std::string name;
    int micCount;
  };
  for (const Case& c : {Case{"stereo", 1}, Case{"mono", 0}}) {
    SCOPED_TRACE(c.name);
    const uint32_t frameBytes = 2 * (c.micCount + 1);
    {
      MultiStreamWriter writer(file_, 48000, c.micCount);
      const std::vector<float> block(480, 0.5f);  // 10 ms, as the capture delivers
      for (int i = 0; i < 99; ++i) writer.appendSystem(block);
      std::string b = bytes();
      EXPECT_EQ(b.size(), 44u + 47520 * frameBytes);
      EXPECT_EQ(u32At(b, 4), 36u);
      EXPECT_EQ(u32At(b, 40), 0u);

      writer.appendSystem(block);  // the 48,000th frame
      b = bytes();
      EXPECT_EQ(u32At(b, 40), 48000 * frameBytes);
      EXPECT_EQ(u32At(b, 4), 48000 * frameBytes + 36);

      writer.appendSystem(std::vector<float>(47999, 0.5f));  // short of the next second
      EXPECT_EQ(u32At(bytes(), 40), 48000 * frameBytes);
      writer.appendSystem(std::vector<float>(3, 0.5f));
      EXPECT_EQ(u32At(bytes(), 40), 96002 * frameBytes);
      writer.appendSystem(block);
      // Left without finish(), as a killed process leaves it.
    }
    const std::string b = bytes();
    EXPECT_EQ(b.size(), 44u + 96482 * frameBytes);
    EXPECT_EQ(u32At(b, 40), 96002 * frameBytes);
    EXPECT_EQ(u32At(b, 4), 96002 * frameBytes + 36);
  }
}

TEST_F(WriterTest, AppendsAfterFinishLeaveTheFileUnchanged) {
  MultiStreamWriter writer(file_, 48000, 1);
  writer.appendSystem(std::vector<float>(480, 0.5f));
  writer.finish();
  const std::string before = bytes();
  writer.appendMic(0, std::vector<float>(480, 0.5f));
  writer.appendSystem(std::vector<float>(480, 0.5f));
  EXPECT_EQ(bytes(), before);
}

// removeFile() goes through the directory the file was made in and removes only that file. Each
// case changes the file system after the writer was created, then says what removeFile() gives
// and which paths must exist afterwards.
TEST_F(WriterTest, RemovesOnlyTheFileItCreated) {
  namespace fs = std::filesystem;
  using Removal = MultiStreamWriter::Removal;
  struct Case {
    const char* name;
    void (*change)(const fs::path& root);  // root holds "real" (the file's folder) and "out"
    Removal outcome;
    std::vector<const char*> gone, kept;  // paths under root
  };
  const Case cases[] = {
      {"nothing moved", [](const fs::path&) {}, Removal::removed, {"real/capture.wav"}, {}},
      {"the folder's link re-pointed elsewhere",
       [](const fs::path& root) {
         fs::create_directory(root / "other");
         std::ofstream(root / "other" / "capture.wav") << "other take";
         fs::remove(root / "out");
         fs::create_directory_symlink(root / "other", root / "out");
       },
       Removal::removed,
       {"real/capture.wav"},
       {"other/capture.wav"}},
      {"the folder renamed, a new one in its place",
       [](const fs::path& root) {
         fs::rename(root / "real", root / "moved");
         fs::create_directory(root / "real");
         std::ofstream(root / "real" / "capture.wav") << "user's file";
       },
       Removal::removed,
       {"moved/capture.wav"},
       {"real/capture.wav"}},
      {"the file renamed, another in its place",
       [](const fs::path& root) {
         fs::rename(root / "real" / "capture.wav", root / "real" / "kept.wav");
         std::ofstream(root / "real" / "capture.wav") << "user's file";
       },
       Removal::notThisFile,
       {},
       {"real/capture.wav", "real/kept.wav"}},
      {"the file already gone",
       [](const fs::path& root) { fs::remove(root / "real" / "capture.wav"); },
       Removal::notThisFile,
       {"real/capture.wav"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root("writer_test");
    fs::create_directory(root / "real");
    fs::create_directory_symlink(root / "real", root / "out");
    MultiStreamWriter writer(root / "out" / "capture.wav", 48000, 1);
    writer.appendSystem(std::vector<float>(48000, 0.25f));
    c.change(root.path());
    EXPECT_EQ(writer.removeFile(), c.outcome);
    EXPECT_EQ(writer.removeFile(), Removal::alreadyTried);
    for (const char* path : c.gone) EXPECT_FALSE(fs::exists(root / path)) << path;
    for (const char* path : c.kept) EXPECT_TRUE(fs::exists(root / path)) << path;
    // The writer is finished either way: later audio goes nowhere.
    writer.appendSystem(std::vector<float>(480, 0.25f));
    EXPECT_EQ(writer.finish(), 1000);
  }
}

TEST_F(WriterTest, ReplacesAnExistingFile) {
  std::ofstream(file_) << std::string(100000, 'x');
  MultiStreamWriter writer(file_, 48000, 1);
  EXPECT_EQ(bytes().size(), 44u);
  EXPECT_EQ(bytes().substr(0, 4), "RIFF");
}

TEST_F(WriterTest, MissingDirectoryIsMicUnavailable) {
  const auto path = dir_ / "missing" / "capture.wav";
  try {
    MultiStreamWriter writer(path, 48000, 1);
    FAIL() << "no error";
  } catch (const RecorderError& e) {
    EXPECT_EQ(std::string(e.what()),
              "microphone unavailable: cannot open " + path.string() + " for writing");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(WriterTest, RefusesFramesPastTheDataLimit) {
  StderrCapture err((dir_ / "stderr").string());
  MultiStreamWriter writer(file_, 48000, 1, /*maxDataBytes=*/40);  // ten stereo frames
  writer.appendSystem(std::vector<float>(6, 0.5f));
  writer.appendSystem(std::vector<float>(6, 0.25f));  // four frames still fit
  writer.appendSystem(std::vector<float>(6, 0.5f));   // none fits
  EXPECT_EQ(bytes().size(), 84u);
  writer.finish();
  const std::string b = bytes();
  EXPECT_EQ(u32At(b, 4), 76u);
  EXPECT_EQ(u32At(b, 40), 40u);
  const auto sys = channel(samplesOf(b), 2, 0);
  EXPECT_EQ(sys[5], 16383);
  EXPECT_EQ(sys[9], 8191);
  const std::string line =
      "pendrel: " + file_.string() + " reached the WAV size limit; further audio is not written\n";
  EXPECT_EQ(err.text(), line);  // logged once
}

// A real short write: the process's file-size limit cuts a block in the middle. The part that
// landed is taken back, and the next block continues at the counted offset without a hole.
TEST_F(WriterTest, FailedWriteIsTruncatedBackAndLoggedOnce) {
  StderrCapture err((dir_ / "stderr").string());
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &saved);
  rlimit original{};
  getrlimit(RLIMIT_FSIZE, &original);

  MultiStreamWriter writer(file_, 48000, 1);
  writer.appendSystem(std::vector<float>(100, 0.5f));  // 400 data bytes
  rlimit small = original;
  small.rlim_cur = 44 + 400 + 6;  // a 40-byte block gets 6 bytes in, then EFBIG
  setrlimit(RLIMIT_FSIZE, &small);
  writer.appendSystem(std::vector<float>(10, 0.25f));
  writer.appendSystem(std::vector<float>(10, 0.25f));
  const auto sizeWhileFull = bytes().size();
  setrlimit(RLIMIT_FSIZE, &original);
  sigaction(SIGXFSZ, &saved, nullptr);

  writer.appendSystem(std::vector<float>(10, -0.5f));
  writer.finish();
  EXPECT_EQ(sizeWhileFull, 444u);
  const std::string b = bytes();
  ASSERT_EQ(b.size(), 484u);
  EXPECT_EQ(u32At(b, 40), 440u);
  EXPECT_EQ(u32At(b, 4), 476u);
  const auto sys = channel(samplesOf(b), 2, 0);
  EXPECT_EQ(sys[99], 16383);
  EXPECT_EQ(sys[100], -16383);
  const std::string text = err.text();
  EXPECT_EQ(text, "pendrel: write " + file_.string() + " failed: " + std::strerror(EFBIG) +
                      "; audio dropped\n");
}

}  // namespace
}  // namespace pendrel
