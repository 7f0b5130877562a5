// The bridge as main.cpp drives it: NewBridge, RestoreAccounts and requests through Dispatch, over
// the fake chat library and a real data directory.
#include "bridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "testing/fake_chat_library.h"

namespace mervane {
namespace {

namespace fs = std::filesystem;

// Each test gets a data directory named after the process id and the test name, so neither
// concurrent processes nor separate tests share files.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dataDir_ = fs::temp_directory_path() /
               ("bridge_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears whatever an interrupted earlier run left under the same name.
    fs::remove_all(dataDir_);
  }
  void TearDown() override {
    // The bridge is released before the directory is removed, because it holds the buffer file
    // open.
    bridge_.reset();
    fs::remove_all(dataDir_);
  }

  Bridge& makeBridge() {
    auto created = Bridge::NewBridge(lib_, clock_, random_, dataDir_.string());
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_TRUE(created.ok()) << created.message();
    bridge_ = std::move(created).value();
    return *bridge_;
  }
  std::string waDir() const { return (dataDir_ / "whatsapp").string(); }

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
  // Only the permission bits are compared; the file-type bits of st_mode are masked off.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(waDir() + "/messages-buffer.db"));
  DeviceProps props = lib_.deviceProps();
  EXPECT_EQ(props.os, "Chrome (Mac OS)");
  EXPECT_EQ(props.platformType, 1);
  EXPECT_EQ(props.version, (std::vector<uint32_t>{130, 0, 6723, 91}));
  // The refresh line is the only thing logged; no "tightened" line appears, since the folder was
  // created 0700 and nothing had to change.
  EXPECT_EQ(err, "[mervane] WAVersion refreshed to 2.3000.1999999999\n");
  EXPECT_EQ(lib_.waVersion(), "2.3000.1999999999");
}

TEST_F(BridgeTest, VersionLookupFailureKeepsBundledVersion) {
  lib_.latestVersion = Result<std::string>::Error("context deadline exceeded");
  ::testing::internal::CaptureStderr();
  makeBridge();
  // The fake's bundled version stays in place and is named in the log line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[mervane] GetLatestVersion failed (context deadline exceeded), keeping bundled "
            "2.3000.1045649367\n");
  auto calls = lib_.calls();
  // The five-second limit reaches the library as milliseconds.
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
         // A regular file where the folder should be makes folder.open fail with "Not a
         // directory".
         std::ofstream(d / "whatsapp") << "x";
       },
       "mkdir " + (dataDir_ / "whatsapp").string() + ": Not a directory"},
      {"buffer is a directory",
       [](const fs::path& d) { fs::create_directories(d / "whatsapp" / "messages-buffer.db"); },
       "open message buffer: " + (dataDir_ / "whatsapp" / "messages-buffer.db").string() +
           ": not a regular file"},
      {"buffer is garbage",
       [](const fs::path& d) {
         fs::create_directories(d / "whatsapp");
         // 4096 bytes of 'g' are not a valid database, so schema initialization fails; only the
         // prefix is compared because the text after it comes from the database library.
         std::ofstream(d / "whatsapp" / "messages-buffer.db") << std::string(4096, 'g');
       },
       "open message buffer: init buffer schema: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty data directory, so no case inherits another's files.
    fs::remove_all(dataDir_);
    c.prepare(dataDir_);
    auto created = Bridge::NewBridge(lib_, clock_, random_, dataDir_.string());
    ASSERT_FALSE(created.ok());
    EXPECT_TRUE(created.message().starts_with(c.expectedPrefix)) << created.message();
  }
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
      {"pair_poll", std::nullopt, std::nullopt,
       R"({"message":"flow_not_found_or_expired","status":"error"})"},
      {"pair_poll", "{}", std::nullopt,
       R"({"message":"flow_not_found_or_expired","status":"error"})"},
      {"pair_cancel", R"({"flowId":"never-issued"})", std::nullopt, "none"},
      {"pair_start", R"([1,"params are ignored"])", std::nullopt,
       R"({"flowId":"0123456789abcdef","qr":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.value_or("<absent>"));
    MethodResult r = bridge_->Dispatch(c.method, c.params);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message(), *c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.message();
      // A success without a result is written as "none", so it can be compared in the same column
      // as a result.
      EXPECT_EQ(r->has_value() ? (*r)->dump() : "none", *c.resultDump);
    }
  }
  // Params of the wrong shape fail with the decoder's message and run nothing.
  for (const char* params : {"[]", R"({"limit":2.5})", "5"}) {
    SCOPED_TRACE(params);
    EXPECT_FALSE(bridge_->Dispatch("fetch_messages", std::string(params)).ok());
  }
}

// A stored account, restored as at start-up, answers the requests; what the params leave out
// takes its zero value, which the method then reads its own way.
TEST_F(BridgeTest, RequestsOfARestoredAccount) {
  makeBridge();
  // A paired store named after the account, so RestoreAccounts finds exactly one account to
  // reopen.
  FakeChatLibrary::writePairedStore(waDir() + "/+1555.db", "1555");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(bridge_->RestoreAccounts().ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[mervane] restored account\n");
  {
    // Rows buffered as by another connection to the same file.
    auto buffer = MessageBuffer::Open(waDir() + "/messages-buffer.db");
    ASSERT_TRUE(buffer.ok()) << buffer.message();
    std::vector<BufferRow> rows;
    // 150 rows, more than one default page of 100, so the default limit shows in the page size.
    for (int i = 0; i < 150; ++i)
      rows.push_back({"+1555", "1777@s.whatsapp.net", "", "m" + std::to_string(i), "received",
                      "2024-05-01 10:00:00", "text"});
    for (const Status& s : (*buffer)->InsertBatch(rows)) ASSERT_TRUE(s.ok()) << s.message();
  }
  struct Case {
    const char* method;
    std::string params;
    std::string result;  // the result, "none" for none, or the failure's text
  };
  // Order matters: logout runs before the last list_chats, which then finds +1555 no longer
  // connected.
  const Case cases[] = {
      {"resolve_lids", R"({"identifier":"+1555"})", R"({"mappings":{}})"},
      {"resolve_lids", R"({"identifier":"+1555","lids":[]})", R"({"mappings":{}})"},
      {"list_groups", R"({"identifier":"+1555"})", "[]"},
      {"list_chats", R"({"identifier":"+1999"})", "account not connected: +1999"},
      {"logout", R"({"identifier":"+1555"})", "none"},
      {"list_chats", R"({"identifier":"+1555"})", "account not connected: +1555"},
  };
  // Without a limit, a page is 100 rows; the content is null without sync_all.
  auto page = bridge_->Dispatch("fetch_messages",
                                R"({"identifier":"+1555","chat_jid":"1777@s.whatsapp.net"})");
  ASSERT_TRUE(page.ok()) << page.message();
  // With no limit given, the page holds exactly 100 of the 150 rows.
  ASSERT_EQ((*page)->size(), 100u);
  EXPECT_EQ((**page)[0].dump(),
            R"({"content":null,"direction":"received","id":"m0","sent_at":"2024-05-01 10:00:00"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    MethodResult r = bridge_->Dispatch(c.method, c.params);
    EXPECT_EQ(!r.ok() ? r.message() : r->has_value() ? (*r)->dump() : "none", c.result);
  }
  // Logging out also removes the account's device store file.
  EXPECT_FALSE(fs::exists(waDir() + "/+1555.db"));
}

}  // namespace
}  // namespace mervane
