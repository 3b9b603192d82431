/*
 * Checks simulated time: a SimScheduler holds the clock, and alarms and timers created on it fire
 * only when a test calls AdvanceTo or RunUntil. While a callback runs, the clock stands at that
 * callback's deadline, so the callbacks can record exact times. Nothing waits for real time, and
 * seconds of simulated time pass at once.
 */
#include "testing/engine/kut/sim_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelto::testing {
namespace {

Time At(int64_t ms) { return Time::FromMilliseconds(ms); }

TEST(SimSchedulerTest, AlarmsFireInDeadlineOrderWithTheClockAtTheirDeadline) {
  SimScheduler sim(At(0));
  std::vector<std::string> fired;
  // The alarms keep a pointer to the scheduler, so it is declared before them and destroyed after
  // them.
  SimAlarm a(&sim), b(&sim), c(&sim);
  a.SetCallback([&] { fired.push_back("a@" + std::to_string(sim.Now().ToMilliseconds())); });
  b.SetCallback([&] { fired.push_back("b@" + std::to_string(sim.Now().ToMilliseconds())); });
  c.SetCallback([&] { fired.push_back("c@" + std::to_string(sim.Now().ToMilliseconds())); });
  a.Set(At(30));
  b.Set(At(10));
  c.Set(At(20));
  c.Cancel();
  b.Update(At(25), Time::Delta::FromMilliseconds(1));  // re-armed: fires once, at 25
  sim.AdvanceTo(At(100));
  EXPECT_EQ(fired, (std::vector<std::string>{"b@25", "a@30"}));
  EXPECT_EQ(sim.Now(), At(100));
  EXPECT_FALSE(a.IsSet());
}

TEST(SimSchedulerTest, AnAlarmMayReArmItselfAndADestroyedAlarmNeverFires) {
  SimScheduler sim(At(0));
  int fired = 0;
  SimAlarm again(&sim);
  again.SetCallback([&] {
    // Arming from inside the callback gives firings at 10, 20 and 30. The clock then runs on to
    // 1000 to show that no fourth one follows.
    if (++fired < 3) again.Set(sim.Now() + Time::Delta::FromMilliseconds(10));
  });
  again.Set(At(10));
  {
    SimAlarm gone(&sim);
    // Adding 100 makes a wrong firing stand out from the three expected ones.
    gone.SetCallback([&] { fired += 100; });
    gone.Set(At(5));
  }
  sim.AdvanceTo(At(1000));
  EXPECT_EQ(fired, 3);
}

TEST(SimSchedulerTest, TimersRepeatUntilClearedOrDestroyed) {
  SimScheduler sim(At(0));
  std::vector<int64_t> ticks;
  auto timer = std::make_unique<SimTimer>(&sim);
  struct Counter {
    std::vector<int64_t>* ticks;
    SimScheduler* sim;
    void Tick() { ticks->push_back(sim->Now().ToMilliseconds()); }
  } counter{&ticks, &sim};
  timer->Update(200, &Counter::Tick, &counter);
  EXPECT_FALSE(timer->Empty());
  sim.AdvanceTo(At(650));
  EXPECT_EQ(ticks, (std::vector<int64_t>{200, 400, 600}));
  // The new period counts from the time of the call: 650 + 1000 = 1650. The old tick due at 800 is
  // gone, and the next one at 2650 lies beyond 2000.
  timer->Update(1000, &Counter::Tick, &counter);  // replaces the 200 ms period
  sim.AdvanceTo(At(2000));
  EXPECT_EQ(ticks, (std::vector<int64_t>{200, 400, 600, 1650}));
  timer->Clear();
  EXPECT_TRUE(timer->Empty());
  sim.AdvanceTo(At(5000));
  EXPECT_EQ(ticks.size(), 4u);
  timer->Update(100, &Counter::Tick, &counter);
  // The timer is destroyed while armed. Its tick would have been due at 5100, within the advance
  // that follows.
  timer.reset();
  sim.AdvanceTo(At(6000));
  EXPECT_EQ(ticks.size(), 4u);
}

TEST(SimSchedulerTest, RunUntilStopsAtThePredicateOrTheDeadline) {
  SimScheduler sim(At(0));
  int fired = 0;
  SimAlarm a(&sim), b(&sim);
  a.SetCallback([&] { ++fired; });
  b.SetCallback([&] { ++fired; });
  a.Set(At(10));
  b.Set(At(20));
  // The predicate holds right after the first alarm, so the clock stays at 10 and the alarm at 20
  // remains armed. The second call fires that one, finds its predicate still false and gives up.
  EXPECT_TRUE(sim.RunUntil([&] { return fired == 1; }, At(100)));
  EXPECT_EQ(sim.Now(), At(10));
  EXPECT_FALSE(sim.RunUntil([&] { return fired == 5; }, At(100)));
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(sim.NextDeadline(), Time::Infinite());
}

}  // namespace
}  // namespace kelto::testing
