// QR pairing flows over the fake chat library, with a scripted clock and random source, a real
// temporary "whatsapp" directory and stderr captured into a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pairing.h"
#include "sidecar/testing/stderr_capture.h"
#include "testing/bridge_parts.h"
#include "testing/fake_chat_library.h"

namespace mervane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every QR code the tests hand out contains this text; stderr must never show it.
constexpr const char* kCodeMark = "linked_devices#";

// Builds a distinct QR code for each n. Every code contains kCodeMark, so TearDown can spot any
// code that leaks into stderr. For example, code(2) carries "ref2" right after the mark.
std::string code(int n) {
  return "https://wa.me/settings/linked_devices#ref" + std::to_string(n) +
         ",bm9pc2U=,aWRlbnRpdHk=,YWR2,chrome";
}

// A QrItem with only its event name set; every other field keeps its default value.
QrItem item(std::string event) {
  QrItem i;
  i.event = std::move(event);
  return i;
}

// A "code" item carrying code(n). The flow's reader turns it into the qr member of later pending
// answers.
QrItem codeItem(int n) {
  QrItem i = item("code");
  i.code = code(n);
  return i;
}

// A "success" item. hasOwnJid follows whether ownUser is empty, so successItem("") models a
// success without an own JID, which the tests expect to fail with "paired flow has no phone".
QrItem successItem(const std::string& ownUser, const std::string& pushName = "") {
  QrItem i = item("success");
  i.hasOwnJid = !ownUser.empty();
  i.ownUser = ownUser;
  i.pushName = pushName;
  return i;
}

// The whole answer pairPoll gives for an id with no live flow: never issued, empty, or already
// ended. Tests compare entire Json objects, so no extra member may appear.
Json notFound() {
  return Json{{"message", "flow_not_found_or_expired"}, {"status", "error"}};
}
// An error answer carrying message, compared as a whole object like notFound.
Json failed(const std::string& message) {
  return Json{{"message", message}, {"status", "error"}};
}
// A pending answer; a qr of "" means no code has reached the flow yet.
Json pending(const std::string& qr) {
  return Json{{"qr", qr}, {"status", "pending"}};
}

// Uses symlink_status so a symbolic link counts as present even when its target is missing,
// without following it.
bool exists(const std::string& path) {
  return fs::exists(fs::symlink_status(path));
}

// The inode of path, or 0 when stat fails. Equal inodes show that the account file is the same
// file as the flow's store.
ino_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

using sidecar::testing::readFile;
using sidecar::testing::StderrCapture;

