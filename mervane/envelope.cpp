#include "envelope.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <variant>
#include <vector>

#include "json_syntax.h"
#include "utf8.h"

namespace mervane {
namespace {

// ---------------------------------------------------------------------------------------------
// Binding, on text that checkJsonSyntax accepted: the helpers below trust the syntax.

bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && isJsonSpace(static_cast<unsigned char>(t[i]))) ++i;
  return i;
}

// The end of the string literal that opens at t[i].
size_t skipString(std::string_view t, size_t i) {
  for (++i; t[i] != '"'; ++i) {
    if (t[i] == '\\') ++i;
  }
  return i + 1;
}

// The end of the value that starts at t[i]. Counts brackets instead of recursing.
size_t skipValue(std::string_view t, size_t i) {
  size_t depth = 0;
  do {
    const char c = t[i];
    if (c == '"') {
      i = skipString(t, i);
    } else if (c == '{' || c == '[') {
      ++depth, ++i;
    } else if (c == '}' || c == ']') {
      --depth, ++i;
    } else if (depth > 0) {
      ++i;
    } else {  // a number or a literal at the outer level: it ends where the syntax allows
      while (i < t.size() && !isJsonSpace(static_cast<unsigned char>(t[i])) && t[i] != ',' &&
             t[i] != '}' && t[i] != ']') {
        ++i;
      }
    }
  } while (depth > 0);
  return i;
}

char32_t hex4(std::string_view t, size_t i) {
  char32_t r = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const auto c = static_cast<unsigned char>(t[k]);
    r = r * 16 + (isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return r;
}

// Go's unquote of the string literal at t[i]: escapes resolved, a surrogate pair combined, an
// unpaired surrogate escape and each byte of invalid UTF-8 replaced by U+FFFD. *end gets the
// position after the closing quote.
std::string unquote(std::string_view t, size_t i, size_t* end) {
  std::string out;
  ++i;
  for (;;) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c == '"') break;
    if (c < 0x80 && c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const utf8::Decoded d = utf8::decodeRune(t, i);
      utf8::appendRune(out, d.rune);
      i += d.width;
      continue;
    }
    const char e = t[i + 1];
    i += 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'u':
        break;
      default:  // " \ /
        out.push_back(e);
        continue;
    }
    char32_t r = hex4(t, i);
    i += 4;
    if (r >= 0xD800 && r < 0xE000) {
      // Go's utf16.DecodeRune with the next escape, if any; otherwise the next escape is left
      // to be decoded on its own.
      if (r < 0xDC00 && t[i] == '\\' && t[i + 1] == 'u') {
        const char32_t low = hex4(t, i + 2);
        if (low >= 0xDC00 && low < 0xE000) {
          r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        } else {
          r = utf8::kReplacement;
        }
      } else {
        r = utf8::kReplacement;
      }
    }
    utf8::appendRune(out, r);
  }
  if (end) *end = i + 1;
  return out;
}

