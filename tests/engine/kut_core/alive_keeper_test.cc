/*
 * Exercises a windowed rate limiter and the keeper that decides when to ping, when to give the
 * peer up and when to enter or leave low power mode. The keeper is told the time with each send,
 * timer tick or query, and reports through its delegate. Zero or infinite periods keep the
 * mechanisms a test is not about quiet.
 */
#include "engine/kut/network/alive_keeper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelto::kut {
namespace {

Time At(int64_t ms) { return Time::FromMilliseconds(ms); }
Time::Delta Ms(int64_t ms) { return Time::Delta::FromMilliseconds(ms); }

// Keeps the callbacks in order as text. Pings and exits carry their time, so one comparison checks
// kind, count and moment.
struct RecordingDelegate : AliveKeeper::Delegate {
  void OnRemoteTimeout() override { events.push_back("timeout"); }
  void TimeToPing(Time now) override { events.push_back("ping@" + std::to_string(now.ToMilliseconds())); }
  void OnExitLowPowerMode(Time now) override { events.push_back("exit@" + std::to_string(now.ToMilliseconds())); }
  std::vector<std::string> events;
};

TEST(RateLimiterTest, AdmitsItsCapacityPerWindow) {
  RateLimiter limiter(Time(), Ms(1000), 5);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.Consume(At(100), 1));
  EXPECT_FALSE(limiter.Consume(At(100), 1));
  EXPECT_EQ(limiter.UnlimitedDurationUntil(At(500)), Ms(0));  // used up
  // Asking does not open a new window, so this still counts from the limiter's start at 0. The
  // Consume at 1001 does open one, hence 1500 - 1001 = 499 below.
  EXPECT_EQ(limiter.UnlimitedDurationUntil(At(1200)), Ms(1200));
  EXPECT_TRUE(limiter.Consume(At(1001), 1));  // a new window
  EXPECT_EQ(limiter.UnlimitedDurationUntil(At(1500)), Ms(499));
}

TEST(AliveKeeperTest, PingsOnlyAfterTheIntervalWithoutSends) {
  RecordingDelegate delegate;
  AliveKeeper keeper(&delegate, At(0), Time::Delta::Zero(), Ms(3000));
  keeper.OnPacketSent(At(2000), false);
  keeper.OnTimer(At(4000), Ms(3000));
  EXPECT_TRUE(delegate.events.empty());
  // 5001 - 2000 = 3001 ms since the last send, just over the interval. At 4000 it was 2000 ms,
  // although 4000 had passed since construction.
  keeper.OnTimer(At(5001), Ms(3000));
  EXPECT_EQ(delegate.events, std::vector<std::string>{"ping@5001"});
}

TEST(AliveKeeperTest, RecentDataSendsExtendTheRemoteTimeout) {
  RecordingDelegate delegate;
  AliveKeeper keeper(&delegate, At(0), Ms(7000), Time::Delta::Infinite());
  // Nothing is received, so the silence counts from 0. Data sent at 6500 moves the limit from 7000
  // to 10000 ms, and at exactly 10000 it still holds.
  keeper.OnPacketSent(At(6500), true);
  keeper.OnTimer(At(7500), Ms(3000));
  EXPECT_TRUE(delegate.events.empty());
  keeper.OnTimer(At(10000), Ms(3000));
  EXPECT_TRUE(delegate.events.empty());
  keeper.OnTimer(At(10001), Ms(3000));
  EXPECT_EQ(delegate.events, std::vector<std::string>{"timeout"});
  // The next timeout needs another full period from the timeout.
  EXPECT_EQ(keeper.last_receive_time(), At(10001));
}

TEST(AliveKeeperTest, WithoutDataTheRemoteTimeoutFiresAfterItsPeriod) {
  RecordingDelegate delegate;
  AliveKeeper keeper(&delegate, At(0), Ms(7000), Time::Delta::Zero());
  keeper.OnTimer(At(7000), Ms(3000));
  EXPECT_TRUE(delegate.events.empty());
  keeper.OnTimer(At(7001), Ms(3000));
  EXPECT_EQ(delegate.events, std::vector<std::string>{"timeout"});
}

TEST(AliveKeeperTest, LowPowerIsEnteredAfterASecondWithoutDataAndLeftOnTheSixthDataPacket) {
  RecordingDelegate delegate;
  AliveKeeper keeper(&delegate, At(0), Time::Delta::Zero(), Time::Delta::Zero());
  EXPECT_FALSE(keeper.MaybeEnterLowPowerMode(At(1000)));
  EXPECT_TRUE(keeper.MaybeEnterLowPowerMode(At(1001)));
  EXPECT_FALSE(keeper.MaybeEnterLowPowerMode(At(1200)));  // already in it
  // Five data packets do not end low power mode. The one at 2600 carries no data and is not
  // counted, which makes the one at 2700 the sixth.
  for (int i = 0; i < 5; ++i) keeper.OnPacketSent(At(2000 + i * 100), true);
  EXPECT_TRUE(keeper.low_power());
  EXPECT_TRUE(delegate.events.empty());
  keeper.OnPacketSent(At(2600), false);  // not data
  EXPECT_TRUE(keeper.low_power());
  keeper.OnPacketSent(At(2700), true);
  EXPECT_FALSE(keeper.low_power());
  EXPECT_EQ(delegate.events, std::vector<std::string>{"exit@2700"});
}

}  // namespace
}  // namespace kelto::kut
