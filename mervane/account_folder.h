// AccountFolder: the "whatsapp" folder below the data directory, which holds the message buffer
// "messages-buffer.db", one device store per linked account (the account identifier + ".db") and
// one temporary device store per pairing attempt ("pairing-" + flow id + ".db"). Every name of a
// file in the folder is formed, and recognised, here and nowhere else.
//
// Threading: immutable; every function may run on any thread.
#pragma once

#include <string>
#include <vector>

#include "shared.h"

namespace mervane {

class AccountFolder {
 public:
  // The folder "whatsapp" below dataDir (which may end in "/").
  static AccountFolder below(const std::string& dataDir);

  const std::string& path() const { return path_; }
  std::string bufferFile() const;
  std::string accountStore(const std::string& identifier) const;
  std::string pairingStore(const std::string& flowId) const;

  // Creates the folder and every missing parent with mode 0700: the folder holds the accounts'
  // keys and the user's messages. An existing directory is fine and keeps its mode. Failure: the
  // cause's text (a non-directory on the way: "Not a directory").
  Status create() const;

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

  // Takes every permission of group and others from the folder and from the regular files directly
  // in it that the effective user owns (what an earlier version left readable: 0755 and 0644
  // become 0700 and 0600); other entries, and modes already that strict, stay as they are. A
  // failure on one entry is noted and the rest are still tightened. No mode is changed through a
  // symlink: a "whatsapp" that is a link is never changed, only judged by the folder it names.
  // Entries that another user owns are reported only while the folder itself is private.
  Tightening makePrivate() const;

  // Whether the file at path (through a link, the file it names) may hold this user's data: Ok
  // when it is missing or owned by the effective user, else path + ": owned by uid N".
  static Status checkOwned(const std::string& path);

  // The identifiers of the account stores in the folder, ordered by their file names' bytes:
  // every entry that is not a directory (a symlink is judged by itself, not by its target), whose
  // name ends in ".db" and that is neither the buffer nor a pairing store. Failure: "open " or
  // "readdirent " + the folder + ": " + the cause.
  Result<std::vector<std::string>> storedAccounts() const;

  // Whether the folder holds a store that storedAccounts lists under this identifier. Only a plain
  // name qualifies: one with "/" or NUL, "." or ".." never names a file directly in the folder.
  bool holdsAccountStore(const std::string& identifier) const;

 private:
  explicit AccountFolder(std::string path) : path_(std::move(path)) {}
  std::string file(const std::string& name) const;

  std::string path_;
};

}  // namespace mervane
