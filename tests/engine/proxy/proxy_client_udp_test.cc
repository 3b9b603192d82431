/*
 * Drives ProxyClientUdp through a SOCKS5 client to a UDP relay on loopback, covering login
 * retries, resets, pings and the vid configuration. Start installs Control as the relay's
 * answering side before the client logs in. The relay keeps the datagrams it receives, and the
 * tests count them by uri. Tests steer the exchange with now_, the client's clock, and with
 * Control's two settings, which they change before Start.
 */
#include "engine/transport/proxy_client_udp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/transport/network_transport_helper.h"
#include "engine/transport/proxy_protocol.h"
#include "engine/transport/transport_delegate_interop.h"
#include "testing/engine/udp_peers.h"
#include "tests/engine/transport/transport_test_support.h"

namespace kelto {
namespace transport {
namespace {

using namespace proxy::protocol;

std::string Pack(const commons::packet& message) {
  commons::packer p;
  message.pack(p);
  return std::string(p.data(), p.length());
}

// The frame of a datagram the relay got, behind its 10-byte relay header.
std::string FrameOf(const std::string& datagram) { return datagram.size() > 10 ? datagram.substr(10) : ""; }

// The uri sits at bytes 4 and 5 of the frame, which is 14 and 15 of the datagram. A datagram too
// short for it gives 0. Copying with memcpy avoids a misaligned read.
uint16_t UriOf(const std::string& datagram) {
  std::string frame = FrameOf(datagram);
  uint16_t uri = 0;
  if (frame.size() >= 6) std::memcpy(&uri, frame.data() + 4, 2);
  return uri;
}

class Visitor : public IProxyClientVisitor {
 public:
  void OnConnected() override { ++connected; }
  void OnDisconnected() override { ++disconnected; }
  int connected = 0;
  int disconnected = 0;
};

// The relay's control side: answers logins with connection id 77 and pings with a pong stamped rtt_ms earlier.
struct Control {
  std::atomic<bool> answer_login{true};
  std::atomic<uint32_t> rtt_ms{0};
  // The returned string is sent back as the relay's answer, and an empty one means silence.
  std::string operator()(const std::string& frame) {
    commons::unpacker u(frame.data(), frame.size());
    uint16_t type = u.pop<uint16_t>();
    uint16_t uri = u.pop<uint16_t>();
    if (type != kUdpProxyServerType) return "";
    // With answer_login off, a login falls through to the empty return, which leaves the client to
    // its retries.
    if (uri == PProxyUdpLoginRequest::kUri && answer_login) {
      PProxyUdpLoginResponse response;
      response.connection_id = 77;
      response.details[1] = "198.51.100.4";
      return Pack(response);
    }
    if (uri == PProxyUdpPing::kUri) {
      // Decoding needs a second unpacker at the start of the frame, since u has already moved past
      // type and uri.
      commons::unpacker body(frame.data(), frame.size());
      PProxyUdpPing ping;
      ping.unmarshall(body);
      PProxyUdpPong pong;
      // Shifting the stamp back fakes a slow round trip: a ping stamped 50000 with rtt_ms 2001
      // gets a pong stamped 47999, which the client, its clock still at 50000, reads as 2001 ms.
      pong.timestamp = ping.timestamp - rtt_ms;
      return Pack(pong);
    }
    return "";
  }
};

class ProxyClientUdpTest : public ::testing::Test {
 protected:
  void Start(uint32_t vid = 0) {
    relay_.set_control_handler([this](const std::string& frame) { return control_(frame); });
    // The test keeps this SOCKS5 client as well as passing it on, so it can read the connection id
    // and last send time there.
    socks5_ = delegate_->CreateSock5Client("127.0.0.1", relay_.port());
    client_ = std::make_unique<ProxyClientUdp>(&helper_, &visitor_, socks5_);
    client_->SetClock([this] { return now_.load(); });
    client_->Initialize("sid-u", "app", "tok", vid);
  }
  // Removes the client before any fixture member is destroyed, as it works with the helper and the
  // visitor.
  void TearDown() override { client_.reset(); }
  bool Run(const std::function<bool()>& done, int max_ms = 5000) { return facility_.RunUntil(done, max_ms); }
  size_t Count(uint16_t uri) {
    size_t n = 0;
    for (auto& d : relay_.from_client()) n += UriOf(d) == uri;
    return n;
  }
  // Sends a frame to the client behind the header its datagrams reach the relay with.
  void SendToClient(const std::string& frame) {
    // Takes the header from the first recorded datagram. at(0) throws when there is none, so call
    // this only after the login has reached the relay.
    relay_.send_to_client(relay_.from_client().at(0).substr(0, 10) + frame);
  }

