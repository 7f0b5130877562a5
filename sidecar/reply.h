// Reply and event lines on standard output, for the recorder and the transcriber.
//
// Every line is compact JSON followed by "\n", written whole under one process-wide stdout lock,
// so lines from different threads never split or join. The lock is held only for the write, which
// on a non-blocking stdout includes waiting until the host reads (sidecar::writeAll).
// Byte form: every "/" in any string is written "\/"; text that is not valid UTF-8 is written with
// U+FFFD in place of the bad bytes; integers as JSON integers; doubles with the shortest digits
// that read back exactly (store a float widened: json(double(f))). A line that cannot be serialised
// (a non-finite number anywhere in it) is dropped: nothing is written and nothing is logged. A
// failed write (a closed pipe with SIGPIPE ignored) abandons that line; callers go on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sidecar {

// Makes later lines go to fd instead of fd 1. Call once at start-up, before other threads write.
void setReplyFd(int fd);
// The fd lines go to (1 unless set; -1 when there is none).
int replyFd();

// The compact text of a line without its "\n", or nullopt when it cannot be serialised.
std::optional<std::string> encodeLine(const nlohmann::json& line);

// {"id":id,"error":{"message":error}} when error is given (result is then ignored), otherwise
// {"id":id,"result":result}, with {} when there is no result.
void writeResponse(const nlohmann::json& id, const std::optional<nlohmann::json>& result,
                   const std::optional<std::string>& error = std::nullopt);

// The recorder's event line {"method":"event","params":{"event":name}}, after the log line
// "pendrel: emitting event <name>".
void writeEvent(std::string_view name);

}  // namespace sidecar