// Each test gets a fresh temporary directory, a fake chat library, a scripted clock and random
// source, a stderr capture, and a BridgeParts built on all of them.
class PairingTest : public testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX suffix in place, so dir holds the created path afterwards. The
  // capture starts before BridgeParts exists, so every line the bridge writes lands in the file.
  void SetUp() override {
    char dir[] = "/tmp/pairing_test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dataDir_ = dir;
    capture_.emplace(dataDir_ + "/stderr.txt");
    parts_ = std::make_unique<BridgeParts>(lib_, clock_, random_, dataDir_);
  }

  void TearDown() override {
    // The capture is read only after this reset, so late lines from the readers are included.
    parts_.reset();  // cancels and joins the QR readers, so their lines are all written
    std::string err = capture_->text();
    capture_.reset();
    // Checked for every test, whether it passed or not: no QR code text may ever reach stderr.
    EXPECT_EQ(err.find(kCodeMark), std::string::npos) << "a QR code reached stderr";
    // The captured stderr is shown only when the test failed, to help diagnose it.
    if (HasFailure()) std::cout << "captured stderr:\n" << err;
    fs::remove_all(dataDir_);
  }

  PairingFlows& pairing() { return parts_->pairing; }
  AccountTable& accounts() { return parts_->accounts; }

  // Files the bridge keeps under the "whatsapp" subdirectory of dataDir_.
  std::string waPath(const std::string& name) const { return dataDir_ + "/whatsapp/" + name; }
  // Where a pending flow keeps its store. For flow "0123456789abcdef" this is
  // <dataDir>/whatsapp/pairing-0123456789abcdef.db.
  std::string tempStore(const std::string& flowId) const {
    return waPath("pairing-" + flowId + ".db");
  }
  // The complete stderr line for a flow, ending in its newline. A contains() check on it therefore
  // cannot match a longer line that only begins with the same text.
  std::string logLine(const std::string& flowId, const std::string& text) const {
    return "[mervane] pair_flow " + flowId + ": " + text + "\n";
  }

  // The names in waDir other than the message buffer and its side files.
  std::set<std::string> storeFiles() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dataDir_ + "/whatsapp")) {
      std::string name = entry.path().filename().string();
      // The prefix check skips the buffer database and any side file whose name starts with it.
      if (!name.starts_with("messages-buffer.db")) names.insert(name);
    }
    return names;
  }

  // The flow id the next pair_start takes from the random source.
  std::string nextFlowId() const {
    std::string id;
    // Dereferences random_.bytes, so this is only valid while the fake random source holds bytes.
    for (uint8_t b : *random_.bytes) {
      char hex[3];
      // Two lowercase hex digits per byte; for example, bytes {0x01, 0xab} give "01ab".
      std::snprintf(hex, sizeof hex, "%02x", b);
      id += hex;
    }
    return id;
  }

  // Starts a flow that must succeed; returns its id, with its client in *client.
  std::string start(std::shared_ptr<FakeClient>* client = nullptr) {
    auto r = pairing().pairStart();
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // On failure the helper returns "", which pairPoll treats as an unknown id.
    EXPECT_TRUE(r.ok()) << r.message();
    if (!r.ok()) return "";
    // The newest client the library made is the one this pairStart created for the flow.
    if (client) *client = lib_.clients().back();
    return (*r)["flowId"].get<std::string>();
  }

  // Polls while the flow answers "pending" (a pending poll changes nothing), up to 10 s of real
  // time; returns the first other answer, or the last pending one.
  Json pollPast(const std::string& flowId, const std::string& pendingQr = "") {
    Json answer;
    // Steps every 2 ms of real time. Any answer that differs from pending(pendingQr) stops the
    // loop, including a pending answer that carries a newer code.
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(2ms)) {
      answer = pairing().pairPoll(flowId);
      if (answer != pending(pendingQr)) break;
    }
    return answer;
  }

  // The reader records an item right after logging it. Items that end a flow cannot be watched
  // through a pending poll, so wait for the line and give the reader a moment to take the lock.
  void awaitItem(const std::string& flowId, const std::string& event) {
    // A failed ASSERT here returns only from this helper; the calling test keeps running, now
    // marked as failed.
    ASSERT_TRUE(capture_->waitFor(logLine(flowId, "qr event \"" + event + "\"")));
    std::this_thread::sleep_for(50ms);
  }

  // The path the chat library is given for the file at path in waDir.
  std::string reached(const std::string& path) const {
    // Compares against the path the bridge hands to the library rather than the raw path, because
    // lib_.calls() and container paths record that form.
    return parts_->folder.reach(fs::path(path).filename().string());
  }

  // Returns nullptr when no container was opened at path; callers dereference the result, so they
  // rely on one having been opened.
  std::shared_ptr<FakeContainer> containerAt(const std::string& path) const {
    for (auto& c : lib_.containers())
      if (c->path() == reached(path)) return c;
    return nullptr;
  }

  // Members are destroyed in reverse order. parts_ therefore goes before the capture, the random
  // source, the clock and the library it refers to.
  std::string dataDir_;
  FakeChatLibrary lib_;
  FakeClock clock_;
  FakeRandom random_;
  // Kept in an optional so SetUp and TearDown choose exactly when capturing starts and stops.
  std::optional<StderrCapture> capture_;
  std::unique_ptr<BridgeParts> parts_;
};

