#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/kut/base/block_deque.h"
#include "engine/kut/base/circular_deque.h"
#include "engine/kut/base/lru_cache.h"
#include "engine/kut/base/one_block_arena.h"
#include "engine/kut/base/optional.h"
#include "engine/kut/base/packet_number_indexed_queue.h"
#include "engine/kut/base/packet_number_queue.h"
#include "engine/kut/base/small_map.h"
#include "engine/kut/base/small_vector.h"
#include "engine/kut/base/unclear_vector.h"
#include "engine/kut/base/windowed_filter.h"
#include "testing/engine/kut_log_capture.h"
#include "tests/engine/runtime/room_refusal.h"

namespace kelto {
namespace kut {
namespace {

std::string Text(const PacketNumberQueue& q) {
  std::ostringstream os;
  os << q;
  return os.str();
}

PacketNumberQueue Queue(std::initializer_list<std::pair<uint32_t, uint32_t>> ranges) {
  PacketNumberQueue q;
  for (const auto& r : ranges) q.AddRange(r.first, r.second);
  return q;
}

TEST(PacketNumberQueueTest, AddMergesNeighboursAndWrapsAround) {
  PacketNumberQueue q;
  q.Add(5);
  q.Add(7);
  q.Add(6);
  EXPECT_EQ(Text(q), "{[5, 8)}");
  q.Add(6);
  EXPECT_EQ(Text(q), "{[5, 8)}");
  q.Add(4);
  EXPECT_EQ(Text(q), "{[4, 8)}");
  q.Add(1);
  q.Add(10);
  q.Add(9);
  EXPECT_EQ(Text(q), "{[1, 2) [4, 8) [9, 11)}");
  q.Add(8);
  EXPECT_EQ(Text(q), "{[1, 2) [4, 11)}");
  q.Add(PacketNumber());
  EXPECT_EQ(Text(q), "{[1, 2) [4, 11)}");

  PacketNumberQueue wrap;
  wrap.Add(0xFFFFFF);
  wrap.Add(0);
  EXPECT_EQ(Text(wrap), "{[16777215, 1)}");
  EXPECT_EQ(wrap.Min().value(), 0xFFFFFFu);
  EXPECT_EQ(wrap.Max().value(), 0u);
}

TEST(PacketNumberQueueTest, RemovalsReportWhetherTheBoundsMoved) {
  PacketNumberQueue q = Queue({{5, 8}, {9, 12}});
  EXPECT_TRUE(q.RemoveUpTo(10));
  EXPECT_EQ(Text(q), "{[10, 12)}");
  PacketNumberQueue same = Queue({{5, 8}, {9, 12}});
  EXPECT_FALSE(same.RemoveUpTo(5));
  EXPECT_EQ(Text(same), "{[5, 8) [9, 12)}");
  EXPECT_TRUE(same.RemoveDownTo(9));
  EXPECT_EQ(Text(same), "{[5, 8) [9, 10)}");

  PacketNumberQueue range = Queue({{5, 12}});
  range.RemoveRange(6, 10);
  EXPECT_EQ(Text(range), "{[5, 6) [10, 12)}");
  PacketNumberQueue all = Queue({{5, 12}});
  all.RemoveRange(5, 12);
  EXPECT_TRUE(all.Empty());
  PacketNumberQueue middle = Queue({{1, 3}, {5, 7}, {9, 11}, {13, 15}});
  middle.RemoveRange(2, 10);
  EXPECT_EQ(Text(middle), "{[1, 2) [10, 11) [13, 15)}");
}

TEST(PacketNumberQueueTest, AddRangeInTheMiddleIsLoggedAndDropped) {
  testing::ScopedLogCapture log;
  PacketNumberQueue q = Queue({{5, 8}, {30, 40}});
  q.AddRange(20, 25);
  EXPECT_EQ(Text(q), "{[5, 8) [30, 40)}");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].second,
            "AddRange only supports adding packets above or below the current min:5 and max:39, but adding [20,25)");
  q.AddRange(40, 42);
  q.AddRange(1, 3);
  EXPECT_EQ(Text(q), "{[1, 3) [5, 8) [30, 42)}");
}

TEST(PacketNumberIndexedQueueTest, FillsGapsBothWaysAndCleansTheFront) {
  PacketNumberIndexedQueue<int, int> q(-1);
  q.Emplace(10, 100);
  q.Emplace(13, 130);
  EXPECT_EQ(q.entry_slots_used(), 4u);
  EXPECT_EQ(q.GetEntry(11), nullptr);
  q.Emplace(8, 80);
  EXPECT_EQ(q.first_packet().value(), 8u);
  EXPECT_EQ(q.GetEntry(9), nullptr);
  EXPECT_EQ(q.number_of_present_entries(), 3u);
  q.Emplace(12, 120);
  EXPECT_EQ(q.number_of_present_entries(), 4u);
  EXPECT_EQ(*q.GetEntry(12), 120);
  EXPECT_TRUE(q.Remove(8));
  EXPECT_EQ(q.first_packet().value(), 10u);
  EXPECT_TRUE(q.Remove(10));
  EXPECT_EQ(q.first_packet().value(), 12u);
  EXPECT_EQ(q.last_present_packet().value(), 13u);

  testing::ScopedLogCapture log;
  EXPECT_FALSE(q.Emplace(PacketNumber(), 1));
  EXPECT_TRUE(log.Contains("Try to insert an uninitialized packet number"));
  q.RemoveRange(0, 100);
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_FALSE(q.first_packet().IsInitialized());
}

TEST(CircularDequeTest, GrowsToThreeThenDoublesAndKeepsOrder) {
  CircularDeque<int> d;
  d.push_back(1);
  EXPECT_EQ(d.capacity(), 3u);
  d.push_back(2);
  d.push_front(0);
  d.push_back(3);
  EXPECT_EQ(d.capacity(), 6u);
  EXPECT_EQ(std::vector<int>(d.begin(), d.end()), (std::vector<int>{0, 1, 2, 3}));
  d.erase(d.begin());
  d.insert(d.begin() + 1, 9);
  EXPECT_EQ(std::vector<int>(d.begin(), d.end()), (std::vector<int>{1, 9, 2, 3}));
  d.erase(d.begin() + 1, d.begin() + 3);
  EXPECT_EQ(std::vector<int>(d.begin(), d.end()), (std::vector<int>{1, 3}));

  // Inserting in the middle of a full deque grows it while the last element moves back.
  CircularDeque<std::string> full;
  for (const char* s : {"a", "b", "d"}) full.push_back(s);
  ASSERT_EQ(full.capacity(), 3u);
  full.insert(full.begin() + 2, "c");
  EXPECT_EQ(std::vector<std::string>(full.begin(), full.end()), (std::vector<std::string>{"a", "b", "c", "d"}));
  full.push_back(full.front());
  EXPECT_EQ(full.back(), "a");
  testing::ScopedLogCapture log;
  d.clear();
  d.pop_front();
  EXPECT_TRUE(log.Contains("Check failed: size()"));
}

// Elements stay where they were built while the deque grows block by block; indexing and iterators run across
// block boundaries in order, and every element is destroyed once.
TEST(BlockDequeTest, ElementsNeverMoveAndKeepTheirOrderAcrossBlocks) {
  auto token = std::make_shared<int>(0);
  BlockDeque<std::pair<int, std::shared_ptr<int>>, 4> d;
  std::vector<const void*> addresses;
  for (int i = 0; i < 11; ++i) addresses.push_back(&d.emplace_back(i, token));
  for (int i = 0; i < 11; ++i) EXPECT_EQ(&d[static_cast<size_t>(i)], addresses[static_cast<size_t>(i)]);
  EXPECT_EQ(d.capacity(), 12u);
  d.pop_front();
  d.pop_front();
  d.pop_back();
  std::vector<int> seen;
  for (const auto& element : d) seen.push_back(element.first);
  EXPECT_EQ(seen, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ((d.begin() + 5)->first, 7);
  EXPECT_EQ(d.end() - d.begin(), 8);
  EXPECT_EQ(d.front().first, 2);
  EXPECT_EQ(d.back().first, 9);
  EXPECT_EQ(token.use_count(), 9);
  d.clear();
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(d.capacity(), 0u);
  EXPECT_EQ(d.emplace_back(42, nullptr).first, 42);
  EXPECT_EQ(d.size(), 1u);

  testing::ScopedLogCapture log;
  d.pop_front();
  d.pop_front();
  EXPECT_TRUE(log.Contains("Check failed: size_ != 0"));
}

// A window sliding forward at a steady length reuses its emptied blocks, also when its front goes in a burst of up
// to an eighth of its blocks; once it shrinks, blocks beyond the few kept spares are freed, and an empty one holds
// nothing.
TEST(BlockDequeTest, ASlidingWindowReusesBlocksAndAShrunkOneFreesThem) {
  using Window = BlockDeque<int, 4>;
  Window d;
  for (int i = 0; i < 40; ++i) d.emplace_back(i);
  const size_t held = d.capacity();
  EXPECT_EQ(held, 40u);
  for (int i = 40; i < 4000; ++i) {
    d.emplace_back(i);
    d.pop_front();
  }
  EXPECT_LE(d.capacity(), held + 4);
  EXPECT_EQ(d.front(), 3960);
  EXPECT_EQ(d.back(), 3999);

  Window burst;
  for (int i = 0; i < 256; ++i) burst.emplace_back(i);
  ASSERT_EQ(burst.capacity(), 256u);
  for (int i = 0; i < 28; ++i) burst.pop_front();
  EXPECT_EQ(burst.capacity(), 256u) << "a burst of 7 blocks out of 64 is kept for the back";
  for (int i = 0; i < 60; ++i) burst.pop_front();
  EXPECT_EQ(burst.capacity(), (42u + 5u) * 4);
  while (!burst.empty()) burst.pop_front();
  EXPECT_EQ(burst.capacity(), 0u);

  while (d.size() > 2) d.pop_front();
  EXPECT_EQ(d.capacity(), (1 + Window::kMinSpareBlocks) * 4);
  EXPECT_EQ(d[0], 3998);
  EXPECT_EQ(d[1], 3999);
}

// Replacing the back element destroys the old one in its slot and builds the new one there: a lone element keeps
// its small block (an empty queue gives its blocks up), and one at a block's start keeps that block.
TEST(BlockDequeTest, ReplacingTheBackKeepsItsSlotAndItsBlock) {
  auto token = std::make_shared<int>(0);
  BlockDeque<std::pair<int, std::shared_ptr<int>>, 4> d;
  const void* lone = &d.emplace_back(0, token);
  for (int i = 1; i < 100; ++i) EXPECT_EQ(&d.replace_back(i, token), lone);
  EXPECT_EQ(d.size(), 1u);
  EXPECT_EQ(d.back().first, 99);
  EXPECT_EQ(token.use_count(), 2);
  for (int i = 100; i < 104; ++i) d.emplace_back(i, token);
  const size_t held = d.capacity();
  const void* first_of_block = &d.back();
  EXPECT_EQ(&d.replace_back(7, token), first_of_block);
  EXPECT_EQ(d.capacity(), held);
  EXPECT_EQ(d.size(), 5u);
  EXPECT_EQ(d[3].first, 102);
  EXPECT_EQ(d.back().first, 7);
  EXPECT_EQ(token.use_count(), 6);
}

// A short queue keeps a small first block: sliding at a length of three it stays at eight slots, and growing it
// doubles that block up to a whole one before further blocks follow, keeping every element and the order.
TEST(BlockDequeTest, AShortQueueKeepsASmallFirstBlockThatDoublesUpToAWholeOne) {
  BlockDeque<std::string, 64> d;
  for (int i = 0; i < 3; ++i) d.emplace_back(std::to_string(i));
  EXPECT_EQ(d.capacity(), 8u);
  for (int i = 3; i < 1000; ++i) {
    d.emplace_back(std::to_string(i));
    d.pop_front();
  }
  EXPECT_EQ(d.capacity(), 8u);
  EXPECT_EQ(d.front(), "997");
  for (int i = 1000; i < 1014; ++i) d.emplace_back(std::to_string(i));
  EXPECT_EQ(d.capacity(), 32u);
  for (int i = 1014; i < 1061; ++i) d.emplace_back(std::to_string(i));
  EXPECT_EQ(d.capacity(), 64u);
  d.emplace_back("1061");
  EXPECT_EQ(d.capacity(), 128u);
  ASSERT_EQ(d.size(), 65u);
  for (size_t i = 0; i < d.size(); ++i) EXPECT_EQ(d[i], std::to_string(997 + i));
}

// A deque copied into again and again (an ack built from the collector's queues) keeps its storage, and a copy
// into a small one grows it; either way the elements and their order are the source's.
TEST(CircularDequeTest, CopyAssignmentKeepsRoomyStorageAndGrowsSmallStorage) {
  CircularDeque<std::string> roomy;
  for (int i = 0; i < 20; ++i) roomy.push_back("x");
  const size_t capacity = roomy.capacity();
  CircularDeque<std::string> source;
  source.push_back("a");
  source.push_front("z");
  roomy = source;
  EXPECT_EQ(roomy.capacity(), capacity);
  EXPECT_EQ(std::vector<std::string>(roomy.begin(), roomy.end()), (std::vector<std::string>{"z", "a"}));
  CircularDeque<std::string> small;
  small.push_back("y");
  for (int i = 0; i < 10; ++i) source.push_back(std::to_string(i));
  small = source;
  EXPECT_EQ(small.size(), 12u);
  EXPECT_EQ(small.front(), "z");
  EXPECT_EQ(small.back(), "9");
}

// Storage of 16 KiB or more (a ring, a whole block of a block deque) is in pages of its own, so that a burst's
// backlog goes back to the system; smaller storage stays in the heap. Pages refused, the storage comes from the heap
// and holds the same elements (the sanitizer build reports a room freed the wrong way).
TEST(PagedContainerStorageTest, LargeStorageAsksForPagesAndHoldsItsElementsInTheHeapWhenRefused) {
  struct Record {
    uint64_t number;
    char padding[248];
  };
  static_assert(memory::kPagedRoomMin == 16 * 1024, "the counts below follow the 16 KiB bound");
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "pages refused" : "pages had");
    // Refusing nothing but a size no storage here asks for, the seam counts nothing: it only stands by.
    memory::testsupport::ScopedRoomRefusal refusal({false, refused ? 0u : 1u});
    CircularDeque<uint64_t> small;
    for (uint64_t i = 0; i < 1500; ++i) small.push_back(i);  // 1,537 slots: 12 KiB
    BlockDeque<uint64_t, 256> small_blocks;  // 2 KiB blocks
    for (uint64_t i = 0; i < 4000; ++i) small_blocks.emplace_back(i);
    EXPECT_EQ(0u, refusal.refused());

    CircularDeque<uint64_t> ring;
    for (uint64_t i = 0; i < 20000; ++i) ring.push_back(i);  // 3,073 slots (24 KiB) and three doublings past them
    for (uint64_t i = 0; i < 5000; ++i) ring.pop_front();
    for (uint64_t i = 20000; i < 25000; ++i) ring.push_back(i);  // wraps in the large ring
    BlockDeque<Record, 256> records;
    for (uint64_t i = 0; i < 1000; ++i) records.emplace_back().number = i;
    for (int i = 0; i < 300; ++i) records.pop_front();  // a whole block (64 KiB) goes to the spares
    // Four rings, and the records' first block twice (16 and 32 KiB) before its four whole blocks.
    EXPECT_EQ(refused ? 4u + 2u + 4u : 0u, refusal.refused());
    ASSERT_EQ(20000u, ring.size());
    for (size_t i = 0; i < ring.size(); ++i) ASSERT_EQ(5000u + i, ring[i]);
    ASSERT_EQ(700u, records.size());
    for (size_t i = 0; i < records.size(); ++i) ASSERT_EQ(300u + i, records[i].number);
    CircularDeque<uint64_t> moved(std::move(ring));
    EXPECT_EQ(24999u, moved.back());
    records.clear();
    EXPECT_EQ(0u, records.capacity());
  }
}

