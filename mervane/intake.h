// MessageIntake: the chat library's message and history-sync events of an account, reduced to
// buffer rows (messages.h) and inserted into the message buffer until the host drains them.
//
// Threading: both handlers run on the chat library's threads, possibly several at once; they
// touch only the buffer (which orders its own writers) and stderr.
#pragma once

#include <string>

#include "chat_library.h"
#include "shared.h"
#include "store.h"

namespace mervane {

class MessageIntake {
 public:
  // The buffer must outlive the intake.
  explicit MessageIntake(MessageBuffer& buffer) : buffer_(buffer) {}

  // Buffers one live message of the account `identifier`: dropped when it has no id or carries no
  // content kind; a message already buffered is left as it is; a failed insert is logged.
  void onIncomingMessage(const std::string& identifier, const IncomingMessage& evt);

  // Buffers the messages of one history-sync batch, each as a live message would be, and logs the
  // batch's size and how many rows it added. A batch without data is ignored.
  void onHistorySync(const std::string& identifier, const HistorySync& evt);

 private:
  MessageBuffer& buffer_;
};

}  // namespace mervane
