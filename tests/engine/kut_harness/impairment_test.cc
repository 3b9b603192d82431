/*
 * Feeds synthetic datagrams with chosen timestamps into an ImpairmentModel and checks the verdict
 * each one gets: its fate and the times at which it would be delivered. Time is only a number
 * passed to Process, so no test sleeps or opens a socket. Most tests fill in an ImpairmentProfile,
 * build a model with a fixed seed and go through Feed; the rest of the input goes straight to
 * Process. The model carries state from one datagram to the next, such as backlog and burst state,
 * so the order of the calls matters.
 */
#include "testing/engine/impairment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelto::testing {
namespace {

// Sends `count` datagrams of `size` bytes every `gap_us` and returns the verdicts.
std::vector<Verdict> Feed(ImpairmentModel& model, int count, size_t size, int64_t gap_us) {
  // The content is all zeros and shared by the whole run. Verdict i belongs to the datagram sent
  // at i * gap_us, which is how the tests below rebuild send times.
  std::vector<uint8_t> bytes(size, 0);
  std::vector<Verdict> out;
  for (int i = 0; i < count; ++i) out.push_back(model.Process(i * gap_us, bytes.data(), bytes.size()));
  return out;
}

TEST(ImpairmentModelTest, AnEmptyProfilePassesEverythingAtOnceInOrder) {
  ImpairmentModel model({}, 1);
  auto verdicts = Feed(model, 100, 1200, 1000);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(verdicts[i].fate, Fate::kDelivered);
    ASSERT_EQ(verdicts[i].deliver_at_us.size(), 1u);
    EXPECT_EQ(verdicts[i].deliver_at_us[0], i * 1000);
  }
}

TEST(ImpairmentModelTest, TheSameSeedGivesTheSameTraceAndAnotherSeedAnother) {
  ImpairmentProfile profile;
  profile.loss = 0.1;
  profile.delay_us = 20000;
  profile.jitter_us = 5000;
  profile.reorder = 0.05;
  auto trace = [&](uint64_t seed) {
    ImpairmentModel model(profile, seed);
    std::vector<int64_t> out;
    // A dropped datagram becomes -1, so the comparison covers which ones were lost as well as when
    // the others arrive. Real times here start at 20000 - 5000 = 15000, so the two cannot be
    // confused.
    for (const Verdict& v : Feed(model, 500, 100, 1000)) out.push_back(v.deliver_at_us.empty() ? -1 : v.deliver_at_us[0]);
    return out;
  };
  EXPECT_EQ(trace(7), trace(7));
  EXPECT_NE(trace(7), trace(8));
}

TEST(ImpairmentModelTest, BernoulliLossDropsAboutItsShare) {
  ImpairmentProfile profile;
  profile.loss = 0.05;
  ImpairmentModel model(profile, 3);
  int lost = 0;
  for (const Verdict& v : Feed(model, 20000, 100, 100)) {
    if (v.fate == Fate::kLoss) {
      EXPECT_TRUE(v.deliver_at_us.empty());
      ++lost;
    }
  }
  // 20000 * 0.05 gives 1000 expected losses with a standard deviation near 31, so the bounds lie
  // almost five deviations away on either side.
  EXPECT_GT(lost, 850);
  EXPECT_LT(lost, 1150);
}

TEST(ImpairmentModelTest, GilbertElliottLosesInBursts) {
  ImpairmentProfile profile;
  profile.good_to_bad = 0.01;
  profile.bad_to_good = 0.25;
  profile.loss_in_bad = 1;
  ImpairmentModel model(profile, 5);
  int bursts = 0, lost = 0, run = 0, longest = 0;
  for (const Verdict& v : Feed(model, 20000, 100, 100)) {
    EXPECT_NE(v.fate, Fate::kLoss);  // the good state never loses here
    if (v.fate == Fate::kBurstLoss) {
      ++lost;
      // The old value of run is 0 only at the first loss after a survivor, which opens a new
      // burst. After the increment, run is the burst's length so far.
      if (run++ == 0) ++bursts;
      longest = std::max(longest, run);
    } else {
      run = 0;
    }
  }
  ASSERT_GT(bursts, 0);
  // Mean burst length is 1 / bad_to_good = 4 datagrams.
  EXPECT_GT(static_cast<double>(lost) / bursts, 3.0);
  EXPECT_LT(static_cast<double>(lost) / bursts, 5.0);
  // A burst reaches 8 with probability 0.75^7, about 13 percent, so some of the roughly 190 bursts
  // should. Independent losses at the same overall share would hardly ever line up like that.
  EXPECT_GE(longest, 8);
}

TEST(ImpairmentModelTest, DelayAndJitterStayInBoundsAndKeepOrder) {
  ImpairmentProfile profile;
  profile.delay_us = 20000;
  profile.jitter_us = 5000;
  ImpairmentModel model(profile, 11);
  int64_t last = 0;
  auto verdicts = Feed(model, 2000, 100, 1000);
  for (int i = 0; i < 2000; ++i) {
    int64_t at = verdicts[i].deliver_at_us[0];
    // The earliest arrival is 20000 - 5000 after sending. The latest is 20000 + 5000, or the
    // previous arrival if that is later: with due times of 25000 and then 16000, the second may be
    // put back to 25000 to keep the order.
    EXPECT_GE(at, i * 1000 + 15000);
    EXPECT_LE(at, std::max(last, i * 1000 + int64_t{25000}));
    EXPECT_GE(at, last);
    last = at;
  }
}

