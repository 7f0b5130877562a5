// The account table over the fake chat library and a real data directory.
#include "accounts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "sidecar/testing/temp_dir.h"
#include "testing/bridge_parts.h"
#include "testing/fake_chat_library.h"

namespace mervane {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh data directory, a fake chat library and a BridgeParts built below it.
// Members are initialised in declaration order, so dataDir_, lib_, clock_ and random_ already
// exist when parts_ takes them.
class AccountsTest : public ::testing::Test {
 protected:
  AccountTable& accounts() { return parts_.accounts; }
  MessageBuffer& buffer() { return *parts_.buffer; }
  std::string waDir() const { return parts_.folder.path(); }
  // The path the chat library is given for a file of the folder.
  std::string reached(const std::string& name) const { return parts_.folder.reach(name); }
  // Writes the file by its path under the folder, past the folder's own calls, as another program
  // would.
  void touch(const std::string& name, const std::string& content = "") {
    std::ofstream(waDir() + "/" + name) << content;
  }

  sidecar::testing::TempDir dataDir_{"accounts_test"};
  FakeChatLibrary lib_;
  FakeClock clock_;
  FakeRandom random_;
  BridgeParts parts_{lib_, clock_, random_, dataDir_.str()};
};

// Only regular .db files come out of the listing, in byte order ('+' sorts before letters), so
// +123, other and s are tried. The pairing store, the journal, the text file and the directory
// d.db are never tried.
TEST_F(AccountsTest, RestoreAccountsTriesOnlyAccountStoresInByteOrder) {
  FakeChatLibrary::writePairedStore(waDir() + "/+123.db", "123");
  touch("pairing-x.db");
  touch("notes.txt");
  touch("+123.db-journal");
  fs::create_directories(waDir() + "/d.db");
  touch("other.db");  // no paired device: fails, and the next entry is still tried
  fs::create_directories(waDir() + "/target");
  fs::create_symlink(waDir() + "/target", waDir() + "/s.db");

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(accounts().RestoreAccounts().ok());
  std::string err = ::testing::internal::GetCapturedStderr();

  std::vector<std::string> opened;
  // Each call is recorded as "openContainer " and the path; substr(14) drops that 14-character
  // prefix.
  for (const std::string& call : lib_.calls())
    if (call.starts_with("openContainer ")) opened.push_back(call.substr(14));
  // A link is never handed to the library.
  EXPECT_EQ(opened, (std::vector<std::string>{reached("+123.db"), reached("other.db")}));
  // The messages follow the listing order. s.db is rejected by the folder's check before any
  // container is opened.
  EXPECT_EQ(err,
            "[mervane] restored account\n"
            "[mervane] restore failed for an account: no paired device in " +
                waDir() + "/other.db\n" +
                "[mervane] restore failed for an account: open container: " + waDir() +
                "/s.db: a symbolic link, never followed\n");
  EXPECT_TRUE(accounts().requireClient("+123").ok());
  // A failed restore leaves the store file in place, so the next start tries it again.
  EXPECT_TRUE(fs::exists(waDir() + "/other.db"));
}

TEST_F(AccountsTest, AccountLookupLogoutAndClose) {
  FakeChatLibrary::writePairedStore(waDir() + "/+1.db", "1");
  FakeChatLibrary::writePairedStore(waDir() + "/+2.db", "2");
  // Logout at the service fails, which shows that the later steps still run.
  lib_.clientScript.logoutError = "websocket not connected";
  ASSERT_TRUE(accounts().openExisting("+1").ok());
  ASSERT_TRUE(accounts().openExisting("+2").ok());
  // One buffered row per account, so the check can tell that logout wipes only +1's rows.
  ASSERT_TRUE(buffer().Insert({"+1", "c@s.whatsapp.net", "", "m1", "received", "t", "x"}).ok());
  ASSERT_TRUE(buffer().Insert({"+2", "c@s.whatsapp.net", "", "m2", "received", "t", "y"}).ok());

  auto missing = accounts().requireClient("");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "account not connected: ");

  // Unknown identifier: nothing touched.
  size_t callsBefore = lib_.calls().size();
  // +3 is neither connected nor stored, so removeUnconnectedAccount returns at once and the
  // library sees no call.
  accounts().logout("+3");
  EXPECT_EQ(lib_.calls().size(), callsBefore);

  // Registered: every step runs in order even though Logout fails; files and rows of +1 go.
  accounts().logout("+1");
  auto calls = lib_.calls();
  // #0 is the first client opened, +1's. The order matches logout's: logout, disconnect, then
  // close.
  std::vector<std::string> tail(calls.begin() + static_cast<long>(callsBefore), calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"logout #0", "disconnect #0",
                                            "closeContainer " + reached("+1.db")}));
  EXPECT_FALSE(fs::exists(waDir() + "/+1.db"));
  EXPECT_EQ(accounts().requireClient("+1").message(), "account not connected: +1");
  // The logout also removed +1's buffered rows, so its chat drains nothing.
  EXPECT_EQ(buffer().Drain("+1", "c@s.whatsapp.net", 10)->size(), 0u);
  EXPECT_TRUE(accounts().requireClient("+2").ok());

  // Close disconnects the remaining client and closes the buffer; records stay.
  accounts().Close();
  // Client 1 belongs to +2, the one still in the table when Close runs.
  EXPECT_EQ(lib_.client(1)->disconnects(), 1);
  EXPECT_TRUE(accounts().requireClient("+2").ok());
  // Close also closed the buffer, so any later Drain fails.
  EXPECT_FALSE(buffer().Drain("+2", "c@s.whatsapp.net", 10).ok());
}

TEST_F(AccountsTest, DisconnectTakesTheAccountOutAndKeepsItsStore) {
  FakeChatLibrary::writePairedStore(waDir() + "/+1.db", "1");
  ASSERT_TRUE(accounts().openExisting("+1").ok());
  size_t callsBefore = lib_.calls().size();
  // Unlike logout, disconnect never looks at the folder for an identifier missing from the table.
  accounts().disconnect("+2");  // not in the table: nothing happens
  EXPECT_EQ(lib_.calls().size(), callsBefore);

  // No logout call: the account stays linked at the service.
  accounts().disconnect("+1");
  auto calls = lib_.calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(callsBefore), calls.end()),
            (std::vector<std::string>{"disconnect #0", "closeContainer " + reached("+1.db")}));
  EXPECT_EQ(accounts().requireClient("+1").message(), "account not connected: +1");
  EXPECT_TRUE(fs::exists(waDir() + "/+1.db"));
}

TEST_F(AccountsTest, ConnectFailureLeavesAccountOut) {
  FakeChatLibrary::writePairedStore(waDir() + "/+1.db", "1");
  // Connect fails after the container and device were read, so the failure path must close the
  // container.
  lib_.clientScript.connectError = "failed to dial";
  auto opened = accounts().openExisting("+1");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.message(), "connect: failed to dial");
  EXPECT_FALSE(accounts().requireClient("+1").ok());
  // The store file stays, so the account can be tried again on the next restore.
  EXPECT_TRUE(fs::exists(waDir() + "/+1.db"));
}

}  // namespace
}  // namespace mervane
