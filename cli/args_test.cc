/*
 * Checks the command-line parser from the outside: a list of words goes in, and the exit status,
 * the rendered command and the texts on both output streams are compared with expectations. Most
 * tests walk a table of rows and pass each row through one helper, which gives every call fresh
 * streams, so rows share no state and may be reordered or added freely. Commands are only parsed
 * and rendered, never dispatched, so no operation of the tool runs here. Because results are
 * compared as text, a change in the rendering or in the wording of an error shows up as a failure
 * just as a change in the grammar does.
 */
#include "cli/args.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vt::cli {
namespace {

// Flattens a ParseOutcome and its two streams into plain values, so a test can compare each part
// with one expectation and print the error text when a row fails.
struct Parsed {
  int status;
  std::string command;  // describe() of the command, "" when none was parsed
  std::string out;
  std::string err;
};

// Goes through parse_cli_command, the entry that may take the shortcut for bare names, not through
// parse_with_grammar. A missing command becomes "", while a successful parse without a subcommand
// renders as "dashboard", so the two cases stay distinct.
Parsed parse(std::vector<std::string> args) {
  std::ostringstream out, err;
  ParseOutcome outcome = parse_cli_command(args, out, err);
  return {outcome.exit_status, outcome.cli ? describe(*outcome.cli) : "", out.str(), err.str()};
}

// One command line that must parse, with its complete rendering. The rendering is compared whole,
// so defaults and absent options have to be spelled out in each row.
struct Accepted {
  std::vector<std::string> args;
  std::string command;
};

// The renderings put given strings in quotes and write an absent option as a bare none. That is
// what lets a row tell `--reason ""`, which gives reason="", from no --reason at all, which gives
// reason=none.
TEST(Grammar, AcceptedCommandLines) {
  // The grace rows fix how numbers are read: 30 when the option is absent, "010" is decimal 10 and
  // not octal 8, a leading plus is allowed, and 4294967295, the largest unsigned 32-bit value,
  // still fits. Durations are rendered as typed, so "45m" stays "45m" and is not shown converted.
  // Domain case is kept too, as Example.COM shows.
  const std::vector<Accepted> cases = {
      {{}, "dashboard"},
      {{"setup"}, "setup non_interactive=false"},
      {{"setup", "--non-interactive"}, "setup non_interactive=true"},
      {{"pair"}, "pair"},
      {{"start"}, "start duration=none"},
      {{"start", "-d", "45m"}, "start duration=\"45m\""},
      {{"start", "--duration", "45m"}, "start duration=\"45m\""},
      {{"start", "--duration=2h"}, "start duration=\"2h\""},
      {{"start", "-d", "45m", "-d", "1h"}, "start duration=\"1h\""},  // the last one counts
      {{"stop"}, "stop"},
      {{"pause", "15m"}, "pause duration=\"15m\""},
      {{"status"}, "status"},
      {{"doctor"}, "doctor"},
      {{"audit"}, "audit since=none"},
      {{"audit", "--since", "7 days ago"}, "audit since=\"7 days ago\""},
      {{"install-hooks"}, "install-hooks"},
      {{"disable"}, "disable"},
      {{"enable"}, "enable"},
      {{"uninstall"}, "uninstall"},
      {{"panic"}, "panic"},
      {{"whitelist", "Example.COM", "10m"},
       "whitelist domain=\"Example.COM\" duration=\"10m\" reason=none"},
      // The shortest grant.
      {{"whitelist", "a.com", "1s"}, "whitelist domain=\"a.com\" duration=\"1s\" reason=none"},
      {{"whitelist", "a.com", "1h", "--reason", "docs"},
       "whitelist domain=\"a.com\" duration=\"1h\" reason=\"docs\""},
      {{"whitelist", "--reason", "", "a.com", "1h"},
       "whitelist domain=\"a.com\" duration=\"1h\" reason=\"\""},
      // Values that look like subcommand names stay values.
      {{"whitelist", "status", "10m"}, "whitelist domain=\"status\" duration=\"10m\" reason=none"},
      {{"devices"}, "devices remove=none rename=none new_name=none"},
      {{"devices", "--remove", "status"}, "devices remove=\"status\" rename=none new_name=none"},
      {{"devices", "--rename", "id-1", "--new-name", "Work phone"},
       "devices remove=none rename=\"id-1\" new_name=\"Work phone\""},
      {{"devices", "--new-name", "x"}, "devices remove=none rename=none new_name=\"x\""},
      {{"sessions"}, "sessions today=false"},
      {{"sessions", "--today"}, "sessions today=true"},
      {{"sessions", "--today", "--today"}, "sessions today=true"},
      {{"export"}, "export"},
      {{"list-triggers"}, "list-triggers"},
      {{"add-trigger", "aider"}, "add-trigger process=\"aider\" grace=30"},
      {{"add-trigger", "aider", "--grace", "0"}, "add-trigger process=\"aider\" grace=0"},
      {{"add-trigger", "aider", "--grace", "010"}, "add-trigger process=\"aider\" grace=10"},
      {{"add-trigger", "aider", "--grace", "+7"}, "add-trigger process=\"aider\" grace=7"},
      {{"add-trigger", "aider", "--grace=4294967295"},
       "add-trigger process=\"aider\" grace=4294967295"},
      {{"add-trigger", "--grace", "5", "stop"}, "add-trigger process=\"stop\" grace=5"},
      {{"remove-trigger", "aider"}, "remove-trigger process=\"aider\""},
      {{"blocklist"}, "blocklist show"},
      {{"blocklist", "show"}, "blocklist show"},
      {{"blocklist", "add", "x.com"}, "blocklist add domain=\"x.com\""},
      {{"blocklist", "remove", "x.com"}, "blocklist remove domain=\"x.com\""},
      {{"blocklist", "add", "status"}, "blocklist add domain=\"status\""},
      {{"report"}, "report"},
      {{"version"}, "version"},
      {{"logs"}, "logs follow=false"},
      {{"logs", "--follow"}, "logs follow=true"},
      {{"update"}, "update"},
      {{"check-hooks"}, "check-hooks"},
      {{"rollback-hooks", "claude"}, "rollback-hooks agent=\"claude\""},
      {{"rollback-hooks", ""}, "rollback-hooks agent=\"\""},
      {{"_hook", "session-start", "--source", "claude-code"},
       "_hook event=\"session-start\" source=\"claude-code\" id=none"},
      {{"_hook", "session-end", "--source", "cursor", "--id", "abc"},
       "_hook event=\"session-end\" source=\"cursor\" id=\"abc\""},
      {{"_provision-relay-secret", "c2VjcmV0"}, "_provision-relay-secret value=\"c2VjcmV0\""},
      {{"_provision-relay-secret", "-"}, "_provision-relay-secret value=\"-\""},
      // "--name=" is the option with an empty value, as "--name ''" is.
      {{"whitelist", "a.com", "1h", "--reason="},
       "whitelist domain=\"a.com\" duration=\"1h\" reason=\"\""},
      {{"whitelist", "--reason=", "a.com", "1h"},
       "whitelist domain=\"a.com\" duration=\"1h\" reason=\"\""},
      {{"devices", "--remove="}, "devices remove=\"\" rename=none new_name=none"},
      {{"_hook", "session-end", "--source=", "--id="},
       "_hook event=\"session-end\" source=\"\" id=\"\""},
      // ... except where it is itself a value.
      {{"whitelist", "a.com", "1h", "--reason", "--reason="},
       "whitelist domain=\"a.com\" duration=\"1h\" reason=\"--reason=\""},
      {{"whitelist", "--", "--reason=", "1h"},
       "whitelist domain=\"--reason=\" duration=\"1h\" reason=none"},
  };
  // The command and error text go into the failure messages because one loop covers the whole
  // table; without them a failing row could not be told from its neighbours.
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.status, 0) << c.command << "\n" << p.err;
    EXPECT_EQ(p.command, c.command);
    // Success must also be silent: a warning written to the error stream would fail the row even
    // if the command came out right.
    EXPECT_EQ(p.err, "");
  }
}

