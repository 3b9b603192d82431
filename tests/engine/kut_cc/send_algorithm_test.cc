/*
 * Checks what the congestion controllers have in common behind SendAlgorithmInterface: creation by
 * type, type names, the log format of a packet and the limits on padding. Senders come from the
 * factory through Make, so the tests see them through the interface alone. The padding test reads
 * the bandwidth estimate as well, because the limited rate depends on it.
 */
#include "engine/kut/core/congestion_control/send_algorithm_interface.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "engine/kut/network/rtt_stats.h"
#include "testing/engine/kut_log_capture.h"

namespace kelto::kut {
namespace {

// Takes ownership of the raw pointer from the factory, which is null for an unknown type. The
// RttStats is passed by address and has to outlive the sender.
std::unique_ptr<SendAlgorithmInterface> Make(CongestionControlType type, const RttStats* rtt, uint32_t packets = 10) {
  return std::unique_ptr<SendAlgorithmInterface>(
      SendAlgorithmInterface::Create(Time(), rtt, nullptr, type, nullptr, nullptr, packets));
}

TEST(SendAlgorithmTest, NamesAndFactory) {
  EXPECT_STREQ(CongestionControlTypeToString(static_cast<CongestionControlType>(11)), "unknown type");
  EXPECT_STREQ(CongestionControlTypeToString(static_cast<CongestionControlType>(8)), "KeltoCC");
  EXPECT_STREQ(CongestionControlTypeToString(kCubicBytes), "CubicBytes");
  RttStats rtt;
  EXPECT_EQ(Make(static_cast<CongestionControlType>(11), &rtt), nullptr);
  // The types 0 to 10 can be created; 11 is the first number without a sender or a name.
  for (uint32_t type = 0; type <= 10; ++type) {
    auto sender = Make(static_cast<CongestionControlType>(type), &rtt);
    ASSERT_NE(sender, nullptr) << type;
    EXPECT_EQ(sender->GetCongestionControlType(), type);
    // The media-rate types have no window until their estimator sets one.
    bool windowless = type == kWebRTCGoogCC || type == kWebRTCBBR || type == kWebRTCPCC || type == kKeltoCC;
    EXPECT_EQ(sender->GetCongestionWindow(), windowless ? UINT32_MAX : 14600u) << type;
  }
  auto reno = Make(kRenoBytes, &rtt, 20);
  reno->OnPacketSent(Time::FromMilliseconds(1), 0, 1, 1460, true);
  // The loss cuts 20 packets to 0.85 of their size: 29200 x 0.85 = 24820.
  reno->OnCongestionEvent(false, 1460, Time::FromMilliseconds(2), {}, {{1, 1460}});
  EXPECT_EQ(reno->GetCongestionWindow(), 24820u);  // the Reno cut, not the cubic one
}

TEST(SendAlgorithmTest, CongestionPacketStreamsInWholeMilliseconds) {
  std::ostringstream os;
  // Both times are truncated, not rounded: 1234567 us prints as 1234 and 45999 us as 45.
  os << SendAlgorithmInterface::CongestionPacket{7, 1200, Time::FromMicroseconds(1234567), Time::Delta(45999)};
  EXPECT_EQ(os.str(), "7|1200|1234|45");
}

TEST(SendAlgorithmTest, PaddingLimits) {
  RttStats slow;
  // 14600 bytes per 584 ms are 200000 bit/s, the Cubic estimate below.
  slow.UpdateRtt(Time::Delta::FromMilliseconds(584), Time::Delta::Zero(), Time::FromMilliseconds(1));
  RttStats fast;
  fast.UpdateRtt(Time::Delta::FromMicroseconds(58400), Time::Delta::Zero(), Time::FromMilliseconds(1));
  // Cubic pads at 0; the rate-based sender pads at 0.9 x its 300 kbit/s start.
  struct Case {
    CongestionControlType type;
    const RttStats* rtt;
    int64_t estimate;
    int64_t limited;
  } cases[] = {{kCubicBytes, &slow, 200000, 200000}, {kWebRTCGoogCC, &fast, 300000, 300000}};
  for (const Case& c : cases) {
    auto sender = Make(c.type, c.rtt);
    EXPECT_EQ(sender->BandwidthEstimate().ToBitsPerSecond(), c.estimate);
    EXPECT_EQ(sender->LimitedPaddingRate().ToBitsPerSecond(), 0);  // no maximum yet
    sender->SetPaddingLimits(Bandwidth(300000), Bandwidth(1000000));
    // Cubic ends at its estimate of 200000, under the minimum of 300000. The other sender's 270000
    // is raised to the minimum, which its estimate just allows.
    EXPECT_EQ(sender->LimitedPaddingRate().ToBitsPerSecond(), c.limited) << c.type;
    testing::ScopedLogCapture log;
    // A minimum above the maximum is logged and dropped, so the limits set before still hold. The
    // capture starts after the valid call and counts this one alone.
    sender->SetPaddingLimits(Bandwidth(200000), Bandwidth(100000));
    EXPECT_EQ(sender->LimitedPaddingRate().ToBitsPerSecond(), c.limited);
    EXPECT_EQ(log.Count("Insane params in SetPaddingLimits, min: 200 kbps, max: 100 kbps"), 1);
  }
}

}  // namespace
}  // namespace kelto::kut