TEST(LruCacheTest, LookupRefreshesAndInsertEvictsTheOldest) {
  LRUCache<std::string, int> cache(2);
  cache.Insert("a", std::make_unique<int>(1));
  cache.Insert("b", std::make_unique<int>(2));
  ASSERT_NE(cache.Lookup("a"), nullptr);
  cache.Insert("c", std::make_unique<int>(3));
  EXPECT_EQ(cache.Lookup("b"), nullptr);
  EXPECT_EQ(*cache.Lookup("a"), 1);
  EXPECT_EQ(*cache.Lookup("c"), 3);
}

struct Big {
  char bytes[80];
  static int destroyed;
  ~Big() { ++destroyed; }
};
int Big::destroyed = 0;

TEST(OneBlockArenaTest, SecondObjectGoesToTheHeapWithALogLine) {
  testing::ScopedLogCapture log;
  OneBlockArena<80> arena;
  {
    ArenaScopedPtr<Big> first = arena.New<Big>();
    EXPECT_TRUE(first.is_from_arena());
    ArenaScopedPtr<Big> second = arena.New<Big>();
    EXPECT_FALSE(second.is_from_arena());
    EXPECT_TRUE(log.Contains(", max size was 80, failing request was 80, end of arena was 80"));
  }
  EXPECT_EQ(Big::destroyed, 2);
}

