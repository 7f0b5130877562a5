// Fuzz target for the request envelope: decoding any line, binding its params, and encoding
// replies must neither crash nor misbehave, and what the encoder writes must decode back to the
// same texts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "envelope.h"
#include "params.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mervane;
  const std::string in(reinterpret_cast<const char*>(data), size);

  auto req = decodeRequest(in);
  if (req.ok()) {
    std::string line = "{\"id\":";
    appendJsonString(line, req->id);
    line += ",\"method\":";
    appendJsonString(line, req->method);
    line += "}";
    auto again = decodeRequest(line);
    require(again.ok() && again->id == req->id && again->method == req->method);
  }

  // Every params record of the bridge, as its methods decode them.
  (void)decodeParams<FlowParams>(in);
  (void)decodeParams<IdentifierParams>(in);
  (void)decodeParams<FetchParams>(in);
  (void)decodeParams<ResolveParams>(in);
  (void)decodeParams<PictureParams>(in);

  // Replies carry any text as valid JSON, and the id survives a second trip unchanged.
  const std::string reply = encodeReply(in, nlohmann::json{{"k", in}});
  require(nlohmann::json::accept(reply));
  auto echoed = decodeRequest(reply);
  require(echoed.ok());
  auto twice = decodeRequest(encodeReply(echoed->id, std::nullopt));
  require(twice.ok() && twice->id == echoed->id);
  require(nlohmann::json::accept(encodeErrorReply("x", in)));
  return 0;
}
