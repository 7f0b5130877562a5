#include "literal_path_vfs.h"

#include <sqlite3.h>

#include <cstring>
#include <mutex>

namespace mervane {
namespace {

sqlite3_vfs* platformVfs = nullptr;
sqlite3_vfs literalVfs;

int fullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  if (name[0] != '/') return platformVfs->xFullPathname(platformVfs, name, size, out);
  const size_t length = std::strlen(name);
  if (length >= static_cast<size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, length + 1);
  return SQLITE_OK;
}

}  // namespace

const char* literalPathVfs() {
  static std::once_flag once;
  static const char* name = nullptr;
  std::call_once(once, [] {
    platformVfs = sqlite3_vfs_find("unix");
    if (platformVfs == nullptr) return;
    // The platform's methods take the VFS they are called through and read only its fields,
    // which the copy keeps.
    literalVfs = *platformVfs;
    literalVfs.pNext = nullptr;
    literalVfs.zName = kLiteralPathVfsName;
    literalVfs.xFullPathname = fullPathname;
    if (sqlite3_vfs_register(&literalVfs, 0) == SQLITE_OK) name = kLiteralPathVfsName;
  });
  return name;
}

}  // namespace mervane
