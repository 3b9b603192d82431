/*
 * Checks a queue that keeps packet numbers in serial order with a value each, and spends room on
 * the numbers present instead of the gaps between them. Entries go in through Emplace in whatever
 * order they arrive, are looked up with Find and leave from the front or by range. Tables of cases
 * cover late arrivals and removals, with numbers that run past 0xFFFFFF to 0. The last test feeds
 * the same random steps to PacketNumberIndexedQueue and expects equal answers.
 */
#include "engine/kut/base/sparse_packet_number_queue.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/kut/base/packet_number_indexed_queue.h"

namespace kelto::kut {
namespace {

// Takes the queue by value and drains that copy, so a caller can list the numbers and go on using
// its own queue.
std::vector<uint32_t> NumbersInOrder(SparsePacketNumberQueue<int> queue) {
  std::vector<uint32_t> out;
  for (; !queue.empty(); queue.pop_front()) out.push_back(queue.front().number.value());
  return out;
}

TEST(SparsePacketNumberQueueTest, NumbersAMillionApartTakeOneEntryEach) {
  SparsePacketNumberQueue<int> queue;
  for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(queue.Emplace(PacketNumber(10 + i * 1000000), static_cast<int>(i)));
  EXPECT_EQ(queue.size(), 4u);
  // The numbers span three million, so room for six entries rules out a slot per skipped number.
  EXPECT_LE(queue.capacity(), 6u);
  ASSERT_NE(queue.Find(2000010), nullptr);
  EXPECT_EQ(*queue.Find(2000010), 2);
  // One below the front, one past the back, and numbers inside the gaps, some of them right beside
  // a present one.
  for (uint32_t absent : {9u, 11u, 999999u, 1000009u, 1000011u, 3000011u}) {
    EXPECT_EQ(queue.Find(absent), nullptr) << absent;
  }
  // A number inside a skipped range comes in once, between its neighbours.
  ASSERT_TRUE(queue.Emplace(PacketNumber(1500000), 7));
  EXPECT_EQ(*queue.Find(1500000), 7);
  EXPECT_EQ(NumbersInOrder(queue), (std::vector<uint32_t>{10, 1000010, 1500000, 2000010, 3000010}));
}

TEST(SparsePacketNumberQueueTest, LateNumbersTakeTheirPlaceAndARepeatOverwrites) {
  struct Case {
    const char* name;
    std::vector<uint32_t> arrivals;
    std::vector<uint32_t> order;
  } cases[] = {
      {"gap filled from the back", {5, 8, 7, 6}, {5, 6, 7, 8}},
      {"older than the front", {10, 13, 8}, {8, 10, 13}},
      {"into the front half", {1, 3, 20, 21, 22, 23, 2}, {1, 2, 3, 20, 21, 22, 23}},
      {"into the back half", {1, 2, 3, 4, 20, 22, 21}, {1, 2, 3, 4, 20, 21, 22}},
      {"across the wrap", {0xFFFFFE, 1, 0, 0xFFFFFF}, {0xFFFFFE, 0xFFFFFF, 0, 1}},
      {"a repeat", {4, 6, 4, 6}, {4, 6}},
  };
  for (const Case& c : cases) {
    SparsePacketNumberQueue<int> queue;
    int value = 0;
    // Values count the arrivals from 1, and a repeat must return true as well. For 4, 6, 4, 6 the
    // queue ends with two entries, and 6 holds 4, the value of its second arrival.
    for (uint32_t p : c.arrivals) ASSERT_TRUE(queue.Emplace(PacketNumber(p), ++value)) << c.name;
    EXPECT_EQ(NumbersInOrder(queue), c.order) << c.name;
    EXPECT_EQ(*queue.Find(c.arrivals.back()), value) << c.name;
  }
  SparsePacketNumberQueue<int> queue;
  // A number that was never set is refused and leaves no entry behind.
  EXPECT_FALSE(queue.Emplace(PacketNumber(), 1));
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.Find(PacketNumber()), nullptr);
}

// Offsets from a base; the table runs at a base where the numbers cross the wrap as well.
TEST(SparsePacketNumberQueueTest, RemovesRangesOfPresentNumbersWhateverTheirWidth) {
  const std::vector<uint32_t> held = {5, 6, 7, 1000005, 2000005, 2000006};
  struct Case {
    const char* name;
    uint32_t lower;
    uint32_t higher;
    std::vector<uint32_t> left;
  } cases[] = {
      {"a gap and its ends", 6, 1000006, {5, 2000005, 2000006}},
      {"the front, from before it", 0, 7, {7, 1000005, 2000005, 2000006}},
      {"the back, past it", 1000006, 3000000, {5, 6, 7, 1000005}},
      {"inside a gap", 8, 1000005, {5, 6, 7, 1000005, 2000005, 2000006}},
      {"all of it", 5, 2000007, {}},
      {"empty range", 7, 7, {5, 6, 7, 1000005, 2000005, 2000006}},
      {"reversed bounds", 2000006, 6, {5, 6, 7, 1000005, 2000005, 2000006}},
  };
  // From 0xFFF000 the wrap comes 4,096 numbers later, so offsets 5 to 7 lie before it and 1000005
  // onwards after it.
  for (uint32_t base : {0u, 0xFFF000u}) {
    auto at = [base](uint32_t offset) { return PacketNumber((base + offset) & PacketNumber::kMask); };
    auto offsets = [base](SparsePacketNumberQueue<int> queue) {
      std::vector<uint32_t> out;
      // Subtracting under the mask undoes the wrap: offset 1000005 from 0xFFF000 is stored as
      // 995909, and 995909 - 0xFFF000 masked to 24 bits is 1000005 again.
      for (uint32_t n : NumbersInOrder(std::move(queue))) out.push_back((n - base) & PacketNumber::kMask);
      return out;
    };
    SparsePacketNumberQueue<int> full;
    for (uint32_t offset : held) ASSERT_TRUE(full.Emplace(at(offset), static_cast<int>(offset)));
    for (const Case& c : cases) {
      SparsePacketNumberQueue<int> queue = full;
      // The lower bound goes and the higher one stays: 0 to 7 takes 5 and 6 but leaves 7. Neither
      // bound has to be present.
      queue.RemoveRange(at(c.lower), at(c.higher));
      EXPECT_EQ(offsets(queue), c.left) << c.name << " from " << base;
      for (uint32_t offset : c.left) {
        ASSERT_NE(queue.Find(at(offset)), nullptr) << c.name;
        // Each value equals its offset, so an entry that closed up over the removed ones without
        // its value would show here.
        EXPECT_EQ(*queue.Find(at(offset)), static_cast<int>(offset)) << c.name;
      }
    }
    SparsePacketNumberQueue<int> queue = full;
    // An unset bound makes the call remove nothing.
    queue.RemoveRange(PacketNumber(), at(7));
    EXPECT_EQ(queue.size(), held.size());
    // The bound itself stays, which leaves a single entry that is both first and last.
    queue.RemoveUpTo(at(2000006));
    EXPECT_EQ(offsets(queue), std::vector<uint32_t>{2000006});
    EXPECT_EQ(queue.first_packet(), at(2000006));
    EXPECT_EQ(queue.last_packet(), at(2000006));
    queue.clear();
    EXPECT_FALSE(queue.first_packet().IsInitialized());
  }
}

// Room comes back once the entries fill under a quarter of it, down to twice their number or the kept room; values
// changed in place stay with their numbers.
TEST(SparsePacketNumberQueueTest, GivesSpareRoomBackOnceUnderAQuarterIsUsed) {
  // Every third number from just before the wrap.
  auto at = [](uint32_t i) { return PacketNumber((0xFFFF00 + i * 3) & PacketNumber::kMask); };
  SparsePacketNumberQueue<int> queue;
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_TRUE(queue.Emplace(at(i), static_cast<int>(i)));
  const size_t full = queue.capacity();
  // Doubled through the index, so the check after the trim can tell these values from the ones
  // first put in.
  for (size_t i = 0; i < queue.size(); ++i) queue[i].value *= 2;
  // Rounded up, so that this many entries still fill a quarter and one fewer does not. A capacity
  // of 1,536 would give 384, and the 383 left after one more pop would trim it to 766.
  const size_t quarter = (full + 3) / 4;
  while (queue.size() > quarter) queue.pop_front();
  queue.ReleaseSpareRoom(16);
  EXPECT_EQ(queue.capacity(), full);  // a quarter is still in use
  queue.pop_front();
  queue.ReleaseSpareRoom(16);
  EXPECT_EQ(queue.capacity(), 2 * (quarter - 1));
  ASSERT_EQ(queue.size(), quarter - 1);
  // The pops took the oldest entries, so the survivors are the last ones put in, up to index 999.
  for (uint32_t i = 1000 - static_cast<uint32_t>(queue.size()); i < 1000; ++i) {
    ASSERT_NE(queue.Find(at(i)), nullptr) << i;
    EXPECT_EQ(*queue.Find(at(i)), static_cast<int>(2 * i));
  }
  queue.clear();
  queue.ReleaseSpareRoom(16);
  // Twice zero entries is less than the room to keep, so the 16 decides, and a second call finds
  // nothing more to give back.
  EXPECT_EQ(queue.capacity(), 16u);
  queue.ReleaseSpareRoom(16);
  EXPECT_EQ(queue.capacity(), 16u);
}

// The same arrivals and front removals as the dense indexed queue, over short and wide gaps, with reordering, repeats
// and numbers older than the front, across the wrap: both answer every lookup alike.
TEST(SparsePacketNumberQueueTest, AnswersAsTheDenseIndexedQueueDoes) {
  // The fixed seed makes each run take the same steps, so a failure can be repeated.
  std::mt19937 random(7);
  SparsePacketNumberQueue<int> sparse;
  PacketNumberIndexedQueue<int> dense;
  uint32_t newest = 0xFFF000;
  const uint32_t base = newest;
  for (int step = 0; step < 4000; ++step) {
    uint32_t roll = random() % 100;
    uint32_t p;
    if (roll < 60) {
      newest = (newest + 1) & PacketNumber::kMask;
      p = newest;
    } else if (roll < 65) {
      // A jump of 100 to 2,099 leaves a wide gap, which later steps may partly fill.
      newest = (newest + 100 + random() % 2000) & PacketNumber::kMask;
      p = newest;
    } else if (roll < 95) {
      // Up to 299 behind the newest: this can fill a gap, repeat a number or fall before the
      // front. The mask carries it back over the wrap, so 10 behind 5 is 0xFFFFFB.
      p = (newest - random() % 300) & PacketNumber::kMask;
    } else {
      // Both queues hold the same numbers, so one check for emptiness covers the two fronts.
      if (!dense.IsEmpty()) {
        PacketNumber first = dense.first_packet();
        ASSERT_EQ(sparse.front().number, first);
        EXPECT_EQ(sparse.front().value, *dense.GetEntry(first));
        dense.Remove(first);
        sparse.pop_front();
      }
      continue;
    }
    // The step number is the value, so a repeat brings a new one and a queue that kept the old
    // value would differ.
    ASSERT_TRUE(sparse.Emplace(PacketNumber(p), step));
    dense.Emplace(PacketNumber(p), step);
  }
  ASSERT_EQ(sparse.size(), dense.number_of_present_entries());
  // Late numbers reach at most 299 below the base, so starting 400 below takes in all of them and
  // some absent ones. The 2 added to the span carries the lookups one past the newest.
  const uint32_t low = base - 400;
  const uint32_t span = PacketNumber(newest).DistanceFrom(PacketNumber(low)) + 2;
  for (uint32_t d = 0; d < span; ++d) {
    PacketNumber p(static_cast<uint32_t>((low + d) & PacketNumber::kMask));
    const int* expected = dense.GetEntry(p);
    const int* got = sparse.Find(p);
    ASSERT_EQ(got == nullptr, expected == nullptr) << p.value();
    if (got != nullptr) {
      ASSERT_EQ(*got, *expected) << p.value();
    }
  }
}

}  // namespace
}  // namespace kelto::kut
