#include "account_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

namespace mervane {
namespace {

constexpr std::string_view kStoreSuffix = ".db";
constexpr std::string_view kBufferFile = "messages-buffer.db";
constexpr std::string_view kPairingPrefix = "pairing-";

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out = dir;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

// The account identifier a file name in the folder stands for, if it stands for one.
std::optional<std::string> accountOfFileName(std::string_view name) {
  if (!name.ends_with(kStoreSuffix)) return std::nullopt;
  if (name == kBufferFile || name.starts_with(kPairingPrefix)) return std::nullopt;
  return std::string(name.substr(0, name.size() - kStoreSuffix.size()));
}

// lstat's view: a symlink is judged by itself. False also when the entry cannot be read.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

AccountFolder AccountFolder::below(const std::string& dataDir) {
  return AccountFolder(joinPath(dataDir, "whatsapp"));
}

std::string AccountFolder::file(const std::string& name) const {
  return joinPath(path_, name);
}

std::string AccountFolder::bufferFile() const {
  return file(std::string(kBufferFile));
}

std::string AccountFolder::accountStore(const std::string& identifier) const {
  return file(identifier + std::string(kStoreSuffix));
}

std::string AccountFolder::pairingStore(const std::string& flowId) const {
  return file(std::string(kPairingPrefix) + flowId + std::string(kStoreSuffix));
}

Status AccountFolder::create() const {
  size_t pos = 0;
  while (pos <= path_.size()) {
    size_t slash = path_.find('/', pos);
    if (slash == std::string::npos) slash = path_.size();
    const std::string partial = path_.substr(0, slash);
    pos = slash + 1;
    if (partial.empty()) continue;  // leading "/"
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    int err = errno;
    if (err == EEXIST) {
      struct stat st {};
      if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    return Status::Error(std::strerror(err));
  }
  return Status::Ok();
}

namespace {

constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;

std::string ownedByOther(const struct stat& st) {
  return "owned by uid " + std::to_string(st.st_uid);
}

// Clears group and other bits of what fd refers to, which must be st. Whether it changed, or the
// errno's text.
Result<bool> clearOthersBits(int fd, const struct stat& st) {
  if ((st.st_mode & kOthersBits) == 0) return false;
  if (::fchmod(fd, st.st_mode & 07777 & ~kOthersBits) != 0)
    return Status::Error(std::strerror(errno));
  return true;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The folder itself: whether it is the user's alone once tightened, and whether it changed. A link
// is opened to judge the folder it names and is never changed.
Status tightenFolder(int dirFd, bool isLink, const std::string& path, bool& changed) {
  struct stat st {};
  if (::fstat(dirFd, &st) != 0)
    return Status::Error(path + ": cannot be made private: " + std::strerror(errno));
  if (st.st_uid != ::geteuid()) return Status::Error(path + ": " + ownedByOther(st));
  if ((st.st_mode & kOthersBits) == 0) return Status::Ok();
  if (isLink) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Status::Error(path + ": cannot be made private: a symbolic link to a folder of mode " +
                         mode + ", which is never changed through the link");
  }
  auto cleared = clearOthersBits(dirFd, st);
  if (!cleared.ok()) return Status::Error(path + ": cannot be made private: " + cleared.message());
  changed = *cleared;
  return Status::Ok();
}

}  // namespace

AccountFolder::Tightening AccountFolder::makePrivate() const {
  Tightening out;
  // O_NOFOLLOW first, so that only a descriptor opened without following a link is ever changed.
  // Linux refuses a link there with ELOOP, or ENOTDIR beside O_DIRECTORY; opened again through the
  // link, the folder is only judged.
  bool isLink = false;
  int dirFd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
    isLink = true;
    dirFd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (dirFd < 0) {
    out.folder = Status::Error(path_ + ": cannot be made private: " + std::strerror(errno));
    return out;
  }
  FdCloser closeDir{dirFd};
  out.folder = tightenFolder(dirFd, isLink, path_, out.changed);

  const int listFd = ::dup(dirFd);
  DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (!dir) {
    if (listFd >= 0) ::close(listFd);
    out.failures.push_back("tighten " + path_ + ": " + std::strerror(errno));
    return out;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);

  const uid_t self = ::geteuid();
  auto fail = [&](const std::string& name, const std::string& cause) {
    out.failures.push_back("tighten " + file(name) + ": " + cause);
  };
  std::vector<std::string> others;  // open entries of other users, reported below
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & kOthersBits) == 0)
      continue;
    if (st.st_uid != self) {
      others.push_back("tighten " + file(name) + ": " + ownedByOther(st));
      continue;
    }
    // Through a descriptor, so an entry swapped for a link meanwhile is refused, not followed, and
    // the file changed is the one judged. Closing it drops this process's POSIX locks on the file:
    // nothing here may be open yet.
    const int fd =
        ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      fail(name, std::strerror(errno));
      continue;
    }
    FdCloser closeFile{fd};
    if (::fstat(fd, &st) != 0) {
      fail(name, std::strerror(errno));
      continue;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != self) continue;  // swapped meanwhile
    auto cleared = clearOthersBits(fd, st);
    if (!cleared.ok())
      fail(name, cleared.message());
    else
      out.changed = out.changed || *cleared;
  }
  // In a folder that is not the user's, its owner's files are none of the bridge's business: the
  // folder's own failure says what matters.
  if (out.folder.ok()) out.failures.insert(out.failures.end(), others.begin(), others.end());
  return out;
}

Status AccountFolder::checkOwned(const std::string& path) {
  struct stat st {};
  // Missing, it is made by this user; unreadable, its opener reports why.
  if (::stat(path.c_str(), &st) != 0) return Status::Ok();
  if (st.st_uid != ::geteuid()) return Status::Error(path + ": " + ownedByOther(st));
  return Status::Ok();
}

Result<std::vector<std::string>> AccountFolder::storedAccounts() const {
  DIR* dir = ::opendir(path_.c_str());
  if (!dir) return Status::Error("open " + path_ + ": " + std::strerror(errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int readErr = errno;
  ::closedir(dir);
  if (readErr != 0) return Status::Error("readdirent " + path_ + ": " + std::strerror(readErr));
  std::sort(names.begin(), names.end());

  std::vector<std::string> accounts;
  for (const std::string& name : names) {
    if (isDirectory(file(name))) continue;
    if (auto identifier = accountOfFileName(name)) accounts.push_back(std::move(*identifier));
  }
  return accounts;
}

bool AccountFolder::holdsAccountStore(const std::string& identifier) const {
  if (identifier.find_first_of(std::string_view("/\0", 2)) != std::string::npos) return false;
  if (identifier == "." || identifier == "..") return false;
  const std::string name = identifier + std::string(kStoreSuffix);
  if (accountOfFileName(name) != identifier) return false;
  struct stat st {};
  return ::lstat(file(name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace mervane
