// The open string GoChatLibrary gives the Go SQLite driver (mattn/go-sqlite3, which hands it to
// SQLite as a URI) for a device store.
//
// Pure; thread-safe.
#pragma once

#include <string>

namespace mervane {

// "file:" + path with '%', '?' and '#' percent-escaped and a run of leading slashes cut to one +
// "?_foreign_keys=on". SQLite opens the very file that path names, whatever its characters.
std::string storeOpenString(const std::string& path);

}  // namespace mervane
