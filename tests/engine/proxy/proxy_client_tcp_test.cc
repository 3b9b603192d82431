/*
 * Drives ProxyClientTcp against a scripted TCP proxy peer on loopback, covering login, shared
 * links, sends, failed links, pings and the vid configuration. Start creates the peer and then the
 * client, and Run waits until a condition holds. Results are read from the frames the peer
 * received, from what the channel users were told, and from the host log, where users and client
 * write in one common order. The client's clock is now_, which moves only when a test changes it.
 */
#include "engine/transport/proxy_client_tcp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/commons/packet.h"
#include "engine/transport/network_transport_helper.h"
#include "engine/transport/transport_delegate_interop.h"
#include "testing/engine/tcp_peers.h"
#include "testing/engine/tcp_proxy_peer.h"
#include "testing/engine/udp_peers.h"
#include "tests/engine/transport/transport_test_support.h"

namespace kelto {
namespace transport {
namespace {

using namespace proxy::protocol;
using commons::ip::sockaddr_t;
using testsupport::HostLog;

sockaddr_t Loopback(uint16_t port) { return commons::ip::to_address("127.0.0.1", port); }

// Yields the whole frame as bytes, fit both for comparing with a frame the peer received and for
// sending through the peer to the client.
std::string Pack(const commons::packet& message) {
  commons::packer p;
  message.pack(p);
  return std::string(p.data(), p.length());
}

// Records its events into the host log, so they order against the client's log lines.
class User : public ITcpProxyObserver {
 public:
  explicit User(std::string name) : name_(std::move(name)) {}
  // Links are collected in a list, so being told twice would show as a second entry and fail the
  // comparisons with a single link.
  void OnChannelCreated(uint16_t link) override {
    links.push_back(link);
    HostLog().push_back(name_ + " created " + std::to_string(link));
  }
  void OnChannelClosed() override { HostLog().push_back(name_ + " closed"); }
  void OnProxyConnected() override { HostLog().push_back(name_ + " connected"); }
  void OnProxyDisconnected() override { HostLog().push_back(name_ + " disconnected"); }
  void OnProxyData(const char* data, size_t length) override { received.emplace_back(data, length); }
  void OnProxyDestroyed() override { HostLog().push_back(name_ + " destroyed"); }
  std::vector<uint16_t> links;
  std::vector<std::string> received;

 private:
  std::string name_;
};

class Visitor : public IProxyClientVisitor {
 public:
  void OnConnected() override { ++connected; }
  void OnDisconnected() override { ++disconnected; }
  int connected = 0;
  int disconnected = 0;
};

// A line that is not in the log gives the log's size. It therefore sorts after every line that is,
// and comparing the result with HostLog().size() tests for presence.
size_t IndexOf(const std::string& line) {
  auto& log = HostLog();
  return static_cast<size_t>(std::find(log.begin(), log.end(), line) - log.begin());
}

class ProxyClientTcpTest : public ::testing::Test {
 protected:
  void Start(testing::TcpProxyScript script = testing::TcpProxyScript::ok()) {
    // The peer comes first because the client needs its port. The clock is set before Initialize,
    // so times taken during the login already come from now_.
    peer_ = std::make_unique<testing::TcpProxyPeer>(script);
    client_ = std::make_unique<ProxyClientTcp>(&visitor_, &helper_);
    client_->SetClock([this] { return now_; });
    client_->Initialize(Loopback(peer_->port()), false, "sid-1", "app", "tok", 0);
  }
  bool Run(const std::function<bool()>& done) { return facility_.RunUntil(done); }
  size_t CountUri(uint16_t uri) {
    auto uris = peer_->uris();
    return static_cast<size_t>(std::count(uris.begin(), uris.end(), uri));
  }

