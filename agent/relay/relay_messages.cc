/*
 * Builds the JSON bodies of relay requests as strings. Each serializer hands a writer the address
 * of a local string, adds the members one by one and closes the object before returning the text.
 * The order of the writer calls is therefore the order of the bytes, and moving a call changes
 * what gets signed. LiveActivityStart::make fills the derived fields first, and its to_json then
 * writes them as they stand.
 */
#include "agent/relay/relay_messages.h"

#include <utility>

#include "common/protocol/json_writer.h"

namespace vt {

std::string RelayEnvelope::to_json() const {
  std::string out;
  json::ObjectWriter w(&out);
  w.string("device_id", device_id);
  w.string("mac_uuid", mac_uuid);
  w.string("ciphertext", ciphertext);
  w.string("nonce", nonce);
  w.string("command_type", command_type);
  w.end();
  return out;
}

LiveActivityStart LiveActivityStart::make(std::string device_id, std::string mac_uuid,
                                          std::string la_session_id, std::string source,
                                          std::string mac_name, int64_t ends_at_unix_ms,
                                          int64_t la_started_at_unix_ms) {
  // blocked_count and stale_seconds are not parameters, so they keep their defaults of 0 and 60.
  LiveActivityStart s;
  s.device_id = std::move(device_id);
  s.mac_uuid = std::move(mac_uuid);
  s.session_id = std::move(la_session_id);
  // The comparison has to come before the move on the next line, which leaves source with an
  // unspecified value.
  s.is_auto = source == "manual-auto";
  s.source = std::move(source);
  s.mac_name = std::move(mac_name);
  // Integer division truncates toward zero, also for instants before 1970.
  s.ends_at_unix_s = ends_at_unix_ms / 1000;
  // For example, 1699999000500 ms becomes 1699999000 s.
  s.started_at_unix_s = la_started_at_unix_ms / 1000;
  return s;
}

std::string LiveActivityStart::to_json() const {
  std::string out;
  json::ObjectWriter w(&out);
  w.string("device_id", device_id);
  w.string("mac_uuid", mac_uuid);
  w.string("session_id", session_id);
  w.string("source", source);
  w.string("mac_name", mac_name);
  w.integer("ends_at_unix_s", ends_at_unix_s);
  w.integer("blocked_count", blocked_count);
  w.integer("stale_seconds", stale_seconds);
  w.boolean("is_auto", is_auto);
  w.integer("started_at_unix_s", started_at_unix_s);
  w.end();
  return out;
}

std::string register_agent_json(const std::string& mac_uuid, const std::string& secret) {
  std::string out;
  json::ObjectWriter w(&out);
  w.string("mac_uuid", mac_uuid);
  w.string("secret", secret);
  w.end();
  return out;
}

}  // namespace vt
