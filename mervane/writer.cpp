#include "writer.h"

#include <unistd.h>

#include <cerrno>

#include "envelope.h"

namespace mervane {

void ReplyWriter::reply(std::string_view id, const std::optional<nlohmann::json>& result) {
  std::lock_guard lock(mu_);
  writeLine(encodeReply(id, result));
}

void ReplyWriter::replyErr(std::string_view id, std::string_view message) {
  std::lock_guard lock(mu_);
  writeLine(encodeErrorReply(id, message));
}

void ReplyWriter::writeLine(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace mervane
