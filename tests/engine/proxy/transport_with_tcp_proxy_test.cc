/*
 * Checks transports that run as channels inside one logged-in TCP proxy client. The fixture
 * connects the client to a local peer first; each test then opens channels with Connect and runs
 * the event loop until the peer has answered. Sending works only once a channel is open. The tests
 * also end the connection or the client under live transports, to fix what is reported and what
 * the transports still answer afterwards.
 */
#include "engine/transport/transport_with_tcp_proxy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/transport/network_transport_helper.h"
#include "engine/transport/transport_delegate_interop.h"
#include "testing/engine/tcp_proxy_peer.h"
#include "testing/engine/udp_peers.h"
#include "tests/engine/transport/transport_test_support.h"

namespace kelto {
namespace transport {
namespace {

using commons::ip::sockaddr_t;

sockaddr_t Loopback(uint16_t port) { return commons::ip::to_address("127.0.0.1", port); }

// Each delivery is stored as its own string, so a split or repeated payload would show as extra
// entries in data_.
class Events : public INetworkTransportObserver {
 public:
  void OnConnect(INetworkTransport*, bool connected) override { log.push_back(connected ? "connect" : "failed"); }
  void OnError(INetworkTransport*, TransportErrorType err) override { log.push_back("error " + std::to_string(err)); }
  int OnData(INetworkTransport*, const char* data, size_t len) override {
    data_.emplace_back(data, len);
    return static_cast<int>(len);
  }
  std::vector<std::string> log;
  std::vector<std::string> data_;
};

class Visitor : public IProxyClientVisitor {
 public:
  void OnConnected() override { ++connected; }
  void OnDisconnected() override { ++disconnected; }
  int connected = 0;
  int disconnected = 0;
};

class TransportWithTcpProxyTest : public ::testing::Test {
 protected:
  // Waits for the login to finish, so every test starts with a usable client and a connected count
  // of 1.
  void SetUp() override {
    client_ = std::make_unique<ProxyClientTcp>(&visitor_, &helper_);
    client_->Initialize(Loopback(peer_.port()), false, "sid", "app", "", 0);
    ASSERT_TRUE(facility_.RunUntil([&] { return visitor_.connected == 1; }));
  }
  // The transports were given a raw pointer to the client, so they go first. Resetting a pointer
  // that a test has already cleared does nothing.
  void TearDown() override {
    a_.reset();
    b_.reset();
    client_.reset();
  }
  bool Run(const std::function<bool()>& done) { return facility_.RunUntil(done); }
  size_t UdpDataFrames() {
    size_t n = 0;
    // The comparison is evaluated before the addition, so each matching uri adds 1.
    for (uint16_t uri : peer_.uris()) n += uri == proxy::protocol::PUdpData::kUri;
    return n;
  }