TEST_F(PairingTest, StartAnswersWithTheFirstCodeAsSoonAsItComes) {
  // Real yields long enough that the reader records the code well within the scripted limit.
  clock_.realSleep = 10ms;
  // The hook pushes the first code once, when the scripted clock reaches 100 ms. The 10 ms real
  // yields let the reader thread record it before the next check.
  bool pushed = false;
  clock_.onSleep = [&](std::chrono::milliseconds elapsed) {
    if (!pushed && elapsed >= 100ms) {
      lib_.clients().back()->qr()->push(codeItem(1));
      pushed = true;
    }
  };
  // Calls made while BridgeParts was built are counted here, so only this pairStart's calls are
  // compared.
  size_t callsBefore = lib_.calls().size();

  auto r = pairing().pairStart();
  // The hook is cleared so later sleeps do not push again or touch a client.
  clock_.onSleep = nullptr;
  ASSERT_TRUE(r.ok()) << r.message();
  const Json& result = *r;
  // Exactly two members: flowId and qr.
  ASSERT_EQ(result.size(), 2u) << result.dump();
  std::string id = result["flowId"].get<std::string>();
  EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9a-f]{16}$"))) << id;
  EXPECT_EQ(id, "0123456789abcdef");
  EXPECT_EQ(result["qr"], code(1));
  // Less than 5 s of scripted time shows that start returned as soon as the code came, instead of
  // waiting out the limit.
  EXPECT_LT(clock_.now().time_since_epoch(), 5s);
  EXPECT_TRUE(exists(tempStore(id)));

  std::vector<std::string> calls = lib_.calls();
  // Drops the calls made before start. The rest must follow this order: container, device, client,
  // QR channel, handler, and only then connect.
  calls.erase(calls.begin(), calls.begin() + static_cast<long>(callsBefore));
  EXPECT_EQ(calls,
            (std::vector<std::string>{
                "openContainer " + reached(tempStore(id)), "newDevice " + reached(tempStore(id)),
                "newClient #0", "getQRChannel #0", "addEventHandler #0 pairing", "connect #0"}));

  // The flow follows every later code.
  EXPECT_EQ(pairing().pairPoll(id), pending(code(1)));
  // client(0) is the flow's client, the first one the library created in this test.
  lib_.client(0)->qr()->push(codeItem(2));
  EXPECT_EQ(pollPast(id, code(1)), pending(code(2)));
}

TEST_F(PairingTest, WithoutACodeStartWaitsTheWholeLimit) {
  // With no code arriving, start waits the full 5 s of scripted time, overshoots by less than 50
  // ms, and answers with an empty qr.
  auto r = pairing().pairStart();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ((*r)["qr"], "");
  EXPECT_GE(clock_.now().time_since_epoch(), 5s);
  EXPECT_LT(clock_.now().time_since_epoch(), 5s + 50ms);

  // Polls work the same when the first code arrives after start has returned.
  std::string id = (*r)["flowId"];
  EXPECT_EQ(pairing().pairPoll(id), pending(""));
  lib_.client(0)->qr()->push(codeItem(1));
  EXPECT_EQ(pollPast(id), pending(code(1)));
}

TEST_F(PairingTest, WaitRunsOnTheMonotonicClockInRealTime) {
  // A second bridge on the real clock, in its own subdirectory, so its files cannot mix with the
  // fixture's.
  SystemClock systemClock;
  BridgeParts real(lib_, systemClock, random_, dataDir_ + "/real");

  auto before = std::chrono::steady_clock::now();
  auto r = real.pairing.pairStart();
  auto waited = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ((*r)["qr"], "");
  // Measured on steady_clock: the wait must take at least the 5 s limit of real time and stay
  // under 10 s.
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 10s);
  // Ends the flow before real goes out of scope.
  real.pairing.pairCancel((*r)["flowId"]);
}

TEST_F(PairingTest, FailureBeforeAnyCodeIsReportedByTheFirstPoll) {
  struct Case {
    const char* name;
    bool mirror;  // the library also sends the QR item it derives from the event
    const char* message;
  };
  const Case cases[] = {
      {"event only", false, "client_outdated"},
      {"event with the library's item", true, "err-client-outdated"},
  };
  // The event is emitted during connect, before any code exists.
  lib_.onConnect = [](FakeClient& c) { c.emit(ClientOutdatedEvent{}); };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Without mirroring, the recorded message comes from the event ("client_outdated"); with
    // mirroring, the library's item name "err-client-outdated" replaces it.
    lib_.mirrorQrItems = tc.mirror;
    auto startedAt = clock_.now();
    std::shared_ptr<FakeClient> client;
    std::string id = start(&client);
    EXPECT_GE(clock_.now() - startedAt, 5s) << "an early failure must not shorten the wait";
    EXPECT_TRUE(capture_->contains(logLine(id, "ClientOutdated (WAVersion bump needed)")));
    // The mirrored item is awaited so the reader has recorded it before the poll.
    if (tc.mirror) awaitItem(id, "err-client-outdated");

    // The first poll after a failure reports it and ends the flow: the store is deleted, the
    // client disconnected, the channel cancelled, and the id forgotten.
    EXPECT_EQ(pairing().pairPoll(id), failed(tc.message));
    EXPECT_FALSE(exists(tempStore(id)));
    EXPECT_GE(client->disconnects(), 1);
    EXPECT_TRUE(client->qr()->cancelled());
    EXPECT_EQ(pairing().pairPoll(id), notFound());
  }
  // Both cases leave no store behind.
  EXPECT_EQ(storeFiles(), std::set<std::string>{});
}

