/*
 * Each reply is encoded by the envelope codec and written whole to fd_ while mu_ is held, so
 * replies from several threads never interleave within a line.
 */
#include "writer.h"

#include "envelope.h"
#include "sidecar/fd_write.h"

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
  sidecar::writeAll(fd_, line);
}

}  // namespace mervane
