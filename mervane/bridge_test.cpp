// The bridge's account logic over the fake chat library and a real data directory.
#include "bridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "fake_chat_library.h"

namespace mervane {
namespace {

namespace fs = std::filesystem;

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dataDir_ = fs::temp_directory_path() /
               ("bridge_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dataDir_);
  }
  void TearDown() override {
    bridge_.reset();
    fs::remove_all(dataDir_);
  }

  Bridge& makeBridge() {
    auto created = Bridge::NewBridge(lib_, clock_, random_, dataDir_.string());
    EXPECT_TRUE(created.ok()) << created.message();
    bridge_ = std::move(created).value();
    return *bridge_;
  }
  std::string waDir() const { return (dataDir_ / "whatsapp").string(); }
  void touch(const std::string& name, const std::string& content = "") {
    std::ofstream(waDir() + "/" + name) << content;
  }

  fs::path dataDir_;
  FakeChatLibrary lib_;
  FakeClock clock_;
  FakeRandom random_;
  std::unique_ptr<Bridge> bridge_;
};

TEST_F(BridgeTest, NewBridgeCreatesDirectoryBufferAndIdentity) {
  ::umask(022);
  lib_.latestVersion = std::string("2.3000.1999999999");
  ::testing::internal::CaptureStderr();
  makeBridge();
  std::string err = ::testing::internal::GetCapturedStderr();

  struct stat st {};
  ASSERT_EQ(::stat(waDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::exists(waDir() + "/messages-buffer.db"));
  DeviceProps props = lib_.deviceProps();
  EXPECT_EQ(props.os, "Chrome (Mac OS)");
  EXPECT_EQ(props.platformType, 1);
  EXPECT_EQ(props.version, (std::vector<uint32_t>{130, 0, 6723, 91}));
  EXPECT_EQ(err, "[mervane] WAVersion refreshed to 2.3000.1999999999\n");
  EXPECT_EQ(lib_.waVersion(), "2.3000.1999999999");
}

TEST_F(BridgeTest, VersionLookupFailureKeepsBundledVersion) {
  lib_.latestVersion = Result<std::string>::Error("context deadline exceeded");
  ::testing::internal::CaptureStderr();
  makeBridge();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[mervane] GetLatestVersion failed (context deadline exceeded), keeping bundled "
            "2.3000.1045649367\n");
  auto calls = lib_.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "getLatestVersion 5000"), calls.end());
}

TEST_F(BridgeTest, NewBridgeFailures) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::string expectedPrefix;
  };
  std::vector<Case> cases = {
      {"whatsapp is a file",
       [](const fs::path& d) {
         fs::create_directories(d);
         std::ofstream(d / "whatsapp") << "x";
       },
       "mkdir " + (dataDir_ / "whatsapp").string() + ": Not a directory"},
      {"buffer is a directory",
       [](const fs::path& d) { fs::create_directories(d / "whatsapp" / "messages-buffer.db"); },
       "open message buffer: init buffer schema: "},
      {"buffer is garbage",
       [](const fs::path& d) {
         fs::create_directories(d / "whatsapp");
         std::ofstream(d / "whatsapp" / "messages-buffer.db") << std::string(4096, 'g');
       },
       "open message buffer: init buffer schema: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dataDir_);
    c.prepare(dataDir_);
    auto created = Bridge::NewBridge(lib_, clock_, random_, dataDir_.string());
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.message().rfind(c.expectedPrefix, 0), 0u) << created.message();
  }
}

TEST_F(BridgeTest, RestoreAccountsTriesOnlyAccountStoresInByteOrder) {
  makeBridge();
  FakeChatLibrary::writePairedStore(waDir() + "/+123.db", "123");
  touch("pairing-x.db");
  touch("notes.txt");
  touch("+123.db-journal");
  fs::create_directories(waDir() + "/d.db");
  touch("other.db");  // no paired device: fails, and the next entry is still tried
  fs::create_directories(waDir() + "/target");
  fs::create_symlink(waDir() + "/target", waDir() + "/s.db");

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(bridge_->RestoreAccounts().ok());
  std::string err = ::testing::internal::GetCapturedStderr();

  std::vector<std::string> opened;
  for (const std::string& call : lib_.calls())
    if (call.starts_with("openContainer ")) opened.push_back(call.substr(14));
  EXPECT_EQ(opened, (std::vector<std::string>{waDir() + "/+123.db", waDir() + "/other.db",
                                              waDir() + "/s.db"}));
  EXPECT_EQ(err,
            "[mervane] restored account\n"
            "[mervane] restore failed for an account: no paired device in " +
                waDir() + "/other.db\n" +
                "[mervane] restore failed for an account: no paired device in " + waDir() +
                "/s.db\n");
  EXPECT_TRUE(bridge_->requireClient("+123").ok());
  EXPECT_TRUE(fs::exists(waDir() + "/other.db"));
}

