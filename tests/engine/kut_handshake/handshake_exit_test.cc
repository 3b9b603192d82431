// Kut handshakes at process exit: a child process calls std::exit(0) while client handshakes that check the server's
// proof run on the major worker, and holds the exit, after the statics those handshakes made on first use would be
// gone, until two more handshakes have finished. Nothing they read may have been destroyed.
#include <gtest/gtest.h>

#include "testing/engine/child_process.h"

namespace kelto {
namespace kut {
namespace {

constexpr int kNoWorkers = 3;
constexpr int kAttempts = 3;

// A child whose engine made no workers (its start-up probe ran out of time on a crowded machine) shows nothing about
// the exit, so it is started again, a few times at most.
kelto::testing::ChildOutcome RunExitChild() {
  kelto::testing::ChildOutcome outcome;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    outcome = kelto::testing::RunChild(KELTO_HANDSHAKE_EXIT_CHILD, "");
    if (outcome.status != kNoWorkers) break;
  }
  return outcome;
}

// The held exit makes each run read what a static destroyed at exit held, whenever one is left: a single run shows it.
TEST(HandshakeExitTest, HandshakesFinishingWhileTheProcessExitsReadNothingDestroyed) {
  const kelto::testing::ChildOutcome outcome = RunExitChild();
  EXPECT_TRUE(outcome.clean()) << outcome.describe();
}

}  // namespace
}  // namespace kut
}  // namespace kelto
