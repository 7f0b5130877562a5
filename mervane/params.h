// The params records of the host's methods. Each record lists its fields once, with their JSON
// member names, in fields(); decodeParams fills a record from a request's params text.
//
// Pure; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "envelope.h"
#include "shared.h"

namespace mervane {

// "pair_poll", "pair_cancel".
struct FlowParams {
  std::string flowId;
  auto fields() { return std::array{FieldBinding{"flowId", &flowId}}; }
};

// "list_chats", "list_groups", "logout".
struct IdentifierParams {
  std::string identifier;
  auto fields() { return std::array{FieldBinding{"identifier", &identifier}}; }
};

// "fetch_messages".
struct FetchParams {
  std::string identifier, chatJid;
  bool syncAll = false;
  int64_t limit = 0;
  auto fields() {
    return std::array{FieldBinding{"identifier", &identifier}, FieldBinding{"chat_jid", &chatJid},
                      FieldBinding{"sync_all", &syncAll}, FieldBinding{"limit", &limit}};
  }
};

// "resolve_lids".
struct ResolveParams {
  std::string identifier;
  std::vector<std::string> lids;
  auto fields() {
    return std::array{FieldBinding{"identifier", &identifier}, FieldBinding{"lids", &lids}};
  }
};

// "get_profile_picture".
struct PictureParams {
  std::string identifier, jid;
  auto fields() {
    return std::array{FieldBinding{"identifier", &identifier}, FieldBinding{"jid", &jid}};
  }
};

// The record P decoded from params text: zero values, then what unmarshalParams binds (absent
// text binds nothing). Failure: the decoder's message, e.g. "json: cannot unmarshal number 2.5
// into field limit of type int64".
template <class P>
Result<P> decodeParams(const std::optional<std::string>& text) {
  P params;
  const auto fields = params.fields();
  if (Status s = unmarshalParams(text, fields); !s.ok()) return s;
  return params;
}

}  // namespace mervane