// What Go's UnmarshalTypeError calls the JSON value that starts with c.
std::string kindOf(char c) {
  switch (c) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// A field of a record: a params field, or the envelope's raw params text (nullopt when absent).
struct Slot {
  std::string_view name;  // ASCII, as every member name of the bridge is
  std::variant<std::string*, bool*, int64_t*, std::vector<std::string>*,
               std::optional<std::string>*>
      target;
};

Status mismatch(const std::string& value, std::string_view field, std::string_view type) {
  return Status::Error("json: cannot unmarshal " + value + " into field " + std::string(field) +
                       " of type " + std::string(type));
}

// Go's foldRune for a rune that may match an ASCII name: ASCII letters to upper case, and the two
// non-ASCII runes whose simple case folding lands in ASCII (U+017F long s, U+212A Kelvin sign).
// Other runes stay as they are, which cannot match an ASCII name either way.
char32_t foldForAsciiName(char32_t r) {
  if (r >= 'a' && r <= 'z') return r - ('a' - 'A');
  if (r == 0x017F) return 'S';
  if (r == 0x212A) return 'K';
  return r;
}

bool foldEqual(std::string_view name, std::string_view key) {
  size_t i = 0, j = 0;
  while (i < name.size() && j < key.size()) {
    const utf8::Decoded a = utf8::decodeRune(name, i), b = utf8::decodeRune(key, j);
    if (foldForAsciiName(a.rune) != foldForAsciiName(b.rune)) return false;
    i += a.width;
    j += b.width;
  }
  return i == name.size() && j == key.size();
}

// Go's field selection: an exact match first, else the first field equal under case folding.
const Slot* selectSlot(std::span<const Slot> slots, std::string_view key) {
  for (const Slot& s : slots) {
    if (s.name == key) return &s;
  }
  for (const Slot& s : slots) {
    if (foldEqual(s.name, key)) return &s;
  }
  return nullptr;
}

// Stores the value text v (one whole JSON value) into the field `name` under Go's rules for the
// field's type. null leaves a string, bool or integer as it is.
Status assignTo(std::optional<std::string>* raw, std::string_view, std::string_view v) {
  *raw = std::string(v);
  return Status::Ok();
}

Status assignTo(std::string* out, std::string_view name, std::string_view v) {
  if (v[0] == 'n') return Status::Ok();
  if (v[0] != '"') return mismatch(kindOf(v[0]), name, "string");
  *out = unquote(v, 0, nullptr);
  return Status::Ok();
}

Status assignTo(bool* out, std::string_view name, std::string_view v) {
  if (v[0] == 'n') return Status::Ok();
  if (v[0] != 't' && v[0] != 'f') return mismatch(kindOf(v[0]), name, "bool");
  *out = v[0] == 't';
  return Status::Ok();
}

Status assignTo(int64_t* out, std::string_view name, std::string_view v) {
  if (v[0] == 'n') return Status::Ok();
  if (v[0] != '-' && !isDigit(static_cast<unsigned char>(v[0])))
    return mismatch(kindOf(v[0]), name, "int64");
  // strconv.ParseInt: no fraction, no exponent, within range; "-0" is 0.
  int64_t n = 0;
  const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || ptr != v.data() + v.size())
    return mismatch("number " + std::string(v), name, "int64");
  *out = n;
  return Status::Ok();
}

// The list rule of Go's decoder (decode.go, array): elements already present are decoded into, so
// a null element keeps what an earlier occurrence of the member left there; new ones start "".
// Go may also revive elements beyond the length within the slice's spare capacity; that only
// happens with three or more occurrences of the member and is not modelled.
Status assignTo(std::vector<std::string>* list, std::string_view name, std::string_view v) {
  if (v[0] == 'n') {
    list->clear();
    return Status::Ok();
  }
  if (v[0] != '[') return mismatch(kindOf(v[0]), name, "[]string");
  size_t n = 0;
  size_t i = skipSpace(v, 1);
  while (v[i] != ']') {
    if (v[i] == '"') {
      std::string s = unquote(v, i, &i);
      if (n < list->size()) {
        (*list)[n] = std::move(s);
      } else {
        list->push_back(std::move(s));
      }
    } else if (v[i] == 'n') {
      if (n >= list->size()) list->emplace_back();
      i += 4;
    } else {
      return mismatch(kindOf(v[i]), name, "string");
    }
    ++n;
    i = skipSpace(v, i);
    if (v[i] == ',') i = skipSpace(v, i + 1);
  }
  list->resize(n);
  return Status::Ok();
}

Status assign(const Slot& slot, std::string_view v) {
  return std::visit([&](auto* target) { return assignTo(target, slot.name, v); }, slot.target);
}

// json.Unmarshal of text into a struct with these fields: syntax first, then the top level (null
// is a no-op, other non-objects fail), then the members in order, the first mismatch failing.
Status unmarshalRecord(std::string_view text, std::span<const Slot> slots,
                       std::string_view recordName) {
  if (auto err = checkJsonSyntax(text)) return Status::Error(std::move(*err));
  size_t i = skipSpace(text, 0);
  if (text[i] == 'n') return Status::Ok();
  if (text[i] != '{') {
    return Status::Error("json: cannot unmarshal " + kindOf(text[i]) + " into value of type " +
                         std::string(recordName));
  }
  i = skipSpace(text, i + 1);
  while (text[i] != '}') {
    const std::string key = unquote(text, i, &i);
    i = skipSpace(text, i) + 1;  // the colon
    i = skipSpace(text, i);
    const size_t end = skipValue(text, i);
    if (const Slot* slot = selectSlot(slots, key)) {
      if (Status st = assign(*slot, text.substr(i, end - i)); !st.ok()) return st;
    }
    i = skipSpace(text, end);
    if (text[i] == ',') i = skipSpace(text, i + 1);
  }
  return Status::Ok();
}

// ---------------------------------------------------------------------------------------------
// Encoding, as Go's json.Encoder with HTML escaping on.

constexpr char kLowerHex[] = "0123456789abcdef";

