// AccountFolder: the "whatsapp" folder below the data directory, which holds the message buffer
// "messages-buffer.db", one device store per linked account (the account identifier + ".db") and
// one temporary device store per pairing attempt ("pairing-" + flow id + ".db"). Every name of a
// file in the folder is formed, and recognised, here and nowhere else.
//
// open() reaches the folder one step at a time from the root, judging every folder on the way,
// and keeps a descriptor of it for the process's life; from then on every file in it is reached
// through that descriptor, so a folder renamed or replaced later changes nothing.
//
// Threading: open() runs once, before the folder is shared; everything else may run on any thread.
// Copies share the descriptor.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shared.h"

namespace mervane {

class AccountFolder {
 public:
  // The folder "whatsapp" below dataDir (which may end in "/").
  static AccountFolder below(const std::string& dataDir);

  // The folder's path and its files' paths as the data directory names them: for messages.
  const std::string& path() const { return path_; }
  std::string bufferFile() const { return shown(bufferName()); }
  std::string accountStore(const std::string& identifier) const {
    return shown(accountStoreName(identifier));
  }
  std::string pairingStore(const std::string& flowId) const {
    return shown(pairingStoreName(flowId));
  }
  std::string shown(const std::string& name) const;

  // The names of the files in the folder.
  static std::string bufferName();
  static std::string accountStoreName(const std::string& identifier);
  static std::string pairingStoreName(const std::string& flowId);

  // Reaches the folder from the root (a relative data directory from the working directory),
  // following symbolic links itself. Every folder passed on the way must be owned by the
  // effective user or root and writable by nobody else unless it is sticky, and every link
  // passed owned by one of the two; a missing folder is made with mode 0700, once every folder
  // above it passed. Failure: the cause, naming the entry (a folder's owner and mode; a dangling
  // link, a link loop, a link to what is not a folder; "Not a directory" for a file on the way),
  // with nothing made below the entry.
  Status open();

  // What makePrivate found and did.
  struct Tightening {
    bool changed = false;  // some mode was made stricter
    // "tighten " + entry + ": " + cause, one per entry left open.
    std::vector<std::string> failures;
    // Ok when the folder is this user's alone: owned by the effective user, with no permission for
    // group or others. Otherwise the folder's path + ": owned by uid N" or + ": cannot be made
    // private: " + the cause.
    Status folder;
  };

  // Takes every permission of group and others from the opened folder and from the regular files
  // directly in it that the effective user owns (what an earlier version left readable: 0755 and
  // 0644 become 0700 and 0600); other entries, and modes already that strict, stay as they are. A
  // failure on one entry is noted and the rest are still tightened. Nothing is changed behind a
  // "whatsapp" that is a link: the folder it names, and the user's files in it, are only judged,
  // and any of them open to others makes the folder fail. Entries that another user owns are
  // reported only while the folder itself is private.
  Tightening makePrivate() const;

  // The path through which SQLite reaches the file `name` of the opened folder: through its kept
  // descriptor, "/proc/self/fd/N/" + name, to be opened with literalPathVfs. Short whatever the
  // folder's path.
  std::string reach(const std::string& name) const;

  // Whether the database `name` and SQLite's side files for it ("-journal", "-wal", "-shm") may
  // be handed to SQLite: each missing, or a regular file that the effective user owns. Failure:
  // the entry's shown path + ": " + "a symbolic link, never followed", "not a regular file" or
  // "owned by uid N".
  Status checkDatabase(const std::string& name) const;

  // Unlinks / renames entries of the opened folder. Failure: the errno's text.
  Status remove(const std::string& name) const;
  Status rename(const std::string& from, const std::string& to) const;

  // The identifiers of the account stores in the folder, ordered by their file names' bytes:
  // every entry that is not a directory (a symlink is judged by itself, not by its target), whose
  // name ends in ".db" and that is neither the buffer nor a pairing store. Failure: "open " or
  // "readdirent " + the folder + ": " + the cause.
  Result<std::vector<std::string>> storedAccounts() const;

  // Whether the folder holds a store that storedAccounts lists under this identifier. Only a plain
  // name qualifies: one with "/" or NUL, "." or ".." never names a file directly in the folder.
  bool holdsAccountStore(const std::string& identifier) const;

 private:
  struct Descriptor;

  explicit AccountFolder(std::string path) : path_(std::move(path)) {}
  int fd() const;

  std::string path_;
  std::shared_ptr<const Descriptor> dir_;  // set by open()
  bool throughLink_ = false;               // the folder was reached through a "whatsapp" link
};

}  // namespace mervane
