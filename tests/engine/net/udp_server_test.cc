/*
 * Tests udp_server with real datagrams on loopback, then the counters and timers of the event
 * engine under it. A peer sends to the server or echoes what it gets, run_until drives the engine,
 * and the data callback records payloads and source addresses for comparison. Byte counters
 * include 28 bytes of IP and UDP headers per datagram. With a proxy set, datagrams also carry a
 * 10-byte header that the server adds on sending and strips on receipt.
 */
#include "engine/utils/net/udp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/engine/loop_runner.h"
#include "testing/engine/recording_log.h"
#include "testing/engine/udp_peers.h"
#include "testing/engine/udp_server_peer.h"

namespace kelto {
namespace commons {
namespace libevent {
namespace {

using testing::run_until;

// One engine, one bound server recording what its data callback gets, and a recording log.
class UdpServerTest : public ::testing::Test {
 protected:
  UdpServerTest() : engine_(false) {
    // Created in the constructor body, when all the members that the callback writes to already
    // exist.
    server_ = std::make_unique<udp_server>(engine_, callbacks());
  }
  udp_server_callbacks callbacks() {
    udp_server_callbacks c;
    c.data = [this](udp_server_base*, const ip::sockaddr_t& from, const char* data, size_t length) {
      received_.emplace_back(data, length);
      sources_.push_back(ip::to_string(from));
      // Tests set this to false to refuse a datagram, which the engine then counts as damaged.
      return accept_;
    };
    return c;
  }
  // Port 0 lets the system choose a free port, so tests do not collide; the chosen one is read
  // back from the local address.
  uint16_t bind_loopback() {
    EXPECT_TRUE(server_->bind(AF_INET, "127.0.0.1", 0, 1));
    return ip::address_to_port(server_->local_address());
  }
  bool wait_for(size_t count) {
    // Accepts more than count, since one turn of the loop may deliver several datagrams.
    return run_until(engine_, [&] { return received_.size() >= count; });
  }

