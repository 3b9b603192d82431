// The test network's batched sends under a real connection: what the connection hands down leaves in batches, and the
// peer's side of the socket sees exactly those datagrams in exactly that order.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/engine/kut/session_peers.h"
#include "testing/engine/udp_socket.h"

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

// Keeps every datagram it is handed, holding its slices.
class KeepingCallback : public kut::NetworkInterface::EventCallback {
 public:
  void OnPacketReceived(kut::NetworkInterface*, const kut::NetworkAddress&, const kut::NetworkAddress&,
                        const memory::MemSliceSpan& datagram) override {
    kept.push_back(datagram);
  }
  void OnPacketSent(kut::NetworkInterface*, const kut::NetworkAddress&, const kut::NetworkAddress&,
                    const memory::MemSliceSpan&) override {}
  std::vector<memory::MemSliceSpan> kept;
};

std::string Bytes(const memory::MemSliceSpan& span) {
  std::string out;
  for (const memory::MemSlice& slice : span) out.append(reinterpret_cast<const char*>(slice.data()), slice.length());
  return out;
}

// Datagrams arrive in blocks the receiver may keep: more datagrams than one receive burst holds, every one kept
// until the end, sizes around the pooled block's edge and far past it. A block handed out again while a receiver
// still held it, or a datagram cut or padded at the edge, changes what was kept.
TEST(UdpNetworkTest, KeptDatagramsStayByteExactAcrossLaterBursts) {
  TestPlatform platform;
  UdpNetwork network(&platform);
  ASSERT_TRUE(network.ok());
  KeepingCallback callback;
  network.RegisterEventCallback(&callback);
  uint16_t sender_port = 0;
  const int sender = OpenLoopbackUdpSocket(&sender_port);
  ASSERT_GE(sender, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(network.port());
  const std::vector<size_t> sizes = {1, 1200, 1350, 2039, 2040, 2041, 2048, 4096, 65507};
  std::vector<std::string> sent;
  for (int round = 0; round < 6; ++round) {
    for (size_t size : sizes) {
      std::string bytes(size, '\0');
      for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + sent.size() * 7 + 1) & 0xFF);
      sent.push_back(bytes);
    }
  }
  size_t next = 0;
  // A few at a time, so the socket's queue never overflows while the loop is not reading.
  while (next < sent.size()) {
    for (size_t n = 0; n < 8 && next < sent.size(); ++n, ++next) {
      ASSERT_EQ(static_cast<ssize_t>(sent[next].size()),
                sendto(sender, sent[next].data(), sent[next].size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
    }
    ASSERT_TRUE(platform.RunUntil([&] { return callback.kept.size() >= next; }, 5000));
  }
  close(sender);
  ASSERT_EQ(sent.size(), callback.kept.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(sent[i].size(), callback.kept[i].length()) << "datagram " << i;
    ASSERT_TRUE(Bytes(callback.kept[i]) == sent[i]) << "datagram " << i << " of " << sent[i].size() << " bytes";
  }
}

}  // namespace
}  // namespace kelto::testing