TEST(SmallContainersTest, OptionalUnclearVectorSmallVectorAndFilter) {
  testing::ScopedLogCapture log;
  Optional<int> empty;
  empty.value();
  EXPECT_TRUE(log.Contains("Check failed: storage_.is_populated_"));
  Optional<int> set(4);
  empty = set;
  EXPECT_EQ(*empty, 4);
  empty = Optional<int>();
  EXPECT_FALSE(empty.has_value());

  UnclearVector<std::string> v;
  v.AllocateBack() = "old";
  v.clear();
  EXPECT_EQ(v.AllocateBack(), "old");

  container::SmallVector<int, 4> small{1, 2, 3, 4};
  EXPECT_EQ(small.capacity(), 4u);
  small.push_back(5);
  EXPECT_EQ(small.capacity(), 9u);
  EXPECT_EQ(small[4], 5);
  container::SmallVector<std::string, 1> strings{"a", "b"};
  EXPECT_EQ(strings.capacity(), 3u);
  EXPECT_EQ(strings[1], "b");

  WindowedFilter<int, MaxFilter<int>, int64_t, int64_t> filter(10, 0, 0);
  filter.Update(5, 1);
  filter.Update(3, 5);
  EXPECT_EQ(filter.GetBest(), 5);
  EXPECT_EQ(filter.GetSecondBest(), 3);
  filter.Update(2, 12);
  EXPECT_EQ(filter.GetBest(), 3);
  EXPECT_EQ(filter.GetThirdBest(), 2);
}

