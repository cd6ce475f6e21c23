#include "platform/service/systemd_user.h"

#include <algorithm>
#include <cstdlib>

#include "common/utf8.h"
#include "platform/fs/files.h"
#include "platform/service/manager_command.h"

namespace vt::service {
namespace {

bool has_control_character(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The agent's path goes inside a double-quoted ExecStart= word, where systemd
// reads backslash escapes, "%" specifiers and "$" variables.
Result<std::string> quoted_exec_word(const std::string& path) {
  if (has_control_character(path)) {
    return Error("the agent's path holds a control character, which a unit cannot hold");
  }
  std::string out;
  for (char c : path) {
    switch (c) {
      case '\\':
      case '"':
        out += '\\';
        out += c;
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// HOME goes both inside a double-quoted Environment= assignment and into the
// unquoted log paths of StandardOutput=append:, which read quotes and
// backslashes differently; only "%" can be written the same way in both.
Result<std::string> home_text(const std::string& home) {
  if (has_control_character(home) || home.find_first_of("\"\\") != std::string::npos) {
    return Error(
        "HOME holds a control character, a double quote or a backslash, which the unit "
        "cannot hold: " +
        home);
  }
  return replace_all(home, "%", "%%");
}

class SystemdUserService : public AgentService {
 public:
  const Names& names() const override {
    static const Names kNames{"user unit", "unit", "user unit file", kAgentUnitName,
                              kAgentUnitName};
    return kNames;
  }

  std::string definition_path(const std::string& home) const override {
    return fs::join(home, std::string(".config/systemd/user/") + kAgentUnitName);
  }

  Result<std::string> render(std::string_view template_text, const std::string& agent_path,
                             const std::string& home) const override {
    auto exec = quoted_exec_word(is_valid_utf8(agent_path) ? agent_path : "");
    if (!exec.ok()) return exec.error();
    auto home_value = home_text(home);
    if (!home_value.ok()) return home_value.error();
    const std::string text = replace_all(template_text, "__VELLUMTIDED_PATH__", *exec);
    return replace_all(text, "__HOME__", *home_value);
  }

  Outcome load(const std::string&) override {
    // The unit was just (re)written: the manager reads it again first.
    Outcome reloaded =
        run_step({"systemctl", "--user", "daemon-reload"}, "systemctl --user daemon-reload");
    if (!reloaded.ok) return reloaded;
    Outcome enabled =
        run_step({"systemctl", "--user", "enable", kAgentUnitName}, "systemctl --user enable");
    if (!enabled.ok) return enabled;
    // A restart starts a stopped agent and replaces a running one, so a
    // re-run after an upgrade runs the newly installed program at once.
    return run_step({"systemctl", "--user", "restart", kAgentUnitName}, "systemctl --user restart");
  }

  Outcome unload() override {
    return run_step({"systemctl", "--user", "disable", "--now", kAgentUnitName},
                    "systemctl --user disable");
  }

  // The user manager keeps a deleted unit loaded until it reads its units
  // again.
  std::optional<Outcome> forget() override {
    return run_step({"systemctl", "--user", "daemon-reload"}, "systemctl --user daemon-reload");
  }

  std::vector<Mechanism> mechanisms(const std::string& home) const override {
    return {{"user unit", definition_path(home)}};
  }

  std::string start_command() const override {
    return std::string("systemctl --user start ") + kAgentUnitName;
  }

  bool helper_registered() const override { return helper_program().installed; }

  // Installed: the system unit exists and the program it runs is there.
  // VELLUMTIDE_HELPER_PROGRAM names the program instead (tests, sandboxes).
  HelperInstall helper_program() const override {
    const std::string unit = helper_unit_path();
    if (!path_exists(unit)) return {};
    std::string program;
    if (const char* custom = std::getenv("VELLUMTIDE_HELPER_PROGRAM")) {
      program = custom;
    } else if (auto text = fs::read_file(unit); text.ok()) {
      program = unit_exec_program(*text).value_or("");
    }
    return {!program.empty() && path_exists(program), program};
  }

  // The system unit may be installed yet stopped, crashed or written for
  // another user; `is-active` needs no root.
  HelperHealth helper_health() const override {
    HelperHealth health;
    health.checked = true;
    auto run = process::run_capture({"systemctl", "is-active", kHelperUnitName});
    if (!run.ok()) {
      health.failure = "systemctl is-active failed: " + run.error().message();
    } else {
      health.active = run->success();
    }
    if (auto text = fs::read_file(helper_unit_path()); text.ok()) {
      health.allowed_uids = unit_allowed_uids(*text);
    }
    return health;
  }
};

}  // namespace

std::string helper_unit_path() {
  const char* custom = std::getenv("VELLUMTIDE_HELPER_UNIT");
  return custom != nullptr ? custom : std::string("/etc/systemd/system/") + kHelperUnitName;
}

namespace {

// The first ExecStart= line's command (its program word, still quoted when it
// was, and its arguments), the prefixes "-", "@", ":", "+" and "!" dropped.
// None without such a line.
std::optional<std::string> exec_start_command(std::string_view unit_text) {
  size_t pos = 0;
  while (pos < unit_text.size()) {
    size_t end = unit_text.find('\n', pos);
    if (end == std::string_view::npos) end = unit_text.size();
    const std::string line = trim(unit_text.substr(pos, end - pos));
    pos = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos || trim(line.substr(0, eq)) != "ExecStart") continue;
    const std::string value = trim(line.substr(eq + 1));
    const size_t start = value.find_first_not_of("-@:+!");
    return start == std::string::npos ? std::string() : value.substr(start);
  }
  return std::nullopt;
}

// Where the arguments of a non-empty command begin, after its program word.
size_t arguments_start(const std::string& command) {
  if (command.front() != '"') return command.find_first_of(" \t");
  const size_t close = command.find('"', 1);
  return close == std::string::npos ? std::string::npos : close + 1;
}

std::optional<uint32_t> parse_uid(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // 4294967295 stands for "no user" in the system calls.
  if (value >= 4294967295u) return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace

std::optional<std::string> unit_exec_program(std::string_view unit_text) {
  const std::optional<std::string> command = exec_start_command(unit_text);
  if (!command || command->empty()) return std::nullopt;
  std::string program;
  if (command->front() == '"') {
    const size_t close = command->find('"', 1);
    program = command->substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else {
    program = command->substr(0, command->find_first_of(" \t"));
  }
  if (program.empty()) return std::nullopt;
  // systemd reads "%%" as "%" (the install writes a "%" of its prefix so).
  return replace_all(program, "%%", "%");
}

std::vector<uint32_t> unit_allowed_uids(std::string_view unit_text) {
  const std::optional<std::string> command = exec_start_command(unit_text);
  if (!command || command->empty()) return {};
  std::vector<std::string> words;
  size_t pos = arguments_start(*command);
  while (pos < command->size()) {
    const size_t start = command->find_first_not_of(" \t", pos);
    if (start == std::string::npos) break;
    pos = std::min(command->find_first_of(" \t", start), command->size());
    words.push_back(command->substr(start, pos - start));
  }
  std::vector<uint32_t> uids;
  for (size_t i = 0; i < words.size(); ++i) {
    std::optional<uint32_t> uid;
    if (words[i] == "--allow-uid" && i + 1 < words.size()) {
      uid = parse_uid(words[++i]);
    } else if (words[i].starts_with("--allow-uid=")) {
      uid = parse_uid(std::string_view(words[i]).substr(12));
    }
    if (uid) uids.push_back(*uid);
  }
  return uids;
}

std::unique_ptr<AgentService> make_systemd_user_service() {
  return std::make_unique<SystemdUserService>();
}

}  // namespace vt::service
