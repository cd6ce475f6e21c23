/*
 * Turns a pairing request from JSON into a PairRequest, lays its fields out as bytes for
 * authentication, and writes the response as JSON. Parsing is strict about duplicates, missing
 * fields and number ranges, but lets unknown keys through. pair_auth_message works from the parsed
 * values, so JSON spacing and key order do not affect its bytes. A response may hold secrets,
 * which can be overwritten in place after use.
 */
#include "agent/pairing/pair_messages.h"

#include <openssl/crypto.h>

#include <limits>
#include <set>

#include "common/protocol/json_reader.h"
#include "common/protocol/json_writer.h"

namespace vt {
namespace {

using json::Value;

Status type_error(const std::string& key, const Value& v, const char* expected) {
  return Error("invalid type for \"" + key + "\": " + json::describe(v) + ", expected " + expected);
}

Status read_string(const std::string& key, const Value& v, std::string* out) {
  if (v.kind != Value::Kind::kString) return type_error(key, v, "a string");
  *out = v.text;
  return ok_status();
}

Status read_u32(const std::string& key, const Value& v, uint32_t* out) {
  // Sign and magnitude are kept apart, so both are tested before the cast, which would otherwise
  // wrap: 4294967296 would become 0.
  if (v.kind != Value::Kind::kNumber || !v.integer || v.negative || !v.fits_u64 ||
      v.magnitude > std::numeric_limits<uint32_t>::max()) {
    return type_error(key, v, "an unsigned 32-bit integer");
  }
  *out = static_cast<uint32_t>(v.magnitude);
  return ok_status();
}

Status read_i64(const std::string& key, const Value& v, int64_t* out) {
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  // Negative numbers may go one further than positive ones: the magnitude 9223372036854775808 is
  // accepted with a minus sign and refused without.
  if (v.kind != Value::Kind::kNumber || !v.integer || !v.fits_u64 ||
      v.magnitude > kMaxPositive + (v.negative ? 1 : 0)) {
    return type_error(key, v, "a signed 64-bit integer");
  }
  // Two's complement negation keeps -2^63 exact.
  *out = v.negative ? static_cast<int64_t>(0 - v.magnitude) : static_cast<int64_t>(v.magnitude);
  return ok_status();
}

// Writes the most significant byte first, whatever the host's order: 258 gives 00 00 01 02.
void put_u32(uint32_t v, std::vector<uint8_t>* out) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

// The length in front keeps neighbouring fields apart: without it "ab" then "c" and "a" then "bc"
// would give the same bytes.
void put_text(std::string_view s, std::vector<uint8_t>* out) {
  // Requests are at most kMaxPairRequestLen bytes, so every length fits.
  put_u32(static_cast<uint32_t>(s.size()), out);
  out->insert(out->end(), s.begin(), s.end());
}

}  // namespace

Result<PairRequest> parse_pair_request(std::string_view body) {
  json::Reader reader(body);
  Value root;
  if (!reader.read_value(&root, json::kMaxDepth) || !reader.expect_end()) return reader.error();
  if (root.kind != Value::Kind::kObject) {
    return Error("invalid type: " + json::describe(root) + ", expected a PairRequest object");
  }
  PairRequest r;
  std::set<std::string> seen;
  for (const auto& m : root.members) {
    // This runs before the key is recognised, so a repeated unknown key is refused too. Without it
    // a later value would silently overwrite an earlier one.
    if (!seen.insert(m.key).second) return Error("duplicate field `" + m.key + "`");
    const Value& v = m.value;
    Status s = ok_status();
    if (m.key == "version") {
      s = read_u32(m.key, v, &r.version);
    } else if (m.key == "device_id") {
      s = read_string(m.key, v, &r.device_id);
    } else if (m.key == "device_name") {
      s = read_string(m.key, v, &r.device_name);
    } else if (m.key == "ios_cert_der_b64") {
      s = read_string(m.key, v, &r.ios_cert_der_b64);
    } else if (m.key == "mac_uuid") {
      s = read_string(m.key, v, &r.mac_uuid);
    } else if (m.key == "sent_at_unix_ms") {
      s = read_i64(m.key, v, &r.sent_at_unix_ms);
    } else if (m.key == "auth_tag_b64") {
      s = read_string(m.key, v, &r.auth_tag_b64);
    }
    if (!s.ok()) return s.error();
  }
  // Presence is judged by key, not by value, so an empty string or a zero counts as present.
  for (const char* key : {"version", "device_id", "device_name", "ios_cert_der_b64", "mac_uuid",
                          "sent_at_unix_ms", "auth_tag_b64"}) {
    if (!seen.count(key)) return Error(std::string("missing field `") + key + "`");
  }
  return r;
}

std::vector<uint8_t> pair_auth_message(const PairRequest& request) {
  std::vector<uint8_t> out;
  // 28 is the fixed part: 4 bytes of version, four 4-byte lengths and 8 bytes of timestamp.
  // auth_tag_b64 is left out, since a tag cannot cover itself.
  out.reserve(28 + request.device_id.size() + request.device_name.size() +
              request.ios_cert_der_b64.size() + request.mac_uuid.size());
  put_u32(request.version, &out);
  put_text(request.device_id, &out);
  put_text(request.device_name, &out);
  put_text(request.ios_cert_der_b64, &out);
  put_text(request.mac_uuid, &out);
  // The cast keeps the two's complement bits, so -1 becomes eight FF bytes; the high half goes
  // first to match put_u32.
  const auto sent = static_cast<uint64_t>(request.sent_at_unix_ms);
  put_u32(static_cast<uint32_t>(sent >> 32), &out);
  put_u32(static_cast<uint32_t>(sent), &out);
  return out;
}

PairResponse PairResponse::failure(std::string mac_uuid, std::string error) {
  PairResponse r;
  r.mac_uuid = std::move(mac_uuid);
  r.error = std::move(error);
  return r;
}

std::string PairResponse::to_json() const {
  // Room for the worst case up front: a buffer that grew would leave freed,
  // unwiped copies of the secrets behind (an escaped byte takes 6).
  size_t room = 128 + 6 * mac_uuid.size();
  for (const auto* field :
       {&mac_cert_der_b64, &apns_key_b64, &relay_secret_b64, &mac_hostname, &error}) {
    if (*field) room += 6 * (*field)->size();
  }
  std::string out;
  out.reserve(room);
  json::ObjectWriter w(&out);
  w.unsigned_integer("version", kPairWireVersion);
  w.boolean("ok", ok);
  if (mac_cert_der_b64) w.string("mac_cert_der_b64", *mac_cert_der_b64);
  if (apns_key_b64) w.string("apns_key_b64", *apns_key_b64);
  if (relay_secret_b64) w.string("relay_secret_b64", *relay_secret_b64);
  w.string("mac_uuid", mac_uuid);
  if (mac_hostname) w.string("mac_hostname", *mac_hostname);
  if (error) w.string("error", *error);
  w.end();
  return out;
}

// Both optionals stay set with their lengths unchanged, so to_json has to run first. The text it
// returned is a separate copy that needs its own wipe_text.
void PairResponse::wipe_secrets() {
  if (apns_key_b64) wipe_text(*apns_key_b64);
  if (relay_secret_b64) wipe_text(*relay_secret_b64);
}

void wipe_text(std::string& text) {
  // A plain memset on a string about to be freed may be optimised away; OPENSSL_cleanse is not. It
  // covers size() bytes, so wipe before shortening the text.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

std::string freshness_window_error() {
  return "timestamp outside freshness window";
}

}  // namespace vt