// The entries in visiting order, as "key=value" words.
template <typename M>
std::string Entries(const M& map) {
  std::string out;
  map.ForEach([&](int key, int value) { out += std::to_string(key) + "=" + std::to_string(value) + " "; });
  return out;
}

TEST(SmallMapTest, InlineEntriesKeepTheirOrderThroughErasingAndTheFullMapTakesOverPastN) {
  struct Case {
    int entries;
    bool full;
    const char* after_erase;     // key 2 erased
    const char* visited;         // keys EraseIf saw
    const char* after_erase_if;  // odd keys removed, the rest raised by 100
  };
  const Case cases[] = {
      {3, false, "6=60 5=50 ", "6 5 ", "6=160 "},
      {4, false, "6=60 5=50 8=80 ", "6 5 8 ", "6=160 8=180 "},
      {6, true, "3=30 5=50 6=60 7=70 8=80 ", "3 5 6 7 8 ", "6=160 8=180 "},
  };
  // Out of order, so that the inline order shows.
  const int keys[] = {6, 2, 5, 8, 3, 7};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    SmallMap<std::map<int, int>, 4> map;
    for (int i = 0; i < c.entries; ++i) map[keys[i]] = keys[i] * 10;
    EXPECT_EQ(map.UsingFullMap(), c.full);
    EXPECT_EQ(map.size(), static_cast<size_t>(c.entries));
    EXPECT_EQ(map.erase(2), 1u);
    EXPECT_EQ(map.erase(2), 0u);
    EXPECT_EQ(Entries(map), c.after_erase);
    std::string visited;
    map.EraseIf([&](int key, int& value) {
      visited += std::to_string(key) + " ";
      value += 100;
      return key % 2 == 1;
    });
    EXPECT_EQ(visited, c.visited);
    EXPECT_EQ(Entries(map), c.after_erase_if);
    EXPECT_EQ(map.Find(5), nullptr);
    map.clear();
    EXPECT_FALSE(map.UsingFullMap());
    map[7] = 70;
    EXPECT_EQ(Entries(map), "7=70 ");
  }
}

}  // namespace
}  // namespace kut
}  // namespace kelto
