// FLAC through AudioStream: damage decoded past with the times kept, a file cut short an error
// naming how far it was read, named pipes read as files are, and the program's own standard
// streams refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#include "engine/AudioDecoder.h"
#include "engine/EngineTestSupport.h"
#include "sidecar/reply.h"
#include "sidecar/testing/temp_dir.h"

namespace lotisk {
namespace {

using testing::tone;
using testing::writeAudio;

constexpr int kRate = kEngineSampleRate;  // no resampling: samples compare exactly

// 4 s of a tone under noise, which FLAC cannot pack small, so that its frames fill the file.
std::vector<float> signal() {
  std::vector<float> s = tone(4.0, kRate);
  uint32_t x = 12345;
  for (float& v : s) {
    x = x * 1664525u + 1013904223u;
    v = 0.5f * v + 0.3f * (static_cast<float>(x >> 8) / 16777216.0f - 0.5f);
  }
  return s;
}

std::string readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<float> decodeOrFail(const std::filesystem::path& path) {
  auto pcm = decodeAudio(path.string());
  EXPECT_TRUE(pcm.ok()) << pcm.message();
  return pcm.ok() ? std::move(pcm).value() : std::vector<float>{};
}

TEST(FlacReaderTest, DamageIsSilenceAndTheTimesAfterItStay) {
  sidecar::testing::TempDir dir("flac_reader_test");
  const auto intactPath = dir / "intact.flac";
  writeAudio(intactPath, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, kRate, {signal()});
  const std::vector<float> intact = decodeOrFail(intactPath);
  ASSERT_EQ(intact.size(), 4u * kRate);
  const std::string bytes = readBytes(intactPath);
  // An ID3v2.3 tag of 20 bytes (header, then a body of 10) before the stream.
  const std::string id3 =
      std::string("ID3\x03\x00\x00\x00\x00\x00\x0a", 10) + std::string(10, '\0');
  struct Case {
    std::string name;
    std::string prefix;
    size_t at, length;  // bytes damaged, from `at` of the stream
  } cases[] = {
      {"one byte", "", bytes.size() / 2, 1},
      // Frame headers go with it: the decoder loses sync and finds the next frame itself.
      {"a stretch across frames", "", bytes.size() / 3, 20000},
      {"one byte after an ID3v2 tag", id3, bytes.size() / 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string damaged = bytes;
    for (size_t i = c.at; i < c.at + c.length; ++i) damaged[i] = static_cast<char>(~damaged[i]);
    const auto path = dir / "damaged.flac";
    writeBytes(path, c.prefix + damaged);
    const std::vector<float> pcm = decodeOrFail(path);
    ASSERT_EQ(pcm.size(), intact.size());
    // One stretch differs, and it is silence; the samples after it are where they were.
    size_t first = 0, last = pcm.size();
    while (first < pcm.size() && pcm[first] == intact[first]) ++first;
    while (last > first && pcm[last - 1] == intact[last - 1]) --last;
    ASSERT_LT(first, last);
    for (size_t i = first; i < last; ++i) ASSERT_EQ(pcm[i], 0.0f) << i;
    EXPECT_LT(last, pcm.size() * 3 / 4);
  }
}

TEST(FlacReaderTest, FilesCutShortOfTheirLengthAreErrors) {
  sidecar::testing::TempDir dir("flac_reader_test");
  struct Case {
    std::string name;
    int format;
  } cases[] = {
      {"cut.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
      // The length is in the MP3's Xing header.
      {"cut.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / c.name;
    writeAudio(path, c.format, kRate, {signal()});
    const std::string bytes = readBytes(path);
    writeBytes(path, bytes.substr(0, bytes.size() / 2));
    auto pcm = decodeAudio(path.string());
    ASSERT_FALSE(pcm.ok());
    const std::string prefix = "decode audio " + path.string() + ": could be read only to ";
    EXPECT_EQ(pcm.message().rfind(prefix, 0), 0u) << pcm.message();
    EXPECT_NE(pcm.message().find(" s of 4.0 s: "), std::string::npos) << pcm.message();
  }
}

TEST(FlacReaderTest, NamedPipesReadAsFiles) {
  std::signal(SIGPIPE, SIG_IGN);  // a writer whose reader gave up fails instead
  sidecar::testing::TempDir dir("flac_reader_test");
  writeAudio(dir / "speech.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, kRate, {signal()});
  writeAudio(dir / "speech.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, {signal()});
  writeAudio(dir / "speech.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, kRate, {signal()});
  std::string damaged = readBytes(dir / "speech.flac");
  damaged[damaged.size() / 2] ^= 0x55;
  writeBytes(dir / "damaged.flac", damaged);
  // A WAV stream as written by a program that cannot seek back to fill in the sizes.
  std::string streamed = readBytes(dir / "speech.wav");
  streamed.replace(4, 4, "\xff\xff\xff\xff").replace(40, 4, "\xff\xff\xff\xff");
  writeBytes(dir / "streamed.wav", streamed);
  // Half a second: the whole file fits in the pipe, and a writer that writes it at once may be
  // gone before the reader looks.
  writeAudio(dir / "short.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, {tone(0.5, kRate)});
  writeAudio(dir / "short.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, kRate, {tone(0.5, kRate)});
  struct Case {
    std::string name;
    size_t write;      // bytes a write; small, so that the reader finds the pipe partly filled
    int opensAfterMs;  // the writer opens the pipe this long after the reader began
  } cases[] = {
      {"speech.flac", 3, 0},      {"speech.wav", 3, 0},          {"speech.ogg", 3, 0},
      {"damaged.flac", 3, 0},     {"streamed.wav", 3, 0},        {"short.wav", 1 << 20, 0},
      {"short.flac", 1 << 20, 0}, {"speech.flac", 1 << 20, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " in writes of " + std::to_string(c.write) + " after " +
                 std::to_string(c.opensAfterMs) + " ms");
    const std::vector<float> file = decodeOrFail(dir / c.name);
    const auto fifo = dir / "pipe";
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string bytes = readBytes(dir / c.name);
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.opensAfterMs));
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      for (size_t at = 0; fd >= 0 && at < bytes.size(); at += c.write) {
        if (::write(fd, bytes.data() + at, std::min(c.write, bytes.size() - at)) < 0) break;
      }
      if (fd >= 0) ::close(fd);
    });
    const std::vector<float> piped = decodeOrFail(fifo);
    writer.join();
    EXPECT_EQ(piped, file);
  }
}

TEST(FlacReaderTest, TheProgramsOwnStandardStreamsAreRefused) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  sidecar::setReplyFd(fds[1]);
  // Standard error may be the terminal that is standard input too, and is then named as that.
  struct Case {
    std::string path, stream;
  } cases[] = {
      {"/proc/self/fd/2", ""},
      {"/proc/self/fd/" + std::to_string(fds[1]), "output, not an audio file"},
      // The other end of the same pipe
      {"/proc/self/fd/" + std::to_string(fds[0]), "output, not an audio file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto stream = AudioStream::open(c.path);
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(
        stream.message().rfind(
            "open audio " + c.path + ": this is the transcriber's own standard " + c.stream, 0),
        0u)
        << stream.message();
  }
  sidecar::setReplyFd(1);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace lotisk
