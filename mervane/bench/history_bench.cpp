// History-sync throughput along the real event path: one synthetic batch of 50,000 messages in
// 500 conversations, built by the Go adapter as the chat library delivers one and dispatched to a
// real client's event handlers, so that it takes the adapter's projection and JSON encoding, the C
// ABI callback, the decoding on the C++ side (GoChatLibrary's event subscription) and
// MessageIntake::onHistorySync into a real buffer file, while a second thread keeps draining chats
// as "fetch_messages" would. Reports messages buffered per second (goal: >= 100,000/s on one core),
// the crossing's share of that time (all but the buffering: projection, encoding, the C call and
// the decoding) with its two sides timed apart, and how many drains ran and failed (goal: none
// failed).
//
// Not a test: run by hand, e.g. `history_bench` (writes below $TMPDIR or /tmp, removed after).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "go_chat_library.h"
#include "intake.h"
#include "mvgo.h"
#include "store.h"
#include "store_open_string.h"
#include "wa_json.h"

// The benchmark's exports of the adapter (wa/bench.go, built with the tag mervane_bench).
extern "C" {
mv_handle mvgo_bench_history_sync(int32_t conversations, int32_t per);
mv_err mvgo_bench_dispatch(mv_handle client, mv_handle evt);
int64_t mvgo_bench_payload(mv_handle evt, mv_str* out);
}

namespace {

using namespace mervane;
using Clock = std::chrono::steady_clock;

constexpr int kConversations = 500;
constexpr int kPerConversation = 100;
constexpr int kMessages = kConversations * kPerConversation;
constexpr const char* kAccount = "+15550001111";

double secondsOf(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

mv_view view(std::string_view s) {
  return mv_view{s.data(), s.size()};
}

// True when the adapter call succeeded; otherwise prints what failed and frees the error.
bool succeeded(mv_err err, const char* what) {
  if (err.p == nullptr) return true;
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(err.n), err.p);
  mvgo_free(err.p);
  return false;
}

// Drains every chat the account has rows in, `limit` rows a chat, until none is left or `stop`
// says so; counts the rows, the drains, the failed ones and the longest.
struct Drainer {
  MessageBuffer& buffer;
  long drains = 0, failed = 0, rows = 0;
  double longestMs = 0;

