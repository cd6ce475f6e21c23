/*
 * Turns the words of a command line into a typed command, then runs it or describes it as text. An
 * empty line or a lone known word is answered from a table; the rest goes through a CLI11 grammar
 * built anew for that parse. The words are checked and rewritten before the parser runs, and its
 * failures are reworded afterwards, so that unknown names and options get their own message and
 * tip. Usage errors go to the error stream with status 2, help and version to the output stream
 * with 0. Parsing keeps no state between calls.
 */
#include "cli/args.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <ostream>
#include <sstream>

#include "cli/durations.h"
#include "cli/output.h"

namespace vt::cli {
namespace {

// Every value the grammar can bind, filled by the parser.
struct Bindings {
  // The grammar holds references to these members, so the object has to stay in place until the
  // parse is over. A member whose option was not typed keeps the value given here.
  bool non_interactive = false;
  std::string start_duration;
  std::string pause_duration;
  std::string since;
  std::string wl_domain, wl_duration, wl_reason;
  std::string dev_remove, dev_rename, dev_new_name;
  bool today = false;
  std::string add_process;
  // Text until to_command() reads it. The 30 applies when --grace is not typed; it is repeated in
  // that option's help text and in the value_or(30) of to_command(), so the three change together.
  std::string grace_text = "30";
  std::string remove_process;
  std::string bl_add_domain, bl_remove_domain;
  bool follow = false;
  std::string rollback_agent;
  std::string hook_event, hook_source, hook_id;
  std::string secret_value;
  std::vector<std::string> help_names;
  // The words after 'blocklist help'; parse_with_grammar() puts "blocklist" in front before they
  // are looked up.
  std::vector<std::string> bl_help_names;
};

// Subcommand handles, for finding out which one was parsed.
struct Subcommands {
  // Set by build_cli() and owned by the CLI::App given to it, so these handles are usable only
  // after that call and while that object lives.
  CLI::App* setup;
  CLI::App* pair;
  CLI::App* start;
  CLI::App* stop;
  CLI::App* pause;
  CLI::App* status;
  CLI::App* doctor;
  CLI::App* audit;
  CLI::App* install_hooks;
  CLI::App* disable;
  CLI::App* enable;
  CLI::App* uninstall;
  CLI::App* panic;
  CLI::App* whitelist;
  CLI::App* devices;
  CLI::App* sessions;
  // The underscore is there because export is a C++ keyword.
  CLI::App* export_;
  CLI::App* list_triggers;
  CLI::App* add_trigger;
  CLI::App* remove_trigger;
  CLI::App* blocklist;
  CLI::App* bl_show;
  CLI::App* bl_add;
  CLI::App* bl_remove;
  CLI::App* bl_help;
  CLI::App* report;
  CLI::App* version;
  CLI::App* logs;
  CLI::App* update;
  CLI::App* check_hooks;
  CLI::App* rollback_hooks;
  CLI::App* hook;
  CLI::App* provision;
  CLI::App* help;
};

constexpr const char* kHelpAbout = "Print this message or the help of the given subcommand(s)";

// Text that is not UTF-8 cannot go into a request as typed; repaired, it
// would be stored as a name, domain or secret nobody typed. Refused here, so
// the usage error names the argument.
CLI::Validator utf8_text() {
  // CLI11 takes an empty string from a validator as acceptance and other text as the error.
  return CLI::Validator(
      [](std::string& text) { return valid_utf8(text) ? std::string() : "not valid UTF-8 text"; },
      "", "UTF8");
}

// A value the tool cannot read (a duration, a time) is a usage error like
// any other, refused before anything runs, with the reader's own words.
template <typename Read>
CLI::Validator readable(Read read, const std::string& name) {
  // Only the verdict is used: the value read is dropped and the text goes on as typed. The reader
  // is captured by value because the validator outlives this call.
  return CLI::Validator(
      [read](std::string& text) {
        auto value = read(text);
        return value ? std::string() : value.error().chain();
      },
      "", name);
}

// Shared by start and pause. The whitelist command has its own reader, since it also refuses a
// length of zero.
CLI::Validator duration() {
  return readable([](std::string_view text) { return parse_duration(text); }, "DURATION");
}

// Returns the option so that a caller can add checks. They run in the order added, so duration()
// sees only text that passed the UTF-8 check.
CLI::Option* value_option(CLI::App* app, const std::string& name, std::string& target,
                          const std::string& value_name, const std::string& help = "") {
  return app->add_option(name, target, help)->type_name(value_name)->check(utf8_text());
}

// A flag takes no value: "--today=yes" is a usage error.
CLI::Option* flag(CLI::App* app, const std::string& name, bool& target, const std::string& help) {
  return app->add_flag(name, target, help)->disable_flag_override();
}

// In CLI11 a name without dashes makes a positional. takes_dash_values() compares these same
// names, so renaming one in build_cli() can change which tips are given.
CLI::Option* positional(CLI::App* app, const std::string& name, std::string& target) {
  return app->add_option(name, target)->type_name("")->required()->check(utf8_text());
}

// Declares the grammar on an empty app and fills in the handles. Nothing is parsed here, which
// lets print_help_of() build a second copy just to render help.
void build_cli(CLI::App& app, Bindings& b, Subcommands& s) {
  app.description("Coding-agent-aware phone blocker");
  app.set_version_flag("-V,--version", std::string("vellumtide ") + std::string(kVersion),
                       "Print version");
  app.set_help_flag("-h,--help", "Print help");
  app.require_subcommand(0, 1);
  // A repeated option keeps its last value, as a repeated flag stays set.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  // A subcommand copies the option defaults when it is created, so the policy above has to be set
  // before the first add_subcommand(). With it, 'start -d 45m -d 2h' gives 2h.
  s.setup = app.add_subcommand("setup", "First-time install wizard");
  flag(s.setup, "--non-interactive", b.non_interactive,
       "Skip interactive prompts (used by Homebrew post_install)");

  s.pair = app.add_subcommand("pair", "Generate QR code to pair iPhone");

  s.start = app.add_subcommand("start", "Start a blocking session");
  // A missing --duration stays missing: to_command() passes nullopt on, and the 4h of the help
  // text is not filled in here.
  value_option(s.start, "-d,--duration", b.start_duration, "DURATION",
               "Duration e.g. 45m, 2h (default: 4h)")
      ->check(duration());

  s.stop = app.add_subcommand("stop", "End the current session");

  s.pause = app.add_subcommand("pause", "Pause blocking temporarily");
  // Required, so a bare 'pause' is a usage error and has no entry in kBareCommands.
  positional(s.pause, "DURATION", b.pause_duration)->check(duration());

  s.status = app.add_subcommand("status", "Show current state");
  s.doctor = app.add_subcommand("doctor", "Run end-to-end self-check");

  s.audit = app.add_subcommand("audit", "Show audit log");
  // The clock is read inside the validator, when a typed value is checked, so '2h ago' counts from
  // that moment and not from when the grammar was built.
  value_option(s.audit, "--since", b.since, "SINCE",
               "Show entries since this time (e.g. '7 days ago', '2h ago')")
      ->check(readable([](std::string_view text) { return parse_since(text, now_unix_ms()); },
                       "SINCE"));

  s.install_hooks =
      app.add_subcommand("install-hooks", "Install IDE hooks (Claude Code, Cursor, Devin)");
  s.disable = app.add_subcommand("disable", "Disable VellumTide until re-enabled");
  s.enable = app.add_subcommand("enable", "Re-enable VellumTide");
  s.uninstall = app.add_subcommand("uninstall", "Full removal (restores hosts, removes helper)");
  s.panic = app.add_subcommand("panic", "Immediately unblock everything and pause for 10 minutes");

  s.whitelist = app.add_subcommand(
      "whitelist", "Temporarily allow a domain during a session (e.g. \"10m\", \"1h\")");
  positional(s.whitelist, "DOMAIN", b.wl_domain);
  positional(s.whitelist, "DURATION", b.wl_duration)
      ->check(readable(
          [](std::string_view text) -> Result<std::int64_t> {
            // Read in milliseconds so that a length of zero can be seen. The lambda spells out its
            // return type because it returns both an Error and the reader's own result.
            auto ms = parse_duration_ms(text);
            // A grant of no time has run out before the agent can lift the
            // domain.
            if (ms && *ms == 0) {
              return Error("invalid duration '" + std::string(text) +
                           "': a whitelist length must be at least 1 second; accepted forms: 45 "
                           "(minutes), 45s, 45m, 2h");
            }
            // A failed read passes through here too, so its own error text is shown.
            return ms;
          },
          "DURATION"));
  value_option(s.whitelist, "--reason", b.wl_reason, "REASON");

  s.devices = app.add_subcommand("devices", "List paired iPhones");
  value_option(s.devices, "--remove", b.dev_remove, "REMOVE", "Remove a paired device by name");
  value_option(s.devices, "--rename", b.dev_rename, "RENAME",
               "Rename a paired device (provide device ID)");
  value_option(s.devices, "--new-name", b.dev_new_name, "NEW_NAME",
               "New name (used with --rename)");

  s.sessions = app.add_subcommand("sessions", "List recent sessions");
  flag(s.sessions, "--today", b.today, "Only show today's sessions");

  s.export_ = app.add_subcommand("export", "Export all session history as JSON");
  s.list_triggers = app.add_subcommand("list-triggers", "List configured agent triggers");

  s.add_trigger = app.add_subcommand("add-trigger", "Add a custom agent trigger");
  positional(s.add_trigger, "PROCESS", b.add_process);
  // Checked with the same function that to_command() reads it with, so text accepted here also
  // reads there.
  value_option(s.add_trigger, "--grace", b.grace_text, "GRACE",
               "Grace period in seconds before blocking activates (default: 30)")
      ->check(CLI::Validator(
          [](std::string& text) {
            auto value = parse_u32_decimal(text);
            return value ? std::string()
                         : "invalid value '" + text + "': " + value.error().message();
          },
          "", "GRACE"));

  s.remove_trigger = app.add_subcommand("remove-trigger", "Remove a custom agent trigger");
  positional(s.remove_trigger, "PROCESS", b.remove_process);

  s.blocklist = app.add_subcommand(
      "blocklist",
      "Manage the default Mac blocklist (the domains written to /etc/hosts). Run with no "
      "subcommand to show the current list");
  // The bare form means "show": to_command() falls back to it when neither add nor remove was
  // parsed.
  s.blocklist->require_subcommand(0, 1);
  s.bl_show = s.blocklist->add_subcommand(
      "show",
      "Show the current default blocklist (this is the default when no subcommand is given)");
  s.bl_add = s.blocklist->add_subcommand(
      "add",
      "Add a domain to the default blocklist. The change applies immediately if a session is "
      "active");
  positional(s.bl_add, "DOMAIN", b.bl_add_domain);
  s.bl_remove = s.blocklist->add_subcommand(
      "remove",
      "Remove a domain from the default blocklist. The change applies immediately if a session "
      "is active");
  positional(s.bl_remove, "DOMAIN", b.bl_remove_domain);
  s.bl_help = s.blocklist->add_subcommand("help", kHelpAbout);
  // A vector takes several words. They are checked later, one level at a time, in print_help_of().
  s.bl_help->add_option("COMMAND", b.bl_help_names)->type_name("");

  s.report = app.add_subcommand("report", "Show error summary from local log");
  s.version = app.add_subcommand("version", "Print version of CLI and agent");

  s.logs = app.add_subcommand("logs", "Tail recent agent logs");
  flag(s.logs, "--follow", b.follow, "Stream logs live");

  s.update = app.add_subcommand("update", "Check for updates and self-update via brew");
  s.check_hooks =
      app.add_subcommand("check-hooks", "Validate installed hook configs against current schema");

  s.rollback_hooks = app.add_subcommand("rollback-hooks",
                                        "Restore the most recent hook config backup for an agent");
  positional(s.rollback_hooks, "AGENT", b.rollback_agent);

  s.hook = app.add_subcommand("_hook", "Internal \u2014 called by IDE hook scripts");
  // subcommand_names() tests for the empty group as well, so this name is accepted when typed but
  // not offered as a tip.
  s.hook->group("");  // hidden from the listing
  positional(s.hook, "EVENT", b.hook_event);
  value_option(s.hook, "--source", b.hook_source, "SOURCE")->required();
  value_option(s.hook, "--id", b.hook_id, "ID");

  s.provision = app.add_subcommand(
      "_provision-relay-secret",
      "Internal \u2014 provision the shared relay HMAC secret into the macOS data-protection "
      "keychain so the agent can ship it to iOS via PairResponse. The legacy `security "
      "add-generic-password -s com.vellumtide.agent -a cloudkit_token \u2026` puts it in the "
      "login keychain which the agent no longer reads");
  s.provision->group("");
  positional(s.provision, "VALUE", b.secret_value);

  // Answered in parse_with_grammar() before to_command(), which has no branch for it.
  s.help = app.add_subcommand("help", kHelpAbout);
  s.help->add_option("COMMAND", b.help_names)->type_name("");
}

// Similarity of two names in [0, 1] (Jaro); a mistyped name scores high
// against the one that was meant.
double jaro(std::string_view a, std::string_view b) {
  // Two empty names are equal and one empty name matches nothing. Both cases are settled first
  // because the formula at the end divides by the sizes.
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // How far apart equal characters may stand and still pair: half the longer length, less one.
  // Names of 5 and 6 characters give 6 / 2 - 1 = 2. The zero case keeps the unsigned subtraction
  // from wrapping when neither name is longer than one character.
  const std::size_t window =
      std::max(a.size(), b.size()) / 2 == 0 ? 0 : std::max(a.size(), b.size()) / 2 - 1;
  // Marks the characters already paired, so that a repeated letter needs a partner of its own in
  // the other name.
  std::vector<bool> a_match(a.size()), b_match(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The indexes are unsigned, so i - window is computed only where it cannot wrap.
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      if (!b_match[j] && a[i] == b[j]) {
        a_match[i] = b_match[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  // Walks the paired characters of both names in order and counts the places where they differ.
  // Both sides have the same number of marks, so the inner loop finds one before j runs off the
  // end.
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_match[i]) continue;
    while (!b_match[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  // The mean of three shares: paired characters in a, paired characters in b, and pairs in order,
  // where two places out of order count as one swap. "strat" against "start" pairs 5 characters
  // with 2 places out of order: (1 + 1 + 4/5) / 3 = 0.93.
  return (m / a.size() + m / b.size() + (m - transpositions / 2.0) / m) / 3.0;
}

// Climbs from the command to the root, putting each name in front: "add", "blocklist add",
// "vellumtide blocklist add".
std::string command_path(const CLI::App* app) {
  std::string path;
  for (const CLI::App* a = app; a != nullptr; a = a->get_parent()) {
    path = path.empty() ? a->get_name() : a->get_name() + " " + path;
  }
  return path;
}

std::string usage_line(const CLI::App* app) {
  // make_usage() is called on the standard CLI::Formatter. With another formatter the result is
  // empty, and usage_error() leaves that paragraph out.
  auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app->get_formatter());
  if (!formatter) return "";
  std::string name = command_path(app);
  std::string usage = formatter->make_usage(app, name);
  // Strips newlines at both ends, since usage_error() adds its own blank lines. The second test
  // for empty matters when the text is a single newline: after the erase there is nothing for
  // back() to read.
  while (!usage.empty() && (usage.front() == '\n' || usage.back() == '\n')) {
    if (usage.front() == '\n') usage.erase(0, 1);
    if (!usage.empty() && usage.back() == '\n') usage.pop_back();
  }
  return usage;
}

// The common way out for usage errors: message, tip if there is one, usage of the command
// concerned, pointer to --help. It returns the exit status, so a check can report and return in
// one statement.
int usage_error(std::ostream& err, const CLI::App* app, const std::string& message,
                const std::string& tip = "") {
  // Composed first and written once, so no other writer's text lands inside.
  std::string text = "error: " + clean_text(message) + "\n\n";
  if (!tip.empty()) text += "  tip: " + tip + "\n\n";
  const std::string usage = usage_line(app);
  if (!usage.empty()) text += usage + "\n\n";
  text += "For more information, try '" + command_path(app) + " --help'.\n";
  err << text;
  return 2;
}

// Names accepted as subcommands of `app` and the visible ones among them.
std::vector<std::string> subcommand_names(const CLI::App* app, bool visible_only) {
  std::vector<std::string> names;
  // With a filter CLI11 lists the declared subcommands; without one it lists those that were
  // parsed, which is what deepest_parsed() relies on.
  for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
    if (visible_only && sub->get_group().empty()) continue;
    names.push_back(sub->get_name());
  }
  return names;
}

// An unknown name where a subcommand belongs: the error, with the closest
// visible name as a tip when one is close enough. Returns 0 when `name` is
// a subcommand of `app`.
int check_subcommand_name(std::ostream& err, const CLI::App* app, const std::string& name) {
  // The exact test uses the full list, so that hidden names such as "_hook" are accepted; the
  // search for a tip uses the visible ones.
  const auto all = subcommand_names(app, false);
  if (std::find(all.begin(), all.end(), name) != all.end()) return 0;
  std::string best;
  // A tip needs a score above 0.7, and a later candidate has to beat the best so far, so the first
  // wins a tie. "stats" scores 0.94 against "status" and 0.87 against "start", so the tip is
  // "status".
  double best_score = 0.7;
  for (const auto& candidate : subcommand_names(app, true)) {
    const double score = jaro(name, candidate);
    if (score > best_score) {
      best_score = score;
      best = candidate;
    }
  }
  const std::string tip = best.empty() ? "" : "a similar subcommand exists: '" + best + "'";
  return usage_error(err, app, "unrecognized subcommand '" + name + "'", tip);
}

bool looks_like_name(const std::string& arg) {
  return !arg.empty() && arg.front() != '-';
}

// What the parser takes for an option: a dash and more, except a dash and
// a digit ("-5m" is a value).
bool looks_like_option(const std::string& arg) {
  // A lone "-" is a value as well; the size test settles that and makes arg[1] valid to read.
  return arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
}

// nullptr says that the word is no subcommand at this level, which the two walks over the command
// line take as the start of the values.
const CLI::App* find_subcommand(const CLI::App* app, const std::string& name) {
  for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

bool has_positionals(const CLI::App* app) {
  for (const CLI::Option* option : app->get_options()) {
    if (option->get_positional()) return true;
  }
  return false;
}

// The long option of `app` closest to a mistyped `arg` ("--todya": "--today"),
// or "" when none is close. Names are compared without their dashes, which
// every option shares.
std::string closest_option(const CLI::App* app, const std::string& arg) {
  // A word made of dashes alone leaves an empty name, which scores 0 against the options and so
  // gets no tip.
  const std::string typed = arg.substr(
      arg.find_first_not_of('-') == std::string::npos ? arg.size() : arg.find_first_not_of('-'));
  // "--todya=1" is compared as "todya", so that a value does not lower the score.
  const std::string name = typed.substr(0, typed.find('='));
  std::string best;
  // Stricter than the 0.7 used for subcommands. "todya" against "today" pairs five letters with
  // one swap and scores 0.93. Only long names are tried.
  double best_score = 0.8;
  for (const CLI::Option* option : app->get_options()) {
    for (const std::string& candidate : option->get_lnames()) {
      const double score = jaro(name, candidate);
      if (score > best_score) {
        best_score = score;
        best = "--" + candidate;
      }
    }
  }
  return best;
}

// Positionals whose value may begin with a dash: a process name (a login
// shell is listed as "-bash") and the relay secret, which is any text. A
// domain, a duration, an agent or a hook event never does, so "--" there
// only leads to the next error.
bool takes_dash_values(const CLI::App* app) {
  for (const CLI::Option* option : app->get_options()) {
    if (!option->get_positional()) continue;
    // These are names given to positional() in build_cli(). A new positional whose value may begin
    // with a dash has to be added here to get the tip.
    if (option->get_name() == "PROCESS" || option->get_name() == "VALUE") return true;
  }
  return false;
}

// "pause -d 5m" or "pause --duration 5m": a length given the way `start`
// takes it. Returns the length typed, or "" when `arg` is not that.
std::string pause_length(const CLI::App* app, const std::string& arg,
                         const std::vector<std::string>& args) {
  if (app->get_name() != "pause") return "";
  const std::string name = arg.substr(0, arg.find('='));
  if (name != "-d" && name != "--duration") return "";
  std::string value;
  // The length is either in the same word after the "=" ("--duration=5m" gives "5m") or in the
  // word after the option. When the option is the last word, the value stays empty.
  if (arg.size() > name.size()) {
    value = arg.substr(name.size() + 1);
  } else if (auto at = std::find(args.begin(), args.end(), arg);
             at != args.end() && at + 1 != args.end()) {
    value = *(at + 1);
  }
  // Text that does not read as a duration gives no tip, so the tip offers only a length that pause
  // accepts.
  return parse_duration(value).ok() ? value : "";
}

// Words the parser could not place, in the order typed (`args` is the whole
// command line). An unknown option is named as such: it would otherwise
// surface as a missing positional. After "--" nothing is an option. Tips:
// the option that was probably meant; else "--" where a positional value may
// begin with a dash; the positional form for a length given to pause as an
// option; `-d` for a length given to start on its own.
int unexpected_arguments(std::ostream& err, const CLI::App* app,
                         const std::vector<std::string>& leftover, bool after_separator,
                         const std::vector<std::string>& args) {
  // Reports the first unknown option and stops, since other words may be left over only because of
  // it. Callers pass at least one word.
  for (const std::string& arg : leftover) {
    if (after_separator || !looks_like_option(arg)) continue;
    std::string tip;
    if (const std::string meant = closest_option(app, arg); !meant.empty()) {
      tip = "a similar option exists: '" + meant + "'";
    } else if (const std::string length = pause_length(app, arg, args); !length.empty()) {
      tip = "to pause for that length, use 'pause " + length + "'";
    } else if (takes_dash_values(app)) {
      tip = "to pass '" + arg + "' as a value, use '-- " + arg + "'";
    }
    return usage_error(err, app, "unknown option '" + arg + "'", tip);
  }
  // With no unknown option the words are surplus values and are named together: 'stop a b' gives
  // "the following arguments were not expected: a b".
  std::string list;
  for (const std::string& arg : leftover) list += (list.empty() ? "" : " ") + arg;
  std::string tip;
  // 'start 45m' ends here because start takes its length only through -d; the tip is then '-d
  // 45m'. Only the first word is tried as a length.
  if (!after_separator && app->get_name() == "start" && app->get_option_no_throw("-d") != nullptr &&
      parse_duration(leftover.front()).ok()) {
    tip = "to start a session of that length, use '-d " + leftover.front() + "'";
  }
  return usage_error(err, app,
                     std::string(leftover.size() > 1 ? "the following arguments were"
                                                     : "the following argument was") +
                         " not expected: " + list,
                     tip);
}

// "--name=" with nothing after the "=" is the option with an empty value,
// exactly like "--name ''": written that way here, since the parser refuses
// it. Words after "--" and values of options are left alone.
std::vector<std::string> empty_values_spelled_out(const CLI::App* root,
                                                  const std::vector<std::string>& args) {
  std::vector<std::string> out;
  // The command whose options apply at this point. It moves down as subcommand names are met,
  // because an option is looked up in the command it follows.
  const CLI::App* app = root;
  bool positional_seen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      return out;
    }
    if (arg.rfind("--", 0) == 0) {
      const std::size_t eq = arg.find('=');
      // Looked up without the "=" and what follows it. When there is no "=", eq is npos and
      // substr() gives the whole word.
      const CLI::Option* option = app->get_option_no_throw(arg.substr(0, eq));
      const bool takes_value = option != nullptr && option->get_items_expected_min() > 0;
      // In "--reason=" the "=" is at index 8 of 9 characters, so the word becomes two: "--reason"
      // and an empty one. A flag expects no value, so "--today=" is passed on as typed.
      if (takes_value && eq == arg.size() - 1) {
        out.push_back(arg.substr(0, eq));
        out.emplace_back();
        continue;
      }
      out.push_back(arg);
      // The next word is copied along with its option, so that a value such as "--" or "status" is
      // not read as the separator or as a subcommand.
      if (takes_value && eq == std::string::npos && i + 1 < args.size()) {
        out.push_back(args[++i]);  // its value, whatever it looks like
      }
      continue;
    }
    out.push_back(arg);
    if (looks_like_option(arg)) {
      // -d is the one short option that takes a value. "-d5m" carries it in the same word and
      // needs no step ahead.
      if (arg == "-d" && app->get_option_no_throw("-d") != nullptr && i + 1 < args.size()) {
        out.push_back(args[++i]);
      }
      continue;
    }
    // Words are tried as subcommands until one is not; from there on they are values, even where
    // they spell a subcommand's name.
    if (!positional_seen) {
      if (const CLI::App* sub = find_subcommand(app, arg)) {
        app = sub;
        continue;
      }
      positional_seen = true;
    }
  }
  return out;
}

// Forms the parser misreads instead of refusing: "-h5" prints help and keeps
// "-5" as a value, "-d=5m" takes "=5m" as the duration, and words after "--"
// where no positional is taken ("vellumtide -- status") are dropped or run
// as a subcommand. Option values ("--reason -h5") are left alone. Returns 0
// when the command line has none of them.
int check_option_forms(std::ostream& err, const CLI::App* root,
                       const std::vector<std::string>& args) {
  // The same walk as in empty_values_spelled_out(), whose result it expects. Both have to step
  // over option values alike: a value mistaken for an option here could be refused although the
  // command line is valid.
  const CLI::App* app = root;
  bool positional_seen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                          args.end());
      // With no words left, or with a positional to receive them, the parser judges the rest.
      // Otherwise, as in 'status -- -x', the words are refused with the separator flag set, so
      // that "-x" is not called an unknown option.
      if (rest.empty() || has_positionals(app)) return 0;
      return unexpected_arguments(err, app, rest, true, args);
    }
    if (arg.rfind("--", 0) == 0) {
      // "--since=2h" is not found under that full spelling, so no word is skipped after it; it
      // carries its own value.
      const CLI::Option* option = app->get_option_no_throw(arg);
      const bool takes_value = option != nullptr && option->get_items_expected_min() > 0;
      if (takes_value && arg.find('=') == std::string::npos) ++i;  // its value follows
      continue;
    }
    if (looks_like_option(arg)) {
      const char name = arg[1];
      if (name == 'd' && app->get_option_no_throw("-d") != nullptr) {
        // "-d" alone has its value in the next word, which is stepped over; "-d5m" carries it and
        // goes on to the parser.
        if (arg.size() == 2) ++i;  // its value follows
        if (arg.size() > 2 && arg[2] == '=') {
          return usage_error(err, app, "invalid value '" + arg.substr(2) + "' for '-d <DURATION>'",
                             "write the duration after a blank or use the long form: -d 5m, "
                             "--duration 5m or --duration=5m");
        }
        continue;
      }
      // Plain "-h" and "-V" have two characters and pass. Anything attached to them is refused,
      // "-hV" included.
      if ((name == 'h' || name == 'V') && arg.size() > 2) {
        return usage_error(
            err, app,
            "unexpected argument '" + arg + "' (-" + std::string(1, name) + " takes no value)");
      }
      continue;
    }
    if (!positional_seen) {
      if (const CLI::App* sub = find_subcommand(app, arg)) {
        app = sub;
        continue;
      }
      positional_seen = true;
    }
  }
  return 0;
}