TEST_F(PairingTest, ItemsOverwriteEventErrorsAndFailuresOutrankPairing) {
  const std::string user = "15551234567";
  struct Case {
    const char* name;
    std::function<void(const std::string& id, FakeClient& c)> script;
    Json expected;
    bool readerEnded;  // an item ended the QR reader, so it never reports the channel closed
  };
  // The cases show that a later QR item replaces an earlier event error, an event cannot replace a
  // recorded item, the first of two event errors stays, and a failure outranks a success.
  const Case cases[] = {
      {"event error, then timeout",
       [&](const std::string& id, FakeClient& c) {
         c.emit(ClientOutdatedEvent{});
         c.qr()->push(item("timeout"));
         awaitItem(id, "timeout");
       },
       failed("pair_timeout"), true},
      {"timeout, then event error",
       [&](const std::string& id, FakeClient& c) {
         c.qr()->push(item("timeout"));
         awaitItem(id, "timeout");
         c.emit(ClientOutdatedEvent{});
       },
       failed("pair_timeout"), true},
      {"event error, then err- item",
       [&](const std::string& id, FakeClient& c) {
         c.emit(PairErrorEvent{"1@s.whatsapp.net", "chrome", "bad signature"});
         c.qr()->push(item("err-unexpected-state"));
         awaitItem(id, "err-unexpected-state");
       },
       failed("err-unexpected-state"), true},
      {"two event errors: the first wins",
       [&](const std::string&, FakeClient& c) {
         c.emit(LoggedOutEvent{false, "401: logged out from another device"});
         c.emit(ClientOutdatedEvent{});
       },
       failed("logged_out: reason=401: logged out from another device"), false},
      {"success, then an event error",
       [&](const std::string& id, FakeClient& c) {
         FakeChatLibrary::writePairedStore(tempStore(id), user);
         c.qr()->push(successItem(user));
         awaitItem(id, "success");
         c.emit(QRScannedWithoutMultideviceEvent{});
       },
       failed("multidevice_required"), true},
      {"success without an own JID",
       [&](const std::string& id, FakeClient& c) {
         c.qr()->push(successItem(""));
         awaitItem(id, "success");
       },
       failed("paired flow has no phone"), true},
      {"success with a user part that is not a phone number",
       [&](const std::string& id, FakeClient& c) {
         c.qr()->push(successItem("../../evil"));
         awaitItem(id, "success");
       },
       failed("paired flow has no phone"), true},
      {"error items, passkey steps and unknown names change nothing",
       [&](const std::string& id, FakeClient& c) {
         QrItem error = item("error");
         error.error = "websocket closed";
         c.qr()->push(error);
         c.qr()->push(item("passkey-request"));
         c.qr()->push(item("something-new"));
         awaitItem(id, "something-new");
       },
       pending(""), false},
  };
  // Flow ids are kept so the readers' log lines can be checked after the readers are joined.
  std::vector<std::string> ids;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::shared_ptr<FakeClient> client;
    std::string id = start(&client);
    ids.push_back(id);
    tc.script(id, *client);

    EXPECT_EQ(pairing().pairPoll(id), tc.expected);
    // Failed flows are gone after one poll; flows that stayed pending are cancelled so they do not
    // carry into the next case.
    if (tc.expected["status"] == "error") {
      EXPECT_EQ(pairing().pairPoll(id), notFound());
      EXPECT_FALSE(exists(tempStore(id)));
      EXPECT_GE(client->disconnects(), 1);
    } else {
      pairing().pairCancel(id);
    }
    // No case may register an account for this user, not even the one whose store holds a paired
    // device.
    EXPECT_FALSE(accounts().requireClient("+" + user).ok());
    EXPECT_EQ(storeFiles(), std::set<std::string>{});
  }
  parts_.reset();  // joins the readers
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Only readers that no item ended reach the closed channel and log "qr channel closed".
    EXPECT_EQ(capture_->contains(logLine(ids[i], "qr channel closed")), !cases[i].readerEnded);
  }
}

