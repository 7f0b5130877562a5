// GoogleTest printers for the bridge's row types, so that a failed comparison shows the rows.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "store.h"

namespace mervane {

inline void PrintTo(const DrainedRow& row, std::ostream* os) {
  auto column = [os](const char* name, const std::optional<std::string>& value) {
    *os << ", " << name << "=";
    if (value)
      *os << '"' << *value << '"';
    else
      *os << "NULL";
  };
  *os << "{id=\"" << row.messageId << "\", direction=\"" << row.direction << '"';
  column("author_jid", row.authorJid);
  column("sent_at", row.sentAt);
  column("content", row.content);
  *os << "}";
}

}  // namespace mervane
