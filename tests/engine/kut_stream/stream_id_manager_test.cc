/*
 * Checks the life of a stream id: handed out, used in the stream map, retired, held back, and
 * given out again. The id manager tests pass the time in with each call, so no clock has to run.
 * The map test changes the map from inside its own walk. The time-wait tests use a simulated clock
 * and probe both sides of each deadline, because ids expire either when they are queried or when
 * the timer sweep runs.
 */
#include "engine/kut/network/session/stream_id_manager.h"

#include <gtest/gtest.h>

#include "engine/kut/network/session/stream_map.h"
#include "tests/engine/kut_stream/session_test_support.h"

namespace kelto::kut {
namespace {

const Time kStart = Time::FromMilliseconds(100000);

// Collects up to count ids and stops at the first refusal, so a result shorter than count shows
// that the manager had none left to give.
std::vector<uint16_t> Take(StreamIdManager* manager, int count, Time now) {
  std::vector<uint16_t> ids;
  uint16_t id = 0;
  for (int i = 0; i < count && manager->GetAvailableStreamId(&id, now); ++i) ids.push_back(id);
  return ids;
}

// The server gives odd ids and the client even ones, so the two sides cannot pick the same id. The
// server's first id, 1, leaves nothing available; the next request adds the 50 ids 3 to 101. Three
// of them are taken at once, which leaves 47.
TEST(StreamIdManagerTest, EachSideHandsOutItsOwnParityInBatchesOfFifty) {
  StreamIdManager server(kServer);
  StreamIdManager client(kClient);
  EXPECT_EQ((std::vector<uint16_t>{1}), Take(&server, 1, kStart));
  EXPECT_EQ(0u, server.available_count());
  EXPECT_EQ((std::vector<uint16_t>{3, 5, 7}), Take(&server, 3, kStart));
  EXPECT_EQ(101, server.max_stream_id());
  EXPECT_EQ(47u, server.available_count());
  EXPECT_EQ((std::vector<uint16_t>{2, 4, 6, 8}), Take(&client, 4, kStart));
}

TEST(StreamIdManagerTest, ARetiredIdComesBackNoEarlierThanTenSecondsLater) {
  StreamIdManager server(kServer);
  Take(&server, 50, kStart);  // 1 .. 99
  ASSERT_EQ(1u, server.available_count());
  Take(&server, 1, kStart);  // 101
  // The pool is empty at this point, so the retired 7 is the only id the manager could reuse.
  server.OnStreamIdRetired(7, kStart);
  // Too young: a fresh batch goes in front of it.
  EXPECT_EQ((std::vector<uint16_t>{103}), Take(&server, 1, kStart + Time::Delta::FromSeconds(9)));
  // The batch added at 9 seconds holds the 50 odd ids 103 to 201.
  EXPECT_EQ(201, server.max_stream_id());
  // Using up the rest of the batch leaves only 7, which is accepted at exactly 10 seconds after
  // its retirement.
  Take(&server, 49, kStart + Time::Delta::FromSeconds(9));  // 105 .. 201
  EXPECT_EQ((std::vector<uint16_t>{7}), Take(&server, 1, kStart + Time::Delta::FromSeconds(10)));
}

// The odd ids from 1 to 59999 number 30000, so a request for 40000 stops there. With no fresh ids
// left, a retired id is handed out without the ten-second wait: 11 comes back at the very time it
// was retired.
TEST(StreamIdManagerTest, TheCeilingStopsNewIdsButRetiredOnesStillReturn) {
  StreamIdManager server(kServer);
  EXPECT_EQ(30000u, Take(&server, 40000, kStart).size());
  EXPECT_EQ(59999, server.max_stream_id());
  EXPECT_EQ(59999, StreamIdManager::LastFreshId(kServer));
  EXPECT_EQ(60000, StreamIdManager::LastFreshId(kClient));
  server.OnStreamIdRetired(11, kStart);
  EXPECT_EQ((std::vector<uint16_t>{11}), Take(&server, 1, kStart));
  EXPECT_TRUE(Take(&server, 1, kStart).empty());
}

// The callback may change the map while it is being walked. Erasing 7 before the walk gets there
// means it is not visited, and 9, added while 5 is visited, still is. Four streams less two erased
// plus one added leaves three.
TEST(StreamMapTest, AWalkSurvivesRemovalsAndReachesAdditions) {
  testing::SimScheduler sim;
  testing::SimPlatform platform(&sim);
  RecordingStreamVisitor visitor(&platform);
  StreamMap map;
  for (uint16_t id : {1, 3, 5, 7}) map.Add(id, MakeStream(&visitor, &sim, id, 2, kOutgoingDirection));
  std::vector<uint16_t> visited;
  map.Walk([&](uint16_t id, StreamBase*) {
    visited.push_back(id);
    if (id == 1) map.Erase(1);  // the visited entry
    if (id == 3) map.Erase(7);  // a later entry
    if (id == 5) map.Add(9, MakeStream(&visitor, &sim, 9, 2, kOutgoingDirection));
  });
  EXPECT_EQ((std::vector<uint16_t>{1, 3, 5, 9}), visited);
  EXPECT_EQ(3u, map.size());
  // Move() takes the stream out of the map and gives its ownership to the caller, so a later
  // Find() for that id returns null.
  StreamMap::StreamPtr moved = map.Move(3);
  EXPECT_EQ(3, moved->stream_id());
  EXPECT_EQ(nullptr, map.Find(3));
}

// Fixes the round trip at 100 ms, which makes the time-wait 5 * 100 + 2000 = 2500 ms in the tests
// below.
class FixedRtt : public TimeWaitStreams::Delegate {
 public:
  time::Time::Delta LinkRtt() const override { return time::Time::Delta::FromMilliseconds(100); }
};

TEST(TimeWaitStreamsTest, AnIdStaysInTimeWaitForFiveRttsAndTwoSeconds) {
  testing::SimScheduler sim(kStart);
  FixedRtt rtt;
  TimeWaitStreams time_wait(&rtt, &sim);
  time_wait.OnIncomingStreamDestroyed(4, kStart);
  sim.AdvanceTo(kStart + Time::Delta::FromMilliseconds(2499));
  EXPECT_TRUE(time_wait.IsTimeWaitStream(4));
  sim.AdvanceTo(kStart + Time::Delta::FromMilliseconds(2500));
  EXPECT_FALSE(time_wait.IsTimeWaitStream(4));
  // An id that was never recorded is not in time-wait.
  EXPECT_FALSE(time_wait.IsTimeWaitStream(6));
}

// The peer retires an id no earlier than the stream began to end here, which can be long before it was destroyed
// here (a reader still taking what came before the peer's end): the id is held for the peer's reuse wait from then,
// beside its time-wait from the destruction, and forgotten once both are over, by a query or by the sweep.
TEST(TimeWaitStreamsTest, AnIdIsHeldForThePeersReuseWaitFromWhenItsStreamBeganToEnd) {
  const auto at = [](int64_t ms) { return kStart + Time::Delta::FromMilliseconds(ms); };
  testing::SimScheduler sim(kStart);
  FixedRtt rtt;
  TimeWaitStreams time_wait(&rtt, &sim);
  sim.AdvanceTo(at(3000));
  // Two times are given for id 4: its stream began to end at 0 ms and was destroyed at 3000 ms.
  // Its time-wait runs to 3000 + 2500 = 5500 and its reuse wait to 0 + 10000 = 10000.
  time_wait.OnIncomingStreamDestroyed(4, kStart, at(3000));
  // With a single time, both waits of id 6 start at 3000 ms, so its reuse wait ends at 13000.
  time_wait.OnIncomingStreamDestroyed(6, at(3000));
  sim.AdvanceTo(at(5499));
  EXPECT_TRUE(time_wait.IsTimeWaitStream(4));
  sim.AdvanceTo(at(5500));
  EXPECT_FALSE(time_wait.IsTimeWaitStream(4));
  // Both ids are out of time-wait, yet their entries stay because the reuse waits are still
  // running.
  EXPECT_EQ(2u, time_wait.size());
  sim.AdvanceTo(at(9999));
  EXPECT_TRUE(time_wait.IsReuseWaitStream(4));
  sim.AdvanceTo(at(10000));
  // This query finds both waits of id 4 over and drops the entry, which is why the size falls to 1
  // without a sweep.
  EXPECT_FALSE(time_wait.IsReuseWaitStream(4));
  EXPECT_EQ(1u, time_wait.size());
  // One millisecond before 13000 the sweep must still keep id 6.
  time_wait.OnTimer(at(12999));
  EXPECT_EQ(1u, time_wait.size());
  time_wait.OnTimer(at(14000));
  EXPECT_EQ(0u, time_wait.size());
}

}  // namespace
}  // namespace kelto::kut