TEST_F(PairingTest, PairingEventsAreLoggedAndTheirErrorsRecorded) {
  struct Case {
    const char* name;
    ChatEvent event;
    std::string line;   // after "pair_flow <id>: "; "" for none
    std::string error;  // "" when the flow stays pending
  };
  const Case cases[] = {
      {"TemporaryBan",
       TemporaryBanEvent{"101: you sent too many messages", "24h0m0s",
                         "You've been temporarily banned: 101: you sent too many messages. The "
                         "ban expires in 24h0m0s"},
       "TemporaryBan code=101: you sent too many messages expire=24h0m0s",
       "temporary_ban: You've been temporarily banned: 101: you sent too many messages. The ban "
       "expires in 24h0m0s"},
      {"ClientOutdated", ClientOutdatedEvent{}, "ClientOutdated (WAVersion bump needed)",
       "client_outdated"},
      {"QRScannedWithoutMultidevice", QRScannedWithoutMultideviceEvent{},
       "QRScannedWithoutMultidevice (enable multi-device on the phone)", "multidevice_required"},
      {"PairSuccess",
       PairSuccessEvent{"15551234567.0:12@s.whatsapp.net", "android", "Ada's \"Shop\"\n"},
       R"(PairSuccess id=15551234567.0:12@s.whatsapp.net platform=android business="Ada's \"Shop\"\n")",
       ""},
      {"PairError",
       PairErrorEvent{"15551234567.0:12@s.whatsapp.net", "android",
                      "failed to verify device identity signature"},
       "PairError id=15551234567.0:12@s.whatsapp.net platform=android err=failed to verify "
       "device identity signature",
       "pair_error: failed to verify device identity signature"},
      {"LoggedOut", LoggedOutEvent{true, "401: logged out from another device"},
       "LoggedOut onConnect=true reason=401: logged out from another device",
       "logged_out: reason=401: logged out from another device"},
      {"StreamError", StreamErrorEvent{"516"}, "StreamError code=516", ""},
      {"Disconnected", DisconnectedEvent{}, "Disconnected", ""},
      {"ConnectFailure", ConnectFailureEvent{"500: internal server error", "tab\there"},
       R"(ConnectFailure reason=500: internal server error message="tab\there")", ""},
      {"an unknown kind", UnknownEvent{"Connected"}, "", ""},
  };
  // Real sleeps are switched off, so each start returns right away in real time.
  clock_.realSleep = 0ms;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::shared_ptr<FakeClient> client;
    std::string id = start(&client);
    client->emit(tc.event);

    // An empty expected line means the flow logs nothing at all for this event kind.
    if (tc.line.empty())
      EXPECT_FALSE(capture_->contains("pair_flow " + id));
    else
      EXPECT_TRUE(capture_->contains(logLine(id, tc.line)));
    // Events that record no error leave the flow pending; it is cancelled to clean up.
    if (tc.error.empty()) {
      EXPECT_EQ(pairing().pairPoll(id), pending(""));
      pairing().pairCancel(id);
    } else {
      EXPECT_EQ(pairing().pairPoll(id), failed(tc.error));
    }
  }
}