// Go's float encoder for 64-bit values: shortest round-trip digits, plain notation unless the
// magnitude is below 1e-6 or at least 1e21, and "e-07" shortened to "e-7".
void appendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    // Go refuses to encode these (the reply would be dropped); no handler produces them.
    out += "null";
    return;
  }
  const double a = std::fabs(f);
  const bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, f,
                                 sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (!sci && a >= 1e16) {
    // Fixed notation prints every digit of a large value; Go prints its shortest digits and zeros.
    const auto e = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string_view sv(buf, e.ptr);
    const size_t epos = sv.find('e');
    int exp = 0;
    std::from_chars(sv.data() + epos + 2, sv.data() + sv.size(), exp);  // after "e+"
    s.clear();
    for (char c : sv.substr(0, epos))
      if (c != '.') s.push_back(c);
    const size_t lead = s[0] == '-' ? 1 : 0;
    s.append(exp + 1 - (s.size() - lead), '0');
  }
  const size_t n = s.size();
  if (sci && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  out += s;
}

template <class T>
void appendInteger(std::string& out, T v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void appendScalar(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::string:
      return appendJsonString(out, v.get_ref<const std::string&>());
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      return appendInteger(out, v.get<int64_t>());
    case T::number_unsigned:
      return appendInteger(out, v.get<uint64_t>());
    case T::number_float:
      return appendFloat(out, v.get<double>());
    default:
      out += "null";
      return;  // null; binary and discarded never occur in a result
  }
}

}  // namespace

Result<RpcRequest> decodeRequest(std::string_view line) {
  RpcRequest req;
  const Slot slots[] = {{"id", &req.id}, {"method", &req.method}, {"params", &req.params}};
  if (Status st = unmarshalRecord(line, slots, "rpcRequest"); !st.ok()) return st;
  return req;
}

Status unmarshalParams(const std::optional<std::string>& text,
                       std::span<const FieldBinding> fields) {
  // An empty text counts as absent, as in Go (len(raw) == 0); decodeRequest never makes one.
  if (!text || text->empty()) return Status::Ok();
  std::vector<Slot> slots;
  slots.reserve(fields.size());
  for (const FieldBinding& f : fields)
    std::visit([&](auto* target) { slots.push_back({f.name, target}); }, f.target);
  return unmarshalRecord(*text, slots, "params");
}

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;  // s[start, i) is still to be copied as it is
  auto flush = [&](size_t i) { out.append(s.substr(start, i - start)); };
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:  // other controls, and < > &
          out += "\\u00";
          out.push_back(kLowerHex[b >> 4]);
          out.push_back(kLowerHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const utf8::Decoded d = utf8::decodeRune(s, i);
    if (!d.valid) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      flush(i);
      out += "\\u202";
      out.push_back(kLowerHex[d.rune & 0xF]);
      start = i += d.width;
      continue;
    }
    i += d.width;
  }
  flush(s.size());
  out.push_back('"');
}

void appendJsonValue(std::string& out, const nlohmann::json& v) {
  // An explicit stack of open containers, so a deep value cannot exhaust the call stack.
  struct Open {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
    bool first;
  };
  std::vector<Open> stack;
  const nlohmann::json* pending = &v;
  for (;;) {
    if (pending != nullptr) {
      if (pending->is_object() || pending->is_array()) {
        out.push_back(pending->is_object() ? '{' : '[');
        stack.push_back({pending, pending->cbegin(), true});
      } else {
        appendScalar(out, *pending);
      }
      pending = nullptr;
    }
    if (stack.empty()) return;
    Open& top = stack.back();
    if (top.next == top.container->cend()) {
      out.push_back(top.container->is_object() ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (!top.first) out.push_back(',');
    top.first = false;
    if (top.container->is_object()) {
      appendJsonString(out, top.next.key());  // std::map order: ascending bytes
      out.push_back(':');
    }
    pending = &*top.next;
    ++top.next;
  }
}

std::string encodeReply(std::string_view id, const std::optional<nlohmann::json>& result) {
  std::string out = "{\"id\":";
  appendJsonString(out, id);
  if (result) {
    out += ",\"result\":";
    appendJsonValue(out, *result);
  }
  out += "}\n";
  return out;
}

std::string encodeErrorReply(std::string_view id, std::string_view message) {
  std::string out = "{\"id\":";
  appendJsonString(out, id);
  out += ",\"error\":{\"message\":";
  appendJsonString(out, message);
  out += "}}\n";
  return out;
}

}  // namespace mervane