// A bare subcommand name (or nothing) is parsed without building the
// grammar; each must come out exactly as the grammar has it, and every other
// single word (a name that needs arguments, help, a typo) must still reach
// the grammar.
TEST(Grammar, BareNamesComeOutAsTheGrammarHasThem) {
  // A new subcommand needs its bare name here, whether or not it takes required arguments. Names
  // such as "pause" belong in the list because alone they are usage errors, and a shortcut that
  // accepted them would yield a command without its DURATION. "Status", "statu" and "" check that
  // the match is exact: no case folding, no prefixes.
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"setup"},
      {"pair"},
      {"start"},
      {"stop"},
      {"pause"},
      {"status"},
      {"doctor"},
      {"audit"},
      {"install-hooks"},
      {"disable"},
      {"enable"},
      {"uninstall"},
      {"panic"},
      {"whitelist"},
      {"devices"},
      {"sessions"},
      {"export"},
      {"list-triggers"},
      {"add-trigger"},
      {"remove-trigger"},
      {"blocklist"},
      {"report"},
      {"version"},
      {"logs"},
      {"update"},
      {"check-hooks"},
      {"rollback-hooks"},
      {"_hook"},
      {"_provision-relay-secret"},
      {"help"},
      {"--help"},
      {"-V"},
      {"Status"},
      {"statu"},
      {""},
  };
  for (const auto& args : lines) {
    // These streams receive only the grammar's output; parse() makes its own pair, so the two runs
    // can be compared without mixing.
    std::ostringstream out, err;
    const ParseOutcome grammar = parse_with_grammar(args, out, err);
    const Parsed quick = parse(args);
    // An empty list has no args[0] to read, so the label is chosen before indexing.
    const std::string name = args.empty() ? "(none)" : args[0];
    EXPECT_EQ(quick.status, grammar.exit_status) << name;
    EXPECT_EQ(quick.command, grammar.cli ? describe(*grammar.cli) : "") << name;
    // Both streams are compared in full, not by fragment. For "--help" that means the same help
    // text, and for "pause" the same error, down to the last newline.
    EXPECT_EQ(quick.out, out.str()) << name;
    EXPECT_EQ(quick.err, err.str()) << name;
  }
}

