// Reports the message buffer's rates and latencies on this machine. Not a test: it prints figures
// and judges nothing. Every file lives in a fresh temporary directory that is removed at the end.
//
//   (a) live traffic: single inserts from 4 threads while one loop drains 1000 rows at a time;
//   (b) history sync: one InsertBatch of 50,000 messages in 500 conversations, with a drain
//       waiting on the buffer meanwhile;
//   (c) fetch latency: draining 1000 rows of one chat from a buffer of 1,000,000 rows in 10,000
//       chats, for rows stored side by side and rows spread one per page, with the query plan.
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store.h"

namespace {

namespace fs = std::filesystem;
using mervane::BufferRow;
using mervane::MessageBuffer;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::unique_ptr<MessageBuffer> openOrDie(const fs::path& path) {
  auto opened = MessageBuffer::Open(path.string());
  if (!opened.ok()) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), opened.message().c_str());
    std::exit(1);
  }
  return std::move(opened).value();
}

// A message shaped like the bridge's rows: 20-hex-digit ids, a UTC time, a line of text.
BufferRow message(const std::string& account, const std::string& chat, uint64_t n) {
  char id[32], sentAt[32];
  std::snprintf(id, sizeof id, "3EB0%016llX", static_cast<unsigned long long>(n));
  const time_t when = 1700000000 + static_cast<time_t>(n % 10000000);
  tm utc{};
  gmtime_r(&when, &utc);
  std::strftime(sentAt, sizeof sentAt, "%Y-%m-%d %H:%M:%S", &utc);
  const bool group = chat.ends_with("@g.us");
  return {account,
          chat,
          group ? "4915550" + std::to_string(n % 1000) + "@s.whatsapp.net" : "",
          id,
          n % 3 == 0 ? "sent" : "received",
          sentAt,
          "See you at the station at half past six, bring the tickets #" + std::to_string(n)};
}

std::string chatJid(int n) {
  return n % 5 == 0 ? "1203630" + std::to_string(40000000 + n) + "@g.us"
                    : "4917" + std::to_string(10000000 + n) + "@s.whatsapp.net";
}

// (a) durable: false sets synchronous=OFF on the bench's connection so 100,000 single-row
// transactions fit the time budget; the durable run shows what one fsync per insert costs.
void liveTraffic(const fs::path& dir, int rows, bool durable) {
  constexpr int kThreads = 4;
  constexpr int kChats = 20;
  const fs::path path = dir / (durable ? "live-durable.db" : "live.db");
  auto buffer = openOrDie(path);
  if (!durable) sqlite3_exec(buffer->handleForTesting(), "PRAGMA synchronous=OFF", 0, 0, 0);

  std::atomic<int> running = kThreads;
  std::atomic<int> failures = 0;
  std::atomic<double> insertSeconds = 0;
  const Clock::time_point start = Clock::now();
  std::vector<std::jthread> inserters;
  for (int t = 0; t < kThreads; ++t) {
    inserters.emplace_back([&, t] {
      for (int i = t; i < rows; i += kThreads) {
        if (!buffer->Insert(message("+15550000001", chatJid(i % kChats), i)).ok()) ++failures;
      }
      if (--running == 0) insertSeconds = secondsSince(start);
    });
  }

  long drained = 0, calls = 0;
  double drainSeconds = 0, worstDrain = 0;
  for (bool lastPass = false; !lastPass;) {
    lastPass = running == 0;
    long thisPass = 0;
    for (int c = 0; c < kChats; ++c) {
      const Clock::time_point before = Clock::now();
      auto rowsOut = buffer->Drain("+15550000001", chatJid(c), 1000);
      const double took = secondsSince(before);
      if (!rowsOut.ok()) {
        std::fprintf(stderr, "drain: %s\n", rowsOut.message().c_str());
        std::exit(1);
      }
      if (rowsOut->empty()) continue;
      ++calls;
      drainSeconds += took;
      worstDrain = std::max(worstDrain, took);
      thisPass += static_cast<long>(rowsOut->size());
    }
    drained += thisPass;
    if (thisPass != 0) lastPass = false;  // keep going until a pass after the inserts finds none
    if (thisPass == 0 && !lastPass) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  inserters.clear();

  std::printf("(a) %s: %d single inserts from %d threads, drained concurrently\n",
              durable ? "durable (synchronous=FULL, the buffer's setting)"
                      : "synchronous=OFF (no fsync per insert)",
              rows, kThreads);
  std::printf("    inserts: %.0f rows/s (%.2f s, %d failed)\n", rows / insertSeconds.load(),
              insertSeconds.load(), failures.load());
  std::printf(
      "    drains:  %.0f rows/s inside Drain, lock wait included (%ld rows in %ld calls, %.2f ms "
      "mean, %.2f ms "
      "worst)\n",
      drained / drainSeconds, drained, calls, 1000 * drainSeconds / calls, 1000 * worstDrain);
}

// (b) One history-sync batch on one thread; a drain of another chat waits on the buffer
// meanwhile, to show how long a "fetch_messages" is held up.
void historyBatch(const fs::path& dir) {
  constexpr int kMessages = 50000;
  constexpr int kConversations = 500;
  auto buffer = openOrDie(dir / "history.db");
  for (int round = 0; round < 2; ++round) {
    const std::string account = "+1555000000" + std::to_string(round + 2);
    std::vector<BufferRow> batch;
    batch.reserve(kMessages);
    for (int i = 0; i < kMessages; ++i) {
      batch.push_back(message(account, chatJid(i % kConversations), round * kMessages + i));
    }

    std::atomic<bool> batchStarted = false;
    double drainWait = 0;
    std::jthread fetcher([&] {
      while (!batchStarted) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const Clock::time_point before = Clock::now();
      auto drained = buffer->Drain("+19999999999", "none@s.whatsapp.net", 1000);
      drainWait = drained.ok() ? secondsSince(before) : -1;
    });

    const double cpuBefore = threadCpuSeconds();
    const Clock::time_point start = Clock::now();
    batchStarted = true;
    std::vector<mervane::Status> results = buffer->InsertBatch(batch);
    const double wall = secondsSince(start);
    const double cpu = threadCpuSeconds() - cpuBefore;
    fetcher.join();
    const auto failed = std::count_if(results.begin(), results.end(),
                                      [](const mervane::Status& s) { return !s.ok(); });
    std::printf(
        "(b) InsertBatch of %d messages in %d conversations into a buffer of %d rows: "
        "%.0f rows/s (%.3f s wall, %.3f s CPU, %ld failed); a drain meanwhile waited "
        "%.0f ms\n",
        kMessages, kConversations, round * kMessages, kMessages / wall, wall, cpu,
        static_cast<long>(failed), 1000 * drainWait);
  }
}

void printQueryPlan(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "EXPLAIN QUERY PLAN SELECT id, author_jid, message_id, direction, sent_at, "
                     "content FROM pending_messages WHERE identifier = ? AND chat_jid = ? "
                     "ORDER BY id LIMIT ?",
                     -1, &stmt, nullptr);
  std::printf("    query plan of the drain:\n");
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    std::printf("      %s\n", reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
  }
  sqlite3_finalize(stmt);
}

