#include "CaptureFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pendrel {

int createCaptureFile(const std::filesystem::path& path) {
  // O_EXCL makes a new file or fails: it neither follows a link nor opens what is already there.
  // O_NOFOLLOW and O_NONBLOCK state the same for the last component, and are no-ops for the
  // regular file that results.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const int fd = ::open(path.c_str(), kFlags, 0666);
  if (fd >= 0 || errno != EEXIST) return fd;
  struct stat existing;
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode)) return -1;  // errno: EEXIST
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  }
  return ::open(path.c_str(), kFlags, 0666);
}

}  // namespace pendrel