// The `help` subcommand: help of the root or of the named subcommand,
// rendered from a fresh, unparsed grammar (a parsed one shows the help of
// the subcommand that was parsed: `help` itself).
int print_help_of(std::ostream& out, std::ostream& err, const std::vector<std::string>& names) {
  CLI::App app("", "vellumtide");
  Bindings b;
  Subcommands s;
  build_cli(app, b, s);
  const CLI::App* target = &app;
  // Each name is checked at the level reached so far: 'help blocklist add' looks for "blocklist"
  // at the root, then for "add" below it. The check comes first because get_subcommand() throws on
  // an unknown name.
  for (const auto& name : names) {
    if (int status = check_subcommand_name(err, target, name); status != 0) return status;
    target = target->get_subcommand(name);
  }
  // help() puts the command's own name after the prefix, so only the parent's path is passed; the
  // root has none.
  const CLI::App* parent = target->get_parent();
  out << target->help(parent == nullptr ? "" : command_path(parent));
  return 0;
}

const CLI::App* deepest_parsed(const CLI::App* app) {
  // Goes down one parsed level at a time, so that an error shows the usage of the command that was
  // typed. The first entry is enough, since a level accepts at most one subcommand.
  for (;;) {
    const auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
  }
}

// Tells an option that was not typed from one typed with an empty value: the first gives nullopt,
// the second an empty string. get_option() throws for a name the command does not declare.
std::optional<std::string> given(const CLI::App* app, const std::string& option,
                                 const std::string& value) {
  if (app->get_option(option)->count() == 0) return std::nullopt;
  return value;
}

