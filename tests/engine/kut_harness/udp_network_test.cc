// The test network's batched sends under a real connection: what the connection hands down leaves in batches, and the
// peer's side of the socket sees exactly those datagrams in exactly that order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/engine/kut/session_peers.h"

namespace kelto::testing {
namespace {

TEST(UdpNetworkTest, AConnectionsDatagramsLeaveInBatchesExactlyAsItHandedThemDownInOrder) {
  TransferOptions options;
  options.bytes = 512 * 1024;
  options.encrypt = true;
  options.record_client_datagrams = true;
  const TransferResult result = RunTransfer(options);
  ASSERT_TRUE(result.completed);
  EXPECT_EQ(result.echo_sha, result.sent_sha);
  ASSERT_GT(result.client_handed.size(), 400u);
  ASSERT_EQ(result.relay_took_from_client.size(), result.client_handed.size());
  for (size_t i = 0; i < result.client_handed.size(); ++i) {
    ASSERT_EQ(result.relay_took_from_client[i], result.client_handed[i]) << "datagram " << i;
  }
  // Several datagrams per send call on average, so a burst really went out together.
  EXPECT_LT(result.client_send_calls * 2, result.client_handed.size());
  EXPECT_EQ(result.send_failures, 0u);
}

}  // namespace
}  // namespace kelto::testing
