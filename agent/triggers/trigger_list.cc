/*
 * Turns the text of a trigger list document into a RemoteTriggerList, or into the error that
 * stopped it. One StructReader is shared by all the steps: it reads the root value, walks the
 * members of the list and of each entry, and finishes the document. The helpers return false to
 * stop the walk and leave the error in the reader, from which the entry point takes it.
 */
#include "agent/triggers/trigger_list.h"

#include <limits>

#include "common/protocol/struct_reader.h"

namespace vt {
namespace {

using json::Value;

bool read_u32(json::StructReader& doc, const Value& v, uint32_t* out) {
  uint64_t wide = 0;
  if (!doc.unsigned_int(v, std::numeric_limits<uint32_t>::max(), "u32", &wide)) return false;
  *out = static_cast<uint32_t>(wide);
  return true;
}

bool read_entry(json::StructReader& doc, const Value& v, RemoteTriggerEntry* out) {
  static constexpr std::string_view names[] = {"process",   "source",  "tier",
                                               "hook_path", "grace_s", "hook_schema_version"};
  bool seen[6] = {};
  const bool ok =
      doc.members(v, "struct RemoteTriggerEntry", names, seen, [&](size_t i, const Value& m) {
        switch (i) {
          case 0:
            return doc.string(m, &out->process);
          case 1:
            return doc.string(m, &out->source);
          case 2: {
            uint64_t tier = 0;
            // The limit is applied to the 64-bit value before the cast, so a tier of 256 is
            // refused instead of wrapping to 0.
            if (!doc.unsigned_int(m, std::numeric_limits<uint8_t>::max(), "u8", &tier)) {
              return false;
            }
            out->tier = static_cast<uint8_t>(tier);
            return true;
          }
          case 3:
            return doc.optional_string(m, &out->hook_path);
          case 4:
            return read_u32(doc, m, &out->grace_s);
          default:
            return doc.optional_string(m, &out->hook_schema_version);
        }
      });
  if (!ok) return false;
  // The indexes follow the order of names, as do the cases of the switch, so all three must change
  // together. Members 3 and 5 are optional strings and may be left out, so they have no check
  // here.
  if (!seen[0]) return doc.missing("process");
  if (!seen[1]) return doc.missing("source");
  if (!seen[2]) return doc.missing("tier");
  if (!seen[4]) return doc.missing("grace_s");
  return true;
}

bool read_list(json::StructReader& doc, const Value& v, RemoteTriggerList* out) {
  static constexpr std::string_view names[] = {"version", "min_app_version", "triggers"};
  bool seen[3] = {};
  const bool ok =
      doc.members(v, "struct RemoteTriggerList", names, seen, [&](size_t i, const Value& m) {
        switch (i) {
          case 0:
            return read_u32(doc, m, &out->version);
          case 1:
            return doc.optional_string(m, &out->min_app_version);
          default:
            if (m.kind != Value::Kind::kArray) return doc.invalid_type(m, "a sequence");
            out->triggers.clear();
            for (const Value& item : m.items) {
              // The entry is added before it is read, so a refused one leaves a partly filled
              // element behind; the false return makes the caller drop the whole list.
              if (!read_entry(doc, item, &out->triggers.emplace_back())) return false;
            }
            return true;
        }
      });
  if (!ok) return false;
  if (!seen[0]) return doc.missing("version");
  if (!seen[2]) return doc.missing("triggers");
  return true;
}

}  // namespace

Result<RemoteTriggerList> parse_remote_trigger_list(std::string_view body) {
  json::StructReader doc(body);
  Value root;
  RemoteTriggerList out;
  if (!doc.read_root(&root) || !read_list(doc, root, &out) || !doc.finish()) return doc.error();
  return out;
}

}  // namespace vt