// One command line that must be refused. How strictly the error text is matched depends on the
// test: some look for it anywhere in the output, another demands it as the complete first line.
struct Refused {
  std::vector<std::string> args;
  std::string error;  // a part of the error text
};

// Besides status 2, a refusal must produce no command and nothing on standard output, so a script
// that captures the output never takes an error for a result.
TEST(Grammar, UsageErrorsExitWithStatus2) {
  // The grace rows mark the edges of the number reader: 4294967296 is one more than an unsigned
  // 32-bit value holds, and " 5" is refused because surrounding blanks are not trimmed. The
  // duration reader is more lenient: " +00h " is read as a zero length and refused only for being
  // shorter than 1 second.
  const std::vector<Refused> cases = {
      {{"strat"}, "unrecognized subcommand 'strat'"},
      {{"bogus"}, "unrecognized subcommand 'bogus'"},
      {{"Start"}, "unrecognized subcommand 'Start'"},
      {{"-x"}, "unknown option '-x'"},
      {{"status", "--foo"}, "unknown option '--foo'"},
      {{"start", "stop"}, "not expected: stop"},
      {{"start", "-d"}, "--duration"},
      {{"pause"}, "DURATION is required"},
      {{"whitelist", "a.com"}, "DURATION is required"},
      {{"whitelist", "a.com", "0s"}, "'0s': a whitelist length must be at least 1 second"},
      {{"whitelist", "a.com", "0m"}, "'0m': a whitelist length must be at least 1 second"},
      {{"whitelist", "a.com", "0"}, "accepted forms: 45 (minutes), 45s, 45m, 2h"},
      {{"whitelist", "a.com", " +00h "}, "a whitelist length must be at least 1 second"},
      {{"rollback-hooks"}, "AGENT is required"},
      {{"_hook", "session-start"}, "--source is required"},
      {{"_provision-relay-secret"}, "VALUE is required"},
      {{"add-trigger"}, "PROCESS is required"},
      {{"add-trigger", "x", "--grace", "0x10"}, "invalid digit found in string"},
      {{"add-trigger", "x", "--grace", "-1"}, "invalid digit found in string"},
      {{"add-trigger", "x", "--grace", "1.5"}, "invalid digit found in string"},
      {{"add-trigger", "x", "--grace", " 5"}, "invalid digit found in string"},
      {{"add-trigger", "x", "--grace", "abc"}, "invalid digit found in string"},
      {{"add-trigger", "x", "--grace", ""}, "cannot parse integer from empty string"},
      {{"add-trigger", "x", "--grace="}, "cannot parse integer from empty string"},
      {{"add-trigger", "x", "--grace", "4294967296"}, "number too large to fit in target type"},
      {{"add-trigger", "x", "--grace"}, "--grace"},
      {{"blocklist", "list"}, "unrecognized subcommand 'list'"},
      {{"blocklist", "add"}, "DOMAIN is required"},
      {{"sessions", "--today=yes"}, "today"},
      {{"help", "strat"}, "unrecognized subcommand 'strat'"},
      {{"start", "-V"}, "-V"},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    // Calling front() requires at least one word in the row. An empty command line means the
    // dashboard and is no error, so it has no place in this table.
    EXPECT_EQ(p.status, 2) << c.args.front() << " " << c.error;
    EXPECT_EQ(p.command, "");
    EXPECT_EQ(p.out, "");
    EXPECT_NE(p.err.find(c.error), std::string::npos) << p.err;
    // Searching backwards from position 0 can match only at the very start, so this demands that
    // the text begins with "error: " instead of merely containing it.
    EXPECT_EQ(p.err.rfind("error: ", 0), 0u) << p.err;
  }
}

