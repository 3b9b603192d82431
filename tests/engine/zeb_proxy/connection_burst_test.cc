#include "engine/rtc_core/connection_burst.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelto {
namespace zeb {
namespace {

// Steps of a listener's life: a positive number opens that many connections, a negative one closes that many.
struct Case {
  const char* name;
  std::vector<int> steps;
  // The connections still held at each close that ended a burst, in order.
  std::vector<size_t> ends_at;
};

std::vector<size_t> EndsOf(const std::vector<int>& steps, ConnectionBurst& burst) {
  std::vector<size_t> ends;
  for (int step : steps) {
    for (int i = 0; i < step; ++i) burst.Opened();
    for (int i = 0; i < -step; ++i) {
      if (burst.Closed()) ends.push_back(burst.held());
    }
  }
  return ends;
}

TEST(ConnectionBurstTest, ABurstEndsOnceTheCountIsBackWithinASixteenthOfItsRise) {
  const Case cases[] = {
      {"fewer than a burst", {15, -15}, {}},
      {"a burst back to none", {16, -16}, {1}},
      {"the burst of 200 downloads", {200, -200}, {12}},
      {"one burst closing in waves", {100, -50, 100, -150}, {9}},
      {"clients that come and go while it rises", {10, -5, 20, -5, 30, -50}, {3}},
      {"over a connection an earlier burst left", {20, -19, 200, -200}, {1, 13}},
      {"two bursts", {32, -32, 40, -40}, {2, 2}},
      {"a second rise from where the first ended", {32, -30, 32, -32}, {2, 4}},
      {"closes with nothing held", {-3, 16, -16}, {1}},
  };
  for (const Case& c : cases) {
    ConnectionBurst burst;
    EXPECT_EQ(EndsOf(c.steps, burst), c.ends_at) << c.name;
  }
}

TEST(ConnectionBurstTest, CountsWhatItHoldsAndNeverFallsBelowNone) {
  ConnectionBurst burst;
  for (int i = 0; i < 3; ++i) burst.Opened();
  EXPECT_EQ(burst.held(), 3u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(burst.Closed());
  EXPECT_EQ(burst.held(), 0u);
}

}  // namespace
}  // namespace zeb
}  // namespace kelto
