// The trigger list's detached Ed25519 signature.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/triggers/site.h"

namespace vt {

// Standard Base64 ("+" and "/", "=" padding required) in its one canonical
// form: no white space, no other characters, unused bits zero. None for
// anything else.
std::optional<std::string> decode_base64_strict(std::string_view text);

// True when `signature_text` (the Base64 of a 64-byte Ed25519 signature,
// already trimmed) is a valid signature of exactly `body` under `key`.
// A malformed key or signature is simply not valid.
bool verify_trigger_list_signature(std::string_view body, std::string_view signature_text,
                                   const SiteKey& key);

}  // namespace vt
