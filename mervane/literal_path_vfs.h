// The SQLite VFS that every file of the "whatsapp" folder is opened through: the platform's own
// ("unix"), except that an absolute file name is used as it is given. The platform VFS replaces
// every symbolic link in a name by its target before it opens the file, and forms the names of
// the side files (-journal, -wal, -shm) from the result; a name through a kept folder descriptor
// ("/proc/self/fd/N/...") would so become the folder's path again, open to a rename, and long
// paths would fail its limit of 512 bytes.
//
// Thread-safe.
#pragma once

namespace mervane {

// The VFS's name, for sqlite3_open_v2 or a URI's "vfs=" option; registered (not as the default)
// on the first call. Null when SQLite has no "unix" VFS to build on.
const char* literalPathVfs();

// The name literalPathVfs registers under, for open strings formed before it is registered.
inline constexpr char kLiteralPathVfsName[] = "mervane-literal";

}  // namespace mervane
