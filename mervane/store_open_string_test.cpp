// The device-store open string against SQLite itself.
#include "store_open_string.h"

#include "literal_path_vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace mervane {
namespace {

namespace fs = std::filesystem;

// The chat library opens every device store through a SQLite URI. It must name the very file
// the path names: a leading "//" would otherwise be taken for a URI authority, and '%', '?' and
// '#' for an escape, the options or a fragment.
TEST(StoreOpenStringTest, NamesTheFileThePathNames) {
  char made[] = "/tmp/open_string.XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::string top = made;
  const std::string rel = "open_string_rel_" + std::to_string(::getpid());
  fs::create_directories(top + "/d?mode=ro#x");
  fs::create_directories(rel);
  struct Case {
    std::string path, openString;
  };
  const Case cases[] = {
      {top + "/a.db", "file:" + top + "/a.db?_foreign_keys=on&vfs=mervane-literal"},
      {"/" + top + "/b.db", "file:" + top + "/b.db?_foreign_keys=on&vfs=mervane-literal"},
      {"//" + top + "/c.db", "file:" + top + "/c.db?_foreign_keys=on&vfs=mervane-literal"},
      {"./" + rel + "/d.db", "file:./" + rel + "/d.db?_foreign_keys=on&vfs=mervane-literal"},
      {rel + "/e.db", "file:" + rel + "/e.db?_foreign_keys=on&vfs=mervane-literal"},
      {top + "/100%25 #1?.db",
       "file:" + top + "/100%2525 %231%3F.db?_foreign_keys=on&vfs=mervane-literal"},
      {"/" + top + "/d?mode=ro#x/f.db",
       "file:" + top + "/d%3Fmode=ro%23x/f.db?_foreign_keys=on&vfs=mervane-literal"},
  };
  ASSERT_NE(literalPathVfs(), nullptr);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    const std::string open = storeOpenString(tc.path);
    EXPECT_EQ(open, tc.openString);
    // SQLite, opening the URI, writes the file that the path names.
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(open.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
    EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(db);
    if (rc == SQLITE_OK) {
      rc = sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
      EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(db);
    }
    sqlite3_close_v2(db);
    std::error_code ec;
    EXPECT_GT(fs::file_size(tc.path, ec), 0u) << ec.message();
  }
  fs::remove_all(top);
  fs::remove_all(rel);
}

}  // namespace
}  // namespace mervane
