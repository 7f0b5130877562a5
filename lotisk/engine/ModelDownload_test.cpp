// downloadFile against the loopback hub (tests/lotisk/hub_server.py) in each of its ways of
// answering, with the stall and size limits lowered so that each case takes seconds.
#include "engine/ModelDownload.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include "engine/EngineTestSupport.h"
#include "engine/ModelFiles.h"
#include "sidecar/testing/temp_dir.h"

namespace lotisk {
namespace {

namespace fs = std::filesystem;
using testing::HubServer;

constexpr const char* kFile = "ggml-base.en.bin";  // no known SHA-1

// Stalls show within 2 s; a download otherwise keeps the program's limits.
DownloadLimits quick() {
  // Only the stall and connect limits change; maxBytes keeps the program's 4 GiB ceiling, which
  // the "zeros" case expects in its message.
  DownloadLimits limits;
  limits.stallBytesPerSecond = 1000;
  limits.stallSeconds = 2;
  limits.connectTimeoutSeconds = 2;
  return limits;
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Sorted, so that comparisons do not depend on the order in which the directory lists its entries.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A pid that no process has: a child that has exited and been reaped.
pid_t deadPid() {
  // The child exits at once and the parent reaps it, so the pid no longer belongs to a running
  // process.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

class ModelDownloadTest : public ::testing::Test {
 protected:
  // Loopback requests must bypass any proxy that the environment sets, because libcurl reads
  // no_proxy.
  void SetUp() override {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    fs::create_directories(hubRoot_);
    fs::create_directories(folder_);
    // The hub serves the synthetic model under both names. Under the tiny name it is checked
    // against that name's expected SHA-1 and fails, which the last download case relies on.
    fs::copy_file(LOTISK_SYNTH_MODEL, hubRoot_ / kFile);
    fs::copy_file(LOTISK_SYNTH_MODEL, hubRoot_ / "ggml-tiny.bin");  // not the real tiny model
  }

  std::string url(const HubServer& hub, const std::string& file = kFile) {
    return hub.endpoint() + "/ggerganov/whisper.cpp/resolve/main/" + file;
  }

  // dir_ is declared first, so it is built before hubRoot_ and folder_, which are derived from it.
  sidecar::testing::TempDir dir_{"model_download_test"};
  fs::path hubRoot_ = dir_ / "hub";
  fs::path folder_ = dir_ / "models";
};

TEST_F(ModelDownloadTest, OnlyAWorkingModelIsKept) {
  DownloadLimits small = quick();
  // A 1 MiB ceiling that the 4 MB body passes, both with a Content-Length ("normal") and without
  // one ("nolength").
  small.maxBytes = 1 << 20;  // the synthetic model has 4 MB
  struct Case {
    std::string mode;
    std::string file;
    DownloadLimits limits;
    std::string error;  // "" for success
  } cases[] = {
      {"normal", kFile, quick(), ""},
      {"redirect", kFile, quick(), ""},
      {"nolength", kFile, quick(), ""},
      // 10 pieces 0.4 s apart: longer than the stall window, never slower than its limit.
      {"slow", kFile, quick(), ""},
      {"missing", kFile, quick(), "HTTP 404"},
      {"normal", "ggml-absent.bin", quick(), "HTTP 404"},
      {"status203", kFile, quick(), "HTTP 203"},
      {"html", kFile, quick(), "not a whisper.cpp model: not a ggml model file (bad magic)"},
      {"cut", kFile, quick(), "not a whisper.cpp model: truncated in"},
      {"overlong", kFile, quick(), "not a whisper.cpp model: truncated in"},
      {"short", kFile, quick(), "transfer closed"},
      {"zeros", kFile, quick(), "more than 4294967296 bytes, larger than any model"},
      {"normal", kFile, small, "more than 1048576 bytes, larger than any model"},
      {"nolength", kFile, small, "more than 1048576 bytes, larger than any model"},
      {"stall", kFile, quick(), "stalled: less than 1000 bytes/s for 2 s"},
      {"normal", "ggml-tiny.bin", quick(),
       "differs from the expected bd577a113a864445d4c299885e0cb97d4ba92b5f"},
  };
  // Each case starts a new hub in its mode and passes the expected digest for the file name, if
  // there is one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.file);
    HubServer hub(hubRoot_, c.mode);
    fs::path dest = folder_ / c.file;
    auto start = std::chrono::steady_clock::now();
    auto got = downloadFile(url(hub, c.file), dest, knownModelSha1(c.file), c.limits);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // On success the file must match byte for byte and be the only entry in the folder, with no
    // part file left; it is then removed so that the next case starts from an empty folder.
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.message();
      EXPECT_EQ(contents(dest), contents(LOTISK_SYNTH_MODEL));
      EXPECT_EQ(namesIn(folder_), std::vector<std::string>{c.file});
      // A slow transfer that keeps moving must outlast the stall window without being counted as a
      // stall.
      if (c.mode == "slow") {
        EXPECT_GT(seconds, c.limits.stallSeconds);
      }
      fs::remove(dest);
    } else {
      ASSERT_FALSE(got.ok());
      // rfind(..., 0) == 0 checks that the message begins with "download <url>: ".
      EXPECT_EQ(got.message().rfind("download " + url(hub, c.file) + ": ", 0), 0u) << got.message();
      EXPECT_NE(got.message().find(c.error), std::string::npos) << got.message();
      // A failed download must leave nothing behind, not even its part file.
      EXPECT_TRUE(namesIn(folder_).empty());
    }
    // A stall must end within a few multiples of the 2 s window rather than run as long as the hub
    // keeps the connection open.
    if (c.mode == "stall") {
      EXPECT_LT(seconds, 10.0);
    }
  }
}

TEST_F(ModelDownloadTest, ConnectTimeOut) {
  // A listener whose accept queue is full: the kernel drops further connection attempts, so the
  // connect hangs as it does for a host that does not answer.
  struct Sockets {
    std::vector<int> fds;
    ~Sockets() {
      for (int fd : fds) ::close(fd);
    }
  } sockets;
  // The listener binds to loopback with port 0, so the kernel picks a free port, which getsockname
  // reads back into addr.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockets.fds.push_back(listener);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // With a backlog of 0, the three non-blocking connects below fill the accept queue; the short
  // sleep gives them time to settle before the download tries.
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  for (int i = 0; i < 3; ++i) {
    sockets.fds.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ::connect(sockets.fds.back(), reinterpret_cast<sockaddr*>(&addr), len);
  }
  ::usleep(200 * 1000);

  std::string at = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x/" + kFile;
  auto start = std::chrono::steady_clock::now();
  auto got = downloadFile(at, folder_ / kFile, std::nullopt, quick());
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.message().find("download " + at + ": Failed to connect"), std::string::npos)
      << got.message();
  // The 2 s connect timeout from quick() must end the attempt, not the system's own connect
  // timeout.
  EXPECT_LT(seconds, 10.0);
  EXPECT_TRUE(namesIn(folder_).empty());
}

TEST_F(ModelDownloadTest, PartFilesOfEndedProcessesGoAtTheNextDownload) {
  // Part files of the reaped pid must go, while the one named after this running process stays.
  // Names with a non-numeric or empty pid, no leading dot, a prefix other than ".ggml-", or no
  // part marker at all are not part files and also stay.
  const std::string dead = std::to_string(deadPid());
  const std::string live = std::to_string(::getpid());
  struct Entry {
    std::string name;
    bool kept;
  } entries[] = {
      {".ggml-tiny.bin.part." + dead, false},
      {".ggml-base.en.bin.part." + dead, false},
      {".ggml-large-v3-turbo.bin.part." + dead, false},
      {".ggml-small.bin.part." + live, true},  // a running process's download
      {".ggml-small.bin.part.x" + dead, true},
      {".ggml-small.bin.part.", true},
      {"ggml-small.bin.part." + dead, true},
      {".notes.part." + dead, true},
      {"ggml-medium.bin", true},
  };
  for (const auto& e : entries) std::ofstream(folder_ / e.name) << "partial";

  // A failed download cleans up as well.
  HubServer missing(hubRoot_, "missing");
  EXPECT_FALSE(downloadFile(url(missing), folder_ / kFile, std::nullopt, quick()).ok());
  std::vector<std::string> want;
  for (const auto& e : entries) {
    if (e.kept) want.push_back(e.name);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(namesIn(folder_), want);
}

}  // namespace
}  // namespace lotisk
