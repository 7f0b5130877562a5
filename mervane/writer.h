// The reply writer: one reply line per request on standard output, built and written under one
// mutex in a single write loop (no stdio, so a later _exit loses nothing), which waits on a
// non-blocking stdout until each line is written whole (sidecar::writeAll). Write failures are
// ignored; a closed stdout raises SIGPIPE, whose default action ends the process.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mervane {

class ReplyWriter {
 public:
  explicit ReplyWriter(int fd = 1) : fd_(fd) {}
  void reply(std::string_view id, const std::optional<nlohmann::json>& result);
  void replyErr(std::string_view id, std::string_view message);

 private:
  void writeLine(const std::string& line);  // requires mu_
  const int fd_;
  std::mutex mu_;  // guards writes to fd_
};

}  // namespace mervane
