/*
 * Checks the socket wrapper against real loopback peers: how address text becomes a record, which
 * sockets open, and how bytes, peer names and errors come back. Each transfer test creates a
 * socket and an address, connects, bounds its receives and then moves data. rte_socket_error() is
 * read straight after the call that failed, since a later system call may replace the value.
 */
#include "engine/runtime/rte_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/engine/loopback_sockets.h"
#include "testing/engine/udp_peers.h"

namespace {

struct AddrCase {
  const char* name;
  const char* text;
  uint32_t family;  // 0: no record
  std::vector<uint8_t> bytes;
};

// Bounds a blocking receive so a lost datagram fails the test instead of hanging it.
void bound_receive(int fd) {
  timeval timeout{};
  timeout.tv_sec = 5;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

// Copies the peer's text out and frees the runtime's string, so callers have nothing to release. A
// failed lookup gives "<null>", which no address can look like.
std::string peer_text(rte_socket_t* socket, uint16_t* port) {
  rte_string_t* text = rte_socket_peer_addr_port(socket, port);
  if (text == nullptr) return "<null>";
  std::string out = rte_string_get_raw_str(text);
  rte_string_destroy(text);
  return out;
}

TEST(RteSocketTest, AddressRecordsHoldTheFamilyTheBytesAndTheHostOrderPort) {
  const AddrCase cases[] = {
      {"IPv4 loopback", "127.0.0.1", AF_INET, {0x7f, 0, 0, 1}},
      {"IPv6 loopback", "::1", AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"IPv6 documentation", "2001:db8::5", AF_INET6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}},
      {"words", "not an address", 0, {}},
      {"empty", "", 0, {}},
      {"octet over 255", "256.1.1.1", 0, {}},
      {"three octets", "10.0.1", 0, {}},
      {"host name", "localhost", 0, {}},
  };
  for (const AddrCase& c : cases) {
    rte_socket_addr_t* address = rte_socket_addr_create(c.text, 8080);
    if (c.family == 0) {
      EXPECT_EQ(nullptr, address) << c.name;
      continue;
    }
    ASSERT_NE(nullptr, address) << c.name;
    EXPECT_EQ(c.family, address->family) << c.name;
    std::vector<uint8_t> expected = c.bytes;
    expected.resize(16, 0);
    EXPECT_EQ(expected, std::vector<uint8_t>(address->address, address->address + 16)) << c.name;
    EXPECT_EQ(8080u, address->port) << c.name;
    rte_socket_addr_destroy(address);
  }
  EXPECT_EQ(nullptr, rte_socket_addr_create(nullptr, 1));
}

TEST(RteSocketTest, OnlyStreamAndDatagramTypesOpen) {
  for (int type : {0, 3, -1}) EXPECT_EQ(nullptr, rte_socket_create(AF_INET, type, 0)) << type;
  EXPECT_EQ(nullptr, rte_socket_create(-1, RTE_SOCKET_TYPE_STREAM, 0));
  EXPECT_EQ(EAFNOSUPPORT, rte_socket_error());

  rte_socket_t* socket = rte_socket_create(AF_INET, RTE_SOCKET_TYPE_DATAGRAM, IPPROTO_UDP);
  ASSERT_NE(nullptr, socket);
  EXPECT_EQ(static_cast<uint32_t>(AF_INET), socket->domain);
  EXPECT_EQ(RTE_SOCKET_TYPE_DATAGRAM, static_cast<int>(socket->type));
  EXPECT_EQ(static_cast<uint32_t>(IPPROTO_UDP), socket->protocol);
  EXPECT_GE(socket->fd, 0);
  rte_socket_destroy(socket);
}

TEST(RteSocketTest, StreamConnectsToALoopbackListenerAndMovesExactBytesBothWays) {
  uint16_t port = 0;
  const int listener = kelto::testing::listen_loopback(&port);
  ASSERT_GE(listener, 0);
  rte_socket_t* socket = rte_socket_create(AF_INET, RTE_SOCKET_TYPE_STREAM, 0);
  rte_socket_addr_t* address = rte_socket_addr_create("127.0.0.1", port);
  ASSERT_NE(nullptr, socket);
  ASSERT_NE(nullptr, address);

  // The kernel finishes the handshake for a listening socket by itself, so connect can return
  // before accept is called and one thread can play both ends.
  ASSERT_TRUE(rte_socket_connect(socket, address));
  const int server = accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  bound_receive(server);
  bound_receive(socket->fd);

  // The length is given because the text holds a zero byte; without it the string would end after
  // "ping" and lose its last two bytes.
  const std::string out("ping\0\xff", 6);
  EXPECT_EQ(6, rte_socket_send(socket, out.data(), out.size()));
  char buffer[16] = {};
  // A stream may deliver the six bytes in pieces; MSG_WAITALL gathers them before the compare.
  ASSERT_EQ(6, recv(server, buffer, out.size(), MSG_WAITALL));
  EXPECT_EQ(out, std::string(buffer, 6));

  ASSERT_EQ(3, send(server, "pon", 3, 0));
  EXPECT_EQ(3, rte_socket_recv(socket, buffer, sizeof(buffer)));
  EXPECT_EQ("pon", std::string(buffer, 3));

  // The peer's port comes back as the socket address holds it, in network order.
  uint16_t peer_port = 0;
  EXPECT_EQ("127.0.0.1", peer_text(socket, &peer_port));
  EXPECT_EQ(htons(port), peer_port);

  close(server);
  // With the server's end closed and nothing left to read, receive gives 0 for the end of the
  // stream, not -1.
  EXPECT_EQ(0, rte_socket_recv(socket, buffer, sizeof(buffer)));
  rte_socket_addr_destroy(address);
  rte_socket_destroy(socket);
  close(listener);
}

TEST(RteSocketTest, DatagramSocketTalksToALoopbackEchoPeer) {
  kelto::testing::UdpEchoPeer peer;
  rte_socket_t* socket = rte_socket_create(AF_INET, RTE_SOCKET_TYPE_DATAGRAM, 0);
  rte_socket_addr_t* address = rte_socket_addr_create("127.0.0.1", peer.port());
  ASSERT_NE(nullptr, socket);
  ASSERT_NE(nullptr, address);
  // Sends nothing on a datagram socket: it fixes the peer, which lets send go without an address
  // and gives peer_text something to report.
  ASSERT_TRUE(rte_socket_connect(socket, address));
  bound_receive(socket->fd);

  const std::string datagram("\x01\x02\x00\x03", 4);
  EXPECT_EQ(4, rte_socket_send(socket, datagram.data(), datagram.size()));
  char buffer[16] = {};
  // One receive returns one datagram, so 4 comes back although the buffer has room for 16.
  ASSERT_EQ(4, rte_socket_recv(socket, buffer, sizeof(buffer)));
  EXPECT_EQ(datagram, std::string(buffer, 4));
  EXPECT_EQ(std::vector<std::string>{datagram}, peer.received());

  uint16_t peer_port = 0;
  EXPECT_EQ("127.0.0.1", peer_text(socket, &peer_port));
  EXPECT_EQ(htons(peer.port()), peer_port);
  rte_socket_addr_destroy(address);
  rte_socket_destroy(socket);
}

TEST(RteSocketTest, FailuresReportFalseMinusOneOrNullWithTheSystemError) {
  rte_socket_t* socket = rte_socket_create(AF_INET, RTE_SOCKET_TYPE_STREAM, 0);
  ASSERT_NE(nullptr, socket);

  // No peer yet: nothing to name, nothing to send.
  uint16_t peer_port = 7;
  // peer_port starts at 7 so that a failed lookup can be seen to leave it alone.
  EXPECT_EQ("<null>", peer_text(socket, &peer_port));
  EXPECT_EQ(ENOTCONN, rte_socket_error());
  EXPECT_EQ(7, peer_port);
  EXPECT_EQ(-1, rte_socket_send(socket, "x", 1));

  rte_socket_addr_t* other_family = rte_socket_addr_create("::1", kelto::testing::unused_loopback_port(SOCK_STREAM));
  ASSERT_NE(nullptr, other_family);
  // An IPv6 address does not fit an IPv4 socket, and a null address is likewise answered with
  // false.
  EXPECT_FALSE(rte_socket_connect(socket, other_family));
  EXPECT_FALSE(rte_socket_connect(socket, nullptr));

  rte_socket_addr_t* closed = rte_socket_addr_create("127.0.0.1", kelto::testing::unused_loopback_port(SOCK_STREAM));
  ASSERT_NE(nullptr, closed);
  EXPECT_FALSE(rte_socket_connect(socket, closed));
  EXPECT_EQ(ECONNREFUSED, rte_socket_error());

  rte_socket_addr_destroy(other_family);
  rte_socket_addr_destroy(closed);
  rte_socket_destroy(socket);
  rte_socket_destroy(nullptr);
}

}  // namespace
