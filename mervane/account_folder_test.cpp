// The names of the "whatsapp" folder: the one rule that start-up's restore and logout share.
#include "account_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "sidecar/testing/temp_dir.h"

namespace mervane {
namespace {

namespace fs = std::filesystem;

TEST(AccountFolderTest, FileNames) {
  for (const char* dataDir : {"/data", "/data/"}) {
    SCOPED_TRACE(dataDir);
    AccountFolder folder = AccountFolder::below(dataDir);
    EXPECT_EQ(folder.path(), "/data/whatsapp");
    EXPECT_EQ(folder.bufferFile(), "/data/whatsapp/messages-buffer.db");
    EXPECT_EQ(folder.accountStore("+1555"), "/data/whatsapp/+1555.db");
    EXPECT_EQ(folder.pairingStore("0123abcd"), "/data/whatsapp/pairing-0123abcd.db");
  }
}

// Every entry that the listing takes for an account is one that logout may delete as that
// account's store, and no other; only the identifiers "." and ".." are never looked up.
TEST(AccountFolderTest, ListingAndLookupAgree) {
  sidecar::testing::TempDir data("account_folder_test");
  AccountFolder folder = AccountFolder::below(data.str());
  ASSERT_TRUE(folder.open().ok());
  for (const char* file : {"+1.db", "other.db", "messages-buffer.db", "pairing-x.db", "notes.txt",
                           "+1.db-journal", ".db", "..db", "...db"})
    std::ofstream(folder.path() + "/" + file) << "x";
  fs::create_directory(folder.path() + "/d.db");
  fs::create_directory(folder.path() + "/target");
  fs::create_symlink(folder.path() + "/target", folder.path() + "/s.db");

  auto listed = folder.storedAccounts();
  ASSERT_TRUE(listed.ok()) << listed.message();
  EXPECT_EQ(*listed, (std::vector<std::string>{"+1", "..", ".", "", "other", "s"}));  // byte order

  const char* identifiers[] = {"+1",
                               "other",
                               "s",
                               "",
                               "d",
                               "pairing-x",
                               "+2",
                               "notes",
                               "messages-buffer",
                               "+1.db-journal",
                               "../whatsapp/+1",
                               "."};
  for (const char* identifier : identifiers) {
    SCOPED_TRACE(identifier);
    const bool inListing = std::count(listed->begin(), listed->end(), identifier) > 0;
    const bool plain = std::string(identifier).find('/') == std::string::npos &&
                       std::string(identifier) != "." && std::string(identifier) != "..";
    EXPECT_EQ(folder.holdsAccountStore(identifier), inListing && plain);
  }
}

TEST(AccountFolderTest, Failures) {
  sidecar::testing::TempDir data("account_folder_test");
  std::ofstream(data / "whatsapp") << "a file";
  AccountFolder folder = AccountFolder::below(data.str());
  EXPECT_EQ(folder.open().message(), "Not a directory");
}

// Once open, the folder's files are reached through its descriptor: the folder renamed and
// another put in its place changes nothing.
TEST(AccountFolderTest, FilesAreReachedThroughTheOpenedFolder) {
  sidecar::testing::TempDir data("account_folder_test");
  AccountFolder folder = AccountFolder::below(data.str());
  ASSERT_TRUE(folder.open().ok());
  const fs::path moved = data / "moved";
  fs::rename(folder.path(), moved);
  fs::create_directory(folder.path());

  std::ofstream(folder.reach("+1.db")) << "x";
  ASSERT_TRUE(folder.rename("+1.db", "+2.db").ok());
  std::ofstream(folder.reach("+3.db")) << "x";
  ASSERT_TRUE(folder.remove("+3.db").ok());
  EXPECT_TRUE(folder.holdsAccountStore("+2"));
  auto listed = folder.storedAccounts();
  ASSERT_TRUE(listed.ok()) << listed.message();
  EXPECT_EQ(*listed, std::vector<std::string>{"+2"});
  EXPECT_TRUE(fs::exists(moved / "+2.db"));
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

}  // namespace
}  // namespace mervane