// A value the tool cannot read is a usage error naming the argument, with
// the reader's words; values that look like options reach the reader too.
TEST(Grammar, UnreadableValuesAreUsageErrors) {
  // Sits between the quoted value and the number reader's own words. For "5d" the full line
  // becomes "--duration: invalid duration '5d'; accepted forms: 45 (minutes), 45s, 45m, 2h:
  // invalid digit found in string".
  const std::string forms = "; accepted forms: 45 (minutes), 45s, 45m, 2h: ";
  // The --since reader has its own hint, since it takes phrases such as "7 days ago". It follows
  // directly on the rejected text, which is why an empty value leaves a space and then the full
  // stop.
  const std::string since = ". Try '7 days ago', '2h ago'";
  // Two kinds of overflow are kept apart. 18446744073709551616 is 2^64 and cannot be read as a
  // number at all, while 18446744073709551615m is readable but too long once its minutes are
  // converted, so it gives "duration too large". For whitelist, 9223372036854776s is
  // 9223372036854776000 ms, just above the signed 64-bit maximum of 9223372036854775807.
  const std::vector<Refused> cases = {
      {{"start", "-d", "5d"},
       "--duration: invalid duration '5d'" + forms + "invalid digit found in string"},
      {{"start", "-d", "-5m"},
       "--duration: invalid duration '-5m'" + forms + "invalid digit found in string"},
      {{"start", "-d", "-h"},
       "--duration: invalid duration '-h'" + forms + "invalid digit found in string"},
      {{"start", "--duration=-d=5m"},
       "--duration: invalid duration '-d=5m'" + forms + "invalid digit found in string"},
      {{"start", "-d", ""},
       "--duration: invalid duration ''" + forms + "cannot parse integer from empty string"},
      {{"start", "--duration="},
       "--duration: invalid duration ''" + forms + "cannot parse integer from empty string"},
      {{"start", "-d", "18446744073709551615m"}, "--duration: duration too large"},
      {{"pause", "-5m"},
       "DURATION: invalid duration '-5m'" + forms + "invalid digit found in string"},
      {{"pause", "1.5h"},
       "DURATION: invalid duration '1.5h'" + forms + "invalid digit found in string"},
      {{"pause", "18446744073709551616"},
       "DURATION: invalid duration '18446744073709551616'" + forms +
           "number too large to fit in target type"},
      {{"whitelist", "a.com", "45M"},
       "DURATION: invalid duration '45M'" + forms + "invalid digit found in string"},
      // A grant's length in ms must fit the agent's signed 64-bit field.
      {{"whitelist", "a.com", "9223372036854776s"}, "DURATION: duration too large"},
      {{"audit", "--since", "2 Hours Ago"}, "--since: unrecognised duration: 2 hours" + since},
      {{"audit", "--since="}, "--since: unrecognised duration: " + since},
      {{"audit", "--since", "9223372036854775807 days"}, "--since: duration too large"},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.status, 2) << c.error;
    EXPECT_EQ(p.command, "");
    EXPECT_EQ(p.out, "");
    // The newline in the expected text makes this an exact match of the whole first line; extra
    // words after the reader's message would fail. Later lines are left open.
    EXPECT_EQ(p.err.rfind("error: " + c.error + "\n", 0), 0u) << p.err;
  }
  // The largest lengths that fit are taken.
  EXPECT_EQ(parse({"whitelist", "a.com", "9223372036854775s"}).command,
            "whitelist domain=\"a.com\" duration=\"9223372036854775s\" reason=none");
  // The bound differs by command: pause takes the full unsigned 64-bit range in seconds, whereas
  // whitelist stops at 9223372036854775s, because 9223372036854775000 ms is the last whole second
  // under its millisecond limit.
  EXPECT_EQ(parse({"pause", "18446744073709551615s"}).command,
            "pause duration=\"18446744073709551615s\"");
}