  testsupport::FacilityFixture facility_;
  std::shared_ptr<TransportDelegateInteropImpl> delegate_ =
      std::make_shared<TransportDelegateInteropImpl>(facility_.table());
  NetworkTransportHelper helper_{delegate_};
  testing::TcpProxyPeer peer_;
  Visitor visitor_;
  Events events_a_, events_b_;
  std::unique_ptr<ProxyClientTcp> client_;
  std::unique_ptr<TransportWithTcpProxy> a_, b_;
};

TEST_F(TransportWithTcpProxyTest, UdpTransportsSendOnlyWhenOpenAndReceiveOnlyFromTheirRemote) {
  // Two separate echo peers, so a payload delivered to the wrong channel would appear in the other
  // transport's data.
  testing::UdpEchoPeer echo_a, echo_b;
  a_ = std::make_unique<TransportWithTcpProxy>(&events_a_, client_.get(), kChannelUdp);
  b_ = std::make_unique<TransportWithTcpProxy>(&events_b_, client_.get(), kChannelUdp);
  EXPECT_EQ(a_->Type(), kTransportUdpTcpProxy);
  ASSERT_TRUE(a_->Connect(Loopback(echo_a.port())));
  // The allocation has not been answered yet, so the data is refused, not queued. The zero frame
  // count further down confirms that "early" never left.
  EXPECT_EQ(a_->SendBuffer("early", 5), TransportWithTcpProxy::kNotOpen);
  ASSERT_TRUE(b_->Connect(Loopback(echo_b.port())));
  ASSERT_TRUE(Run([&] { return !events_a_.log.empty() && !events_b_.log.empty(); }));
  EXPECT_EQ(UdpDataFrames(), 0u);
  EXPECT_EQ(events_a_.log, std::vector<std::string>{"connect"});
  EXPECT_TRUE(a_->IsConnected());
  EXPECT_EQ(a_->getWanIp(), "203.0.113.7");
  EXPECT_EQ(a_->SendBuffer("to a", 4), 0);
  EXPECT_EQ(b_->SendBuffer("to b", 4), 0);
  ASSERT_TRUE(Run([&] { return !events_a_.data_.empty() && !events_b_.data_.empty(); }));
  EXPECT_EQ(events_a_.data_, std::vector<std::string>{"to a"});
  EXPECT_EQ(events_b_.data_, std::vector<std::string>{"to b"});
}

TEST_F(TransportWithTcpProxyTest, AProxyLostWhileTheChannelIsRequestedReportsNothing) {
  // Makes the peer hold back its answer, which keeps the channel in the requested state until the
  // connection is closed.
  peer_.hold_allocations(true);
  a_ = std::make_unique<TransportWithTcpProxy>(&events_a_, client_.get(), kChannelUdp);
  ASSERT_TRUE(a_->Connect(Loopback(9)));
  peer_.close_clients();
  // The client's visitor hears of the loss, while the transport, whose channel never opened, stays
  // silent.
  ASSERT_TRUE(Run([&] { return visitor_.disconnected == 1; }));
  EXPECT_TRUE(events_a_.log.empty());
  // The transport left the client; a gone client is never called again.
  client_.reset();
  EXPECT_TRUE(events_a_.log.empty());
  // With the client gone, each call has a plain answer: false, -1, an empty address or kNotOpen.
  EXPECT_FALSE(a_->Connect(Loopback(9)));
  EXPECT_EQ(a_->SocketFd(), -1);
  EXPECT_EQ(a_->getWanIp(), "");
  EXPECT_EQ(a_->SendBuffer("x", 1), TransportWithTcpProxy::kNotOpen);
}

TEST_F(TransportWithTcpProxyTest, OpenChannelsReportWhyTheyEnded) {
  testing::UdpEchoPeer echo;
  a_ = std::make_unique<TransportWithTcpProxy>(&events_a_, client_.get(), kChannelUdp);
  b_ = std::make_unique<TransportWithTcpProxy>(&events_b_, client_.get(), kChannelTcp);
  EXPECT_EQ(b_->Type(), kTransportTcpTcpProxy);
  ASSERT_TRUE(a_->Connect(Loopback(echo.port())));
  ASSERT_TRUE(Run([&] { return !events_a_.log.empty(); }));
  // A second Connect closes the old channel without a report and opens a new one.
  ASSERT_TRUE(a_->Connect(Loopback(echo.port())));
  // Waits for the second "connect". The exact comparison that follows shows that no error was
  // logged for the replaced channel.
  ASSERT_TRUE(Run([&] { return events_a_.log.size() == 2; }));
  EXPECT_EQ(events_a_.log, (std::vector<std::string>{"connect", "connect"}));
  // Destroying the client reports to the open channel at once, as the loop is not run before the
  // check. A channel still being requested would get no such error.
  client_.reset();
  EXPECT_EQ(events_a_.log.back(), "error 2");
  EXPECT_FALSE(a_->Connect(Loopback(echo.port())));
}

}  // namespace
}  // namespace transport
}  // namespace kelto
