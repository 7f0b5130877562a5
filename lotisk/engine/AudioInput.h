// Opens the file behind an audio path once, for the decoders to read from the descriptor:
//
// - a path that leads to the program's own standard input, output or error (/dev/stdin,
//   /proc/self/fd/1, a log file stderr is redirected to) is refused before anything is read: the
//   opened file's device and inode are those of descriptor 0, 1 or 2 or of the replies' descriptor
//   (sidecar::replyFd). Reading them would eat the host's requests or wait for ever on the
//   program's own output;
// - a named pipe is waited on until a writer has opened it, as a plain open does (a writer that
//   has already written the whole file and gone is fine too);
// - FLAC is told from the rest by its first bytes ("fLaC", after an ID3v2 tag if any), read
//   without consuming them (pread for a file, tee(2) for a pipe), so that either decoder reads the
//   stream from its start.
#pragma once

#include <string>

#include "sidecar/status.h"

namespace lotisk {

// An open file descriptor, closed on destruction.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(o.release()) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  int release();

 private:
  int fd_ = -1;
};

struct AudioInput {
  FileDescriptor fd;  // at the start of the file, blocking
  bool flac = false;
};

// Fails, naming the path, when it cannot be opened or is one of the program's own standard
// streams.
sidecar::Result<AudioInput> openAudioInput(const std::string& path);

}  // namespace lotisk