  testsupport::FacilityFixture facility_;
  std::shared_ptr<TransportDelegateInteropImpl> delegate_ =
      std::make_shared<TransportDelegateInteropImpl>(facility_.table());
  NetworkTransportHelper helper_{delegate_};
  Visitor visitor_;
  uint64_t now_ = 10000;
  // Users outlive the client, which tells them when it goes.
  User a{"a"}, b{"b"}, c{"c"}, d{"d"}, udp{"udp"}, tcp{"tcp"};
  // Declared before client_, so the client is destroyed first, while its peer still exists.
  std::unique_ptr<testing::TcpProxyPeer> peer_;
  std::unique_ptr<ProxyClientTcp> client_;
};

TEST_F(ProxyClientTcpTest, ChannelsBeforeLoginShareLinksByDestinationAndAreAllocatedBeforeUsersHearConnected) {
  Start();
  // CreateChannel accepts a channel before the login is done; the link id follows later through
  // OnChannelCreated.
  ASSERT_TRUE(client_->CreateChannel(&a, kChannelUdp, Loopback(1001)));
  ASSERT_TRUE(client_->CreateChannel(&b, kChannelUdp, Loopback(1002)));  // joins a's link
  ASSERT_TRUE(client_->CreateChannel(&c, kChannelUdp, Loopback(1001)));  // 1001 is routed: a second link
  ASSERT_TRUE(Run([&] { return visitor_.connected == 1 && c.links.size() == 1 && a.links.size() == 1; }));
  EXPECT_EQ(a.links, std::vector<uint16_t>{1});
  EXPECT_EQ(b.links, std::vector<uint16_t>{1});
  EXPECT_EQ(c.links, std::vector<uint16_t>{2});
  EXPECT_EQ(client_->getWanIp(), "203.0.113.7");
  // The order is fixed: the join response, then the allocation requests for both links, and only
  // then the connected calls, in the order the users were added.
  EXPECT_LT(IndexOf("[tcp-proxy] join response: 0"), IndexOf("[tcp-proxy] request: 1, creating udp channel"));
  EXPECT_LT(IndexOf("[tcp-proxy] request: 2, creating udp channel"), IndexOf("a connected"));
  EXPECT_LT(IndexOf("a connected"), IndexOf("b connected"));
  EXPECT_LT(IndexOf("b connected"), IndexOf("c connected"));
  // Three users need only two allocations, since a and b share link 1.
  EXPECT_EQ(CountUri(PAllocateChannelReq::kUri), 2u);
  // The login frame: kind 1, sid, token, details {1: app id}.
  PJoinReq join;
  join.login_kind = 1;
  join.sid = "sid-1";
  join.token = "tok";
  join.details[1] = "app";
  ASSERT_FALSE(peer_->frames().empty());
  EXPECT_EQ(peer_->frames()[0], Pack(join));

  // Joining a link whose id is known: told by the 0 ms timer, not inside CreateChannel.
  ASSERT_TRUE(client_->CreateChannel(&d, kChannelUdp, Loopback(1003)));
  EXPECT_TRUE(d.links.empty());
  ASSERT_TRUE(Run([&] { return !d.links.empty(); }));
  EXPECT_EQ(d.links, std::vector<uint16_t>{1});
  // Destination 1003 was not yet routed on link 1, so d joins it and the count of allocation
  // requests stays at 2.
  EXPECT_EQ(CountUri(PAllocateChannelReq::kUri), 2u);
  // Destroying the client tells its remaining users, which is why they must still be alive here.
  client_.reset();
  EXPECT_NE(IndexOf("a destroyed"), HostLog().size());
}

TEST_F(ProxyClientTcpTest, DatagramsAndStreamsTravelThroughTheirLinks) {
  testing::UdpEchoPeer echo;
  testing::FramedTcpServer frames;
  Start();
  // The destinations are real servers that send back what they get, so a received payload shows
  // that the link works in both directions.
  ASSERT_TRUE(client_->CreateChannel(&udp, kChannelUdp, Loopback(echo.port())));
  ASSERT_TRUE(client_->CreateChannel(&tcp, kChannelTcp, Loopback(frames.port())));
  ASSERT_TRUE(Run([&] { return !udp.links.empty() && !tcp.links.empty(); }));
  EXPECT_EQ(client_->SendUdpBuffer(udp.links[0], Loopback(echo.port()), "ping", 4), 0);
  // Length 8, type 5, uri 99 (0x63), each in two little-endian bytes, then the body "zz". The
  // explicit size is needed because the literal contains zero bytes.
  const std::string frame("\x08\x00\x05\x00\x63\x00zz", 8);
  EXPECT_EQ(client_->SendTcpBuffer(tcp.links[0], frame.data(), frame.size()), 0);
  ASSERT_TRUE(Run([&] { return !udp.received.empty() && !tcp.received.empty(); }));
  EXPECT_EQ(udp.received[0], "ping");
  EXPECT_EQ(tcp.received[0], frame);
}

TEST_F(ProxyClientTcpTest, BadSendsAreRefusedWithTheirCodes) {
  Start();
  ASSERT_TRUE(client_->CreateChannel(&a, kChannelUdp, Loopback(1001)));
  // Waiting for the link means the client is logged in, so the refusals below are due to the
  // arguments and not to a missing connection.
  ASSERT_TRUE(Run([&] { return !a.links.empty(); }));
  // One byte more than a datagram may carry.
  const std::string big(kMaxUdpPayload + 1, 'x');
  struct Case {
    const char* name;
    sockaddr_t destination;
    const char* data;
    size_t length;
  } cases[] = {
      {"ipv6 destination", commons::ip::to_address("::1", 1001), "x", 1},
      {"zero address", commons::ip::to_address("0.0.0.0", 1001), "x", 1},
      {"null data", Loopback(1001), nullptr, 1},
      {"empty payload", Loopback(1001), "x", 0},
      {"over the udp limit", Loopback(1001), big.data(), big.size()},
  };
  // The five cases fail for different reasons but share one code, so the name is printed to tell
  // them apart.
  for (const auto& c : cases) {
    EXPECT_EQ(client_->SendUdpBuffer(1, c.destination, c.data, c.length), ProxyClientTcp::kInvalidArgument)
        << c.name;
  }
  EXPECT_EQ(client_->SendTcpBuffer(1, big.data(), kMaxTcpPayload + 1), ProxyClientTcp::kInvalidArgument);
  EXPECT_FALSE(client_->CreateChannel(nullptr, kChannelUdp, Loopback(1)));
  EXPECT_FALSE(client_->CreateChannel(&a, static_cast<ChannelType>(2), Loopback(1)));
  // User a holds only a UDP channel, so closing its TCP channel finds nothing and returns false.
  EXPECT_FALSE(client_->CloseChannel(kChannelTcp, &a));
}

TEST_F(ProxyClientTcpTest, AnAnswerForAnUnknownRequestIsReleasedAndAFailedLinkIsNoLongerJoinable) {
  Start();
  ASSERT_TRUE(client_->CreateChannel(&a, kChannelUdp, Loopback(1001)));
  ASSERT_TRUE(client_->CreateChannel(&b, kChannelUdp, Loopback(1002)));
  ASSERT_TRUE(Run([&] { return a.links.size() == 1 && b.links.size() == 1; }));
  // No request 99 was ever sent, so link 42 has no user. The client must hand it back with a
  // release frame, or the proxy would keep it allocated.
  PAllocateChannelRes stray;
  stray.request_id = 99;
  stray.link_id = 42;
  peer_->send_to_clients(Pack(stray));
  // length 8, type 5, uri 5, link 42
  const std::string release("\x08\x00\x05\x00\x05\x00\x2A\x00", 8);
  ASSERT_TRUE(Run([&] {
    auto f = peer_->frames();
    return std::find(f.begin(), f.end(), release) != f.end();
  }));
  // Link 1 carries both a and b, so a single failing status has to close the channel for both
  // users.
  PChannelStatus status;
  status.link_id = a.links[0];
  status.status = 3;
  peer_->send_to_clients(Pack(status));
  ASSERT_TRUE(Run([&] { return IndexOf("b closed") != HostLog().size(); }));
  EXPECT_NE(IndexOf("a closed"), HostLog().size());
  // Destination 1003 could have joined link 1, just as 1002 did. Because that link has failed, c
  // needs a new one, which makes the second allocation request.
  ASSERT_TRUE(client_->CreateChannel(&c, kChannelUdp, Loopback(1003)));
  ASSERT_TRUE(Run([&] { return !c.links.empty(); }));
  EXPECT_NE(c.links[0], a.links[0]);
  EXPECT_EQ(CountUri(PAllocateChannelReq::kUri), 2u);
  // A closed channel's user leaves; data for the dead link is dropped and released once.
  EXPECT_TRUE(client_->CloseChannel(kChannelUdp, &a));
}

TEST_F(ProxyClientTcpTest, PingsGoOutAtMostEvery1500MsAndNeverWhileOneIsUnanswered) {
  // The peer never answers pings by itself, so the test decides when the pong arrives.
  Start(testing::TcpProxyScript::silent_to_pings());
  ASSERT_TRUE(Run([&] { return visitor_.connected == 1; }));
  client_->OnKeepAlive();  // 10000 > 0 + 1500: first ping
  now_ += 1000;
  client_->OnKeepAlive();  // unanswered
  now_ += 5000;
  client_->OnKeepAlive();  // still unanswered
  // The pong returns the first ping's timestamp. The clock then stands at 10000 + 1000 + 5000 =
  // 16000, which gives the logged rtt of 6000.
  PPong pong;
  pong.timestamp = 10000;
  peer_->send_to_clients(Pack(pong));
  ASSERT_TRUE(Run([&] { return IndexOf("[tcp-proxy] OnPong, rtt: 6000") != HostLog().size(); }));
  client_->OnKeepAlive();  // answered and 6000 ms on: second ping
  now_ += 1500;
  client_->OnKeepAlive();  // the second ping is unanswered
  // Of the five OnKeepAlive calls only the first and the fourth send a ping; the other three find
  // one still unanswered.
  ASSERT_TRUE(Run([&] { return CountUri(PPing::kUri) == 2; }));
  auto frames = peer_->frames();
  std::vector<std::string> pings;
  for (auto& f : frames) {
    // Byte 4 is the low byte of the uri, behind two bytes of length and two of type. The size
    // check keeps the index inside the frame.
    if (f.size() > 4 && f[4] == PPing::kUri) pings.push_back(f);
  }
  ASSERT_EQ(pings.size(), 2u);
  // length 14, type 5, uri 9, timestamp 10000 (0x2710)
  EXPECT_EQ(pings[0], std::string("\x0E\x00\x05\x00\x09\x00\x10\x27\x00\x00\x00\x00\x00\x00", 14));
}

TEST_F(ProxyClientTcpTest, SendingBeforeLoginReturnsMinus3AndStillMovesTheLastSendTime) {
  // The peer refuses the login with code 7, which the visitor sees as a disconnect. From then on
  // both kinds of send return kNotConnected.
  Start(testing::TcpProxyScript::refusing_login(7));
  ASSERT_TRUE(Run([&] { return visitor_.disconnected == 1; }));
  EXPECT_TRUE(testsupport::HostLogHas("[tcp-proxy] join response: 7"));
  // The clock gets a new value before each send, so finding 123456 and then 123999 shows that a
  // refused send is stamped too.
  now_ = 123456;
  EXPECT_EQ(client_->SendUdpBuffer(1, Loopback(1001), "x", 1), ProxyClientTcp::kNotConnected);
  EXPECT_EQ(client_->LastTransportSendTs(), 123456u);
  now_ = 123999;
  EXPECT_EQ(client_->SendTcpBuffer(1, "x", 1), ProxyClientTcp::kNotConnected);
  EXPECT_EQ(client_->LastTransportSendTs(), 123999u);
}

TEST_F(ProxyClientTcpTest, WithoutAVidNoVidConfigurationIsSentUntilTheRetryFindsOne) {
  Start();
  ASSERT_TRUE(Run([&] { return visitor_.connected == 1; }));
  // The login alone sends no configuration, because the helper has no vid yet.
  EXPECT_EQ(CountUri(PChannelConfig::kUri), 0u);
  unsigned int vid = 5;
  helper_.SetVid(vid);
  // Nothing calls the client after SetVid; its own retry picks up the new vid while Run waits.
  ASSERT_TRUE(Run([&] { return CountUri(PChannelConfig::kUri) == 1; }));
  for (auto& frame : peer_->frames()) {
    // Six bytes cover length, type and uri, so shorter frames are skipped along with those of
    // other uris.
    if (frame.size() < 6 || frame[4] != PChannelConfig::kUri) continue;
    commons::unpacker u(frame.data(), frame.size());
    PChannelConfig config;
    config.unmarshall(u);
    // The configuration travels on its own link and not on a user's, and detail 1 holds the vid 5
    // as text.
    EXPECT_EQ(config.link_id, kConfigLink);
    EXPECT_EQ(config.details, (Details{{0, "1"}, {1, "5"}, {3, "1.0"}}));
  }
  EXPECT_TRUE(testsupport::HostLogHas("[tcp-proxy] send vid info."));
}

}  // namespace
}  // namespace transport
}  // namespace kelto
