#include "intake.h"

#include <vector>

#include "messages.h"

namespace mervane {
namespace {

// Rows of a history batch handed to InsertBatch at once. Each InsertBatch holds the buffer's mutex
// and ends in one commit: larger chunks share that commit's syncs among more rows, smaller ones
// shorten how long a concurrent drain waits. 5000 rows take some 25 ms (history_bench).
constexpr size_t kHistoryChunkRows = 5000;

}  // namespace

void MessageIntake::onIncomingMessage(const std::string& identifier, const IncomingMessage& evt) {
  if (evt.id.empty()) return;
  if (isProtocolOnly(evt.message)) return;

  // Only received group messages name an author: in a one-to-one chat the chat is the author,
  // and the account's own messages need none. The sender keeps its device part.
  const bool groupChat = evt.chat.server == kGroupServer;
  BufferRow row{identifier,
                evt.chat.text,
                !evt.fromMe && groupChat ? evt.sender.text : "",
                evt.id,
                evt.fromMe ? "sent" : "received",
                formatUTC(evt.timestamp),
                extractText(evt.message)};
  if (Status s = buffer_.Insert(row); !s.ok())
    logf("buffer.Insert(%s): %s", identifier.c_str(), s.message().c_str());
}

void MessageIntake::onHistorySync(const std::string& identifier, const HistorySync& evt) {
  if (!evt.hasData) return;
  const std::string& syncType = evt.syncType.empty() ? "INITIAL_BOOTSTRAP" : evt.syncType;
  logf("history_sync(%s): type=%s conversations=%zu", identifier.c_str(), syncType.c_str(),
       evt.conversations.size());

  // Rows go to the buffer in chunks, each in one transaction, yet every row succeeds or fails on
  // its own: the outcome, the count and the failure lines are those of one insert per row.
  long long count = 0;
  std::vector<BufferRow> chunk;
  chunk.reserve(kHistoryChunkRows);
  auto flush = [&] {
    if (chunk.empty()) return;
    std::vector<Status> outcomes = buffer_.InsertBatch(chunk);
    for (size_t i = 0; i < chunk.size(); ++i) {
      // A result list shorter than the chunk would be a buffer fault; the rows it does not
      // cover are reported failed rather than counted.
      if (i < outcomes.size() && outcomes[i].ok()) {
        ++count;
      } else {
        const std::string why = i < outcomes.size() ? outcomes[i].message() : "no insert result";
        logf("buffer.Insert(history %s): %s", identifier.c_str(), why.c_str());
      }
    }
    chunk.clear();
  };

  for (const HistoryConversation& conv : evt.conversations) {
    if (conv.id.empty()) continue;
    const bool group = isGroupChatId(conv.id);
    for (const HistoryEntry& entry : conv.messages) {
      if (entry.keyId.empty()) continue;
      if (isProtocolOnly(entry.message)) continue;
      // The library's timestamp is unsigned; its bits are read as a signed count so that even a
      // value beyond 2^63 formats (as a time before 1970) instead of failing.
      chunk.push_back(
          BufferRow{identifier, conv.id, group && !entry.fromMe ? entry.participant : "",
                    entry.keyId, entry.fromMe ? "sent" : "received",
                    formatUTC(static_cast<int64_t>(entry.timestamp)), extractText(entry.message)});
      if (chunk.size() == kHistoryChunkRows) flush();
    }
  }
  flush();
  logf("history_sync(%s): buffered %lld new messages", identifier.c_str(), count);
}

}  // namespace mervane
