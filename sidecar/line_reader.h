// Reads request lines from a file descriptor, without a length limit. One reader per descriptor,
// used from one thread.
//
// Two framings, because the programs were written against two line readers:
// - kKeepNewline: a line ends at "\n" and is handed out with its "\n"; bytes after the last "\n"
//   are dropped at end of input.
// - kTextLines: a line ends at "\n", and "\r\n" counts as one line end; the line end is stripped,
//   and a last line without "\n" is still handed out at end of input.
//
// Lines are raw bytes: checking them for UTF-8 is the caller's business.
//
// The descriptor may be blocking or not: when a non-blocking one has nothing to read yet, the
// reader waits with poll until it has, so only end of input or a failed read ends the lines.
//
// Memory: a huge line needs a buffer as large as itself. Once such a line has been handed out, the
// reader drops its buffer and, at the next call (when the caller has let go of the line), gives
// the freed memory back to the system, so a single large request does not keep the process big.
#pragma once

#include <cstddef>
#include <string>

namespace sidecar {

class LineReader {
 public:
  enum class Framing { kKeepNewline, kTextLines };
  enum class Outcome { Line, End, Error };

  // Lines larger than this make the reader release its memory afterwards.
  static constexpr size_t kLargeLine = 4 << 20;

  LineReader(int fd, Framing framing) : fd_(fd), framing_(framing) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Line: line holds the next line (replacing its old contents and storage). End: end of input.
  // Error: a read failed; error() is its errno.
  Outcome next(std::string& line);
  int error() const { return error_; }

 private:
  Outcome take(size_t end, size_t next, std::string& line);

  const int fd_;
  const Framing framing_;
  std::string buffer_;
  size_t scanned_ = 0;  // bytes of buffer_ known to hold no "\n"
  bool trimPending_ = false;
  bool ended_ = false;
  int error_ = 0;
};

}  // namespace sidecar
