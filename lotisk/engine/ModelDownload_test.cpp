// downloadFile against the loopback hub (tests/lotisk/hub_server.py) in each of its ways of
// answering, with the size limit lowered where a body past it would take long to send.
#include "engine/ModelDownload.h"

#include <gtest/gtest.h>

#include <algorithm>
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

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class ModelDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    fs::create_directories(hubRoot_);
    fs::create_directories(folder_);
    fs::copy_file(LOTISK_SYNTH_MODEL, hubRoot_ / kFile);
    fs::copy_file(LOTISK_SYNTH_MODEL, hubRoot_ / "ggml-tiny.bin");  // not the real tiny model
  }

  std::string url(const HubServer& hub, const std::string& file = kFile) {
    return hub.endpoint() + "/ggerganov/whisper.cpp/resolve/main/" + file;
  }

  sidecar::testing::TempDir dir_{"model_download_test"};
  fs::path hubRoot_ = dir_ / "hub";
  fs::path folder_ = dir_ / "models";
};

TEST_F(ModelDownloadTest, OnlyAWorkingModelIsKept) {
  DownloadLimits small;
  small.maxBytes = 1 << 20;  // the synthetic model has 4 MB
  struct Case {
    std::string mode;
    std::string file;
    DownloadLimits limits;
    std::string error;  // "" for success
  } cases[] = {
      {"normal", kFile, {}, ""},
      {"redirect", kFile, {}, ""},
      {"nolength", kFile, {}, ""},
      {"missing", kFile, {}, "HTTP 404"},
      {"normal", "ggml-absent.bin", {}, "HTTP 404"},
      {"status203", kFile, {}, "HTTP 203"},
      {"html", kFile, {}, "not a whisper.cpp model: not a ggml model file (bad magic)"},
      {"cut", kFile, {}, "not a whisper.cpp model: truncated in"},
      {"overlong", kFile, {}, "not a whisper.cpp model: truncated in"},
      {"short", kFile, {}, "transfer closed"},
      {"zeros", kFile, {}, "more than 4294967296 bytes, larger than any model"},
      {"normal", kFile, small, "more than 1048576 bytes, larger than any model"},
      {"nolength", kFile, small, "more than 1048576 bytes, larger than any model"},
      {"normal",
       "ggml-tiny.bin",
       {},
       "differs from the expected bd577a113a864445d4c299885e0cb97d4ba92b5f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.file);
    HubServer hub(hubRoot_, c.mode);
    fs::path dest = folder_ / c.file;
    auto got = downloadFile(url(hub, c.file), dest, knownModelSha1(c.file), c.limits);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.message();
      EXPECT_EQ(contents(dest), contents(LOTISK_SYNTH_MODEL));
      EXPECT_EQ(namesIn(folder_), std::vector<std::string>{c.file});
      fs::remove(dest);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.message().rfind("download " + url(hub, c.file) + ": ", 0), 0u) << got.message();
      EXPECT_NE(got.message().find(c.error), std::string::npos) << got.message();
      EXPECT_TRUE(namesIn(folder_).empty());
    }
  }
}

}  // namespace
}  // namespace lotisk
