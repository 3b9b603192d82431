// The proxy service at process exit: a child process calls std::exit(0) while a download and a CONNECT tunnel are
// relayed through the loopback edge, or with the service idle after a short download, without stopping the service
// first. No callback of the stopping major worker may reach a connection already freed, and a line the transports
// log while static destructors run (the loopback edge's tail-loss probes towards the silent client) reaches nothing
// already destroyed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/engine/child_process.h"
#include "tests/engine/zeb_proxy/zeb_proxy_test_support.h"

namespace kelto {
namespace zeb {
namespace {

using kelto::testing::ChildOutcome;

ChildOutcome RunExitChild(const char* mode) {
  // The child's data and log files, removed once it has ended.
  ScopedCacheHome home("zeb_exit");
  return kelto::testing::RunChild(KELTO_PROXY_EXIT_CHILD, mode);
}

// A child that ended cleanly: exit status 0 and no sanitizer report.
void ExpectClean(const ChildOutcome& outcome) { EXPECT_TRUE(outcome.clean()) << outcome.describe(); }

TEST(ZebProxyExitTest, AnExitWhileTheServiceRelaysOrIdlesCallsNothingFreedOrDestroyed) {
  // The freed connection showed in about half the relaying runs; five runs catch it nearly always. The destroyed log
  // service showed in every run of either kind. On a loaded machine each run can take half a minute, so no new run
  // starts after 200 s once each kind has run twice.
  struct Case {
    const char* mode;
    int runs;
  } cases[] = {{"relay", 5}, {"idle", 5}};
  const auto budget_end = std::chrono::steady_clock::now() + std::chrono::seconds(200);
  for (const Case& c : cases) {
    for (int run = 0; run < c.runs; ++run) {
      if (run >= 2 && std::chrono::steady_clock::now() > budget_end) break;
      SCOPED_TRACE(std::string(c.mode) + " run " + std::to_string(run));
      ExpectClean(RunExitChild(c.mode));
      if (HasFailure()) return;
    }
  }
}

// The service stopped while the major worker stops with its loop held (see the child's held mode): the stop answers
// that it did not run, frees nothing that loop still serves once let go, and no observer call comes after it. The
// freed listeners and connections showed in nine of ten runs, and so did a late observer call; three runs catch
// either nearly always.
TEST(ZebProxyExitTest, AStopWhileTheMajorWorkerStopsFreesNothingItsLoopStillServes) {
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("held run " + std::to_string(run));
    ExpectClean(RunExitChild("held"));
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace zeb
}  // namespace kelto
