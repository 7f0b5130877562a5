#include "sidecar/reply.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include "sidecar/fd_write.h"
#include "sidecar/log.h"

namespace sidecar {
namespace {

using nlohmann::json;

std::atomic<int> gReplyFd{1};
std::mutex gStdoutLock;  // guards writes to the reply descriptor

bool allFinite(const json& j) {
  switch (j.type()) {
    case json::value_t::number_float:
      return std::isfinite(j.get<double>());
    case json::value_t::object:
    case json::value_t::array:
      for (const json& v : j)
        if (!allFinite(v)) return false;
      return true;
    default:
      return true;
  }
}

void writeLine(const json& line) {
  std::optional<std::string> text = encodeLine(line);
  if (!text) return;
  *text += '\n';
  std::lock_guard lock(gStdoutLock);
  writeAll(gReplyFd.load(), *text);
}

}  // namespace

void setReplyFd(int fd) {
  gReplyFd.store(fd);
}

int replyFd() {
  return gReplyFd.load();
}

std::optional<std::string> encodeLine(const json& line) {
  try {
    if (!allFinite(line)) return std::nullopt;
    std::string dumped = line.dump(-1, ' ', false, json::error_handler_t::replace);
    // A "/" can only occur inside strings in the dumped text, so each one is escaped as is.
    std::string out;
    out.reserve(dumped.size());
    for (char c : dumped) {
      if (c == '/') out += '\\';
      out += c;
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void writeResponse(const json& id, const std::optional<json>& result,
                   const std::optional<std::string>& error) {
  try {
    json line = {{"id", id}};
    if (error)
      line["error"] = {{"message", *error}};
    else
      line["result"] = result ? *result : json::object();
    writeLine(line);
  } catch (const std::exception&) {
    // Building the line failed (out of memory): drop it, as with any unserialisable line.
  }
}

void writeEvent(std::string_view name) {
  logErr("pendrel: emitting event " + std::string(name));
  try {
    writeLine({{"method", "event"}, {"params", {{"event", name}}}});
  } catch (const std::exception&) {
  }
}

}  // namespace sidecar
