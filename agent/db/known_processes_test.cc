/*
 * Checks the rule that ties forgets to report numbers, using three names known from reports 1, 3
 * and 5. The table-driven case compares the names left before and after a scan applies the
 * forgets; the other two cover the count forget_all() returns and the numbering of reports.
 */
#include "agent/db/known_processes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace vt {
namespace {

using Names = std::set<std::string>;

// Known at the start of each case: claude from report 1, codex from 3,
// cursor from 5. Then the engine asks its forgets.
struct Case {
  const char* label;
  std::function<void(KnownProcesses&)> forgets;
  Names seen;  // before the next scan, and as that scan starts from them
};

TEST(KnownProcessesTest, AForgetCoversOnlyNamesFromReportsUpToItsNumber) {
  const std::vector<Case> cases = {
      {"no forget", [](KnownProcesses&) {}, {"claude", "codex", "cursor"}},
      {"every name, all handled", [](KnownProcesses& k) { k.forget_all(5); }, {}},
      {"every name, handled up to codex", [](KnownProcesses& k) { k.forget_all(3); }, {"cursor"}},
      {"every name, nothing handled",
       [](KnownProcesses& k) { k.forget_all(0); },
       {"claude", "codex", "cursor"}},
      {"every name twice: the larger number counts",
       [](KnownProcesses& k) {
         k.forget_all(3);
         // The lower bound must not replace the earlier 3, or codex would come back.
         k.forget_all(1);
       },
       {"cursor"}},
      {"names, all handled",
       [](KnownProcesses& k) {
         k.forget({"claude", "cursor"}, 5);
       },
       {"codex"}},
      {"names, cursor reported after the forget",
       [](KnownProcesses& k) {
         // Bound 4 takes claude (1) but not cursor (5).
         k.forget({"claude", "cursor"}, 4);
       },
       {"codex", "cursor"}},
      {"one name twice: the larger number counts",
       [](KnownProcesses& k) {
         k.forget({"cursor"}, 5);
         k.forget({"cursor"}, 2);
       },
       {"claude", "codex"}},
      {"names after every name: each by its own number",
       [](KnownProcesses& k) {
         k.forget_all(1);
         // cursor goes by its own bound of 5 and claude by the general bound of 1; codex, from
         // report 3, is above the general bound and has none of its own.
         k.forget({"cursor"}, 5);
       },
       {"codex"}},
      {"every name after names",
       [](KnownProcesses& k) {
         k.forget({"cursor"}, 5);
         k.forget_all(1);
       },
       {"codex"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    KnownProcesses k;
    k.start_scan();
    k.finish_scan({{"claude", 1}, {"codex", 3}, {"cursor", 5}}, {});
    c.forgets(k);
    EXPECT_EQ(k.seen(), c.seen);
    // The first check reads through the pending bounds and this one carries them out. The last
    // shows that dropping the bounds afterwards brings no name back.
    EXPECT_EQ(k.start_scan(), c.seen);
    EXPECT_EQ(k.seen(), c.seen);
  }
}

TEST(KnownProcessesTest, ForgetAllCountsTheNamesItNewlyForgets) {
  KnownProcesses k;
  k.start_scan();
  k.finish_scan({{"claude", 1}, {"codex", 3}, {"cursor", 5}}, {});
  k.forget({"claude"}, 1);
  EXPECT_EQ(k.forget_all(3), 1u);  // codex; claude was already forgotten
  EXPECT_EQ(k.forget_all(3), 0u);
  // No scan has started, so all three names are still stored; only cursor was not yet covered.
  EXPECT_EQ(k.forget_all(9), 1u);  // cursor
}

TEST(KnownProcessesTest, ReportsAreNumberedInOrderFromOne) {
  KnownProcesses k;
  EXPECT_EQ(k.number_report(), 1u);
  EXPECT_EQ(k.number_report(), 2u);
  // Starting a scan clears the forgets but must not restart the numbering, since bounds are
  // compared with these numbers.
  k.start_scan();
  EXPECT_EQ(k.number_report(), 3u);
}

}  // namespace
}  // namespace vt
