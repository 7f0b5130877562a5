#include "account_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>

namespace mervane {

struct AccountFolder::Descriptor {
  int fd;
  explicit Descriptor(int f) : fd(f) {}
  ~Descriptor() { ::close(fd); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
};

namespace {

constexpr std::string_view kStoreSuffix = ".db";
constexpr std::string_view kBufferFile = "messages-buffer.db";
constexpr std::string_view kPairingPrefix = "pairing-";
// The files SQLite keeps beside a database while it is open or after a crash.
constexpr const char* kSideFiles[] = {"", "-journal", "-wal", "-shm"};
// As the kernel's limit on links followed in one path.
constexpr int kMaxLinks = 40;
constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;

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

std::string ownedByOther(const struct stat& st) {
  return "owned by uid " + std::to_string(st.st_uid);
}

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// ---- Reaching the folder

// A folder passed on the way, held open without being read (O_PATH).
struct Step {
  std::shared_ptr<const int> fd;
  std::string shown;
  bool judged = false;
};

std::shared_ptr<const int> holdFd(int fd) {
  return std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
}

// A name still to walk, and the link whose target it came from ("" for the data directory's own).
struct Pending {
  std::string name;
  std::string link;    // the link's shown path
  std::string target;  // its text
};

void pushNames(std::deque<Pending>& pending, const std::string& path, const std::string& link,
               const std::string& target) {
  std::vector<Pending> names;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    if (slash > pos) names.push_back({path.substr(pos, slash - pos), link, target});
    pos = slash + 1;
  }
  pending.insert(pending.begin(), names.begin(), names.end());
}

// A folder or link on the way that another user could change, or that another user made.
std::optional<std::string> strangerEntry(const std::string& shown, const struct stat& st) {
  const bool linkEntry = S_ISLNK(st.st_mode);
  const bool ownerOk = st.st_uid == ::geteuid() || st.st_uid == 0;
  const bool othersWrite =
      !linkEntry && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
  if (ownerOk && !othersWrite) return std::nullopt;
  if (linkEntry)
    return shown + " is a symbolic link " + ownedByOther(st) +
           ", so another user chose where it leads";
  return shown + " is " + ownedByOther(st) + " with mode " + modeText(st.st_mode) +
         ", so another user could change what it holds";
}

}  // namespace

AccountFolder AccountFolder::below(const std::string& dataDir) {
  return AccountFolder(joinPath(dataDir, "whatsapp"));
}

std::string AccountFolder::shown(const std::string& name) const {
  return joinPath(path_, name);
}

std::string AccountFolder::bufferName() {
  return std::string(kBufferFile);
}

std::string AccountFolder::accountStoreName(const std::string& identifier) {
  return identifier + std::string(kStoreSuffix);
}

std::string AccountFolder::pairingStoreName(const std::string& flowId) {
  return std::string(kPairingPrefix) + flowId + std::string(kStoreSuffix);
}

int AccountFolder::fd() const {
  return dir_ ? dir_->fd : -1;
}

std::string AccountFolder::reach(const std::string& name) const {
  return "/proc/self/fd/" + std::to_string(fd()) + "/" + name;
}

Status AccountFolder::open() {
  std::string full = path_;
  if (!full.starts_with('/')) {
    std::string cwd(PATH_MAX, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return Status::Error(std::strerror(errno));
    full = joinPath(cwd.c_str(), full);
  }
  const int rootFd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return Status::Error(std::string("/: ") + std::strerror(errno));
  const Step root{holdFd(rootFd), "", false};
  std::vector<Step> steps{root};
  std::deque<Pending> pending;
  pushNames(pending, full, "", "");
  int links = 0;
  bool throughLink = false;

  while (!pending.empty()) {
    const Pending next = pending.front();
    pending.pop_front();
    if (next.name == ".") continue;
    if (next.name == "..") {
      if (steps.size() > 1) steps.pop_back();
      continue;
    }
    Step& here = steps.back();
    const std::string shown = here.shown + "/" + next.name;
    // A folder is judged before anything in it is looked at, made or followed.
    if (!here.judged) {
      struct stat st {};
      if (::fstat(*here.fd, &st) != 0)
        return Status::Error((here.shown.empty() ? "/" : here.shown) + ": " + std::strerror(errno));
      if (auto stranger = strangerEntry(here.shown.empty() ? "/" : here.shown, st))
        return Status::Error(*stranger);
      here.judged = true;
    }
    struct stat st {};
    if (::fstatat(*here.fd, next.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return Status::Error(shown + ": " + std::strerror(errno));
      // Nothing is made where a link leads: the link names a folder that is not there.
      if (!next.link.empty())
        return Status::Error(next.link + " is a dangling symbolic link (to " + next.target + ")");
      if (::mkdirat(*here.fd, next.name.c_str(), 0700) != 0 && errno != EEXIST)
        return Status::Error(std::strerror(errno));
      pending.push_front(next);  // judged as it is now, whoever made it
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (auto stranger = strangerEntry(shown, st)) return Status::Error(*stranger);
      const std::string& named = next.link.empty() ? shown : next.link;
      if (++links > kMaxLinks) return Status::Error(named + " is part of a symbolic link loop");
      std::string target(PATH_MAX, '\0');
      const ssize_t got = ::readlinkat(*here.fd, next.name.c_str(), target.data(), target.size());
      if (got < 0) return Status::Error(shown + ": " + std::strerror(errno));
      target.resize(static_cast<size_t>(got));
      // The folder reached is the link's when nothing of the path follows the link.
      if (pending.empty()) throughLink = true;
      pushNames(pending, target, named, target);
      if (target.starts_with('/')) steps.resize(1);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (!next.link.empty())
        return Status::Error(next.link + " is a symbolic link to " + next.target +
                             ", which is not a folder");
      return Status::Error(std::strerror(ENOTDIR));
    }
    const int fd =
        ::openat(*here.fd, next.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Swapped for something else since it was looked at: looked at again.
      if (errno == ENOTDIR || errno == ELOOP || errno == ENOENT) {
        pending.push_front(next);
        continue;
      }
      return Status::Error(shown + ": " + std::strerror(errno));
    }
    steps.push_back(Step{holdFd(fd), shown, false});
  }
  if (steps.size() < 2) return Status::Error(std::strerror(ENOTDIR));
  const int fd = ::fcntl(*steps.back().fd, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return Status::Error(std::strerror(errno));
  dir_ = std::make_shared<const Descriptor>(fd);
  throughLink_ = throughLink;
  return Status::Ok();
}

namespace {

// Clears group and other bits of what fd refers to, which must be st. Whether it changed, or the
// errno's text.
Result<bool> clearOthersBits(int fd, const struct stat& st) {
  if ((st.st_mode & kOthersBits) == 0) return false;
  if (::fchmod(fd, st.st_mode & 07777 & ~kOthersBits) != 0)
    return Status::Error(std::strerror(errno));
  return true;
}

}  // namespace

AccountFolder::Tightening AccountFolder::makePrivate() const {
  Tightening out;
  struct stat folderSt {};
  if (::fstat(fd(), &folderSt) != 0) {
    out.folder = Status::Error(path_ + ": cannot be made private: " + std::strerror(errno));
    return out;
  }
  const uid_t self = ::geteuid();
  if (folderSt.st_uid != self) {
    out.folder = Status::Error(path_ + ": " + ownedByOther(folderSt));
  } else if ((folderSt.st_mode & kOthersBits) != 0 && throughLink_) {
    out.folder =
        Status::Error(path_ + ": cannot be made private: a symbolic link to a folder of mode " +
                      modeText(folderSt.st_mode) + ", which is never changed through the link");
  }

  // The kept descriptor only reaches the folder; reading and changing it take one of their own.
  const int dirFd = ::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    // A folder of another user's that this one may not read: its owner is what matters.
    if (out.folder.ok())
      out.folder = Status::Error(path_ + ": cannot be made private: " + std::strerror(errno));
    return out;
  }
  FdCloser closeDir{dirFd};
  if (out.folder.ok() && !throughLink_) {
    auto cleared = clearOthersBits(dirFd, folderSt);
    if (!cleared.ok())
      out.folder = Status::Error(path_ + ": cannot be made private: " + cleared.message());
    else
      out.changed = *cleared;
  }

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
  std::sort(names.begin(), names.end());

  auto fail = [&](const std::string& name, const std::string& cause) {
    out.failures.push_back("tighten " + shown(name) + ": " + cause);
  };
  std::vector<std::string> others;  // open entries of other users, reported below
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & kOthersBits) == 0)
      continue;
    if (st.st_uid != self) {
      others.push_back("tighten " + shown(name) + ": " + ownedByOther(st));
      continue;
    }
    if (throughLink_) {
      // Judged, never changed: the user's file open to others fails the folder.
      if (out.folder.ok())
        out.folder =
            Status::Error(path_ + ": cannot be made private: " + shown(name) + " has mode " +
                          modeText(st.st_mode) + ", which is never changed through the link");
      continue;
    }
    // Through a descriptor, so an entry swapped for a link meanwhile is refused, not followed, and
    // the file changed is the one judged. Closing it drops this process's POSIX locks on the file:
    // nothing here may be open yet.
    const int fileFd =
        ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fileFd < 0) {
      fail(name, std::strerror(errno));
      continue;
    }
    FdCloser closeFile{fileFd};
    if (::fstat(fileFd, &st) != 0) {
      fail(name, std::strerror(errno));
      continue;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != self) continue;  // swapped meanwhile
    auto cleared = clearOthersBits(fileFd, st);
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

Status AccountFolder::checkDatabase(const std::string& name) const {
  const uid_t self = ::geteuid();
  for (const char* suffix : kSideFiles) {
    const std::string entry = name + suffix;
    struct stat st {};
    if (::fstatat(fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Missing, it is made by this user; unreadable, its opener reports why.
      if (errno == ENOENT) continue;
      return Status::Error(shown(entry) + ": " + std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode))
      return Status::Error(shown(entry) + ": a symbolic link, never followed");
    if (!S_ISREG(st.st_mode)) return Status::Error(shown(entry) + ": not a regular file");
    if (st.st_uid != self) return Status::Error(shown(entry) + ": " + ownedByOther(st));
  }
  return Status::Ok();
}

Status AccountFolder::remove(const std::string& name) const {
  if (::unlinkat(fd(), name.c_str(), 0) != 0) return Status::Error(std::strerror(errno));
  return Status::Ok();
}

Status AccountFolder::rename(const std::string& from, const std::string& to) const {
  if (::renameat(fd(), from.c_str(), fd(), to.c_str()) != 0)
    return Status::Error(std::strerror(errno));
  return Status::Ok();
}

Result<std::vector<std::string>> AccountFolder::storedAccounts() const {
  const int listFd = ::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (!dir) {
    const int err = errno;
    if (listFd >= 0) ::close(listFd);
    return Status::Error("open " + path_ + ": " + std::strerror(err));
  }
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
    struct stat st {};
    // lstat's view: a symlink is judged by itself. An entry that cannot be read is listed.
    if (::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      continue;
    if (auto identifier = accountOfFileName(name)) accounts.push_back(std::move(*identifier));
  }
  return accounts;
}

bool AccountFolder::holdsAccountStore(const std::string& identifier) const {
  if (identifier.find_first_of(std::string_view("/\0", 2)) != std::string::npos) return false;
  if (identifier == "." || identifier == "..") return false;
  const std::string name = accountStoreName(identifier);
  if (accountOfFileName(name) != identifier) return false;
  struct stat st {};
  return ::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace mervane