  testsupport::FacilityFixture facility_;
  std::shared_ptr<TransportDelegateInteropImpl> delegate_ =
      std::make_shared<TransportDelegateInteropImpl>(facility_.table());
  NetworkTransportHelper helper_{delegate_};
  testing::UdpProxyPeer relay_;
  Control control_;
  Visitor visitor_;
  std::atomic<uint64_t> now_{50000};
  std::shared_ptr<Sock5ClientInterface> socks5_;
  std::unique_ptr<ProxyClientUdp> client_;
};

TEST_F(ProxyClientUdpTest, WithoutAnAnswerThreeLoginsGoOutThenItGivesUpJustOver2000MsAfterTheLast) {
  control_.answer_login = false;
  Start();
  ASSERT_TRUE(Run([&] { return Count(PProxyUdpLoginRequest::kUri) == 3; }));
  // The condition never holds, so this just lets 500 ms pass, time enough for a fourth login to
  // show up if there were one.
  Run([] { return false; }, 500);
  EXPECT_EQ(Count(PProxyUdpLoginRequest::kUri), 3u);
  EXPECT_EQ(visitor_.disconnected, 0);
  // The clock has stood at 50000 since the start, so the last login is now exactly 2000 ms old.
  // That is not yet enough to give up; the 1 ms added below is.
  now_ += 2000;
  Run([] { return false; }, 300);
  EXPECT_EQ(visitor_.disconnected, 0);
  now_ += 1;
  ASSERT_TRUE(Run([&] { return visitor_.disconnected == 1; }));
  EXPECT_EQ(Count(PProxyUdpLoginRequest::kUri), 3u);
  // Kind 1, sid, token, app id, empty details.
  PProxyUdpLoginRequest login;
  login.login_kind = 1;
  login.sid = "sid-u";
  login.token = "tok";
  login.app_id = "app";
  // Connection id 1 (host order), then the relay's own address and port (network order): a control frame.
  const char header[] = {1, 0, 0, 0, 127, 0, 0, 1, static_cast<char>(relay_.port() >> 8),
                         static_cast<char>(relay_.port() & 0xFF)};
  // Comparing the whole datagram pins down header and login together. The length 10 is given
  // because the header contains zero bytes.
  EXPECT_EQ(relay_.from_client()[0], std::string(header, 10) + Pack(login));
}

TEST_F(ProxyClientUdpTest, ALoginIsAnsweredOnceAndAResetForAnotherConnectionOnlyLogs) {
  Start();
  // Also waits for the first ping, so the login has been fully handled before further frames are
  // sent.
  ASSERT_TRUE(Run([&] { return visitor_.connected == 1 && Count(PProxyUdpPing::kUri) == 1; }));
  EXPECT_TRUE(client_->logged_in());
  EXPECT_EQ(client_->wan_ip(), "198.51.100.4");
  EXPECT_EQ(socks5_->GetConnectionId(), 77u);
  // A second login answer with another id must not replace connection 77 or report connected
  // again.
  PProxyUdpLoginResponse again;
  again.connection_id = 78;
  SendToClient(Pack(again));
  PProxyUdpReset reset;
  reset.connection_id = 5;
  reset.code = 9;
  SendToClient(Pack(reset));
  // The reset was sent last, so waiting for its log line gives the earlier login answer time to be
  // handled before the checks.
  ASSERT_TRUE(
      Run([&] { return testsupport::HostLogHas("[proxy-udp] connection 5 is reset with code 9 from 127.******.1"); }));
  EXPECT_EQ(socks5_->GetConnectionId(), 77u);
  EXPECT_EQ(visitor_.connected, 1);
  EXPECT_EQ(visitor_.disconnected, 0);
  // The same reset with the client's own id does end the session.
  reset.connection_id = 77;
  SendToClient(Pack(reset));
  ASSERT_TRUE(Run([&] { return visitor_.disconnected == 1; }));
  EXPECT_FALSE(client_->logged_in());
}

TEST_F(ProxyClientUdpTest, APongWithAnRttAbove2000MsMakesTheNextPingQuitAndDisconnect) {
  // One above the limit of 2000 ms.
  control_.rtt_ms = 2001;
  Start();
  ASSERT_TRUE(Run([&] { return visitor_.connected == 1; }));
  // The slow pong by itself changes nothing. The next ping timer acts on it, so the rtt has to be
  // known before OnPingTimer is called.
  ASSERT_TRUE(Run([&] { return testsupport::HostLogHas("[proxy-udp] OnPong from 127.******.1, rtt: 2001"); }));
  client_->OnPingTimer();
  EXPECT_EQ(visitor_.disconnected, 1);
  EXPECT_FALSE(client_->logged_in());
  // The visitor hears of the disconnect within the call, but the quit still has to travel to the
  // relay.
  ASSERT_TRUE(Run([&] { return Count(PProxyUdpQuit::kUri) == 1; }));
  // Length 6, type 6, uri 6 and no body; it is the last datagram the relay gets.
  EXPECT_EQ(FrameOf(relay_.from_client().back()), std::string("\x06\x00\x06\x00\x06\x00", 6));
  // Logins, pings and the quit are not traffic.
  EXPECT_EQ(socks5_->LastTransportSendTs(), 0u);
}

TEST_F(ProxyClientUdpTest, ConfigurationWaitsForAVidAndCarriesItsSequence) {
  Start();
  ASSERT_TRUE(Run([&] { return visitor_.connected == 1; }));
  EXPECT_EQ(Count(PProxyUdpConfigRequest::kUri), 0u);
  EXPECT_EQ(socks5_->LastTransportSendTs(), 0u);
  unsigned int vid = 9;
  // Setting the vid is enough, as the client looks for it again by itself and then sends a single
  // request.
  helper_.SetVid(vid);
  ASSERT_TRUE(Run([&] { return Count(PProxyUdpConfigRequest::kUri) == 1; }));
  EXPECT_GT(socks5_->LastTransportSendTs(), 0u);  // configuration requests count as traffic
  for (auto& d : relay_.from_client()) {
    if (UriOf(d) != PProxyUdpConfigRequest::kUri) continue;
    std::string frame = FrameOf(d);
    commons::unpacker u(frame.data(), frame.size());
    PProxyUdpConfigRequest request;
    request.unmarshall(u);
    // Detail 1 carries the vid 9 as text.
    EXPECT_EQ(request.details, (Details{{0, "1"}, {1, "9"}, {3, "1.0"}}));
  }
}

}  // namespace
}  // namespace transport
}  // namespace kelto
