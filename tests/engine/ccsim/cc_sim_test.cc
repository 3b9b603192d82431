#include "engine/kut/testing/cc_sim/cc_sim.h"

#include <gtest/gtest.h>

namespace kelto::kut::ccsim {
namespace {

TEST(CcSimTest, SameSeedSameTrace) {
  Scenario s = MakeScenario("S3", kCubicBytes);
  s.duration_us = 8000000;
  Result a = Simulate(s);
  Result b = Simulate(s);
  EXPECT_EQ(a.trace_hash, b.trace_hash);
  EXPECT_EQ(a.flows[0].packets_lost, b.flows[0].packets_lost);
  s.seed = 2;
  EXPECT_NE(Simulate(s).trace_hash, a.trace_hash);
}

}  // namespace
}  // namespace kelto::kut::ccsim
