/*
 * Reads what /proc holds for a process: whether it exists, by a stat of its directory; the
 * executable's base name, from the exe link; and the command name, from comm. Every call refuses a
 * pid below 1 and gives nullopt or false on any failure.
 */
#include "platform/pulse/ProcFs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace pendrel::pulse {

namespace {
std::string procPath(int32_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}
}  // namespace

bool processExists(int32_t pid) {
  if (pid < 1) return false;
  struct stat st;
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

std::optional<std::string> executableName(int32_t pid) {
  if (pid < 1) return std::nullopt;
  char buf[4096];
  const ssize_t n = ::readlink(procPath(pid, "exe").c_str(), buf, sizeof buf);
  // readlink adds no terminator, and a result that fills the whole buffer may have been cut short,
  // so it is refused.
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return std::nullopt;
  std::string_view path(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel appends this suffix when the executable was removed; a path that is only the suffix
  // is kept as it is.
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted))
    path.remove_suffix(kDeleted.size());
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

std::optional<std::string> commandName(int32_t pid) {
  if (pid < 1) return std::nullopt;
  const int fd = ::open(procPath(pid, "comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string name(buf, static_cast<size_t>(n));
  while (!name.empty() && name.back() == '\n') name.pop_back();
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace pendrel::pulse