// (c) 1,000,000 rows in 10,000 chats, in ten segments of 100,000 rows. Each segment opens with a
// 1000-row block of one "history" chat (as a history sync leaves a conversation: its rows side by
// side), then interleaves: every 99th row goes to one of 10 "live" chats (as live traffic leaves
// them: each row on its own table page), the rest to 9,980 other chats. Each measured chat holds
// 1000 rows.
void drainLatency(const fs::path& dir) {
  constexpr int kSegments = 10;
  constexpr int kSegmentRows = 100000;
  constexpr int kBlock = 1000;
  constexpr int kMeasured = 10;  // chats of each layout
  constexpr int kFillerChats = 10000 - 2 * kMeasured;
  constexpr size_t kChunk = 50000;
  const fs::path path = dir / "large.db";
  const std::string account = "+15550000009";
  auto historyChat = [](int n) { return chatJid(n); };
  auto liveChat = [](int n) { return chatJid(kMeasured + n); };
  const Clock::time_point fillStart = Clock::now();
  {
    auto buffer = openOrDie(path);
    std::vector<BufferRow> chunk;
    chunk.reserve(kChunk);
    auto add = [&](const std::string& chat, int n) {
      chunk.push_back(message(account, chat, n));
      if (chunk.size() < kChunk) return;
      for (const mervane::Status& s : buffer->InsertBatch(chunk)) {
        if (!s.ok()) {
          std::fprintf(stderr, "fill: %s\n", s.message().c_str());
          std::exit(1);
        }
      }
      chunk.clear();
    };
    int n = 0, live = 0, filler = 0;
    for (int segment = 0; segment < kSegments; ++segment) {
      for (int i = 0; i < kBlock; ++i) add(historyChat(segment), n++);
      for (int i = 0; i < kSegmentRows - kBlock; ++i) {
        add(i % 99 == 0 ? liveChat(live++ % kMeasured)
                        : chatJid(2 * kMeasured + filler++ % kFillerChats),
            n++);
      }
    }
  }
  std::printf("(c) filled %d rows in %d chats in %.1f s (%.0f MB file)\n", kSegments * kSegmentRows,
              2 * kMeasured + kFillerChats, secondsSince(fillStart),
              static_cast<double>(fs::file_size(path)) / 1e6);

  // Reopened, so SQLite's own page cache starts empty (the OS cache stays warm).
  auto buffer = openOrDie(path);
  printQueryPlan(buffer->handleForTesting());
  auto measure = [&](const char* layout, auto chatOf) {
    std::vector<double> millis;
    for (int c = 0; c < kMeasured; ++c) {
      const Clock::time_point before = Clock::now();
      auto drained = buffer->Drain(account, chatOf(c), 1000);
      millis.push_back(1000 * secondsSince(before));
      if (!drained.ok() || drained->size() != 1000) {
        std::fprintf(stderr, "drain of %s chat %d: %s\n", layout, c,
                     drained.ok() ? "wrong row count" : drained.message().c_str());
        std::exit(1);
      }
    }
    std::printf("    Drain of 1000 rows, %s:", layout);
    for (double ms : millis) std::printf(" %.1f", ms);
    std::sort(millis.begin(), millis.end());
    std::printf(" ms; median %.1f, worst %.1f ms\n", millis[millis.size() / 2], millis.back());
  };
  measure("rows side by side (history sync)", historyChat);
  measure("one row per table page (live traffic)", liveChat);
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "buffer_bench.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  std::printf("buffer_bench in %s, SQLite %s\n", dir.c_str(), sqlite3_libversion());
  liveTraffic(dir, 100000, false);
  liveTraffic(dir, 2000, true);
  historyBatch(dir);
  drainLatency(dir);
  fs::remove_all(dir);
  return 0;
}