// Each text argument is checked by itself, so a subcommand that gains an argument needs a row
// here. The expected prefix is the option's long name, even when "-d" was typed, or the
// positional's name in capitals.
TEST(Grammar, TextThatIsNotUtf8IsAUsageErrorNamingTheArgument) {
  // The byte sequences cover different ways to be malformed: \xff, \xfe and \xf5 never occur in
  // UTF-8, \xc0\xaf is an overlong form, \xed\xa0\x80 encodes a surrogate, \x80 is a continuation
  // byte without a lead, and \xe2\x80 is cut short. The literal "ab\xff" "c" is split because a
  // hex escape would otherwise take the c as another digit.
  const std::vector<Refused> cases = {
      {{"_provision-relay-secret", "\xff\xfe"}, "VALUE: not valid UTF-8 text"},
      {{"add-trigger",
        "ab\xff"
        "c"},
       "PROCESS: not valid UTF-8 text"},
      {{"remove-trigger", "\xc0\xaf"}, "PROCESS: not valid UTF-8 text"},
      {{"devices", "--rename", "id-1", "--new-name", "Caf\xe9"},
       "--new-name: not valid UTF-8 text"},
      {{"devices", "--rename", "\xe9", "--new-name", "x"}, "--rename: not valid UTF-8 text"},
      {{"devices", "--remove=\xed\xa0\x80"}, "--remove: not valid UTF-8 text"},
      {{"whitelist", "a\x80.com", "5m"}, "DOMAIN: not valid UTF-8 text"},
      {{"whitelist", "a.com", "5m\xff"}, "DURATION: not valid UTF-8 text"},
      {{"whitelist", "a.com", "5m", "--reason", "\xf5"}, "--reason: not valid UTF-8 text"},
      {{"blocklist", "add", "x.com\xe2\x80"}, "DOMAIN: not valid UTF-8 text"},
      {{"blocklist", "remove", "\xfe"}, "DOMAIN: not valid UTF-8 text"},
      {{"start", "-d", "5\xff"}, "--duration: not valid UTF-8 text"},
      {{"pause", "\xff"}, "DURATION: not valid UTF-8 text"},
      {{"audit", "--since", "\xff"}, "--since: not valid UTF-8 text"},
      {{"rollback-hooks", "claude\xff"}, "AGENT: not valid UTF-8 text"},
      {{"_hook", "\xff", "--source", "claude"}, "EVENT: not valid UTF-8 text"},
      {{"_hook", "session-end", "--source", "\xff"}, "--source: not valid UTF-8 text"},
      {{"_hook", "session-end", "--source", "x", "--id", "\xff"}, "--id: not valid UTF-8 text"},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.status, 2) << c.error;
    EXPECT_EQ(p.command, "");
    EXPECT_NE(p.err.find("error: " + c.error), std::string::npos) << p.err;
    // The message names the argument but must not repeat its bytes, as they would make the error
    // output itself invalid text. Only \xff is searched for, so rows built from other bytes pass
    // this line regardless.
    EXPECT_EQ(p.err.find('\xff'), std::string::npos) << "raw bytes echoed";
  }
  // Any script, well formed, is text like any other.
  EXPECT_EQ(parse({"devices", "--rename", "id-1", "--new-name", "Caf\xc3\xa9"}).command,
            "devices remove=none rename=\"id-1\" new_name=\"Caf\xc3\xa9\"");
}

