// fetch_messages latency: one page of 1000 rows drained through the bridge's Dispatch from a
// buffer of 1,000,000 rows in 10,000 chats. Two layouts are measured: pages whose rows are spread
// over the whole table (a chat that received messages while thousands of others did; every row
// sits on its own database page) and pages stored as one block (a history-sync batch). A drain
// that scanned instead of using the lookup index would show in both. Goal: under 20 ms per page.
//
// Usage: fetch_bench [directory]   (default: a fresh directory under $TMPDIR or /tmp, removed at
// the end)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge.h"
#include "testing/fake_chat_library.h"

using namespace mervane;

namespace {

constexpr int kTotalRows = 1000000;
constexpr int kChats = 10000;
constexpr int kPage = 1000;
// Each measured drain takes a page from a chat of its own, so every run sees its layout as
// filled and not rows re-inserted at the end of the table.
constexpr int kRuns = 20;     // per layout
constexpr int kRounds = 100;  // one InsertBatch transaction per round
constexpr int kRowsPerRound = kTotalRows / kRounds;
constexpr int kPageRowsPerRound = kPage / kRounds;  // per scattered chat
constexpr int kFirstBlockRound = 40;                // the block chats fill rounds 40 to 59
// Chats 0..kRuns-1 are scattered, kRuns..2*kRuns-1 are blocks, the rest fill the table.
constexpr int kOtherChats = kChats - 2 * kRuns;
constexpr const char* kAccount = "+1555";

std::string chatJid(int chat) {
  return std::to_string(4900000000 + chat) + "@s.whatsapp.net";
}

BufferRow row(const std::string& chat, long n) {
  return {kAccount,
          chat,
          "",
          "3EB0" + std::to_string(n),
          "received",
          "2024-05-01T10:00:00Z",
          "a message of ordinary length, about as long as a short chat line " + std::to_string(n)};
}

double millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

bool insertAll(MessageBuffer& buffer, const std::vector<BufferRow>& rows) {
  for (const Status& s : buffer.InsertBatch(rows)) {
    if (!s.ok()) {
      std::fprintf(stderr, "insert: %s\n", s.message().c_str());
      return false;
    }
  }
  return true;
}

void report(const char* layout, std::vector<double> latencies) {
  std::sort(latencies.begin(), latencies.end());
  std::printf(
      "fetch_messages, %d of %d rows in %d chats, %s: min %.2f ms, median %.2f ms, max %.2f ms "
      "over %zu drains (goal < 20 ms)\n",
      kPage, kTotalRows, kChats, layout, latencies.front(), latencies[latencies.size() / 2],
      latencies.back(), latencies.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  bool removeDir = argc < 2;
  if (argc >= 2) {
    dir = argv[1];
  } else {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fetch_bench.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = pattern;
  }

  FakeChatLibrary lib;
  FakeClock clock;
  FakeRandom random;
  auto created = Bridge::NewBridge(lib, clock, random, dir);
  if (!created.ok()) {
    std::fprintf(stderr, "bridge: %s\n", created.message().c_str());
    return 1;
  }
  std::unique_ptr<Bridge> bridge = std::move(created).value();
  const AccountFolder folder = AccountFolder::below(dir);
  FakeChatLibrary::writePairedStore(folder.accountStore(kAccount), "1555");
  if (Status restored = bridge->RestoreAccounts(); !restored.ok()) {
    std::fprintf(stderr, "account: %s\n", restored.message().c_str());
    return 1;
  }
  // The rows go in through a connection of their own, as from another process.
  auto filler = MessageBuffer::Open(folder.bufferFile());
  if (!filler.ok()) {
    std::fprintf(stderr, "buffer: %s\n", filler.message().c_str());
    return 1;
  }

  auto fillStart = std::chrono::steady_clock::now();
  long n = 0;
  int otherChat = 0;
  std::vector<BufferRow> batch;
  batch.reserve(kRowsPerRound);
  for (int round = 0; round < kRounds; ++round) {
    batch.clear();
    int blockChat = round - kFirstBlockRound;
    bool hasBlock = blockChat >= 0 && blockChat < kRuns;
    if (hasBlock)
      for (int i = 0; i < kPage; ++i) batch.push_back(row(chatJid(kRuns + blockChat), n++));
    const int slots = kRowsPerRound - static_cast<int>(batch.size());
    const int every = slots / (kPageRowsPerRound * kRuns);
    for (int j = 0; j < slots; ++j) {
      if (j % every == 0 && j / every < kPageRowsPerRound * kRuns) {
        batch.push_back(row(chatJid(j / every % kRuns), n++));
      } else {
        batch.push_back(row(chatJid(2 * kRuns + otherChat), n++));
        otherChat = (otherChat + 1) % kOtherChats;
      }
    }
    if (!insertAll(**filler, batch)) return 1;
  }
  (*filler)->Close();
  std::printf("filled %ld rows in %d chats in %.1f s\n", n, kChats, millisSince(fillStart) / 1000);

  std::vector<double> scattered, block;
  for (int run = 0; run < kRuns; ++run) {
    for (int chat : {run, kRuns + run}) {
      const std::string params = std::string(R"({"identifier":")") + kAccount +
                                 R"(","chat_jid":")" + chatJid(chat) + R"(","sync_all":)" +
                                 (run % 2 == 0 ? "true" : "false") + R"(,"limit":)" +
                                 std::to_string(kPage) + "}";
      auto start = std::chrono::steady_clock::now();
      auto page = bridge->Dispatch("fetch_messages", params);
      double ms = millisSince(start);
      if (!page.ok() || !page->has_value() || (*page)->size() != static_cast<size_t>(kPage)) {
        std::fprintf(stderr, "fetch_messages: %s\n",
                     page.ok() ? "short page" : page.message().c_str());
        return 1;
      }
      (chat < kRuns ? scattered : block).push_back(ms);
    }
  }
  report("scattered", scattered);
  report("one block", block);

  bridge->Close();
  bridge.reset();
  if (removeDir) std::filesystem::remove_all(dir);
  return 0;
}