// Finds the command by comparing handles, so both have to come from the same grammar. The caller
// passes the top-level subcommand, not the deepest one.
CliCommand to_command(const CLI::App* parsed, const Subcommands& s, const Bindings& b) {
  if (parsed == s.setup) return SetupOptions{b.non_interactive};
  if (parsed == s.pair) return PairCommand{};
  // -d and --duration are one option, so the count under the long name includes a typed -d.
  if (parsed == s.start) return StartOptions{given(s.start, "--duration", b.start_duration)};
  if (parsed == s.stop) return StopCommand{};
  if (parsed == s.pause) return PauseOptions{b.pause_duration};
  if (parsed == s.status) return StatusCommand{};
  if (parsed == s.doctor) return DoctorCommand{};
  if (parsed == s.audit) return AuditOptions{given(s.audit, "--since", b.since)};
  if (parsed == s.install_hooks) return InstallHooksCommand{};
  if (parsed == s.disable) return DisableCommand{};
  if (parsed == s.enable) return EnableCommand{};
  if (parsed == s.uninstall) return UninstallCommand{};
  if (parsed == s.panic) return PanicCommand{};
  if (parsed == s.whitelist) {
    return WhitelistOptions{b.wl_domain, b.wl_duration,
                            given(s.whitelist, "--reason", b.wl_reason)};
  }
  if (parsed == s.devices) {
    return DevicesOptions{given(s.devices, "--remove", b.dev_remove),
                          given(s.devices, "--rename", b.dev_rename),
                          given(s.devices, "--new-name", b.dev_new_name)};
  }
  if (parsed == s.sessions) return SessionsOptions{b.today};
  if (parsed == s.export_) return ExportCommand{};
  if (parsed == s.list_triggers) return ListTriggersCommand{};
  if (parsed == s.add_trigger) {
    // The validator has already refused anything but a decimal in range.
    return AddTriggerOptions{b.add_process, parse_u32_decimal(b.grace_text).value_or(30)};
  }
  if (parsed == s.remove_trigger) return RemoveTriggerOptions{b.remove_process};
  if (parsed == s.blocklist) {
    // The handle compared above is blocklist itself, so its own subcommands are asked in turn.
    // 'blocklist show' and a plain 'blocklist' both end in Show with an empty domain.
    if (s.bl_add->parsed()) return BlocklistOptions{BlocklistAction::Add, b.bl_add_domain};
    if (s.bl_remove->parsed()) return BlocklistOptions{BlocklistAction::Remove, b.bl_remove_domain};
    return BlocklistOptions{BlocklistAction::Show, ""};
  }
  if (parsed == s.report) return ReportCommand{};
  if (parsed == s.version) return VersionCommand{};
  if (parsed == s.logs) return LogsOptions{b.follow};
  if (parsed == s.update) return UpdateCommand{};
  if (parsed == s.check_hooks) return CheckHooksCommand{};
  if (parsed == s.rollback_hooks) return RollbackHooksOptions{b.rollback_agent};
  if (parsed == s.hook) {
    return HookOptions{b.hook_event, b.hook_source, given(s.hook, "--id", b.hook_id)};
  }
  // What is left is _provision-relay-secret. A subcommand added to build_cli() needs its own
  // branch above, or it would come out as this one.
  return ProvisionRelaySecretOptions{b.secret_value};
}