TEST(Grammar, OptionFormsTheParserWouldMisread) {
  // Surplus words must be reported in typing order, and "argument was" or "arguments were" must
  // agree with their number. In the "-d=5m" row the equals sign counts as part of the value, since
  // a short option takes its value directly, as in "-d5m".
  const std::vector<Refused> refused = {
      // Words after "--" where nothing positional is taken.
      {{"--", "status"}, "not expected: status"},
      {{"--", "panic"}, "not expected: panic"},
      {{"status", "--", "x", "-y"}, "not expected: x -y"},
      // Surplus words in the order typed.
      {{"status", "junk1", "junk2"}, "the following arguments were not expected: junk1 junk2"},
      {{"whitelist", "a.com", "5m", "b", "c"}, "not expected: b c"},
      {{"whitelist", "a.com", "5m", "--", "b"}, "the following argument was not expected: b"},
      // A value glued to a short option with "=".
      {{"start", "-d=5m"}, "invalid value '=5m' for '-d <DURATION>'"},
      // Help and version take no value.
      {{"pause", "-h5"}, "unexpected argument '-h5' (-h takes no value)"},
      {{"-V5"}, "unexpected argument '-V5' (-V takes no value)"},
      // An unknown option is named, not a "missing" positional after it.
      {{"whitelist", "-x.com", "5m"}, "unknown option '-x.com'"},
      {{"pause", "--for", "5m"}, "unknown option '--for'"},
  };
  for (const auto& c : refused) {
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.status, 2) << c.error;
    EXPECT_EQ(p.command, "");
    EXPECT_EQ(p.out, "");
    EXPECT_NE(p.err.find(c.error), std::string::npos) << p.err;
    EXPECT_EQ(p.err.rfind("error: ", 0), 0u) << p.err;
  }
  // The refusal also has to teach the working spellings, filled in with the user's own value: 5m
  // is taken over without the equals sign.
  EXPECT_NE(parse({"start", "-d=5m"}).err.find("-d 5m, --duration 5m or --duration=5m"),
            std::string::npos);

  // Counterparts to the refusals above: "-h5" is fine as the value of --reason, a dash-led domain
  // passes after "--", and a lone "--" adds no word, so the result is still the dashboard.
  const std::vector<Accepted> accepted = {
      {{"whitelist", "--", "-x.com", "5m"},
       "whitelist domain=\"-x.com\" duration=\"5m\" reason=none"},
      {{"whitelist", "a.com", "5m", "--reason", "-h5"},
       "whitelist domain=\"a.com\" duration=\"5m\" reason=\"-h5\""},
      {{"start", "-d5m"}, "start duration=\"5m\""},
      {{"--"}, "dashboard"},
      {{"blocklist", "add", "--", "status"}, "blocklist add domain=\"status\""},
  };
  for (const auto& c : accepted) {
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.status, 0) << c.command << "\n" << p.err;
    EXPECT_EQ(p.command, c.command);
  }
}

