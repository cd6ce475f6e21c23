// libFuzzer target for the HTTP response parser, which reads whatever a
// server or proxy sends: no input may crash or hang it, the kept body never
// passes its cap, and every refusal carries a text. The first two bytes
// choose the body cap and how the rest is split into reads.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/http/response_parser.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::size_t cap = data[0] & 0x7f;
  const auto mode = (data[0] & 0x80) != 0 ? vt::http::ResponseParser::Mode::kConnect
                                          : vt::http::ResponseParser::Mode::kResponse;
  const std::size_t step = (data[1] & 0x1f) + 1;
  std::string_view wire(reinterpret_cast<const char*>(data + 2), size - 2);

  vt::http::ResponseParser parser(cap, mode);
  vt::Status status = vt::ok_status();
  while (!wire.empty() && status.ok()) {
    const std::string_view piece = wire.substr(0, step);
    wire.remove_prefix(piece.size());
    status = parser.feed(piece);
  }
  if (status.ok() && !parser.done()) status = parser.finish();
  if (!status.ok()) {
    if (status.error().message().empty()) fault("refusal without a text");
    return 0;
  }
  const vt::http::ParsedResponse& r = parser.response();
  if (!parser.done()) fault("neither done nor refused");
  if (r.body.size() > cap) fault("body past the cap");
  if (r.body_truncated && r.body.size() != cap) fault("truncated below the cap");
  if (r.status < 100 || r.status > 599) fault("status out of range");
  return 0;
}