// What a subcommand name given alone stands for, for each subcommand whose
// arguments are all optional.
struct BareCommand {
  std::string_view name;
  // A plain function pointer; the lambdas in the table convert to it because they capture nothing.
  CliCommand (*make)();
};
// An entry has to equal what to_command() gives for the same word without options, or the command
// would depend on the path taken. Names not listed, such as pause or help, go through the grammar.
constexpr BareCommand kBareCommands[] = {
    {"setup", []() -> CliCommand { return SetupOptions{false}; }},
    {"pair", []() -> CliCommand { return PairCommand{}; }},
    {"start", []() -> CliCommand { return StartOptions{std::nullopt}; }},
    {"stop", []() -> CliCommand { return StopCommand{}; }},
    {"status", []() -> CliCommand { return StatusCommand{}; }},
    {"doctor", []() -> CliCommand { return DoctorCommand{}; }},
    {"audit", []() -> CliCommand { return AuditOptions{std::nullopt}; }},
    {"install-hooks", []() -> CliCommand { return InstallHooksCommand{}; }},
    {"disable", []() -> CliCommand { return DisableCommand{}; }},
    {"enable", []() -> CliCommand { return EnableCommand{}; }},
    {"uninstall", []() -> CliCommand { return UninstallCommand{}; }},
    {"panic", []() -> CliCommand { return PanicCommand{}; }},
    {"devices",
     []() -> CliCommand {
       return DevicesOptions{std::nullopt, std::nullopt, std::nullopt};
     }},
    {"sessions", []() -> CliCommand { return SessionsOptions{false}; }},
    {"export", []() -> CliCommand { return ExportCommand{}; }},
    {"list-triggers", []() -> CliCommand { return ListTriggersCommand{}; }},
    {"blocklist",
     []() -> CliCommand {
       return BlocklistOptions{BlocklistAction::Show, ""};
     }},
    {"report", []() -> CliCommand { return ReportCommand{}; }},
    {"version", []() -> CliCommand { return VersionCommand{}; }},
    {"logs", []() -> CliCommand { return LogsOptions{false}; }},
    {"update", []() -> CliCommand { return UpdateCommand{}; }},
    {"check-hooks", []() -> CliCommand { return CheckHooksCommand{}; }},
};

}  // namespace

