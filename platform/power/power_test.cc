/*
 * Exercises the lid, low-power and power-event code against real files and Unix sockets in
 * temporary directories. In the main socket test run() works on a second thread while the test
 * thread plays the client, and each blocking read of an answer fixes the order of the next step.
 * Environment variables belong to the whole process, so the tests that set one also unset it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"
#include "platform/fs/files.h"
#include "platform/power/lid.h"
#include "platform/power/low_power.h"
#include "platform/power/system_power.h"
#include "platform/power/test_client.h"

namespace vt::power {
namespace {

TEST(Lid, ParsesTheAcpiStateText) {
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"state:      open\n", false},
      {"state:      closed\n", true},
      {"state: closed", true},
      {"state:\topen\r\n", false},
      {"state: ajar\n", std::nullopt},
      {"open\n", std::nullopt},
      {"", std::nullopt},
      {"state: closed extra\n", std::nullopt},
  };
  // An empty optional means the text was not understood, which the parser keeps apart from an open
  // lid. Words after the state count as not understood too.
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_lid_state(text), want) << text;
}

TEST(Lid, EnvironmentNamesTheFileToRead) {
  testing::TempDir dir;
  const std::string lid = dir.file("lid");
  ASSERT_EQ(::setenv("VELLUMTIDE_LID_STATE", lid.c_str(), 1), 0);
  // The variable stays the same through the three reads while the file changes, so this also shows
  // that the file is read anew on each call.
  EXPECT_EQ(read_lid_state(), std::nullopt);  // no such file: unknown
  ASSERT_TRUE(fs::write_file_atomic(lid, "state:      closed\n", 0644).ok());
  EXPECT_EQ(read_lid_state(), true);
  ASSERT_TRUE(fs::write_file_atomic(lid, "state:      open\n", 0644).ok());
  EXPECT_EQ(read_lid_state(), false);
  ::unsetenv("VELLUMTIDE_LID_STATE");
}

TEST(LowPowerMode, ReadsThePlatformProfile) {
  testing::TempDir dir;
  const std::string profile = dir.file("platform_profile");
  EXPECT_FALSE(read_low_power_mode(profile).ok());  // missing file is a failed read
  ASSERT_TRUE(fs::write_file_atomic(profile, "low-power\n", 0644).ok());
  EXPECT_EQ(read_low_power_mode(profile).value(), true);
  ASSERT_TRUE(fs::write_file_atomic(profile, "balanced\n", 0644).ok());
  EXPECT_EQ(read_low_power_mode(profile).value(), false);
}

TEST(PowerSocket, DeliversKnownLinesAndAnswersAllowed) {
  testing::TempDir dir;
  const std::string path = dir.file("power.sock");
  auto source = listen_power_socket(path);
  ASSERT_TRUE(source.ok()) << source.error().chain();

  std::mutex mu;
  std::vector<PowerMessage> seen;
  // The raw pointer is used on the runner thread; `source` stays alive until after the join.
  SystemPower* sp = source->get();
  std::thread runner([&] {
    auto st = sp->run([&](PowerMessage m, PowerToken t) {
      {
        // The lock ends before the answer is sent, so a message is already recorded when the
        // client sees its "allowed".
        std::lock_guard<std::mutex> g(mu);
        seen.push_back(m);
      }
      // Answer the two questions, not the wake.
      if (m != PowerMessage::kSystemHasPoweredOn) sp->allow_power_change(t);
    });
    EXPECT_TRUE(st.ok());
  });

  {
    testing::PowerTestClient c(path);
    ASSERT_TRUE(c.connected());
    // The unknown line must leave no entry in `seen`, and the carriage return must not spoil the
    // match of the second line.
    EXPECT_TRUE(c.send_text("nonsense\r\ncan-sleep\r\n"));
    EXPECT_EQ(c.read_line(), "allowed");
    EXPECT_TRUE(c.send_text("has-powered-on\nwill-sleep\n"));
    EXPECT_EQ(c.read_line(), "allowed");  // only the will-sleep is answered
  }
  {
    // A second connection after the first closed is served the same way.
    testing::PowerTestClient c(path);
    EXPECT_TRUE(c.send_text("will-sleep\n"));
    EXPECT_EQ(c.read_line(), "allowed");
  }
  // run() polls without a timeout, so joining without this call would wait forever.
  sp->stop();
  runner.join();
  std::lock_guard<std::mutex> g(mu);
  // Three messages come from the first connection and one from the second. The order is fixed
  // because the client waits for an answer before it goes on.
  EXPECT_EQ(seen, (std::vector<PowerMessage>{
                      PowerMessage::kCanSystemSleep, PowerMessage::kSystemHasPoweredOn,
                      PowerMessage::kSystemWillSleep, PowerMessage::kSystemWillSleep}));
}

TEST(PowerSocket, ReplacesAStaleSocketButNotOtherFiles) {
  testing::TempDir dir;
  const std::string path = dir.file("power.sock");
  {
    // Destroying `first` at the end of the block closes its descriptor but leaves the file, which
    // is the stale state needed below.
    auto first = listen_power_socket(path);
    ASSERT_TRUE(first.ok());
  }
  EXPECT_TRUE(listen_power_socket(path).ok());  // socket file left behind is replaced

  const std::string plain = dir.file("plain");
  ASSERT_TRUE(fs::write_file_atomic(plain, "keep", 0644).ok());
  // A regular file is not unlinked, so bind() finds the path taken and fails; the content must
  // survive.
  EXPECT_FALSE(listen_power_socket(plain).ok());
  EXPECT_EQ(fs::read_file(plain).value(), "keep");
}

TEST(SystemPowerRegistration, NoSystemBusIsAnError) {
  ASSERT_EQ(::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vt-test-bus", 1), 0);
  ::unsetenv("VELLUMTIDE_POWER_EVENTS");
  auto r = register_for_system_power();
  EXPECT_FALSE(r.ok());
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(SystemPowerRegistration, EnvironmentSelectsTheTestSocket) {
  testing::TempDir dir;
  const std::string path = dir.file("p.sock");
  ASSERT_EQ(::setenv("VELLUMTIDE_POWER_EVENTS", path.c_str(), 1), 0);
  auto r = register_for_system_power();
  ::unsetenv("VELLUMTIDE_POWER_EVENTS");
  ASSERT_TRUE(r.ok()) << r.error().chain();
  // Nobody calls run() here: the kernel completes the connection through the listen queue before
  // any accept.
  EXPECT_TRUE(testing::PowerTestClient(path).connected());
}

}  // namespace
}  // namespace vt::power
