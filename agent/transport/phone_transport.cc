/*
 * Turns transport errors into text and supplies the offline transport and relay, whose sends fail
 * at once with a fixed relay error. The plain form inserts the error text as it is, while the
 * debug form quotes and escapes it, so line breaks cannot split a log line.
 */
#include "agent/transport/phone_transport.h"

#include <cstdio>

namespace vt {

namespace {

// The text as a double-quoted literal with escapes.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, are not negative and mistaken
  // for control characters; they are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string TransportError::to_string() const {
  if (kind == Kind::kBonjourUnavailable) {
    return "bonjour unavailable — no active connection from device " + text;
  }
  return "APNs relay error: " + text;
}

std::string TransportError::debug_string() const {
  const char* name = kind == Kind::kBonjourUnavailable ? "BonjourUnavailable" : "RelayError";
  return std::string(name) + "(" + quoted(text) + ")";
}

SendResult OfflinePhoneTransport::send(Transport&, const PushPayload&) {
  return SendResult::failed(TransportError::relay_error("phone link not available"));
}

SendResult OfflinePhoneTransport::dual_channel_send(Transport&, const PushPayload&) {
  return SendResult::failed(TransportError::relay_error("phone link not available"));
}

SendResult OfflineRelayPath::relay_signal_post(const Transport&, const PushPayload&) {
  return SendResult::failed(TransportError::relay_error("phone link not available"));
}

// Does nothing, and never consults the callback.
void OfflineRelayPath::signal_activity_start(const ActivityStart&,
                                             const std::function<bool(const std::string&)>&) {}

void OfflinePhoneTransport::signal_activity_start(const ActivityStart&) {}

void OfflinePhoneTransport::drop_connection(const std::string&) {}

}  // namespace vt
