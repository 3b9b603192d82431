/*
 * Checks when and how large MTU probes are, and how padding owed at a given rate is paid out. Each
 * fixture is the delegate of the object it tests and records the callbacks, so a test feeds in
 * packet numbers, acks, losses or times and compares the record. No packets are really sent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/kut/network/mtu_prober.h"
#include "engine/kut/network/padding_generator.h"

namespace kelto::kut {
namespace {

Time At(int64_t ms) { return Time::FromMilliseconds(ms); }

class MtuProberTest : public ::testing::Test, public MtuProber::Delegate {
 protected:
  void TimeToProbeMtu(unsigned size) override { events_.push_back("probe " + std::to_string(size)); }
  void OnPathMtuIncreased(unsigned size) override { events_.push_back("mtu " + std::to_string(size)); }
  void OnProbeMtuFinished(unsigned current, unsigned target) override {
    events_.push_back("finish " + std::to_string(current) + "/" + std::to_string(target));
  }
  // Sends packets first..last and returns the numbers at which probes were asked for.
  std::vector<uint32_t> SendPackets(uint32_t first, uint32_t last) {
    std::vector<uint32_t> probes;
    for (uint32_t p = first; p <= last; ++p) {
      // A probe shows itself as a new event during the call, so comparing the sizes tells which
      // number triggered it.
      size_t before = events_.size();
      prober_.MaybeProbeMtu(PacketNumber(p));
      if (events_.size() > before) probes.push_back(p);
    }
    return probes;
  }

  MtuProber prober_{this, nullptr};
  std::vector<std::string> events_;
};

TEST_F(MtuProberTest, ASeriesOfThreeProbesWithDoublingGaps) {
  prober_.SetMtuDiscoveryTarget(1400);
  EXPECT_EQ(SendPackets(0, 400), (std::vector<uint32_t>{51, 102, 203}));
  // The first size is halfway between the starting 1000 and the target 1400. The gaps between the
  // probes are 51 and then 101 packets.
  EXPECT_EQ(events_[0], "probe 1200");
}

TEST_F(MtuProberTest, AnAckedProbeRaisesTheMtuAndTheNextProbeAimsHalfwayHigher) {
  prober_.SetMtuDiscoveryTarget(1400);
  SendPackets(0, 51);
  prober_.OnPacketAcked(1200);
  EXPECT_EQ(prober_.current_mtu(), 1200u);
  // The ack changes the size to (1200 + 1400) / 2 = 1300 but not the schedule: the second probe
  // still falls due at 102.
  EXPECT_EQ(SendPackets(52, 102), std::vector<uint32_t>{102});
  EXPECT_EQ(events_.back(), "probe 1300");
}

TEST_F(MtuProberTest, ThreeLostProbesFinishProbingAtTheCurrentMtu) {
  prober_.SetMtuDiscoveryTarget(1400);
  SendPackets(0, 51);
  prober_.OnPacketLost(1000);  // not the probe size
  // Losses are matched by size, so three reports of 1200 end the search although one probe was
  // sent. The loss of 1000 bytes does not count toward them.
  for (int i = 0; i < 3; ++i) prober_.OnPacketLost(1200);
  EXPECT_TRUE(prober_.finished());
  EXPECT_EQ(events_.back(), "finish 1000/1400");
  prober_.Restart();
  EXPECT_FALSE(prober_.finished());
}

TEST_F(MtuProberTest, ReachingTheTargetFinishesAndTheTargetIsCappedAt1450) {
  prober_.SetMtuDiscoveryTarget(1460);
  EXPECT_EQ(prober_.final_target(), 1450u);
  prober_.OnPacketAcked(1450);
  EXPECT_EQ(events_, (std::vector<std::string>{"mtu 1450", "finish 1450/1450"}));
  // Numbers 51 and 102 would have triggered probes had the search not finished.
  EXPECT_TRUE(SendPackets(0, 200).empty());
}

class PaddingGeneratorTest : public ::testing::Test, public PaddingGenerator::Delegate {
 protected:
  bool TimeToSendPadding(Time, unsigned bytes) override {
    requests_.push_back(bytes);
    // The answer tells the generator whether the padding was taken; a refusal leaves the bytes
    // owed.
    return accept_;
  }
  bool accept_ = true;
  std::vector<unsigned> requests_;
  PaddingGenerator generator_{this, 1000, Bandwidth(0), Time::Delta::FromMilliseconds(50)};
};

TEST_F(PaddingGeneratorTest, OwedBytesGoOutInPacketSizedPieces) {
  // 800000 bits per second are 100000 bytes per second, or 10000 bytes over the 100 ms between the
  // two calls. Less the 4000 consumed, 6000 remain and go out as six pieces of 1000.
  Bandwidth rate(800000);
  generator_.MaybeGeneratePadding(At(1000), rate);  // first computation
  generator_.OnConsumedBytes(4000);
  generator_.MaybeGeneratePadding(At(1100), rate);  // 10000 owed - 4000 sent
  EXPECT_EQ(requests_, std::vector<unsigned>(6, 1000));
  EXPECT_EQ(generator_.left_padding_bytes(), 0);
}

TEST_F(PaddingGeneratorTest, FewerThan20BytesAreNotRequestedAndRefusedPaddingStaysOwed) {
  Bandwidth rate(8000);  // 1000 bytes per second
  generator_.MaybeGeneratePadding(At(1000), rate);
  generator_.MaybeGeneratePadding(At(1015), rate);  // under the 50 ms minimum interval: nothing computed
  // The skipped call at 1015 did not move the starting point, so the full 60 ms since 1000 count.
  generator_.MaybeGeneratePadding(At(1060), rate);  // 60 bytes owed
  EXPECT_EQ(requests_, std::vector<unsigned>{60});
  requests_.clear();
  generator_.OnConsumedBytes(45);
  // Another 60 ms add 60 bytes, and less the 45 consumed that leaves 15, too few to request. They
  // are carried over to the next call.
  generator_.MaybeGeneratePadding(At(1120), rate);
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(generator_.left_padding_bytes(), 15);
  accept_ = false;
  generator_.MaybeGeneratePadding(At(1200), rate);  // 15 + 80 owed, refused
  EXPECT_EQ(generator_.left_padding_bytes(), 95);
}

}  // namespace
}  // namespace kelto::kut
