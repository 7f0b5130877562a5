/*
 * Tests the reply writer by pointing it at a temporary file through ReplyFile and reading back
 * what was written. A table checks the byte form of single lines, including dropped ones. A second
 * test checks that an event logs before its line is written, and a third writes from eight threads
 * and checks that every line parses whole.
 */
#include "sidecar/reply.h"

#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sidecar/testing/stderr_capture.h"
#include "sidecar/testing/temp_dir.h"

namespace sidecar {
namespace {

using nlohmann::json;
using testing::readFile;
using testing::TempDir;

// Points the reply writer at a file for the life of the object.
class ReplyFile {
 public:
  // dir_ is declared before path_, so it is already constructed when path_ is built from it;
  // reordering the fields would read an unbuilt TempDir.
  ReplyFile() : path_((dir_ / "out").string()) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    setReplyFd(fd_);
  }
  // Points replies back at fd 1 before closing, so no later line goes to the closed descriptor.
  ~ReplyFile() {
    setReplyFd(1);
    ::close(fd_);
  }
  std::string text() const { return readFile(path_); }

 private:
  TempDir dir_{"reply_test"};
  std::string path_;
  int fd_ = -1;
};

TEST(Reply, ByteForms) {
  struct Case {
    const char* name;
    json id;
    std::optional<json> result;
    std::optional<std::string> error;
    std::string line;  // "" = dropped
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"no result is {}", "a", std::nullopt, std::nullopt, R"({"id":"a","result":{}})"},
      {"slash escaped in id, keys and values", "a/b", json{{"k/1", "x/y"}}, std::nullopt,
       R"({"id":"a\/b","result":{"k\/1":"x\/y"}})"},
      {"float widened", "f", json{{"level", static_cast<double>(1.52f)}}, std::nullopt,
       R"({"id":"f","result":{"level":1.5199999809265137}})"},
      {"integers", "i", json{{"n", int64_t{-5}}, {"m", int64_t{12}}}, std::nullopt,
       R"({"id":"i","result":{"m":12,"n":-5}})"},
      {"error wins over result", "e", json{{"x", 1}}, "start needs recordingId + outDir",
       R"({"error":{"message":"start needs recordingId + outDir"},"id":"e"})"},
      {"invalid UTF-8 replaced", "u", json{{"name", "mic\xC3"}}, std::nullopt,
       "{\"id\":\"u\",\"result\":{\"name\":\"mic\xEF\xBF\xBD\"}}"},
      {"non-finite number drops the line", "n", json{{"peak", inf}}, std::nullopt, ""},
      {"non-finite deep inside drops the line", "d", json{{"a", json::array({1.0, -inf})}},
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh file for each case, so each case reads only its own line.
    ReplyFile out;
    writeResponse(c.id, c.result, c.error);
    // A dropped line leaves the file empty, not even a newline.
    EXPECT_EQ(out.text(), c.line.empty() ? "" : c.line + "\n");
  }
}

TEST(Reply, EventLogsFirstThenWritesLine) {
  TempDir dir("reply_test");
  ReplyFile out;
  {
    // The capture lives only in this block, so fd 2 is restored before the reply file is checked.
    testing::StderrCapture err((dir / "err").string());
    writeEvent("audioProcessesChanged");
    EXPECT_EQ(err.text(), "pendrel: emitting event audioProcessesChanged\n");
  }
  EXPECT_EQ(out.text(), R"({"method":"event","params":{"event":"audioProcessesChanged"}})"
                        "\n");
}

// Lines written from several threads at once arrive whole, one per line.
TEST(Reply, ConcurrentLinesNeverMix) {
  ReplyFile out;
  const std::string payload(5000, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // The 5000-byte payload makes each line long, so lines from different threads would
      // interleave unless each one is written whole.
      for (int i = 0; i < 200; ++i) writeResponse(std::to_string(t), json{{"p", payload}});
    });
  for (auto& t : threads) t.join();
  std::string text = out.text();
  size_t lines = 0;
  // Splits on newlines; json::parse throws on any piece that is not one whole JSON value, which
  // fails the test.
  for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    json parsed = json::parse(text.substr(pos, nl - pos));
    EXPECT_EQ(parsed["result"]["p"], payload);
    ++lines;
  }
  // 8 threads × 200 lines = 1600 lines.
  EXPECT_EQ(lines, 8u * 200u);
}

}  // namespace
}  // namespace sidecar
