#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "testing/engine/loopback_sockets.h"
#include "testing/engine/report_edge_peer.h"

namespace kelto::testing {
namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Another process may take UDP on the TCP listener's number before kut starts there. Nobody has been told the port
// yet, so the peer moves to a number free for both and serves TCP and kut on it.
TEST(FramedLoopbackServerTest, KutOnAUdpNumberTakenElsewhereMovesThePeerToANumberFreeForBoth) {
  ReportEdgePeer peer(ReportEdgePeer::Tcp::kPlain, false);
  const uint16_t first = peer.port();
  const int holder = bind_loopback_at(first);
  ASSERT_GE(holder, 0);

  ASSERT_TRUE(peer.serve_kut());
  EXPECT_NE(peer.port(), first);
  const int taken = bind_loopback_at(peer.port());
  EXPECT_LT(taken, 0) << "kut does not hold UDP on the new number";
  if (taken >= 0) close(taken);

  const int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = Loopback(peer.port());
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (peer.accepted() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(peer.accepted(), 1);
  close(client);
  close(holder);
}

}  // namespace
}  // namespace kelto::testing
