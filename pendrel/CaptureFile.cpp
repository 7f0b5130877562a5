#include "CaptureFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pendrel {

int openCaptureDirectory(const std::filesystem::path& dir) {
  // O_PATH needs no read permission on the directory, only what creating a file in it needs.
  return ::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int createCaptureFile(int dirFd, const char* name) {
  // O_EXCL makes a new file or fails: it neither follows a link nor opens what is already there.
  // O_NOFOLLOW and O_NONBLOCK state the same for the last component, and are no-ops for the
  // regular file that results.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const int fd = ::openat(dirFd, name, kFlags, 0666);
  if (fd >= 0 || errno != EEXIST) return fd;
  struct stat existing;
  if (::fstatat(dirFd, name, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode)) return -1;  // errno: EEXIST
    if (::unlinkat(dirFd, name, 0) != 0 && errno != ENOENT) return -1;
  }
  return ::openat(dirFd, name, kFlags, 0666);
}

}  // namespace pendrel
