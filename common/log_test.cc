/*
 * Checks the filter's decisions, the directives it rejects and the exact bytes of the lines
 * written. Filter and sink are global to the log module, so the fixture captures lines in lines_
 * during a test and puts the defaults back afterwards. Each test calls init() before it logs,
 * which makes its result independent of the tests before it.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vt::log {
namespace {

// Gives the table a short, typed way to say that a variable is unset, as distinct from set but
// empty.
std::optional<std::string> none() {
  return std::nullopt;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink keeps a pointer to this fixture, so TearDown() has to remove it before the fixture
    // is destroyed.
    set_output_for_test([this](const std::string& line) { lines_.push_back(line); });
  }
  void TearDown() override {
    set_output_for_test({});
    // Empty settings bring back info as the default level, no target directives, and colour.
    init({});
  }
  std::vector<std::string> lines_;
};

// `env` and `filter` stand for VELLUMTIDE_ENV and VELLUMTIDE_LOG; `shown` is the answer expected
// from enabled().
struct FilterCase {
  std::optional<std::string> env;
  std::optional<std::string> filter;
  const char* target;
  Level level;
  bool shown;
};

TEST_F(LogTest, FilterTable) {
  // With "vellumtided=off,vellumtided::ipc=debug", the ipc target matches both directives and the
  // longer one, 16 characters against 11, decides, so debug shows. The hosts target matches only
  // the first, and even an error ranks below off.
  const FilterCase cases[] = {
      // Default level: DEBUG only for exactly "dev".
      {none(), none(), "vellumtided", Level::kInfo, true},
      {none(), none(), "vellumtided", Level::kDebug, false},
      {"dev", none(), "vellumtided", Level::kDebug, true},
      {"dev", none(), "vellumtided", Level::kTrace, false},
      {"Dev", none(), "vellumtided", Level::kDebug, false},
      {"dev ", none(), "vellumtided", Level::kDebug, false},
      {"devel", none(), "vellumtided", Level::kDebug, false},
      {"", none(), "vellumtided", Level::kDebug, false},
      // A bare level is replaced by the default level.
      {none(), "trace", "vellumtided", Level::kDebug, false},
      {none(), "error", "vellumtided", Level::kInfo, true},
      {"dev", "off", "vellumtided::ipc", Level::kDebug, true},
      // Target directives keep their own level, for the module and below.
      {none(), "vellumtided::session=trace", "vellumtided::session", Level::kTrace, true},
      {none(), "vellumtided::session=trace", "vellumtided::session", Level::kDebug, true},
      {none(), "vellumtided::session=trace", "vellumtided::session::x", Level::kTrace, true},
      {none(), "vellumtided::session=trace", "vellumtided::sessions", Level::kDebug, false},
      {none(), "vellumtided::session=trace", "vellumtided", Level::kDebug, false},
      {none(), "vellumtided=warn", "vellumtided::ipc", Level::kInfo, false},
      {none(), "vellumtided=warn", "vellumtided::ipc", Level::kWarn, true},
      {none(), "vellumtided=off", "vellumtided", Level::kError, false},
      // The most specific matching target wins.
      {none(), "vellumtided=off,vellumtided::ipc=debug", "vellumtided::ipc", Level::kDebug, true},
      {none(), "vellumtided::ipc=debug,vellumtided=off", "vellumtided::ipc", Level::kDebug, true},
      {none(), "vellumtided=off,vellumtided::ipc=debug", "vellumtided::hosts", Level::kError,
       false},
      // A target alone enables every level of it.
      {none(), "vellumtided::hosts", "vellumtided::hosts", Level::kTrace, true},
      // Bad directives are skipped, the rest still apply.
      {none(), "bogus=loud,vellumtided::ipc=trace", "vellumtided::ipc", Level::kTrace, true},
      {none(), "=debug", "vellumtided", Level::kDebug, false},
      {none(), "", "vellumtided", Level::kInfo, true},
  };
  for (const auto& c : cases) {
    // Replaces the whole filter, so no row inherits directives from the one before. Colour plays
    // no part in enabled(), so NO_COLOR stays unset.
    init({c.env, c.filter, std::nullopt});
    EXPECT_EQ(enabled(c.level, c.target), c.shown)
        << "env=" << c.env.value_or("<unset>") << " log=" << c.filter.value_or("<unset>")
        << " target=" << c.target << " level=" << static_cast<int>(c.level);
  }
}

TEST_F(LogTest, RejectedDirectivesAreReported) {
  // "info" is a valid bare level and so is not reported, though it changes nothing. "a b" fails on
  // its inner blank, since only outer ones are trimmed, and "=trace" on its empty target. The
  // rejected ones come back in their original order.
  auto rejected = init({std::nullopt, "info,bogus=loud,a b,vellumtided::x=debug,=trace", {}});
  EXPECT_EQ(rejected, (std::vector<std::string>{"bogus=loud", "a b", "=trace"}));
}

TEST_F(LogTest, PlainLineBytes) {
  // Any NO_COLOR text that is not empty turns colour off; "1" has no special meaning.
  init({std::nullopt, std::nullopt, "1"});
  info("vellumtided::session", "session started", {{"session_id", "abc"}, {"secs", 2700}});
  warn("vellumtided", "w");
  // A bool picks Field's own bool constructor over the integer template, and the line shows
  // "false" rather than 0.
  error("vellumtided", "e", {{"ok", false}});
  ASSERT_EQ(lines_.size(), 3u);
  // The leading blank pads INFO to the width of ERROR.
  EXPECT_EQ(lines_[0], " INFO vellumtided::session: session started session_id=abc secs=2700");
  EXPECT_EQ(lines_[1], " WARN vellumtided: w");
  EXPECT_EQ(lines_[2], "ERROR vellumtided: e ok=false");
}

TEST_F(LogTest, ColouredLineBytes) {
  // NO_COLOR set but empty keeps colours on.
  init({"dev", std::nullopt, ""});
  // Passes only because "dev" lowers the default level to debug.
  debug("vellumtided", "database ready at /x", {{"closed", 3}});
  ASSERT_EQ(lines_.size(), 1u);
  // The dim style covers the target with its colon, and later the '=' alone; message and field
  // value stay unstyled.
  EXPECT_EQ(lines_[0],
            "\x1b[34mDEBUG\x1b[0m \x1b[2mvellumtided:\x1b[0m database ready at /x "
            "\x1b[3mclosed\x1b[0m\x1b[2m=\x1b[0m3");
}

TEST_F(LogTest, ControlCharactersCannotForgeLines) {
  init({std::nullopt, std::nullopt, "1"});
  // The newline would start a forged second line and the escape byte would recolour the terminal;
  // both must come out as visible text in one line.
  info("vellumtided", "a\nERROR vellumtided: forged\r\x1b[31m",
       {{"error", std::string("x\ty\x01\x7f", 5)}});
  ASSERT_EQ(lines_.size(), 1u);
  // 0x7f stays as it is, because only bytes below 0x20 are escaped.
  EXPECT_EQ(lines_[0],
            " INFO vellumtided: a\\nERROR vellumtided: forged\\r\\x1b[31m error=x\\ty\\x01\x7f");
}

TEST_F(LogTest, HiddenLinesAreNotWritten) {
  // The default level is info, so debug and trace both rank too low to reach the sink.
  init({});
  debug("vellumtided", "hidden");
  trace("vellumtided", "hidden");
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace vt::log