// Tips are compared as a complete set, so an unwanted tip fails a row just as a missing one does.
// An empty expectation therefore means that no tip may appear.
TEST(Grammar, TipsForUnknownOptionsAndStrayWords) {
  struct Tip {
    std::vector<std::string> args;
    // Without the "tip:" prefix; several tips would be joined by "|".
    std::string tips;  // every "tip:" line, in order
  };
  // Length tips depend on the word being readable as a length: "start 45m" and "start 90" get one,
  // "start stop" and "pause -d soon" do not. No tip for "whitelist -x.com" does not mean that the
  // "--" form is refused there; the parser accepts it, but it is not suggested.
  const std::vector<Tip> cases = {
      // No value can be passed here: the option that was meant, never "--".
      {{"sessions", "--todya"}, "a similar option exists: '--today'"},
      {{"start", "--duraton", "45m"}, "a similar option exists: '--duration'"},
      {{"logs", "--folow"}, "a similar option exists: '--follow'"},
      {{"status", "--foo"}, ""},
      {{"-x"}, ""},
      // A length given to start without its option.
      {{"start", "45m"}, "to start a session of that length, use '-d 45m'"},
      {{"start", "90"}, "to start a session of that length, use '-d 90'"},
      {{"start", "stop"}, ""},
      // A nearer option name is the one tip.
      {{"whitelist", "a.com", "5m", "--reson", "x"}, "a similar option exists: '--reason'"},
      {{"whitelist", "--reaso", "x", "reddit.com", "5m"}, "a similar option exists: '--reason'"},
      {{"add-trigger", "x", "--grcae", "5"}, "a similar option exists: '--grace'"},
      // "--" only where a positional value may begin with a dash.
      {{"add-trigger", "-bash"}, "to pass '-bash' as a value, use '-- -bash'"},
      {{"remove-trigger", "-bash"}, "to pass '-bash' as a value, use '-- -bash'"},
      {{"_provision-relay-secret", "-s3cret"}, "to pass '-s3cret' as a value, use '-- -s3cret'"},
      {{"whitelist", "-x.com", "5m"}, ""},
      {{"blocklist", "add", "-x.com"}, ""},
      // pause takes its length as a positional, not as start's option.
      {{"pause", "-d", "5m"}, "to pause for that length, use 'pause 5m'"},
      {{"pause", "--duration", "5m"}, "to pause for that length, use 'pause 5m'"},
      {{"pause", "--duration=1h"}, "to pause for that length, use 'pause 1h'"},
      {{"pause", "-d", "soon"}, ""},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.status, 2) << p.err;
    std::string tips;
    // Collects every tip in the error text. Resuming one character past the last hit is enough to
    // avoid finding the same tip again.
    for (std::size_t at = p.err.find("  tip: "); at != std::string::npos;
         at = p.err.find("  tip: ", at + 1)) {
      // 7 is the length of "  tip: " with its two leading spaces and the trailing one; it must
      // change together with the searched text.
      const std::size_t start = at + 7;
      // The parentheses keep the separator choice apart from the concatenation. If a tip ended
      // without a newline, find would return npos and substr would simply run to the end of the
      // text.
      tips += (tips.empty() ? "" : "|") + p.err.substr(start, p.err.find('\n', start) - start);
    }
    EXPECT_EQ(tips, c.tips) << p.err;
  }
  // Following each tip works.
  EXPECT_EQ(parse({"sessions", "--today"}).command, "sessions today=true");
  // Together with its neighbours, this proves that the advice is usable: a tip that led to another
  // usage error would be worse than none.
  EXPECT_EQ(parse({"start", "-d", "45m"}).command, "start duration=\"45m\"");
  EXPECT_EQ(parse({"add-trigger", "--", "-bash"}).command,
            "add-trigger process=\"-bash\" grace=30");
  EXPECT_EQ(parse({"pause", "5m"}).command, "pause duration=\"5m\"");
}

