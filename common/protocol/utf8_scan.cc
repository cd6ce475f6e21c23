/*
 * Reduces the shared strict decoder's answer to a length, 0 when malformed.
 */
#include "common/protocol/utf8_scan.h"

#include "common/utf8.h"

namespace vt::json {

size_t utf8_sequence_length(std::string_view s) {
  const auto decoded = decode_utf8_at(s, 0);
  return decoded ? decoded->second : 0;
}

}  // namespace vt::json
