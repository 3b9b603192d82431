// A link that loses nothing must not make the connection declare anything lost: every declared loss costs a
// resend and a congestion cut, so a false one shows as lost throughput on a clean path.
#include <gtest/gtest.h>

#include "tests/engine/kut_core/connection_test_support.h"

namespace kelto::kut {
namespace {

using testing::Fate;
using testing::ImpairmentProfile;

struct CleanLinkCase {
  const char* name;
  int64_t delay_us;
  int64_t jitter_us;  // order is kept: jitter alone does not reorder
  int64_t rate_bps;   // 0: no bottleneck
};

class CleanLinkTest : public ::testing::TestWithParam<CleanLinkCase> {};

TEST_P(CleanLinkTest, TenThousandPacketsDeclareNoLoss) {
  const CleanLinkCase& link = GetParam();
  SimConnectionPair pair;
  ImpairmentProfile clean;
  clean.delay_us = link.delay_us;
  clean.jitter_us = link.jitter_us;
  clean.rate_bps = link.rate_bps;
  // A queue deep enough that the bottleneck never tail-drops: the link itself loses nothing.
  clean.queue_limit_bytes = 64 * 1024 * 1024;
  pair.network().SetProfile(pair.client_endpoint()->address(), pair.server_endpoint()->address(), clean);
  pair.network().SetProfile(pair.server_endpoint()->address(), pair.client_endpoint()->address(), clean);
  constexpr uint32_t kFrames = 10000;
  pair.client_session().Queue(kFrames, 1000);
  pair.client_session().SendPending();
  ASSERT_TRUE(pair.sim().RunUntil([&] { return pair.server_session().received.size() == kFrames; },
                                  pair.sim().Now() + Time::Delta::FromSeconds(600)))
      << pair.server_session().received.size();
  pair.sim().AdvanceBy(Time::Delta::FromSeconds(1));

  size_t client_to_server = 0;
  for (const auto& record : pair.network().records()) {
    ASSERT_EQ(Fate::kDelivered, record.fate);
    client_to_server += record.from == pair.client_endpoint()->address();
  }
  EXPECT_GE(client_to_server, size_t{kFrames});
  EXPECT_EQ(0u, pair.client_session().lost_frames);
  EXPECT_EQ(0u, pair.client()->GetStats().lost_packet_count);
  EXPECT_EQ(0u, pair.server()->GetStats().lost_packet_count);
  // Nothing was sent twice, so nothing arrived twice.
  for (const auto& entry : pair.server_session().received) ASSERT_EQ(1, entry.second) << entry.first;
}

INSTANTIATE_TEST_SUITE_P(Links, CleanLinkTest,
                         ::testing::Values(CleanLinkCase{"NoDelay", 0, 0, 0},
                                           CleanLinkCase{"Delay20Ms", 20000, 0, 0},
                                           CleanLinkCase{"Delay20MsJitter3Ms", 20000, 3000, 0},
                                           CleanLinkCase{"Bottleneck50Mbit", 10000, 0, 50000000}),
                         [](const ::testing::TestParamInfo<CleanLinkCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kelto::kut
