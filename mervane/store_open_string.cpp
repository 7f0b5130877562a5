#include "store_open_string.h"

#include <string_view>

#include "literal_path_vfs.h"

namespace mervane {

std::string storeOpenString(const std::string& path) {
  std::string out = "file:";
  // After "file:", "//" opens a URI authority ("//home/u" would name the host "home"). A run of
  // leading slashes names the root all the same, so one is kept.
  size_t start = 0;
  while (start + 1 < path.size() && path[start] == '/' && path[start + 1] == '/') ++start;
  for (char c : std::string_view(path).substr(start)) {
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '?':
        out += "%3F";
        break;
      case '#':
        out += "%23";
        break;
      default:
        out += c;
    }
  }
  return out + "?_foreign_keys=on&vfs=" + kLiteralPathVfsName;
}

}  // namespace mervane
