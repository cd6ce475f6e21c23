/*
 * Turns the argument list into an Options value in one pass from left to right, stopping with an
 * error at the first argument it cannot accept. Each option is first split into a name and a
 * value, whichever spelling was used, and then stored. A repeated path replaces the earlier one,
 * while repeated user ids add up.
 */
#include "helper/options.h"

namespace vt::helper {
namespace {

// A user id: decimal digits only, below 4294967295 (which stands for "no
// user" in the system calls).
Result<uint32_t> parse_uid(const std::string& text) {
  // Ten digits at most, so the sum below cannot overflow 64 bits.
  if (text.empty() || text.size() > 10) return Error("not a user id: \"" + text + "\"");
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Error("not a user id: \"" + text + "\"");
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value >= 4294967295u) return Error("not a user id: \"" + text + "\"");
  return static_cast<uint32_t>(value);
}

}  // namespace

Result<Options> parse_options(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    if (name == "-h" || name == "--help") {
      // Parsing goes on: a bad argument after --help is still an error.
      o.help = true;
      continue;
    }
    std::string value;
    bool has_value = false;
    // Splits at the first "=", so "--socket=/a=b" gives the path "/a=b".
    if (size_t eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name != "--hosts-file" && name != "--socket" && name != "--allow-uid") {
      return Error("unknown argument \"" + args[i] + "\"");
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Error(name + " needs a value");
      value = args[++i];
    }
    if (name == "--allow-uid") {
      Result<uint32_t> uid = parse_uid(value);
      if (!uid.ok()) return Error("--allow-uid: " + uid.error().message());
      o.allowed_uids.insert(*uid);
    } else {
      if (value.empty()) return Error(name + " needs a non-empty path");
      (name == "--hosts-file" ? o.hosts_file : o.socket_path) = value;
    }
  }
  return o;
}

}  // namespace vt::helper
