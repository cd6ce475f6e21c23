/*
 * Runs real programs such as sh, printf and cat through the public functions and checks the
 * captured text, the exit details and the error messages. The larger cases exercise the poll loop
 * with more data than a pipe holds, and the last one checks that no child is left unreaped.
 */
#include "platform/process/run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>

#include <string>

namespace vt::process {
namespace {

TEST(Run, CapturesStandardOutputWithArgumentsPassedVerbatim) {
  // Blanks, quotes and $ reach the program untouched: no shell is involved.
  auto r = run_capture({"printf", "%s|", "a b", "'q'", "$HOME", "*"});
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(r->stdout_text, "a b|'q'|$HOME|*|");
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->stderr_text, "");
}

TEST(Run, ReportsExitStatusAndSignalWithoutFailing) {
  auto r = run_capture({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->stdout_text, "out\n");
  EXPECT_EQ(r->stderr_text, "err\n");
  EXPECT_EQ(r->describe_status(), "exit status 3");

  // $$ is the shell's own process id, so the child is ended by the signal and has no exit code.
  auto k = run_capture({"sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(k.ok());
  EXPECT_FALSE(k->exit_code.has_value());
  EXPECT_EQ(k->term_signal, 9);
  EXPECT_EQ(k->describe_status(), "killed by signal 9");
  EXPECT_FALSE(k->ended_by_broken_pipe());

  // Ended the way a writer into a pipe nobody reads any more ends.
  auto p = run_capture({"sh", "-c", "kill -PIPE $$"});
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->ended_by_broken_pipe());
  EXPECT_FALSE(r->ended_by_broken_pipe());
}

TEST(Run, DiscardsStandardErrorWhenAsked) {
  auto r = run_capture_stdout({"sh", "-c", "echo out; echo err >&2"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_text, "out\n");
  EXPECT_EQ(r->stderr_text, "");
}

TEST(Run, MissingProgramIsAnError) {
  auto r = run_capture({"vt-no-such-program-xyz", "a"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "failed to start vt-no-such-program-xyz: No such file or directory");
  // An empty argument vector is refused before anything is started.
  EXPECT_FALSE(run_capture({}).ok());
}

TEST(Run, FeedsStandardInputText) {
  RunOptions o;
  o.stdin_mode = Input::kText;
  o.stdin_text = "line one\nline two\n";
  // cat ends only at end of file, so this also shows that the pipe is closed after the last byte.
  auto r = run({"cat"}, o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_text, o.stdin_text);
}

TEST(Run, StandardInputIsEmptyByDefault) {
  auto r = run_capture({"wc", "-c"});
  ASSERT_TRUE(r.ok());
  // Some versions of wc pad the count with blanks. The first non-blank must be the first '0': "
  // 0" gives 3 on both sides, while "10" would give 0 and 1.
  EXPECT_EQ(r->stdout_text.find_first_not_of(" "), r->stdout_text.find('0'));
}

TEST(Run, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // More than a pipe buffer on each stream, interleaved.
  auto r = run_capture({"sh", "-c",
                        "i=0; while [ $i -lt 3000 ]; do echo 0123456789abcdef0123456789abcdef; "
                        "echo 0123456789abcdef0123456789abcdef >&2; i=$((i+1)); done"});
  ASSERT_TRUE(r.ok());
  // Each line is 32 characters and a newline, so 3000 lines make 99000 bytes per stream, above
  // Linux's usual 65536-byte pipe buffer.
  EXPECT_EQ(r->stdout_text.size(), 3000u * 33u);
  EXPECT_EQ(r->stderr_text.size(), 3000u * 33u);
}

TEST(Run, ChildThatIgnoresLargeInputStillFinishes) {
  RunOptions o;
  o.stdin_mode = Input::kText;
  o.stdin_text = std::string(1 << 20, 'x');  // bigger than the pipe buffer
  // true exits without reading, so writing ends in EPIPE, which must neither fail the run nor kill
  // the test with SIGPIPE.
  auto r = run({"true"}, o);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_TRUE(r->success());
}

TEST(Run, InheritModeLeavesOutputUncaptured) {
  RunOptions o;
  o.stdout_mode = Output::kDiscard;
  o.stderr_mode = Output::kInherit;
  auto r = run({"sh", "-c", "exit 0"}, o);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->stdout_text, "");
}

TEST(Run, LeavesNoChildBehind) {
  ASSERT_TRUE(run_capture({"true"}).ok());
  ASSERT_TRUE(run_capture({"sh", "-c", "exit 1"}).ok());
  ASSERT_FALSE(run_capture({"vt-no-such-program-xyz"}).ok());
  // Every child was waited for: nothing is left to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace vt::process
