#include "platform/http/name_lookup.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/testing/silent_resolver.h"

namespace vt::http {
namespace {

using testing::SilentResolver;

TEST(NameLookupTest, ReportsOnTheLoopWithTheAddresses) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  bool reported = false;
  auto lookup = NameLookup::start("localhost", 443, io.get_executor(), [&] {
    reported = true;
    work.reset();
  });
  ASSERT_TRUE(lookup.ok()) << lookup.error().message();
  io.run();  // returns once the report has run
  ASSERT_TRUE(reported);
  auto endpoints = (*lookup)->result();
  ASSERT_TRUE(endpoints.ok()) << endpoints.error().message();
  ASSERT_FALSE(endpoints->empty());
  for (const auto& endpoint : *endpoints) {
    EXPECT_TRUE(endpoint.address().is_loopback()) << endpoint.address().to_string();
    EXPECT_EQ(endpoint.port(), 443);
  }
}

// Abandoned look-ups that never end are bounded: past the limit a new one
// is refused at once instead of adding a thread; once the resolver answers
// they all end by themselves.
TEST(NameLookupTest, LookUpsStuckBehindADeadResolverAreBounded) {
  SilentResolver resolver;
  if (std::string why = resolver.open(); !why.empty()) GTEST_SKIP() << why;
  const int before = NameLookup::running();
  std::string refusal;
  bool ended = false;
  const std::string why = testing::with_silent_resolver(resolver, 30, [&] {
    asio::io_context io;
    std::vector<std::shared_ptr<NameLookup>> stuck;
    for (int i = before; i < NameLookup::kMaxRunning; ++i) {
      auto lookup = NameLookup::start("relay" + std::to_string(i) + ".vellumtide.test", 443,
                                      io.get_executor(), [] {});
      ASSERT_TRUE(lookup.ok()) << lookup.error().message();
      stuck.push_back(*lookup);
    }
    auto refused = NameLookup::start("one-more.vellumtide.test", 443, io.get_executor(), [] {});
    if (!refused.ok()) refusal = refused.error().message();
    for (const auto& lookup : stuck) lookup->abandon();
    stuck.clear();
    resolver.answer_from_now_on();
    for (int i = 0; i < 300 && NameLookup::running() > before; ++i) resolver.pump(100);
    ended = NameLookup::running() == before;
  });
  if (!why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(refusal, "too many name look-ups are still running");
  EXPECT_TRUE(ended) << NameLookup::running() << " look-ups still running";
}

}  // namespace
}  // namespace vt::http