ParseOutcome parse_cli_command(const std::vector<std::string>& args, std::ostream& out,
                               std::ostream& err) {
  // The commonest command lines (none, or one subcommand name alone) need no
  // grammar: describing all of it to the parser costs more than the rest of
  // a `status` run.
  if (args.empty()) return {Cli{}, 0};
  if (args.size() == 1) {
    for (const BareCommand& bare : kBareCommands) {
      // Exact matches only. A lone "--version", a mistyped name or a command that lacks a required
      // argument falls through to the grammar, which has the answers for them.
      if (bare.name == args[0]) return {Cli{bare.make()}, 0};
    }
  }
  return parse_with_grammar(args, out, err);
}

// Checks and rewrites the words, parses them and converts the result. An outcome that starts with
// {} has already written its help, version or error; one with a Cli has written nothing and is
// ready for dispatch().
ParseOutcome parse_with_grammar(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err) {
  CLI::App app("", "vellumtide");
  Bindings b;
  Subcommands s;
  build_cli(app, b, s);

  // The parser would report an unknown name as an unexpected argument; name
  // it as a subcommand and suggest the closest one instead.
  if (!args.empty() && looks_like_name(args[0])) {
    if (int status = check_subcommand_name(err, &app, args[0]); status != 0) return {{}, status};
    // blocklist is the one command with subcommands of its own, so its second word gets the same
    // check.
    if (args[0] == "blocklist" && args.size() > 1 && looks_like_name(args[1])) {
      if (int status = check_subcommand_name(err, s.blocklist, args[1]); status != 0) {
        return {{}, status};
      }
    }
  }

  // Rewriting comes before the form check, so that both the check and the parser see an empty
  // value as a word of its own.
  const std::vector<std::string> spelled = empty_values_spelled_out(&app, args);
  if (int status = check_option_forms(err, &app, spelled); status != 0) return {{}, status};

  // CLI11's parse() for a vector expects the last word first and changes the vector. It gets a
  // copy, since the error tips still need the words in typed order.
  std::vector<std::string> reversed(spelled.rbegin(), spelled.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // The help and version exceptions derive from ParseError, so they have to be caught before it;
    // otherwise '--help' would end as a usage error. After a parsed subcommand, help() gives that
    // subcommand's text.
    out << app.help();
    return {{}, 0};
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return {{}, 0};
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << '\n';
    return {{}, 0};
  } catch (const CLI::ParseError& e) {
    // Words left over explain the failure better than what the parser
    // stumbled on next (a "missing" positional after an unknown option).
    std::vector<std::string> leftover = app.remaining(true);
    // A "--" among the words left over is not an argument to report. It is taken out, and its
    // presence is kept so that dashed words are not called unknown options.
    const auto separator = std::find(leftover.begin(), leftover.end(), "--");
    const bool after_separator = separator != leftover.end();
    if (after_separator) leftover.erase(separator);
    if (!leftover.empty()) {
      return {{},
              unexpected_arguments(err, deepest_parsed(&app), leftover, after_separator, spelled)};
    }
    // With nothing left over the parser's own message names the cause, such as a missing DURATION
    // or a value that a validator refused.
    return {{}, usage_error(err, deepest_parsed(&app), e.what())};
  }

  // Both help forms are answered before to_command(). The parse succeeded, but the status can
  // still be 2 when a name given to help is unknown.
  if (s.help->parsed()) return {{}, print_help_of(out, err, b.help_names)};
  if (s.bl_help->parsed()) {
    std::vector<std::string> names{"blocklist"};
    names.insert(names.end(), b.bl_help_names.begin(), b.bl_help_names.end());
    return {{}, print_help_of(out, err, names)};
  }

  const auto parsed = app.get_subcommands();
  // The same outcome as an empty command line: a Cli without a command, which dispatch() runs as
  // the dashboard.
  if (parsed.empty()) return {Cli{}, 0};
  return {Cli{to_command(parsed.front(), s, b)}, 0};
}

