// The open string GoChatLibrary gives the Go SQLite driver (mattn/go-sqlite3, which hands it to
// SQLite as a URI) for a device store.
//
// Pure; thread-safe.
#pragma once

#include <string>

namespace mervane {

// "file:" + path with '%', '?' and '#' percent-escaped and a run of leading slashes cut to one +
// "?_foreign_keys=on&vfs=" + the name of literalPathVfs, which must be registered before the
// string is opened. SQLite opens the very file that path names, whatever its characters, and
// forms its side files' names from the path as it is.
std::string storeOpenString(const std::string& path);

}  // namespace mervane