TEST(ImpairmentModelTest, ReorderedDatagramsAreOvertakenByTheNextOnes) {
  ImpairmentProfile profile;
  profile.delay_us = 1000;
  profile.reorder = 0.1;
  profile.reorder_extra_us = 5000;
  ImpairmentModel model(profile, 13);
  auto verdicts = Feed(model, 1000, 100, 1000);
  int overtaken = 0;
  for (int i = 0; i + 1 < 1000; ++i) {
    // A held datagram arrives 1000 + 5000 us after sending. Its successor, sent 1000 us later and
    // not held, arrives at i * 1000 + 2000 and so overtakes it. Two held in a row keep their
    // order, so they are not counted.
    bool held = verdicts[i].deliver_at_us[0] == i * 1000 + 6000;
    bool next_held = verdicts[i + 1].deliver_at_us[0] == (i + 1) * 1000 + 6000;
    if (held && !next_held) {
      EXPECT_LT(verdicts[i + 1].deliver_at_us[0], verdicts[i].deliver_at_us[0]);
      ++overtaken;
    }
  }
  // A held datagram followed by one not held is expected about 999 * 0.1 * 0.9 = 90 times.
  EXPECT_GT(overtaken, 50);
  EXPECT_LT(overtaken, 130);
}

TEST(ImpairmentModelTest, DuplicatesArriveTwiceAtTheSameTime) {
  ImpairmentProfile profile;
  profile.duplicate = 0.5;
  ImpairmentModel model(profile, 17);
  int duplicated = 0;
  for (const Verdict& v : Feed(model, 100, 100, 1000)) {
    if (v.fate != Fate::kDuplicated) continue;
    ++duplicated;
    ASSERT_EQ(v.deliver_at_us.size(), 2u);
    EXPECT_EQ(v.deliver_at_us[0], v.deliver_at_us[1]);
  }
  // Without this bound the test would pass when nothing was duplicated, as the loop would then
  // check nothing.
  EXPECT_GT(duplicated, 30);
}

TEST(ImpairmentModelTest, TheTokenBucketPacesAfterItsBurstAndTailDropsBeyondItsQueue) {
  ImpairmentProfile profile;
  profile.rate_bps = 8000000;  // one byte per microsecond
  profile.burst_bytes = 2000;
  profile.queue_limit_bytes = 5000;
  ImpairmentModel model(profile, 1);
  auto verdicts = Feed(model, 8, 1000, 0);  // all at time 0
  // Two fit the burst, the next leave one per 1000 us; the eighth finds 5000 bytes waiting.
  std::vector<int64_t> expected = {0, 0, 1000, 2000, 3000, 4000, 5000};
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(verdicts[i].fate, Fate::kDelivered) << i;
    EXPECT_EQ(verdicts[i].deliver_at_us[0], expected[i]) << i;
  }
  // Datagrams three to seven wait with 1000 bytes each, which fills the 5000-byte limit exactly;
  // reaching the limit is allowed, going beyond it is not.
  for (size_t i = expected.size(); i < 8; ++i) EXPECT_EQ(verdicts[i].fate, Fate::kQueueDrop) << i;
  // Once the backlog drained, the bucket passes the next one when its credit allows.
  std::vector<uint8_t> bytes(1000);
  Verdict later = model.Process(10000, bytes.data(), bytes.size());
  ASSERT_EQ(later.fate, Fate::kDelivered);
  // The last queued datagram left at 5000, and the 5000 us since then earn far more than the 1000
  // bytes needed, so this one leaves on arrival.
  EXPECT_EQ(later.deliver_at_us[0], 10000);
}

TEST(ImpairmentModelTest, DropsByMtuBlackholeAndPredicate) {
  ImpairmentProfile profile;
  profile.mtu = 1250;
  profile.blackholes_us = {{5000, 8000}};
  // The size check comes first because an empty datagram has no first byte to read.
  profile.drop_if = [](const uint8_t* data, size_t size) { return size > 0 && data[0] == 0x7A; };
  ImpairmentModel model(profile, 1);
  std::vector<uint8_t> big(1251, 0), fits(1250, 0), tagged = {0x7A, 1, 2};
  // The cases run in order on one model, so their times must not go backwards. The tagged datagram
  // is far below the size cap and outside the window, which leaves the predicate as the only
  // reason to drop it. The blackhole window includes its start and excludes its end.
  struct Case {
    const char* name;
    int64_t at_us;
    const std::vector<uint8_t>& bytes;
    Fate fate;
  } cases[] = {
      {"above the cap", 0, big, Fate::kMtuDrop},
      {"at the cap", 0, fits, Fate::kDelivered},
      {"tagged", 0, tagged, Fate::kPredicate},
      {"window start", 5000, fits, Fate::kBlackhole},
      {"inside window", 7999, fits, Fate::kBlackhole},
      {"window end", 8000, fits, Fate::kDelivered},
  };
  for (const Case& c : cases) EXPECT_EQ(model.Process(c.at_us, c.bytes.data(), c.bytes.size()).fate, c.fate) << c.name;
}

}  // namespace
}  // namespace kelto::testing