  void run(int64_t limit, const std::atomic<bool>* stop) {
    for (;;) {
      if (stop != nullptr && stop->load()) return;
      auto chats = buffer.DistinctChatJIDs(kAccount);
      if (!chats.ok()) {
        if (failed++ == 0) std::fprintf(stderr, "listing failed: %s\n", chats.message().c_str());
        if (stop == nullptr) return;
        continue;
      }
      if (stop == nullptr && chats->empty()) return;
      for (const std::string& chat : *chats) {
        if (stop != nullptr && stop->load()) return;
        const auto begin = Clock::now();
        auto drained = buffer.Drain(kAccount, chat, limit);
        longestMs = std::max(longestMs, 1000 * secondsOf(Clock::now() - begin));
        ++drains;
        if (!drained.ok()) {
          if (failed++ == 0) std::fprintf(stderr, "drain failed: %s\n", drained.message().c_str());
          continue;
        }
        rows += static_cast<long>(drained->size());
      }
    }
  }
};

int run(const std::string& dir) {
  GoChatLibrary lib;  // installs the adapter's event callback
  auto opened = MessageBuffer::Open(dir + "/messages-buffer.db");
  if (!opened.ok()) {
    std::fprintf(stderr, "buffer: %s\n", opened.message().c_str());
    return 1;
  }
  MessageBuffer& buffer = **opened;
  MessageIntake intake(buffer);

  // A client of the adapter on a fresh device store; it never connects.
  mv_handle container = 0, client = 0;
  if (!succeeded(mvgo_container_open(view("sqlite3"), view(storeOpenString(dir + "/device.db")), 0,
                                     &container),
                 "open container"))
    return 1;
  const mv_handle device = mvgo_container_new_device(container);
  if (!succeeded(mvgo_client_new(device, 0, &client), "new client")) return 1;

  // The account's event handler, timing the buffering.
  Clock::duration buffering{};
  auto sub = subscribeEvents(client, EventSet::Account, [&](const ChatEvent& event) {
    if (auto* sync = std::get_if<HistorySync>(&event)) {
      const auto begin = Clock::now();
      intake.onHistorySync(kAccount, *sync);
      buffering += Clock::now() - begin;
    }
  });
  if (!sub.ok()) {
    std::fprintf(stderr, "subscribe: %s\n", sub.message().c_str());
    return 1;
  }
  const mv_handle batch = mvgo_bench_history_sync(kConversations, kPerConversation);

  // The drainer takes rows as the host would, so that its transactions contend with the batch for
  // the buffer throughout.
  std::atomic<bool> done{false};
  Drainer concurrent{buffer};
  std::thread drainer([&] { concurrent.run(100, &done); });

  const auto start = Clock::now();
  const bool dispatched = succeeded(mvgo_bench_dispatch(client, batch), "dispatch");
  const Clock::duration total = Clock::now() - start;
  done = true;
  drainer.join();
  if (!dispatched) return 1;

  // Whatever the drainer did not take must still be there: together exactly the batch.
  Drainer rest{buffer};
  rest.run(1000, nullptr);
  const long drained = concurrent.rows + rest.rows;

  // The crossing's two sides once more, each on its own: the adapter's projection and encoding of
  // the batch, and the decoding of that payload on this side.
  mv_str payload{nullptr, 0};
  const int64_t encodingNanos = mvgo_bench_payload(batch, &payload);
  if (encodingNanos < 0) {
    std::fprintf(stderr, "payload: none\n");
    return 1;
  }
  const auto decodeStart = Clock::now();
  const bool decoded = wa_json::decodeEvent(MV_EV_HISTORY_SYNC, {payload.p, payload.n}).ok();
  const double decoding = secondsOf(Clock::now() - decodeStart);
  const size_t payloadBytes = payload.n;
  mvgo_free(payload.p);
  if (!decoded) {
    std::fprintf(stderr, "payload: not decoded\n");
    return 1;
  }

  const double seconds = secondsOf(total);
  const double crossing = seconds - secondsOf(buffering);
  std::printf(
      "history_bench: %d messages in %d conversations through the event path in %.3f s: %.0f "
      "messages/s\n",
      kMessages, kConversations, seconds, kMessages / seconds);
  std::printf(
      "history_bench: the crossing (projection, JSON encoding, the C ABI call, decoding) %.3f s, "
      "%.0f%% of it; buffering %.3f s\n",
      crossing, 100 * crossing / seconds, secondsOf(buffering));
  std::printf(
      "history_bench: apart, projecting and encoding the batch (%.1f MB of JSON) took %.3f s, "
      "decoding it %.3f s\n",
      payloadBytes / 1e6, encodingNanos / 1e9, decoding);
  std::printf(
      "history_bench: %ld concurrent drains, %ld failed, longest %.1f ms; %ld of %d messages "
      "drained\n",
      concurrent.drains, concurrent.failed + rest.failed, concurrent.longestMs, drained, kMessages);

  mvgo_unsubscribe(*sub);
  mvgo_release(batch);
  mvgo_release(client);
  mvgo_release(device);
  (void)succeeded(mvgo_container_close(container), "close container");
  mvgo_release(container);
  return concurrent.failed + rest.failed > 0 || drained != kMessages ? 1 : 0;
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/history_bench.XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const int status = run(tmpl);
  std::filesystem::remove_all(tmpl);
  // The Go runtime's threads are still running: leave without static destructors.
  std::fflush(nullptr);
  ::_exit(status);
}
