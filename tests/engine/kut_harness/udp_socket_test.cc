#include "testing/engine/udp_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace kelto::testing {
namespace {

// The system's cap on a socket's receive buffer.
long ReceiveBufferCap() {
  std::ifstream file("/proc/sys/net/core/rmem_max");
  long cap = 0;
  file >> cap;
  return cap;
}

// Sends `count` datagrams of `size` bytes to the port as fast as it can, with nobody reading; the number sent.
int Burst(uint16_t port, int count, size_t size) {
  uint16_t own = 0;
  int fd = OpenLoopbackUdpSocket(&own);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const std::string datagram(size, 'd');
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    sent += sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
            static_cast<ssize_t>(size);
  }
  close(fd);
  return sent;
}

int Drain(int fd) {
  char buffer[65536];
  int received = 0;
  while (recv(fd, buffer, sizeof(buffer), 0) > 0) ++received;
  return received;
}

// A receiver that is busy for a moment must not lose a burst the loopback path carried: the socket's queue holds it.
TEST(UdpSocketTest, ASocketHoldsABurstItHasNotReadYet) {
  if (ReceiveBufferCap() < kDefaultUdpSocketBufferBytes) {
    GTEST_SKIP() << "the system caps receive buffers at " << ReceiveBufferCap() << " bytes";
  }
  uint16_t port = 0;
  int fd = OpenLoopbackUdpSocket(&port);
  ASSERT_GE(fd, 0);
  UdpSocketBuffers granted = GrantedBuffers(fd);
  EXPECT_GE(granted.receive, kDefaultUdpSocketBufferBytes);
  EXPECT_GE(granted.send, kDefaultUdpSocketBufferBytes);
  // About 1.2 MB of payload: five times what the kernel's default queue holds.
  ASSERT_EQ(1000, Burst(port, 1000, 1200));
  EXPECT_EQ(1000, Drain(fd));
  EXPECT_EQ(0u, SocketReceiveDrops(port));
  close(fd);
}

// With the kernel's default queue the same burst overflows, and every datagram lost is counted as a drop.
TEST(UdpSocketTest, TheKernelsDefaultQueueOverflowsAndItsDropsAreCounted) {
  uint16_t port = 0;
  int fd = OpenLoopbackUdpSocket(&port, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(1000, Burst(port, 1000, 1200));
  const int received = Drain(fd);
  EXPECT_LT(received, 1000);
  EXPECT_EQ(static_cast<uint64_t>(1000 - received), SocketReceiveDrops(port));
  close(fd);
}

}  // namespace
}  // namespace kelto::testing