  testing::ScopedRecordingLog log_;
  event_engine engine_;
  std::unique_ptr<udp_server> server_;
  std::vector<std::string> received_;
  std::vector<std::string> sources_;
  bool accept_ = true;
};

TEST_F(UdpServerTest, PortZeroBindsAnEphemeralPortReportedThroughTheLocalAddress) {
  uint16_t port = bind_loopback();
  EXPECT_NE(port, 0);
  EXPECT_TRUE(server_->binded());
  EXPECT_GE(server_->get_socket_fd(), 0);
  EXPECT_EQ(ip::to_string(server_->local_address()), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(server_->set_socket_buffer_size(65536), 0);
  server_->close();
  EXPECT_EQ(server_->get_socket_fd(), -1);
  EXPECT_FALSE(server_->binded());
  EXPECT_FALSE(server_->bind_device("en0", AF_INET, 3));
}

// The kernel may cap or round the sizes asked; the log shows what the socket really has.
TEST_F(UdpServerTest, SocketBufferSizesLogWhatTheKernelGranted) {
  bind_loopback();
  // The first size is below the usual system cap of 212992 and must be granted in full; the
  // second, 4194304, is above it and has to reach the cap at least.
  for (int asked : {65536, 4 * 1024 * 1024}) {
    ASSERT_EQ(server_->set_socket_buffer_size(asked), 0);
    int rx = 0;
    int tx = 0;
    socklen_t length = sizeof(rx);
    ASSERT_EQ(getsockopt(server_->get_socket_fd(), SOL_SOCKET, SO_RCVBUF, &rx, &length), 0);
    // getsockopt writes the length back, so it is set again before the second call.
    length = sizeof(tx);
    ASSERT_EQ(getsockopt(server_->get_socket_fd(), SOL_SOCKET, SO_SNDBUF, &tx, &length), 0);
    EXPECT_GE(rx, asked < 212992 ? asked : 212992);  // at least the size asked or the usual system cap
    EXPECT_TRUE(log_.recorder().wait_for("udp socket buffers: asked " + std::to_string(asked) + ", granted rx " +
                                         std::to_string(rx) + " tx " + std::to_string(tx)));
  }
}

// Three consecutive busy loopback ports P, P+1, P+2.
struct BusyPorts {
  std::vector<int> fds;
  uint16_t first = 0;
  BusyPorts() {
    // Takes a free port and tries to hold the next two as well. If one of them is in use, all are
    // closed and the search starts again from another port, up to 50 times. It may end with fewer
    // than three, so check fds.size() before using the ports.
    for (int attempt = 0; attempt < 50 && fds.size() < 3; ++attempt) {
      for (int fd : fds) close(fd);
      fds.clear();
      fds.push_back(testing::bind_loopback_udp(0, &first));
      for (uint16_t next = 1; next < 3; ++next) {
        int other = testing::bind_loopback_udp(static_cast<uint16_t>(first + next), nullptr);
        if (other < 0) break;
        fds.push_back(other);
      }
    }
  }
  // The ports stay busy for as long as this object lives.
  ~BusyPorts() {
    for (int fd : fds) close(fd);
  }
};

TEST_F(UdpServerTest, ABusyPortIsRetriedOnTheNextPortsCountingTriesDown) {
  BusyPorts busy;
  ASSERT_EQ(busy.fds.size(), 3U);
  EXPECT_FALSE(server_->bind(AF_INET, "127.0.0.1", busy.first, 3));
  EXPECT_FALSE(server_->binded());
  std::vector<std::string> lines = log_.recorder().texts(kLogWarn);
  ASSERT_EQ(lines.size(), 3U);
  for (unsigned i = 0; i < 3; ++i) {
    // The port goes up while the remaining tries go down: for i = 1 the line says try 2 on port
    // first + 1. Error 98 is the Linux number for an address in use.
    EXPECT_EQ(lines[i], "try " + std::to_string(3 - i) + " to bind on port " + std::to_string(busy.first + i) +
                            " failed, err=98 'Address already in use'");
  }
}

TEST_F(UdpServerTest, DatagramsUpToTheMaximumAreDeliveredAndLargerOnesCounted) {
  uint16_t port = bind_loopback();
  testing::UdpEchoPeer peer;
  // The oversized datagram goes first, so by the time the second is delivered the first has been
  // read and counted.
  peer.send_to(port, std::string(1501, 'b'));
  peer.send_to(port, std::string(1500, 'a'));
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(received_, std::vector<std::string>{std::string(1500, 'a')});
  EXPECT_EQ(sources_[0], "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(engine_.exceed_mtu_packets(), 1U);
  EXPECT_TRUE(log_.recorder().contains("udp_server receive 1501 packet > MTU, dismiss"));
  // Dismissed datagrams count as received traffic too: 1529 + 1528 = 3057 bytes in 2 packets.
  EXPECT_EQ(engine_.rx_bytes(), 1501U + 28 + 1500 + 28);
  EXPECT_EQ(engine_.rx_packets(), 2U);
}

TEST_F(UdpServerTest, TinyDatagramsAreRejectedAndRefusedOnesCountedAsDamaged) {
  uint16_t port = bind_loopback();
  testing::UdpEchoPeer peer;
  peer.send_to(port, "");
  peer.send_to(port, "ab");
  // Nothing has been read yet, as the engine runs only in wait_for below. The first two datagrams
  // are too short to reach the callback, so the refusal applies to "abc" alone.
  accept_ = false;
  peer.send_to(port, "abc");
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(received_, std::vector<std::string>{"abc"});
  // Just the refused datagram counts as damaged; the two short ones are logged instead. Three
  // bytes is the shortest length delivered here.
  EXPECT_EQ(engine_.damaged_packets(), 1U);
  EXPECT_TRUE(log_.recorder().contains("udp server received 0 bytes, too short"));
  EXPECT_TRUE(log_.recorder().contains("udp server received 2 bytes, too short"));
}

TEST_F(UdpServerTest, SendsReachThePeerAndAreCountedWithHeaders) {
  bind_loopback();
  testing::UdpEchoPeer peer;
  ip::sockaddr_t to = ip::to_address("127.0.0.1", peer.port());
  EXPECT_EQ(server_->send_buffer(to, "hello", 5), 0);
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(received_[0], "hello");
  EXPECT_EQ(engine_.tx_bytes(), 5U + 28);
  EXPECT_EQ(engine_.tx_packets(), 1U);
  std::string big(1501, 'x');
  // One byte over the maximum of 1500 is turned down with -7.
  EXPECT_EQ(server_->send_buffer(to, big.data(), big.size()), -7);
  size_t sent = 0;
  EXPECT_EQ(server_->send_message(to, packet(5, 9), sent), 0);
  // The message reports its encoded size through the last argument: 6 bytes.
  EXPECT_EQ(sent, 6U);
  ASSERT_TRUE(wait_for(2));
  EXPECT_EQ(received_[1], std::string("\x06\x00\x05\x00\x09\x00", 6));
}

TEST_F(UdpServerTest, ThroughTheProxyDatagramsCarryTheTenByteHeader) {
  bind_loopback();
  testing::UdpProxyPeer proxy;
  testing::UdpEchoPeer echo;
  socks5_client record;
  record.address = ip::to_address("127.0.0.1", proxy.port());
  record.connection_id = 0x04030201;
  server_->set_proxy_server(&record);
  // The tests above run with a maximum of 1500 bytes, too small for the payloads used here.
  server_->set_max_buffer_size(4096);
  ip::sockaddr_t to = ip::to_address("127.0.0.1", echo.port());
  // With the 10-byte header this makes exactly 2048 bytes, the largest that passes; 2039 makes
  // 2049 and fails with -55.
  std::string payload(2038, 'p');
  EXPECT_EQ(server_->send_buffer(to, payload.data(), payload.size()), 0);
  std::string over(2039, 'p');
  EXPECT_EQ(server_->send_buffer(to, over.data(), over.size()), -55);
  ASSERT_TRUE(wait_for(1));
  std::vector<std::string> sent = proxy.from_client();
  ASSERT_EQ(sent.size(), 1U);
  ASSERT_EQ(sent[0].size(), 2048U);
  // Header: connection id 01 02 03 04, address 127.0.0.1, port in network order.
  uint16_t port_be = htons(echo.port());
  std::string header =
      std::string("\x01\x02\x03\x04\x7f\x00\x00\x01", 8) + std::string(reinterpret_cast<char*>(&port_be), 2);
  EXPECT_EQ(sent[0].substr(0, 10), header);
  EXPECT_EQ(received_[0], payload);
  // The source is the echo peer named in the header, not the proxy that delivered the datagram.
  EXPECT_EQ(sources_[0], "127.0.0.1:" + std::to_string(echo.port()));
  EXPECT_EQ(engine_.tx_bytes(), 2048U + 28);

  // Emptied so that the last check covers just the two datagrams that follow.
  log_.recorder().clear();
  // A header with no payload is dropped without a callback or a log line; the next datagram, 3
  // bytes longer, delivers "xyz".
  proxy.send_to_client(std::string(10, 'h'));
  proxy.send_to_client(std::string(10, 'h') + "xyz");
  ASSERT_TRUE(wait_for(2));
  EXPECT_EQ(received_[1], "xyz");
  EXPECT_TRUE(log_.recorder().lines().empty());
}

TEST_F(UdpServerTest, NothingToReadKeepsTheSocketOpen) {
  bind_loopback();
  // Runs the read with no datagram waiting. An empty socket is not an error, so it must neither
  // close nor log a warning.
  testing::UdpServerPeer::receive_now(*server_);
  EXPECT_TRUE(server_->binded());
  EXPECT_GE(server_->get_socket_fd(), 0);
  EXPECT_TRUE(log_.recorder().texts(kLogWarn).empty());
}

TEST(EventEngine, CountersAndPriorities) {
  event_engine engine(false);
  ASSERT_TRUE(engine.is_valid());
  engine.inc_rx_bytes(70000);
  // The last-read counter keeps 16 bits, so 70000 shows as 70000 - 65536 = 4464, while the running
  // total keeps the full value.
  EXPECT_EQ(engine.last_rx_bytes(), 4464);
  EXPECT_EQ(engine.rx_bytes(), 70000U);
  engine.inc_tx_bytes(10);
  engine.inc_damaged_packets();
  engine.inc_exceed_mtu_packets();
  engine.reset_bytes();
  EXPECT_EQ(engine.rx_bytes() + engine.tx_bytes() + engine.rx_packets() + engine.tx_packets() +
                engine.damaged_packets() + engine.exceed_mtu_packets() + engine.last_rx_bytes(),
            0U);
  engine.set_priorities(1);
  EXPECT_EQ(event_base_get_npriorities(engine.base()), 1);
  engine.set_priorities(3);
  EXPECT_EQ(event_base_get_npriorities(engine.base()), 3);
}

TEST(EventEngine, OneShotTimersFireOncePerScheduleAndRepeatingOnesUntilCancelled) {
  event_engine engine(false);
  int once = 0, repeated = 0;
  auto one_shot = engine.create_timer([&](timer_base*) { ++once; }, 0, false);
  auto repeating = engine.create_timer(
      [&](timer_base* self) {
        // The timer cancels itself from its own callback on the third run, which must stop it for
        // good.
        if (++repeated == 3) self->cancel();
      },
      1, true);
  ASSERT_TRUE(run_until(engine, [&] { return once == 1 && repeated == 3; }));
  EXPECT_EQ(once, 1);
  // A one-shot timer can be scheduled again after it has fired, and then fires once more.
  one_shot->schedule(0);
  ASSERT_TRUE(run_until(engine, [&] { return once == 2; }));
  // Runs whatever is still due, so a stray extra firing of either timer would show in the counts
  // below.
  testing::run_ready(engine);
  EXPECT_EQ(repeated, 3);
  EXPECT_EQ(once, 2);
}

}  // namespace
}  // namespace libevent
}  // namespace commons
}  // namespace kelto
