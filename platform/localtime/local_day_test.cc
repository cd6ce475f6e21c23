#include "platform/localtime/local_day.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace vt::localtime {
namespace {

class LocalDayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  void zone(const char* name) {
    setenv("TZ", name, 1);
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalDayTest, MidnightOfTheLocalDate) {
  struct Case {
    const char* zone;
    int64_t now_ms;
    int64_t want_ms;
  };
  const Case cases[] = {
      // 2024-03-05 15:04:05.678 UTC.
      {"UTC", 1709651045678, 1709596800000},
      {"UTC", 1709596800000, 1709596800000},  // exactly midnight
      // 01:00 in UTC+2 is still the previous UTC day.
      {"Etc/GMT-2", 1709600400000, 1709589600000},
      // Before 1970.
      {"UTC", -1, -86400000},
      // Sao Paulo, 2018-11-04: clocks went from 00:00 to 01:00; the day
      // starts at 01:00 -02 (03:00 UTC). Now: 12:00 -02.
      {"America/Sao_Paulo", 1541340000000, 1541300400000},
      // Havana, 2019-11-03: 00:00-00:59 happened twice (01:00 CDT back to
      // 00:00 CST); the day starts at the first 00:00 (04:00 UTC). Now:
      // 12:00 CST.
      {"America/Havana", 1572800400000, 1572753600000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.now_ms));
    zone(c.zone);
    EXPECT_EQ(start_of_local_day_ms(c.now_ms), c.want_ms);
  }
}

}  // namespace
}  // namespace vt::localtime