// Returns the result of the run_ function unchanged. The visitor needs an overload that fits each
// alternative of the variant, so a new command without one does not compile.
int dispatch(const Cli& cli) {
  if (!cli.command) return run_dashboard();
  struct Visitor {
    int operator()(const SetupOptions& o) { return run_setup(o); }
    int operator()(const PairCommand&) { return run_pair(); }
    int operator()(const StartOptions& o) { return run_start(o); }
    int operator()(const StopCommand&) { return run_stop(); }
    int operator()(const PauseOptions& o) { return run_pause(o); }
    int operator()(const StatusCommand&) { return run_status(); }
    int operator()(const DoctorCommand&) { return run_doctor(); }
    int operator()(const AuditOptions& o) { return run_audit(o); }
    int operator()(const InstallHooksCommand&) { return run_install_hooks(); }
    int operator()(const DisableCommand&) { return run_disable(); }
    int operator()(const EnableCommand&) { return run_enable(); }
    int operator()(const UninstallCommand&) { return run_uninstall(); }
    int operator()(const PanicCommand&) { return run_panic(); }
    int operator()(const WhitelistOptions& o) { return run_whitelist(o); }
    int operator()(const DevicesOptions& o) { return run_devices(o); }
    int operator()(const SessionsOptions& o) { return run_sessions(o); }
    int operator()(const ExportCommand&) { return run_export(); }
    int operator()(const ListTriggersCommand&) { return run_list_triggers(); }
    int operator()(const AddTriggerOptions& o) { return run_add_trigger(o); }
    int operator()(const RemoveTriggerOptions& o) { return run_remove_trigger(o); }
    int operator()(const BlocklistOptions& o) { return run_blocklist(o); }
    int operator()(const ReportCommand&) { return run_report(); }
    int operator()(const VersionCommand&) { return run_version(); }
    int operator()(const LogsOptions& o) { return run_logs(o); }
    int operator()(const UpdateCommand&) { return run_update(); }
    int operator()(const CheckHooksCommand&) { return run_check_hooks(); }
    int operator()(const RollbackHooksOptions& o) { return run_rollback_hooks(o); }
    int operator()(const HookOptions& o) { return run_hook(o); }
    int operator()(const ProvisionRelaySecretOptions& o) { return run_provision_relay_secret(o); }
  };
  return std::visit(Visitor{}, *cli.command);
}

