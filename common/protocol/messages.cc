// Reply builders and the writers of both message directions.
#include "common/protocol/messages.h"

#include <type_traits>

#include "common/protocol/json_writer.h"

namespace vt {

// The order has to follow the CliRequest alternatives: cli_request_tag looks a tag up by variant
// index, and the request reader takes a tag's position here as the variant. RemoveDevice, for
// instance, is index 12 and finds "remove_device". The array bound rejects a surplus entry, but a
// shortfall compiles and leaves null pointers at the end.
const char* const kCliRequestTags[kCliRequestVariants] = {
    "start",
    "stop",
    "status",
    "hook",
    "audit",
    "pair",
    "pause",
    "disable",
    "enable",
    "panic",
    "whitelist",
    "list_devices",
    "remove_device",
    "rename_device",
    "list_sessions",
    "export_sessions",
    "list_triggers",
    "add_trigger",
    "remove_trigger",
    "list_blocklist",
    "add_blocklist",
    "remove_blocklist",
    "report_errors",
    "get_version",
    "provision_relay_secret",
};

std::string_view cli_request_tag(const CliRequest& request) {
  return kCliRequestTags[request.index()];
}

IpcResponse IpcResponse::ok(std::string text) {
  IpcResponse r;
  r.success = true;
  r.message = std::move(text);
  return r;
}

IpcResponse IpcResponse::error(std::string text) {
  IpcResponse r;
  r.success = false;
  r.error_text = std::move(text);
  return r;
}

std::string UpdateStatus::to_json() const {
  std::string out;
  json::ObjectWriter w(&out);
  w.string("latest", latest);
  w.boolean("is_behind", is_behind);
  w.boolean("critical", critical);
  // An absent URL leaves the member out, while the two flags are written even when false.
  if (release_notes_url) w.string("release_notes_url", *release_notes_url);
  w.end();
  return out;
}

std::string HelperStatus::to_json() const {
  std::string out;
  json::ObjectWriter w(&out);
  w.boolean("answered", answered);
  if (error) w.string("error", *error);
  w.end();
  return out;
}

std::string StatusData::to_json() const {
  std::string out;
  json::ObjectWriter w(&out);
  w.string("state", state);
  if (session_id) w.string("session_id", *session_id);
  if (trigger_source) w.string("trigger_source", *trigger_source);
  if (started_at) w.integer("started_at", *started_at);
  if (ends_at) w.integer("ends_at", *ends_at);
  w.boolean("mac_blocked", mac_blocked);
  w.boolean("disabled", disabled);
  // raw() takes the nested object's finished text; string() would quote and escape it into a JSON
  // string.
  if (update) w.raw("update", update->to_json());
  if (helper) w.raw("helper", helper->to_json());
  w.end();
  return out;
}

std::string AuditEntry::to_json() const {
  std::string out;
  json::ObjectWriter w(&out);
  w.integer("timestamp", timestamp);
  // Unlike the optional members of a status, a missing session or detail is spelled out as null,
  // so a row has the same four members in each case.
  if (session_id) {
    w.string("session_id", *session_id);
  } else {
    w.null("session_id");
  }
  w.string("operation", operation);
  if (detail) {
    w.string("detail", *detail);
  } else {
    w.null("detail");
  }
  w.end();
  return out;
}

std::string IpcResponse::to_json() const {
  std::string out;
  out.reserve(128);
  json::ObjectWriter w(&out);
  w.boolean("ok", success);
  if (message) w.string("message", *message);
  if (error_text) w.string("error", *error_text);
  if (status) w.raw("status", status->to_json());
  if (audit) {
    // An empty list gives "[]", which a reader can tell from an absent audit member. The comma
    // goes before each row but the first, so two rows come out as [{...},{...}].
    std::string list = "[";
    for (size_t i = 0; i < audit->size(); ++i) {
      if (i > 0) list.push_back(',');
      list += (*audit)[i].to_json();
    }
    list.push_back(']');
    w.raw("audit", list);
  }
  if (pairing_offer) w.string("pairing_offer", *pairing_offer);
  if (data) {
    // key() only opens the member, so the value has to be appended to the same `out` straight
    // after it. A present `data` holding JSON null is written as "data":null.
    w.key("data");
    json::write_value(*data, &out);
  }
  w.end();
  return out;
}

namespace {

// Writes the members of one request variant after `cmd`.
struct RequestMembers {
  // A reference, because the writer notes the first refused member and serialize_cli_request asks
  // that same object after the visit; a copy would lose the note.
  json::ObjectWriter& w;

  void operator()(const cli_request::Start& r) {
    if (r.duration_secs) w.unsigned_integer("duration_secs", *r.duration_secs);
    w.string("source", r.source);
  }
  void operator()(const cli_request::Hook& r) {
    w.string("event", r.event);
    w.string("source", r.source);
    if (r.ide_session_id) w.string("ide_session_id", *r.ide_session_id);
  }
  void operator()(const cli_request::Audit& r) {
    if (r.since_ms) w.integer("since_ms", *r.since_ms);
  }
  void operator()(const cli_request::Pause& r) {
    w.unsigned_integer("duration_secs", r.duration_secs);
  }
  void operator()(const cli_request::Whitelist& r) {
    w.string("domain", r.domain);
    w.integer("duration_ms", r.duration_ms);
    if (r.reason) w.string("reason", *r.reason);
  }
  void operator()(const cli_request::RemoveDevice& r) { w.string("name", r.name); }
  void operator()(const cli_request::RenameDevice& r) {
    w.string("id", r.id);
    w.string("new_name", r.new_name);
  }
  void operator()(const cli_request::ListSessions& r) { w.boolean("today_only", r.today_only); }
  void operator()(const cli_request::AddTrigger& r) {
    w.string("process", r.process);
    w.unsigned_integer("grace_s", r.grace_s);
  }
  void operator()(const cli_request::RemoveTrigger& r) { w.string("process", r.process); }
  void operator()(const cli_request::AddBlocklist& r) { w.string("domain", r.domain); }
  void operator()(const cli_request::RemoveBlocklist& r) { w.string("domain", r.domain); }
  void operator()(const cli_request::ProvisionRelaySecret& r) { w.string("value", r.value); }

  // Unit variants carry nothing but the tag.
  template <typename Unit>
  requires std::is_empty_v<Unit>
  void operator()(const Unit&) {}
};

}  // namespace

Result<std::string> serialize_cli_request(const CliRequest& request) {
  std::string out;
  out.reserve(128);
  json::ObjectWriter w(&out, json::BadUtf8::kRefuse);
  w.string("cmd", cli_request_tag(request));
  std::visit(RequestMembers{w}, request);
  w.end();
  // The test waits until the members are written, since the writer repairs bad text, notes the
  // name and carries on. The repaired text in `out` is dropped here. A Whitelist with a bad reason
  // yields "`reason` is not valid UTF-8"; with several bad members the first one written is named.
  if (!w.refused_member().empty()) {
    return Error("`" + w.refused_member() + "` is not valid UTF-8");
  }
  return out;
}

}  // namespace vt
