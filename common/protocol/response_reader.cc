// deserialize_ipc_response: the tool's reader of reply bodies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol/json_reader.h"
#include "common/protocol/messages.h"
#include "common/protocol/struct_reader.h"

namespace vt {
namespace {

using json::Value;

// Maps a parsed JSON tree onto IpcResponse, one method per nested struct. The methods return false
// on failure and leave the error text in d_, so a failure deep inside passes up unchanged to
// run(). In each, the position of a key in names is also its switch case and its place in seen, so
// the three must be changed together.
class ResponseReader {
 public:
  explicit ResponseReader(std::string_view body) : d_(body) {}

  Result<IpcResponse> run() {
    Value v;
    IpcResponse out;
    // The steps stop at the first failure, and d_.error() then describes that one. Since finish()
    // comes last, a bad member is reported ahead of whatever finish() would refuse. A half-filled
    // out is dropped on failure.
    if (!d_.read_root(&v) || !response(v, &out) || !d_.finish()) return d_.error();
    return out;
  }

 private:
  // Null reads as absent.
  bool opt_i64(const Value& v, std::optional<int64_t>* out) {
    if (v.kind == Value::Kind::kNull) return true;
    // emplace() creates the number first so that signed_int() can write straight into it.
    return d_.signed_int(v, &out->emplace());
  }

  // Only `latest` is required. A missing `is_behind` or `critical` keeps the initial value from
  // UpdateStatus, but an explicit null for either is refused, because boolean() accepts nothing
  // except a boolean.
  bool update(const Value& v, UpdateStatus* out) {
    static constexpr std::string_view names[] = {"latest", "is_behind", "critical",
                                                 "release_notes_url"};
    bool seen[4] = {};
    bool ok = d_.members(v, "struct UpdateStatus", names, seen, [&](size_t i, const Value& m) {
      switch (i) {
        case 0:
          return d_.string(m, &out->latest);
        case 1:
          return d_.boolean(m, &out->is_behind);
        case 2:
          return d_.boolean(m, &out->critical);
        default:
          return d_.optional_string(m, &out->release_notes_url);
      }
    });
    if (!ok) return false;
    if (!seen[0]) return d_.missing("latest");
    return true;
  }

  bool helper(const Value& v, HelperStatus* out) {
    static constexpr std::string_view names[] = {"answered", "error"};
    bool seen[2] = {};
    bool ok = d_.members(v, "struct HelperStatus", names, seen, [&](size_t i, const Value& m) {
      if (i == 0) return d_.boolean(m, &out->answered);
      return d_.optional_string(m, &out->error);
    });
    if (!ok) return false;
    if (!seen[0]) return d_.missing("answered");
    return true;
  }

  // Requires `state` and `mac_blocked`. With both missing, the error names `state`, which is
  // checked first. `disabled` may be left out but, like `mac_blocked`, may not be null.
  bool status(const Value& v, StatusData* out) {
    static constexpr std::string_view names[] = {"state",      "session_id", "trigger_source",
                                                 "started_at", "ends_at",    "mac_blocked",
                                                 "disabled",   "update",     "helper"};
    bool seen[9] = {};
    bool ok = d_.members(v, "struct StatusData", names, seen, [&](size_t i, const Value& m) {
      switch (i) {
        case 0:
          return d_.string(m, &out->state);
        case 1:
          return d_.optional_string(m, &out->session_id);
        case 2:
          return d_.optional_string(m, &out->trigger_source);
        case 3:
          return opt_i64(m, &out->started_at);
        case 4:
          return opt_i64(m, &out->ends_at);
        case 5:
          return d_.boolean(m, &out->mac_blocked);
        case 6:
          return d_.boolean(m, &out->disabled);
        case 7:
          if (m.kind == Value::Kind::kNull) return true;
          // Reached for non-null values only, so an engaged update means the reply carried one.
          return update(m, &out->update.emplace());
        default:
          // Agents older than this member leave it out.
          if (m.kind == Value::Kind::kNull) return true;
          return helper(m, &out->helper.emplace());
      }
    });
    if (!ok) return false;
    if (!seen[0]) return d_.missing("state");
    if (!seen[5]) return d_.missing("mac_blocked");
    return true;
  }

  // Requires `timestamp` and `operation`; the other two may be missing or null.
  bool audit_entry(const Value& v, AuditEntry* out) {
    static constexpr std::string_view names[] = {"timestamp", "session_id", "operation", "detail"};
    bool seen[4] = {};
    bool ok = d_.members(v, "struct AuditEntry", names, seen, [&](size_t i, const Value& m) {
      switch (i) {
        case 0:
          return d_.signed_int(m, &out->timestamp);
        case 1:
          return d_.optional_string(m, &out->session_id);
        case 2:
          return d_.string(m, &out->operation);
        default:
          return d_.optional_string(m, &out->detail);
      }
    });
    if (!ok) return false;
    if (!seen[0]) return d_.missing("timestamp");
    if (!seen[2]) return d_.missing("operation");
    return true;
  }

  bool audit_list(const Value& v, std::vector<AuditEntry>* out) {
    if (v.kind != Value::Kind::kArray) return d_.invalid_type(v, "a sequence");
    for (const auto& item : v.items) {
      // The reference from emplace_back() is used up before the next element is added, so growth
      // of the vector cannot leave it dangling. Entries keep the order of the reply.
      if (!audit_entry(item, &out->emplace_back())) return false;
    }
    return true;
  }

  // Only `ok` is required, and it lands in success, as `error` lands in error_text. For example,
  // {"ok":true,"status":{"state":"x"}} fails with missing field `mac_blocked`, because a status
  // that is present must be complete.
  bool response(const Value& v, IpcResponse* out) {
    static constexpr std::string_view names[] = {"ok",    "message",       "error", "status",
                                                 "audit", "pairing_offer", "data"};
    bool seen[7] = {};
    bool ok = d_.members(v, "struct IpcResponse", names, seen, [&](size_t i, const Value& m) {
      switch (i) {
        case 0:
          return d_.boolean(m, &out->success);
        case 1:
          return d_.optional_string(m, &out->message);
        case 2:
          return d_.optional_string(m, &out->error_text);
        case 3:
          if (m.kind == Value::Kind::kNull) return true;
          return status(m, &out->status.emplace());
        case 4:
          if (m.kind == Value::Kind::kNull) return true;
          // An empty array gives an engaged but empty list, which callers can tell from a null or
          // absent `audit`.
          return audit_list(m, &out->audit.emplace());
        case 5:
          return d_.optional_string(m, &out->pairing_offer);
        default:
          // The shape of `data` is not checked here; a non-null value is converted whole.
          if (m.kind != Value::Kind::kNull) out->data = json::to_nlohmann(m);
          return true;
      }
    });
    if (!ok) return false;
    if (!seen[0]) return d_.missing("ok");
    return true;
  }

  json::StructReader d_;
};

}  // namespace

Result<IpcResponse> deserialize_ipc_response(std::string_view body) {
  return ResponseReader(body).run();
}

}  // namespace vt
