// envelope_driver: the envelope codec's view of arbitrary input lines, for comparison with a Go
// program (tests/mervane/envelope_oracle) that does the same with encoding/json.
//
// Each stdin line is the hex of one input (so inputs may hold any byte, "\n" included). For input
// number N it prints lines starting with "N ":
//   REQ    decodeRequest's fields (hex) or its failure text
//   PAR    unmarshalParams over the whole input into a record of every field type, each field set
//          beforehand (null must leave a field as it is, a list must be replaced), or the failure
//   ENC    encodeReply with the input as id and no result
//   ERRENC encodeErrorReply with the input as message
//   RES    encodeReply with a result holding the input as key and value and numbers derived from it
//   Q      goQuote of the input
#include <bit>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "envelope.h"
#include "go_quote.h"

namespace mervane {
namespace {

std::string hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string unhex(std::string_view s) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(char(nibble(s[i]) << 4 | nibble(s[i + 1])));
  return out;
}

// FNV-1a, so both programs derive the same numbers from an input.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037u;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211u;
  return h;
}

// A result value with the input as object key and string, and integers and floats spread over
// every formatting regime (exponent or not, both sides of 1e-6 and 1e21).
nlohmann::json resultFor(const std::string& in) {
  const uint64_t h = fnv1a(in);
  double bits = std::bit_cast<double>(h);
  if (!std::isfinite(bits)) bits = 0.5;
  nlohmann::json v = nlohmann::json::object();
  v["k"] = in;
  v[in] = nlohmann::json::array({in, true, false, nullptr, static_cast<int64_t>(h), h, bits,
                                 static_cast<double>(static_cast<int64_t>(h) >> 11) / 1000,
                                 static_cast<double>(h >> 40) * 1e-12, static_cast<double>(h) * 1e5,
                                 nlohmann::json::object(), nlohmann::json::array()});
  return v;
}

void run() {
  std::string line;
  for (uint64_t n = 0; std::getline(std::cin, line); ++n) {
    const std::string in = unhex(line);
    const std::string tag = std::to_string(n) + " ";

    auto req = decodeRequest(in);
    if (req.ok()) {
      std::cout << tag << "REQ OK id=" << hex(req->id) << " method=" << hex(req->method)
                << " params=" << (req->params ? hex(*req->params) : "ABSENT") << "\n";
    } else {
      std::cout << tag << "REQ ERR " << req.message() << "\n";
    }

    std::string identifier = "pre", chat = "pre";
    bool syncAll = true;
    int64_t limit = -7;
    std::vector<std::string> lids = {"pre"};
    const FieldBinding fields[] = {{"identifier", &identifier},
                                   {"chat_jid", &chat},
                                   {"sync_all", &syncAll},
                                   {"limit", &limit},
                                   {"lids", &lids}};
    if (Status st = unmarshalParams(in, fields); st.ok()) {
      std::cout << tag << "PAR OK " << hex(identifier) << " " << hex(chat) << " " << syncAll << " "
                << limit << " [";
      for (const auto& l : lids) std::cout << hex(l) << ",";
      std::cout << "]\n";
    } else {
      std::cout << tag << "PAR ERR " << st.message() << "\n";
    }

    std::cout << tag << "ENC " << encodeReply(in, std::nullopt);
    std::cout << tag << "ERRENC " << encodeErrorReply("x", in);
    std::cout << tag << "RES " << encodeReply("r", resultFor(in));
    std::cout << tag << "Q " << goQuote(in) << "\n";
  }
}

}  // namespace
}  // namespace mervane

int main() {
  std::ios::sync_with_stdio(false);
  mervane::run();
}