namespace {

// The quotes keep an absent value apart from a typed one: nullopt gives none, an empty string
// gives "", and the typed word gives "none". Quotes inside a value are not escaped.
std::string opt_text(const std::optional<std::string>& v) {
  return v ? "\"" + *v + "\"" : std::string("none");
}
std::string text(const std::string& v) {
  return "\"" + v + "\"";
}
// An overload of the flag() that declares grammar options; the bool argument selects this one.
std::string flag(bool v) {
  return v ? "true" : "false";
}

}  // namespace

// Gives the command's name and its fields as name=value without running anything: 'start -d 45m'
// gives start duration="45m", and a plain 'start' gives start duration=none.
std::string describe(const Cli& cli) {
  if (!cli.command) return "dashboard";
  struct Visitor {
    std::string operator()(const SetupOptions& o) {
      return "setup non_interactive=" + flag(o.non_interactive);
    }
    std::string operator()(const PairCommand&) { return "pair"; }
    std::string operator()(const StartOptions& o) {
      return "start duration=" + opt_text(o.duration);
    }
    std::string operator()(const StopCommand&) { return "stop"; }
    std::string operator()(const PauseOptions& o) { return "pause duration=" + text(o.duration); }
    std::string operator()(const StatusCommand&) { return "status"; }
    std::string operator()(const DoctorCommand&) { return "doctor"; }
    std::string operator()(const AuditOptions& o) { return "audit since=" + opt_text(o.since); }
    std::string operator()(const InstallHooksCommand&) { return "install-hooks"; }
    std::string operator()(const DisableCommand&) { return "disable"; }
    std::string operator()(const EnableCommand&) { return "enable"; }
    std::string operator()(const UninstallCommand&) { return "uninstall"; }
    std::string operator()(const PanicCommand&) { return "panic"; }
    std::string operator()(const WhitelistOptions& o) {
      return "whitelist domain=" + text(o.domain) + " duration=" + text(o.duration) +
             " reason=" + opt_text(o.reason);
    }
    std::string operator()(const DevicesOptions& o) {
      return "devices remove=" + opt_text(o.remove) + " rename=" + opt_text(o.rename) +
             " new_name=" + opt_text(o.new_name);
    }
    std::string operator()(const SessionsOptions& o) { return "sessions today=" + flag(o.today); }
    std::string operator()(const ExportCommand&) { return "export"; }
    std::string operator()(const ListTriggersCommand&) { return "list-triggers"; }
    // The grace is a number by now, with the default filled in: 'add-trigger foo' gives
    // add-trigger process="foo" grace=30.
    std::string operator()(const AddTriggerOptions& o) {
      return "add-trigger process=" + text(o.process) + " grace=" + std::to_string(o.grace);
    }
    std::string operator()(const RemoveTriggerOptions& o) {
      return "remove-trigger process=" + text(o.process);
    }
    std::string operator()(const BlocklistOptions& o) {
      // Show leaves the domain out, as to_command() sets it empty. The return after the switch
      // serves a value outside the named actions.
      switch (o.action) {
        case BlocklistAction::Show:
          return "blocklist show";
        case BlocklistAction::Add:
          return "blocklist add domain=" + text(o.domain);
        case BlocklistAction::Remove:
          return "blocklist remove domain=" + text(o.domain);
      }
      return "blocklist";
    }
    std::string operator()(const ReportCommand&) { return "report"; }
    std::string operator()(const VersionCommand&) { return "version"; }
    std::string operator()(const LogsOptions& o) { return "logs follow=" + flag(o.follow); }
    std::string operator()(const UpdateCommand&) { return "update"; }
    std::string operator()(const CheckHooksCommand&) { return "check-hooks"; }
    std::string operator()(const RollbackHooksOptions& o) {
      return "rollback-hooks agent=" + text(o.agent);
    }
    std::string operator()(const HookOptions& o) {
      return "_hook event=" + text(o.event) + " source=" + text(o.source) + " id=" + opt_text(o.id);
    }
    std::string operator()(const ProvisionRelaySecretOptions& o) {
      return "_provision-relay-secret value=" + text(o.value);
    }
  };
  return std::visit(Visitor{}, *cli.command);
}

}  // namespace vt::cli