// Suggestions are looked up at the level where the typo occurs, so "blocklist ad" is offered an
// action of blocklist, not a top-level subcommand.
TEST(Grammar, MistypedSubcommandGetsSuggestion) {
  EXPECT_NE(parse({"strat"}).err.find("a similar subcommand exists: 'start'"), std::string::npos);
  EXPECT_NE(parse({"stauts"}).err.find("a similar subcommand exists: 'status'"), std::string::npos);
  EXPECT_NE(parse({"blocklist", "ad"}).err.find("a similar subcommand exists: 'add'"),
            std::string::npos);
  // Nothing close: no tip.
  EXPECT_EQ(parse({"zzzzzz"}).err.find("tip:"), std::string::npos);
  // Hidden subcommands are never suggested.
  EXPECT_EQ(parse({"_hoo"}).err.find("'_hook'"), std::string::npos);
}

// Help and version end the parse without a command, so status 0 alone does not mean there is
// something to dispatch; callers must check that a command line was returned.
TEST(Grammar, VersionAndHelpExitWith0OnStandardOutput) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"-V"}, {"--version"}}) {
    const Parsed p = parse(args);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.command, "");
    // VT_PROJECT_VERSION must be defined by the build as a string literal, because it is joined to
    // its neighbours at compile time.
    EXPECT_EQ(p.out, "vellumtide " VT_PROJECT_VERSION "\n");
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"help"}}) {
    const Parsed p = parse(args);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.command, "");
    EXPECT_EQ(p.err, "");
    EXPECT_NE(p.out.find("Coding-agent-aware phone blocker"), std::string::npos);
    EXPECT_NE(p.out.find("First-time install wizard"), std::string::npos);
    EXPECT_NE(p.out.find("rollback-hooks"), std::string::npos);
    // The underscore matters: visible names such as "install-hooks" and "rollback-hooks" contain
    // "-hook", so only the hidden subcommand can match.
    EXPECT_EQ(p.out.find("_hook"), std::string::npos);
    EXPECT_EQ(p.out.find("_provision-relay-secret"), std::string::npos);
  }
}

TEST(Grammar, SubcommandHelpNamesItsArguments) {
  // Both spellings must lead to the same page, including the usage line with the program name in
  // front of the subcommand.
  const std::vector<std::vector<std::string>> ways = {{"start", "--help"}, {"help", "start"}};
  for (const auto& args : ways) {
    const Parsed p = parse(args);
    EXPECT_EQ(p.status, 0);
    EXPECT_NE(p.out.find("Start a blocking session"), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("Duration e.g. 45m, 2h (default: 4h)"), std::string::npos);
    EXPECT_NE(p.out.find("vellumtide start"), std::string::npos);
  }
  // Hidden subcommands still answer --help.
  const Parsed hook = parse({"_hook", "--help"});
  EXPECT_EQ(hook.status, 0);
  EXPECT_NE(hook.out.find("Internal \u2014 called by IDE hook scripts"), std::string::npos);
  EXPECT_NE(hook.out.find("--source"), std::string::npos);
  const Parsed secret = parse({"_provision-relay-secret", "-h"});
  EXPECT_EQ(secret.status, 0);
  // Uses the short "-h", where the previous hidden subcommand used "--help", so both spellings are
  // covered below the top level.
  EXPECT_NE(secret.out.find("provision the shared relay HMAC secret"), std::string::npos);
  // The actions of blocklist.
  const Parsed add = parse({"help", "blocklist", "add"});
  // Help has to descend two levels here: "help blocklist add" must reach the page of the action,
  // not stop at the page of blocklist.
  EXPECT_EQ(add.status, 0);
  EXPECT_NE(add.out.find("Add a domain to the default blocklist"), std::string::npos);
  const Parsed bl = parse({"blocklist", "--help"});
  EXPECT_NE(bl.out.find("this is the default when no subcommand is given"), std::string::npos);
  EXPECT_NE(parse({"add-trigger", "--help"}).out.find("Grace period in seconds"),
            std::string::npos);
}

}  // namespace
}  // namespace vt::cli
