#include "engine/kut/base/packet_number_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace kelto::kut {
namespace {

// The same set kept as a map by distance from a base, which serial order makes a plain integer order.
class ModelSet {
 public:
  explicit ModelSet(PacketNumber base) : base_(base) {}
  bool Insert(PacketNumber p) { return numbers_.insert({Key(p), p}).second; }
  bool Contains(PacketNumber p) const { return numbers_.count(Key(p)) != 0; }
  void RemoveBefore(PacketNumber p) { numbers_.erase(numbers_.begin(), numbers_.lower_bound(Key(p))); }
  PacketNumber LastBefore(PacketNumber p) const {
    auto it = numbers_.lower_bound(Key(p));
    return it == numbers_.begin() ? PacketNumber() : std::prev(it)->second;
  }
  PacketNumber First() const { return numbers_.empty() ? PacketNumber() : numbers_.begin()->second; }
  size_t size() const { return numbers_.size(); }

 private:
  // Numbers up to a quarter of the space before the base sort first.
  int64_t Key(PacketNumber p) const {
    const uint32_t d = p.DistanceFrom(base_);
    return d < 0xC00000 ? static_cast<int64_t>(d) : static_cast<int64_t>(d) - 0x1000000;
  }
  PacketNumber base_;
  std::map<int64_t, PacketNumber> numbers_;
};

// Numbers within a window of `span` starting at `base`, each once, in the order the case names.
std::vector<PacketNumber> Arrivals(const char* order, PacketNumber base, uint32_t span, uint32_t stride) {
  std::vector<PacketNumber> out;
  for (uint32_t d = 0; d < span; d += stride) out.push_back(base.Plus(d));
  const std::string name(order);
  if (name == "evens then odds") {
    std::stable_partition(out.begin(), out.end(),
                          [&](PacketNumber p) { return p.DistanceFrom(base) / stride % 2 == 0; });
  } else if (name == "shuffled") {
    std::shuffle(out.begin(), out.end(), std::mt19937(7));
  } else if (name == "descending") {
    std::reverse(out.begin(), out.end());
  }
  return out;
}

TEST(PacketNumberSetTest, AnswersAsAnOrderedSetInAnyArrivalOrderAcrossTheWrap) {
  struct Case {
    const char* order;
    uint32_t base;
    uint32_t span;
    uint32_t stride;
  } cases[] = {
      {"in order", 0xFFF000, 20000, 1},          {"evens then odds", 0xFFE800, 20000, 1},
      {"shuffled", 0xFFD000, 30000, 1},          {"descending", 100, 20000, 1},
      {"shuffled", 0xF80000, 1000000, 997},      {"evens then odds", 0xFFFFF0, 1000000, 4093},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.order << " from " << c.base << " stride " << c.stride);
    const PacketNumber base(c.base);
    PacketNumberSet set;
    ModelSet model(base);
    std::vector<PacketNumber> arrivals = Arrivals(c.order, base, c.span, c.stride);
    std::mt19937 random(11);
    for (size_t i = 0; i < arrivals.size(); ++i) {
      ASSERT_EQ(set.Insert(arrivals[i]), model.Insert(arrivals[i])) << i;
      ASSERT_FALSE(set.Insert(arrivals[i])) << i;
      if (i % 97 != 0) continue;
      // Probe around a present number and a random one: membership and the present number just before.
      const uint32_t around = random() % (c.span + 2 * PacketNumberSet::kBlockBits);
      const PacketNumber probe = base.Plus(around).Minus(PacketNumberSet::kBlockBits);
      for (PacketNumber p : {arrivals[i], arrivals[i].Next(), arrivals[i].Prev(), probe}) {
        ASSERT_EQ(set.Contains(p), model.Contains(p)) << p;
        ASSERT_EQ(set.LastBefore(p), model.LastBefore(p)) << p;
      }
      ASSERT_EQ(set.size(), model.size());
      ASSERT_EQ(set.First(), model.First());
    }
    ASSERT_EQ(set.size(), arrivals.size());
    // Removal from the front in steps that cut blocks in the middle, down to nothing.
    for (uint32_t cut = 1000; cut < c.span + 3000; cut += 2711) {
      set.RemoveBefore(base.Plus(cut));
      model.RemoveBefore(base.Plus(cut));
      ASSERT_EQ(set.size(), model.size()) << cut;
      ASSERT_EQ(set.First(), model.First()) << cut;
      ASSERT_EQ(set.LastBefore(PacketNumber()), model.LastBefore(base.Plus(c.span + 1))) << cut;
    }
    EXPECT_TRUE(set.empty());
  }
}

TEST(PacketNumberSetTest, BlocksExistOnlyWhereNumbersArePresentAndGoWithThem) {
  PacketNumberSet set;
  EXPECT_EQ(set.LastBefore(PacketNumber()), PacketNumber());
  EXPECT_FALSE(set.Insert(PacketNumber()));
  EXPECT_FALSE(set.Contains(PacketNumber()));
  // Numbers a million apart: a block each and a directory slot per block spanned, not a bit per skipped number.
  for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(set.Insert(PacketNumber(10 + i * 1000000)));
  const size_t four_blocks = set.RoomBytes();
  EXPECT_LT(four_blocks, 4 * (PacketNumberSet::kBlockBits / 8 + 8) + 3000000 / PacketNumberSet::kBlockBits * 8 * 2);
  EXPECT_EQ(set.LastBefore(3000010), PacketNumber(2000010));
  EXPECT_EQ(set.LastBefore(2000010), PacketNumber(1000010));
  EXPECT_FALSE(set.Contains(1000011));
  // A number inside a skipped range takes a block between the others.
  ASSERT_TRUE(set.Insert(PacketNumber(1500000)));
  EXPECT_EQ(set.LastBefore(2000010), PacketNumber(1500000));
  EXPECT_EQ(set.LastBefore(1500000), PacketNumber(1000010));
  // Emptied blocks go, but for a couple kept for the next ones.
  set.RemoveBefore(PacketNumber(2500000));
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(set.First(), PacketNumber(3000010));
  EXPECT_LT(set.RoomBytes(), four_blocks);
  set.Clear();
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.First(), PacketNumber());
  EXPECT_LE(set.RoomBytes(), 2 * (PacketNumberSet::kBlockBits / 8 + 8) + 512);
}

}  // namespace
}  // namespace kelto::kut