TEST_F(BridgeTest, AccountLookupLogoutAndClose) {
  makeBridge();
  FakeChatLibrary::writePairedStore(waDir() + "/+1.db", "1");
  FakeChatLibrary::writePairedStore(waDir() + "/+2.db", "2");
  lib_.clientScript.logoutError = "websocket not connected";
  ASSERT_TRUE(bridge_->openExisting("+1").ok());
  ASSERT_TRUE(bridge_->openExisting("+2").ok());
  ASSERT_TRUE(
      bridge_->buffer().Insert({"+1", "c@s.whatsapp.net", "", "m1", "received", "t", "x"}).ok());
  ASSERT_TRUE(
      bridge_->buffer().Insert({"+2", "c@s.whatsapp.net", "", "m2", "received", "t", "y"}).ok());

  auto missing = bridge_->requireClient("");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "account not connected: ");

  // Unknown identifier: nothing touched.
  size_t callsBefore = lib_.calls().size();
  bridge_->logout("+3");
  EXPECT_EQ(lib_.calls().size(), callsBefore);

  // Registered: every step runs in order even though Logout fails; files and rows of +1 go.
  bridge_->logout("+1");
  auto calls = lib_.calls();
  std::vector<std::string> tail(calls.begin() + static_cast<long>(callsBefore), calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"logout #0", "disconnect #0",
                                            "closeContainer " + waDir() + "/+1.db"}));
  EXPECT_FALSE(fs::exists(waDir() + "/+1.db"));
  EXPECT_EQ(bridge_->requireClient("+1").message(), "account not connected: +1");
  EXPECT_EQ(bridge_->buffer().Drain("+1", "c@s.whatsapp.net", 10)->size(), 0u);
  EXPECT_TRUE(bridge_->requireClient("+2").ok());

  // Close disconnects the remaining client and closes the buffer; records stay.
  bridge_->Close();
  EXPECT_EQ(lib_.client(1)->disconnects(), 1);
  EXPECT_TRUE(bridge_->requireClient("+2").ok());
  EXPECT_FALSE(bridge_->buffer().Drain("+2", "c@s.whatsapp.net", 10).ok());
}

TEST_F(BridgeTest, ConnectFailureLeavesAccountOut) {
  makeBridge();
  FakeChatLibrary::writePairedStore(waDir() + "/+1.db", "1");
  lib_.clientScript.connectError = "failed to dial";
  auto opened = bridge_->openExisting("+1");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.message(), "connect: failed to dial");
  EXPECT_FALSE(bridge_->requireClient("+1").ok());
  EXPECT_TRUE(fs::exists(waDir() + "/+1.db"));
}

TEST_F(BridgeTest, DispatchRoutesAndDecodesParams) {
  makeBridge();
  struct Case {
    const char* method;
    std::optional<std::string> params;
    std::optional<std::string> error;       // expected failure text, or success
    std::optional<std::string> resultDump;  // expected result, "none" for no result
  };
  std::vector<Case> cases = {
      {"ping", std::nullopt, std::nullopt, R"({"pong":"ok"})"},
      {"ping", "[1,2]", std::nullopt, R"({"pong":"ok"})"},
      {"PING", std::nullopt, "unknown method: PING", std::nullopt},
      {"", std::nullopt, "unknown method: ", std::nullopt},
      {"logout", R"({"identifier":"+1"})", std::nullopt, "none"},
      {"pair_cancel", std::nullopt, std::nullopt, "none"},
      {"list_chats", "null", "account not connected: ", std::nullopt},
      {"list_chats", R"({"IDENTIFIER":"+9","limit":"x"})", "account not connected: +9",
       std::nullopt},
      {"get_profile_picture", R"({"identifier":"+9"})", "account not connected: +9", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.value_or("<absent>"));
    MethodResult r = bridge_->Dispatch(c.method, c.params);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message(), *c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_EQ(r->has_value() ? (*r)->dump() : "none", *c.resultDump);
    }
  }
  // Params of the wrong shape fail with the decoder's message and run nothing.
  for (const char* params : {"[]", R"({"limit":2.5})", "5"}) {
    SCOPED_TRACE(params);
    EXPECT_FALSE(bridge_->Dispatch("fetch_messages", std::string(params)).ok());
  }
}

}  // namespace
}  // namespace mervane
