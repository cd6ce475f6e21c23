// deserialize_ipc_response: the tool's reader of reply bodies.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol/json_reader.h"
#include "common/protocol/messages.h"

namespace vt {
namespace {

using json::Value;

class ResponseReader {
 public:
  explicit ResponseReader(std::string_view body) : r_(body) {}

  Result<IpcResponse> run() {
    Value v;
    IpcResponse out;
    if (!r_.read_value(&v, json::kMaxDepth) || !response(v, &out) || !r_.expect_end()) {
      return r_.error();
    }
    return out;
  }

 private:
  bool invalid_type(const Value& v, std::string_view expected) {
    return r_.fail("invalid type: " + json::describe(v) + ", expected " + std::string(expected));
  }

  // Walks the members of `obj` in order. `names` are the known keys; a
  // known key seen twice fails; `take(index, value)` reads one member.
  template <size_t N, typename Take>
  bool members(const Value& obj, std::string_view what, const std::string_view (&names)[N],
               bool (&seen)[N], Take take) {
    if (obj.kind != Value::Kind::kObject) return invalid_type(obj, what);
    for (const auto& [key, value] : obj.members) {
      for (size_t i = 0; i < N; ++i) {
        if (key != names[i]) continue;
        if (seen[i]) return r_.fail("duplicate field `" + key + "`");
        seen[i] = true;
        if (!take(i, value)) return false;
      }
    }
    return true;
  }

  bool missing(std::string_view name) {
    return r_.fail("missing field `" + std::string(name) + "`");
  }

  bool get_bool(const Value& v, bool* out) {
    if (v.kind != Value::Kind::kBool) return invalid_type(v, "a boolean");
    *out = v.boolean;
    return true;
  }
  bool get_string(const Value& v, std::string* out) {
    if (v.kind != Value::Kind::kString) return invalid_type(v, "a string");
    *out = v.text;
    return true;
  }
  bool get_i64(const Value& v, int64_t* out) {
    if (v.kind != Value::Kind::kNumber || !v.integer || !v.fits_u64) return invalid_type(v, "i64");
    const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + (v.negative ? 1 : 0);
    if (v.magnitude > limit) {
      return r_.fail("invalid value: " + json::describe(v) + ", expected i64");
    }
    *out = v.negative ? static_cast<int64_t>(0 - v.magnitude) : static_cast<int64_t>(v.magnitude);
    return true;
  }
  // Optional members: null reads as absent.
  bool opt_string(const Value& v, std::optional<std::string>* out) {
    if (v.kind == Value::Kind::kNull) return true;
    return get_string(v, &out->emplace());
  }
  bool opt_i64(const Value& v, std::optional<int64_t>* out) {
    if (v.kind == Value::Kind::kNull) return true;
    return get_i64(v, &out->emplace());
  }

  bool update(const Value& v, UpdateStatus* out) {
    static constexpr std::string_view names[] = {"latest", "is_behind", "critical",
                                                 "release_notes_url"};
    bool seen[4] = {};
    bool ok = members(v, "struct UpdateStatus", names, seen, [&](size_t i, const Value& m) {
      switch (i) {
        case 0:
          return get_string(m, &out->latest);
        case 1:
          return get_bool(m, &out->is_behind);
        case 2:
          return get_bool(m, &out->critical);
        default:
          return opt_string(m, &out->release_notes_url);
      }
    });
    if (!ok) return false;
    if (!seen[0]) return missing("latest");
    return true;
  }

  bool status(const Value& v, StatusData* out) {
    static constexpr std::string_view names[] = {"state",      "session_id", "trigger_source",
                                                 "started_at", "ends_at",    "mac_blocked",
                                                 "disabled",   "update"};
    bool seen[8] = {};
    bool ok = members(v, "struct StatusData", names, seen, [&](size_t i, const Value& m) {
      switch (i) {
        case 0:
          return get_string(m, &out->state);
        case 1:
          return opt_string(m, &out->session_id);
        case 2:
          return opt_string(m, &out->trigger_source);
        case 3:
          return opt_i64(m, &out->started_at);
        case 4:
          return opt_i64(m, &out->ends_at);
        case 5:
          return get_bool(m, &out->mac_blocked);
        case 6:
          return get_bool(m, &out->disabled);
        default:
          if (m.kind == Value::Kind::kNull) return true;
          return update(m, &out->update.emplace());
      }
    });
    if (!ok) return false;
    if (!seen[0]) return missing("state");
    if (!seen[5]) return missing("mac_blocked");
    return true;
  }

  bool audit_entry(const Value& v, AuditEntry* out) {
    static constexpr std::string_view names[] = {"timestamp", "session_id", "operation", "detail"};
    bool seen[4] = {};
    bool ok = members(v, "struct AuditEntry", names, seen, [&](size_t i, const Value& m) {
      switch (i) {
        case 0:
          return get_i64(m, &out->timestamp);
        case 1:
          return opt_string(m, &out->session_id);
        case 2:
          return get_string(m, &out->operation);
        default:
          return opt_string(m, &out->detail);
      }
    });
    if (!ok) return false;
    if (!seen[0]) return missing("timestamp");
    if (!seen[2]) return missing("operation");
    return true;
  }

  bool audit_list(const Value& v, std::vector<AuditEntry>* out) {
    if (v.kind != Value::Kind::kArray) return invalid_type(v, "a sequence");
    for (const auto& item : v.items) {
      if (!audit_entry(item, &out->emplace_back())) return false;
    }
    return true;
  }

  bool response(const Value& v, IpcResponse* out) {
    static constexpr std::string_view names[] = {"ok",    "message",       "error", "status",
                                                 "audit", "pairing_offer", "data"};
    bool seen[7] = {};
    bool ok = members(v, "struct IpcResponse", names, seen, [&](size_t i, const Value& m) {
      switch (i) {
        case 0:
          return get_bool(m, &out->success);
        case 1:
          return opt_string(m, &out->message);
        case 2:
          return opt_string(m, &out->error_text);
        case 3:
          if (m.kind == Value::Kind::kNull) return true;
          return status(m, &out->status.emplace());
        case 4:
          if (m.kind == Value::Kind::kNull) return true;
          return audit_list(m, &out->audit.emplace());
        case 5:
          return opt_string(m, &out->pairing_offer);
        default:
          if (m.kind != Value::Kind::kNull) out->data = json::to_nlohmann(m);
          return true;
      }
    });
    if (!ok) return false;
    if (!seen[0]) return missing("ok");
    return true;
  }

  json::Reader r_;
};

}  // namespace

Result<IpcResponse> deserialize_ipc_response(std::string_view body) {
  return ResponseReader(body).run();
}

}  // namespace vt
