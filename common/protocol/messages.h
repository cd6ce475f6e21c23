// The control protocol spoken over the agent's control socket: one request
// (CliRequest) and one reply (IpcResponse) per connection, each a JSON
// document. Agent and tool share these types and their reader and writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace vt {

// The request variants, in their fixed declaration order. Members are in the
// order in which they are written on the wire.
namespace cli_request {
struct Start {
  std::optional<uint64_t> duration_secs;
  std::string source = "manual";
  bool operator==(const Start&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
struct Hook {
  std::string event;
  std::string source;
  std::optional<std::string> ide_session_id;
  bool operator==(const Hook&) const = default;
};
struct Audit {
  std::optional<int64_t> since_ms;
  bool operator==(const Audit&) const = default;
};
struct Pair {
  bool operator==(const Pair&) const = default;
};
struct Pause {
  uint64_t duration_secs = 0;
  bool operator==(const Pause&) const = default;
};
struct Disable {
  bool operator==(const Disable&) const = default;
};
struct Enable {
  bool operator==(const Enable&) const = default;
};
struct Panic {
  bool operator==(const Panic&) const = default;
};
struct Whitelist {
  std::string domain;
  int64_t duration_ms = 0;
  std::optional<std::string> reason;
  bool operator==(const Whitelist&) const = default;
};
struct ListDevices {
  bool operator==(const ListDevices&) const = default;
};
struct RemoveDevice {
  std::string name;
  bool operator==(const RemoveDevice&) const = default;
};
struct RenameDevice {
  std::string id;
  std::string new_name;
  bool operator==(const RenameDevice&) const = default;
};
struct ListSessions {
  bool today_only = false;
  bool operator==(const ListSessions&) const = default;
};
struct ExportSessions {
  bool operator==(const ExportSessions&) const = default;
};
struct ListTriggers {
  bool operator==(const ListTriggers&) const = default;
};
struct AddTrigger {
  std::string process;
  uint32_t grace_s = 0;
  bool operator==(const AddTrigger&) const = default;
};
struct RemoveTrigger {
  std::string process;
  bool operator==(const RemoveTrigger&) const = default;
};
struct ListBlocklist {
  bool operator==(const ListBlocklist&) const = default;
};
struct AddBlocklist {
  std::string domain;
  bool operator==(const AddBlocklist&) const = default;
};
struct RemoveBlocklist {
  std::string domain;
  bool operator==(const RemoveBlocklist&) const = default;
};
struct ReportErrors {
  bool operator==(const ReportErrors&) const = default;
};
struct GetVersion {
  bool operator==(const GetVersion&) const = default;
};
struct ProvisionRelaySecret {
  std::string value;
  bool operator==(const ProvisionRelaySecret&) const = default;
};
}  // namespace cli_request

// A control request. The variant index is the request's declaration index
// (0 = start ... 24 = provision_relay_secret).
using CliRequest =
    std::variant<cli_request::Start, cli_request::Stop, cli_request::Status, cli_request::Hook,
                 cli_request::Audit, cli_request::Pair, cli_request::Pause, cli_request::Disable,
                 cli_request::Enable, cli_request::Panic, cli_request::Whitelist,
                 cli_request::ListDevices, cli_request::RemoveDevice, cli_request::RenameDevice,
                 cli_request::ListSessions, cli_request::ExportSessions, cli_request::ListTriggers,
                 cli_request::AddTrigger, cli_request::RemoveTrigger, cli_request::ListBlocklist,
                 cli_request::AddBlocklist, cli_request::RemoveBlocklist, cli_request::ReportErrors,
                 cli_request::GetVersion, cli_request::ProvisionRelaySecret>;

inline constexpr size_t kCliRequestVariants = std::variant_size_v<CliRequest>;

// The wire tags ("start", "stop", ...), indexed like CliRequest.
extern const char* const kCliRequestTags[kCliRequestVariants];

// The wire tag of a request ("add_trigger" for cli_request::AddTrigger).
std::string_view cli_request_tag(const CliRequest& request);

// The update notice inside a status reply.
struct UpdateStatus {
  std::string latest;
  bool is_behind = false;
  bool critical = false;
  std::optional<std::string> release_notes_url;

  std::string to_json() const;
  bool operator==(const UpdateStatus&) const = default;
};

// What the privileged helper did with the agent's latest request: answered
// and did it (`answered`, no `error`), answered with a refusal (`answered`,
// the helper's `error`), or did not answer at all (not `answered`, the
// link's `error`).
struct HelperStatus {
  bool answered = false;
  std::optional<std::string> error;

  std::string to_json() const;
  bool operator==(const HelperStatus&) const = default;
};

// The status block of a status reply. started_at and ends_at are whole Unix
// seconds (not milliseconds).
struct StatusData {
  std::string state;  // "idle", "grace_period", "blocking_active", "unblocking", "paused"
  std::optional<std::string> session_id;
  std::optional<std::string> trigger_source;
  std::optional<int64_t> started_at;
  std::optional<int64_t> ends_at;
  bool mac_blocked = false;
  bool disabled = false;
  std::optional<UpdateStatus> update;
  // None before the agent's first helper request, and from agents older
  // than this member.
  std::optional<HelperStatus> helper;

  std::string to_json() const;
  bool operator==(const StatusData&) const = default;
};

// One row of the audit trail. timestamp is Unix milliseconds.
struct AuditEntry {
  int64_t timestamp = 0;
  std::optional<std::string> session_id;  // written as null when absent
  std::string operation;
  std::optional<std::string> detail;  // written as null when absent

  std::string to_json() const;
  bool operator==(const AuditEntry&) const = default;
};

// The one reply to a request. On the wire: `ok` (= success), `message`,
// `error` (= error_text), `status`, `audit`, `pairing_offer`, `data`; every
// member but `ok` is left out when absent.
struct IpcResponse {
  bool success = false;
  std::optional<std::string> message;
  std::optional<std::string> error_text;
  std::optional<StatusData> status;
  std::optional<std::vector<AuditEntry>> audit;
  std::optional<std::string> pairing_offer;
  // A list, export or version result. Objects inside are written with their
  // keys in byte order (nlohmann::json keeps objects sorted).
  std::optional<nlohmann::json> data;

  // {ok true, message text}.
  static IpcResponse ok(std::string text);
  // {ok false, error text}.
  static IpcResponse error(std::string text);

  // Compact JSON of the reply (the frame body).
  std::string to_json() const;
  bool operator==(const IpcResponse&) const = default;
};

// Reads one request frame body. The error's message is the reader's text
// ("unknown variant `x`, expected one of ...", "missing field `cmd`", ...).
Result<CliRequest> parse_cli_request(std::string_view body);

// Compact JSON of a request, `cmd` first, absent optional members left out.
// A text member that is not well-formed UTF-8 is refused ("`domain` is not
// valid UTF-8"), never repaired: the agent would store the repaired text.
Result<std::string> serialize_cli_request(const CliRequest& request);

// Reads one reply frame body (the tool side).
Result<IpcResponse> deserialize_ipc_response(std::string_view body);

}  // namespace vt