TEST_F(PairingTest, SuccessTurnsTheStoreIntoAnAccount) {
  struct Case {
    const char* name;
    std::string user, pushName, displayName;
  };
  // Display name rule: the push name when there is one, else "WhatsApp " plus the last four digits
  // of the user, or the whole user when it is shorter. "15551231234" gives "WhatsApp 1234" and
  // "123" gives "WhatsApp 123".
  const Case cases[] = {
      {"no push name: the last four digits", "15551231234", "", "WhatsApp 1234"},
      {"three digits stay whole", "123", "", "WhatsApp 123"},
      {"the push name when there is one", "15557654321", "Ada", "Ada"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::shared_ptr<FakeClient> flowClient;
    std::string id = start(&flowClient);
    std::string temp = tempStore(id);
    std::string account = waPath("+" + tc.user + ".db");
    // The paired store is written before the success item, so promotion can re-open it. Its inode
    // is kept to identify the file later.
    FakeChatLibrary::writePairedStore(temp, tc.user);
    ino_t pairedStore = inode(temp);
    flowClient->qr()->push(successItem(tc.user, tc.pushName));

    EXPECT_EQ(pollPast(id), (Json{{"displayName", tc.displayName},
                                  {"jid", tc.user + "@s.whatsapp.net"},
                                  {"phone", "+" + tc.user},
                                  {"status", "paired"}}));
    // After promotion the temporary name is gone, and the account file is the same inode. The
    // flow's client is disconnected, its container closed, and its channel cancelled.
    EXPECT_FALSE(exists(temp));
    EXPECT_EQ(inode(account), pairedStore);
    EXPECT_GE(flowClient->disconnects(), 1);
    EXPECT_TRUE(containerAt(temp)->closed());
    EXPECT_TRUE(flowClient->qr()->cancelled());

    // The account is registered at its own store path with the newest client, connected once,
    // rather than with the flow's client.
    auto registered = accounts().requireClient("+" + tc.user);
    ASSERT_TRUE(registered.ok()) << registered.message();
    EXPECT_EQ((*registered)->StorePath, account);
    EXPECT_EQ((*registered)->Client, lib_.clients().back());
    EXPECT_EQ(lib_.clients().back()->connects(), 1);
    EXPECT_EQ(pairing().pairPoll(id), notFound());
  }
  // One store per account, each named "+<user>.db".
  EXPECT_EQ(storeFiles(), (std::set<std::string>{"+15551231234.db", "+123.db", "+15557654321.db"}));
}

TEST_F(PairingTest, PairingAnAccountAgainReplacesIt) {
  const std::string user = "15551234567", phone = "+15551234567";
  // Two runs: the account is already open in the table, or only its store file exists on disk.
  for (bool inTable : {true, false}) {
    SCOPED_TRACE(inTable ? "account in the table" : "store file only");
    std::string account = waPath(phone + ".db");
    FakeChatLibrary::writePairedStore(account, user);
    std::shared_ptr<FakeClient> oldClient;
    if (inTable) {
      ASSERT_TRUE(accounts().openExisting(phone).ok());
      oldClient = lib_.clients().back();
    }

    std::shared_ptr<FakeClient> flowClient;
    std::string id = start(&flowClient);
    FakeChatLibrary::writePairedStore(tempStore(id), user);
    ino_t newStore = inode(tempStore(id));
    flowClient->qr()->push(successItem(user));

    EXPECT_EQ(pollPast(id), (Json{{"displayName", "WhatsApp 4567"},
                                  {"jid", user + "@s.whatsapp.net"},
                                  {"phone", phone},
                                  {"status", "paired"}}));
    // The new store takes the account's name, replacing the old file.
    EXPECT_EQ(inode(account), newStore);
    auto registered = accounts().requireClient(phone);
    ASSERT_TRUE(registered.ok()) << registered.message();
    EXPECT_EQ((*registered)->Client, lib_.clients().back());
    EXPECT_EQ(lib_.clients().back()->connects(), 1);
    // The old client is disconnected exactly once, and exactly one closed container sits at the
    // account's path: the old account's.
    if (oldClient) {
      EXPECT_NE((*registered)->Client, oldClient);
      EXPECT_EQ(oldClient->disconnects(), 1);
      size_t closes = 0;
      for (auto& c : lib_.containers()) closes += c->path() == reached(account) && c->closed();
      EXPECT_EQ(closes, 1u) << "the old account's container";
    }
    EXPECT_EQ(storeFiles(), std::set<std::string>{phone + ".db"});
    // Logs out between runs so the second run starts without the account in the table.
    accounts().logout(phone);
  }
}

TEST_F(PairingTest, FailedPromotionDropsTheFlow) {
  const std::string user = "15551234567";
  const std::string account = waPath("+" + user + ".db");
  struct Case {
    const char* name;
    bool pairedStore;    // the flow's store holds the paired device
    bool accountIsADir;  // the account's file name is taken by a directory
    std::string messageStart;
    std::set<std::string> files;
  };
  // In the first case a directory sits at the account's name, so the rename fails. In the second
  // the flow's store holds no paired device, so the rename works but re-opening the account fails.
  const Case cases[] = {
      {"rename onto a directory", true, true, "rename store: rename ", {"+" + user + ".db"}},
      {"re-open fails",
       false,
       false,
       "re-open paired account: no paired device in " + account,
       {"+" + user + ".db"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Clears whatever the previous case left at the account's name.
    fs::remove_all(account);
    if (tc.accountIsADir) fs::create_directory(account);
    std::shared_ptr<FakeClient> flowClient;
    std::string id = start(&flowClient);
    if (tc.pairedStore) FakeChatLibrary::writePairedStore(tempStore(id), user);
    flowClient->qr()->push(successItem(user));

    Json answer = pollPast(id);
    EXPECT_EQ(answer["status"], "error");
    std::string message = answer.value("message", "");
    EXPECT_TRUE(message.starts_with(tc.messageStart)) << message;
    // Either way the temporary store is gone, only the entry at the account's name stays, and no
    // account is registered.
    EXPECT_FALSE(exists(tempStore(id)));
    EXPECT_EQ(storeFiles(), tc.files);
    EXPECT_EQ(fs::is_directory(account), tc.accountIsADir);
    EXPECT_FALSE(accounts().requireClient("+" + user).ok());
    EXPECT_EQ(pairing().pairPoll(id), notFound());
  }
}

TEST_F(PairingTest, FailedStartLeavesNoFlow) {
  struct Case {
    const char* name;
    std::function<void(const std::string& temp)> script;
    std::string error;  // "{temp}" stands for the flow's store
    bool fileStays;
  };
  // An open failure or a link at the store's path leaves that file in place and creates no client.
  // GetQRChannel and Connect failures come after a client exists and must undo it.
  const Case cases[] = {
      {"open",
       [&](const std::string& temp) {
         std::ofstream(temp) << "left by the failed open";
         lib_.openFailures[reached(temp)] = "failed to open database: disk I/O error";
       },
       "pair_start: open container: failed to open database: disk I/O error", true},
      {"GetQRChannel",
       [&](const std::string&) {
         lib_.clientScript.qrChannelError = "GetQRChannel must be called before connecting";
       },
       "pair_start: GetQRChannel: GetQRChannel must be called before connecting", false},
      {"Connect",
       [&](const std::string&) {
         lib_.clientScript.connectError = "dial tcp: lookup web.whatsapp.com: no such host";
       },
       "pair_start: Connect: dial tcp: lookup web.whatsapp.com: no such host", false},
      {"a link in the store's place",
       [&](const std::string& temp) {
         std::ofstream(dataDir_ + "/elsewhere.db") << "the user's";
         fs::create_symlink(dataDir_ + "/elsewhere.db", temp);
       },
       "pair_start: open container: {temp}: a symbolic link, never followed", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The id is predicted before start, so the script can prepare the flow's store path.
    std::string id = nextFlowId();
    std::string temp = tempStore(id);
    size_t clientsBefore = lib_.clients().size();
    tc.script(temp);

    auto r = pairing().pairStart();
    // The library scripts are reset before the ASSERT, so the next case starts from clean scripts.
    lib_.openFailures.clear();
    lib_.clientScript = FakeClientScript{};
    ASSERT_FALSE(r.ok());
    std::string error = tc.error;
    // 6 is the length of "{temp}".
    if (size_t at = error.find("{temp}"); at != std::string::npos) error.replace(at, 6, temp);
    EXPECT_EQ(r.message(), error);
    EXPECT_EQ(exists(temp), tc.fileStays);
    if (!tc.fileStays) {
      // The container is closed, the client never connected, and its QR channel, if one was made,
      // is cancelled.
      EXPECT_TRUE(containerAt(temp)->closed());
      auto client = lib_.clients().back();
      EXPECT_EQ(client->connects(), 0);
      if (client->qr()) {
        EXPECT_TRUE(client->qr()->cancelled());
      }
    } else {
      EXPECT_EQ(lib_.clients().size(), clientsBefore);
    }
    EXPECT_EQ(pairing().pairPoll(id), notFound());
    // Removes the file or link a case left behind.
    fs::remove(temp);
  }
}

TEST_F(PairingTest, CancelEndsAPendingFlow) {
  // Cancelling an id that was never issued has no effect. An empty id and an unknown id both poll
  // as not found.
  pairing().pairCancel("never-issued");
  for (const char* flowId : {"", "never-issued"}) EXPECT_EQ(pairing().pairPoll(flowId), notFound());

  std::shared_ptr<FakeClient> client;
  std::string id = start(&client);
  client->qr()->push(codeItem(1));
  EXPECT_EQ(pollPast(id), pending(code(1)));

  // Cancel disconnects the client once, cancels its channel, deletes the store, and lets the
  // reader log the closed channel.
  pairing().pairCancel(id);
  EXPECT_EQ(client->disconnects(), 1);
  EXPECT_TRUE(client->qr()->cancelled());
  EXPECT_FALSE(exists(tempStore(id)));
  EXPECT_TRUE(capture_->waitFor(logLine(id, "qr channel closed")));
  EXPECT_EQ(pairing().pairPoll(id), notFound());

  // The library may still call back after the flow is gone, even after the bridge is.
  client->emit(ClientOutdatedEvent{});
  // A late event is still logged but revives nothing; even after the bridge is destroyed, an event
  // must leave no store file.
  EXPECT_TRUE(capture_->contains(logLine(id, "ClientOutdated (WAVersion bump needed)")));
  EXPECT_EQ(pairing().pairPoll(id), notFound());
  parts_.reset();
  client->emit(LoggedOutEvent{false, "401: logged out from another device"});
  EXPECT_EQ(storeFiles(), std::set<std::string>{});
}

// Whichever way a flow ends, the bridge lets go of its client, and the handler the client keeps
// does not hold the flow (which holds the client): failed attempts cannot pile up.
TEST_F(PairingTest, EndedFlowsReleaseTheirClient) {
  struct Case {
    const char* name;
    // Each case ends a flow in one way and returns that flow's client.
    std::function<std::shared_ptr<FakeClient>()> end;
  };
  const Case cases[] = {
      {"Connect fails",
       [&] {
         lib_.clientScript.connectError = "dial tcp: connect: network is unreachable";
         EXPECT_FALSE(pairing().pairStart().ok());
         lib_.clientScript = FakeClientScript{};
         return lib_.clients().back();
       }},
      {"cancelled while pending",
       [&] {
         std::shared_ptr<FakeClient> client;
         std::string id = start(&client);
         client->qr()->push(codeItem(1));
         EXPECT_EQ(pollPast(id), pending(code(1)));
         pairing().pairCancel(id);
         return client;
       }},
      {"failure reported by a poll",
       [&] {
         std::shared_ptr<FakeClient> client;
         std::string id = start(&client);
         client->emit(ClientOutdatedEvent{});
         EXPECT_EQ(pairing().pairPoll(id), failed("client_outdated"));
         return client;
       }},
      {"paired and promoted",
       [&] {
         std::shared_ptr<FakeClient> client;
         std::string id = start(&client);
         FakeChatLibrary::writePairedStore(tempStore(id), "15550001111");
         client->qr()->push(successItem("15550001111"));
         EXPECT_EQ(pollPast(id)["status"], "paired");
         return client;
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::shared_ptr<FakeClient> client = tc.end();
    // The handler is still registered. A use count of 2 then shows that it does not keep the flow
    // alive.
    ASSERT_TRUE(client->hasHandler());
    // The library's list and this test hold it; a QR reader may take a moment to let go.
    for (auto end = std::chrono::steady_clock::now() + 10s;
         client.use_count() > 2 && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(2ms);
    // The two references are the library's client list and the local client.
    EXPECT_EQ(client.use_count(), 2);
    client->emit(TemporaryBanEvent{"101", "1h0m0s", "banned"});  // no flow left to record it
  }
}

TEST_F(PairingTest, UnusableRandomSourceFallsBackToTheTime) {
  // With no random bytes, the flow id is "flow" followed by the clock's unix nanoseconds in
  // decimal, and the store name follows from it.
  random_.bytes = std::nullopt;
  clock_.unixNanos_ = 1700000000123456789;
  auto r = pairing().pairStart();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ((*r)["flowId"], "flow1700000000123456789");
  EXPECT_TRUE(exists(waPath("pairing-flow1700000000123456789.db")));
  EXPECT_EQ(pairing().pairPoll("flow1700000000123456789"), pending(""));
}

}  // namespace
}  // namespace mervane
