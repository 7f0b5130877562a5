// History-sync throughput: one synthetic batch of 50,000 messages in 500 conversations through
// Bridge::onHistorySync into a real buffer file, while a second thread keeps draining chats as
// "fetch_messages" would. Reports messages buffered per second (goal: >= 100,000/s on one core)
// and how many drains ran and failed (goal: none failed).
//
// Not a test: run by hand, e.g. `history_bench` (writes below $TMPDIR or /tmp, removed after).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "intake.h"
#include "store.h"

namespace {

using namespace mervane;

constexpr int kConversations = 500;
constexpr int kPerConversation = 100;
constexpr int kMessages = kConversations * kPerConversation;
constexpr const char* kAccount = "+15550001111";

std::string chatId(int c) {
  // Every fifth conversation is a group, so authors are written too.
  return c % 5 == 0 ? "1203630" + std::to_string(c) + "@g.us"
                    : "49151" + std::to_string(c) + "@s.whatsapp.net";
}

HistorySync syntheticBatch() {
  HistorySync sync{true, "INITIAL_BOOTSTRAP", {}};
  sync.conversations.reserve(kConversations);
  for (int c = 0; c < kConversations; ++c) {
    HistoryConversation conv{chatId(c), {}};
    conv.messages.reserve(kPerConversation);
    for (int i = 0; i < kPerConversation; ++i) {
      HistoryEntry e;
      e.keyId = "3EB0" + std::to_string(c) + "X" + std::to_string(i);
      e.fromMe = i % 3 == 0;
      e.timestamp = 1709622489u + static_cast<uint64_t>(i) * 60;
      e.participant = "49170" + std::to_string(i) + "@s.whatsapp.net";
      MessageContent m;
      if (i % 10 == 9)
        m.imageCaption = "";
      else
        m.conversation = "message " + std::to_string(i) + " of a typical length, say forty chars";
      e.message = m;
      conv.messages.push_back(std::move(e));
    }
    sync.conversations.push_back(std::move(conv));
  }
  return sync;
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/history_bench.XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  int status = 0;
  {
    auto opened = MessageBuffer::Open(dir + "/messages-buffer.db");
    if (!opened.ok()) {
      std::fprintf(stderr, "buffer: %s\n", opened.message().c_str());
      return 1;
    }
    MessageBuffer& buffer = **opened;
    MessageIntake intake(buffer);
    const HistorySync sync = syntheticBatch();

    // The drainer takes rows as the host would, round-robin over the batch's chats, so its
    // transactions contend with the batch for the buffer throughout.
    std::atomic<bool> done{false};
    long drains = 0, failedDrains = 0, rowsDrained = 0;
    double longestDrainMs = 0;
    std::thread drainer([&] {
      for (int c = 0; !done.load(); c = (c + 1) % kConversations) {
        const auto begin = std::chrono::steady_clock::now();
        auto rows = buffer.Drain(kAccount, chatId(c), 100);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
                .count();
        if (ms > longestDrainMs) longestDrainMs = ms;
        ++drains;
        if (!rows.ok()) {
          if (failedDrains++ == 0)
            std::fprintf(stderr, "drain failed: %s\n", rows.message().c_str());
          continue;
        }
        rowsDrained += static_cast<long>(rows->size());
      }
    });

    const auto start = std::chrono::steady_clock::now();
    intake.onHistorySync(kAccount, sync);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    drainer.join();

    // Whatever the drainer did not take must still be there: together exactly the batch.
    for (int c = 0; c < kConversations; ++c) {
      for (;;) {
        auto rows = buffer.Drain(kAccount, chatId(c), 1000);
        if (!rows.ok() || rows->empty()) break;
        rowsDrained += static_cast<long>(rows->size());
      }
    }

    std::printf("history_bench: %d messages in %d conversations in %.3f s: %.0f messages/s\n",
                kMessages, kConversations, seconds, kMessages / seconds);
    std::printf(
        "history_bench: %ld concurrent drains, %ld failed, longest %.1f ms; %ld of %d messages "
        "drained\n",
        drains, failedDrains, longestDrainMs, rowsDrained, kMessages);
    if (failedDrains > 0 || rowsDrained != kMessages) status = 1;
  }
  std::filesystem::remove_all(dir);
  return status;
}
