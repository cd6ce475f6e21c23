// Test-only bridge between the Command codec and a harness in another
// language. One request per input line, one answer per output line:
//   encode <json>  ->  ok <hex of Command::encode_to_vec>
//   decode <hex>   ->  ok <json of Command::decode>   or   error <message>
// JSON: {"command_id": s, "sent_at_unix_ms": n, "<member>": {all fields}} with
// the body member under its snake_case schema name, absent when unset.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/proto/command.h"

namespace vt::v1 {

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(StartBlocking, session_id, expected_end_unix_ms, trigger_source,
                                   la_session_id, la_started_at_unix_ms)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(StopBlocking, session_id)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Ping, sent_at_unix_ms)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(PauseBlocking, duration_secs)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SessionRecord, session_id, trigger_source, started_at_unix_ms,
                                   duration_ms, was_completed)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SetGracePeriod, grace_seconds)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SetAgentEnabled, process_name, enabled)

namespace {

// Schema names of the Body members, in variant order.
const char* const kMemberNames[] = {"start_blocking",   "stop_blocking",  "ping",
                                    "pause_blocking",   "session_record", "set_grace_period",
                                    "set_agent_enabled"};

nlohmann::json to_json(const Command& c) {
  nlohmann::json j = {{"command_id", c.command_id}, {"sent_at_unix_ms", c.sent_at_unix_ms}};
  if (c.body) {
    std::visit([&](const auto& m) { j[kMemberNames[c.body->index()]] = m; }, *c.body);
  }
  return j;
}

template <size_t I = 0>
void body_from_json(const nlohmann::json& j, Command& c) {
  if constexpr (I < std::variant_size_v<Body>) {
    if (j.contains(kMemberNames[I])) {
      c.body.emplace(std::in_place_index<I>,
                     j.at(kMemberNames[I]).get<std::variant_alternative_t<I, Body>>());
    }
    body_from_json<I + 1>(j, c);
  }
}

Command from_json(const nlohmann::json& j) {
  Command c;
  c.command_id = j.at("command_id").get<std::string>();
  c.sent_at_unix_ms = j.at("sent_at_unix_ms").get<int64_t>();
  body_from_json(j, c);
  return c;
}

std::string to_hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::vector<uint8_t> from_hex(const std::string& text) {
  if (text.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string answer(const std::string& line) {
  auto space = line.find(' ');
  std::string verb = line.substr(0, space);
  std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
  if (verb == "encode")
    return "ok " + to_hex(from_json(nlohmann::json::parse(arg)).encode_to_vec());
  if (verb == "decode") {
    auto decoded = Command::decode(from_hex(arg));
    if (!decoded.ok()) return "error " + decoded.error().message();
    return "ok " + to_json(*decoded).dump();
  }
  return "error unknown request " + verb;
}

}  // namespace
}  // namespace vt::v1

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    try {
      std::cout << vt::v1::answer(line) << "\n";
    } catch (const std::exception& e) {
      std::cout << "error " << e.what() << "\n";
    }
  }
  return 0;
}
