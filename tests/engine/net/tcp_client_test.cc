/*
 * Exercises tcp_client over loopback sockets, first directly and then through a scripted SOCKS5
 * proxy. The fixture's callbacks record connect results, frames, errors and keep-alives, while
 * run_until drives the engine until a condition holds. Time for timeouts and keep-alives comes
 * from a manual clock, and the tests call housekeeping() themselves, so no test waits for real
 * seconds to pass. Connecting is asynchronous: connect() starts the attempt, and the outcome
 * arrives through a callback once the engine runs.
 */
#include "engine/utils/net/tcp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/utils/tools/clock.h"
#include "testing/engine/loop_runner.h"
#include "testing/engine/recording_log.h"
#include "testing/engine/tcp_peers.h"

namespace kelto {
namespace commons {
namespace libevent {
namespace {

using testing::run_until;

// Builds a frame whose first two bytes hold the total length, low byte first and counting
// themselves: "abcd" gives 6 bytes that start with 06 00. The total must fit in 16 bits.
std::string frame(const std::string& body) {
  std::string f(2, '\0');
  f += body;
  f[0] = static_cast<char>(f.size() & 0xFF);
  f[1] = static_cast<char>(f.size() >> 8);
  return f;
}

// One engine on a manual clock, a recording log, and a client whose callbacks record what they get.
class TcpClientTest : public ::testing::Test {
 protected:
  TcpClientTest() : scoped_clock_(&clock_), engine_(false) {}

  // Returns a client that has not been connected yet. Its callbacks write into the fixture, so it
  // must not outlive the test; the tests keep it in a local variable, which goes before engine_
  // does.
  std::unique_ptr<tcp_client> make_client(uint16_t port, bool auto_reconnect) {
    tcp_client_callbacks c;
    c.connect_result = [this](tcp_client_base*, bool ok) { results_.push_back(ok); };
    // The return value tells the client how many bytes were used up. A whole frame is recorded and
    // its size returned, so a second frame in the same buffer is offered in a further call.
    c.data = [this](tcp_client_base*, const char* data, size_t length) {
      int size = slice_frame(data, length);
      if (size > 0) frames_.emplace_back(data, static_cast<size_t>(size));
      return size;
    };
    c.socket_error = [this](tcp_client_base*) { ++socket_errors_; };
    c.keep_alive = [this](tcp_client_base*) { ++keep_alives_; };
    return std::make_unique<tcp_client>(engine_, ip::to_address("127.0.0.1", port), std::move(c), auto_reconnect);
  }
  bool wait_connected(tcp_client& client) {
    return run_until(engine_, [&] { return client.is_connected(); });
  }
  // The masked form of the address, as some of the log lines print it.
  std::string remote(uint16_t port) const { return "127.******.1:" + std::to_string(port); }

  // Declared before scoped_clock_, which takes its address, so it is built first and destroyed
  // last.
  ManualClock clock_;
  ScopedClock scoped_clock_;
  testing::ScopedRecordingLog log_;
  event_engine engine_;
  std::vector<bool> results_;
  std::vector<std::string> frames_;
  int socket_errors_ = 0;
  int keep_alives_ = 0;
};

// Auto reconnect does not dial a client that was never connected: each tick logs the same line,
// the state stays closed and no keep-alive is sent.
TEST_F(TcpClientTest, ANeverConnectedClientLogsStoppedAtEachTick) {
  auto client = make_client(1, true);
  client->housekeeping();
  client->housekeeping();
  std::string line = "TCP connection to " + remote(1) + " stopped";
  EXPECT_EQ(log_.recorder().texts(kLogInfo), (std::vector<std::string>{line, line}));
  EXPECT_TRUE(client->is_closed());
  EXPECT_EQ(keep_alives_, 0);
}

TEST_F(TcpClientTest, FramesGoBothWaysThroughTheStreamBuffer) {
  testing::FramedTcpServer server;
  auto client = make_client(server.port(), false);
  ASSERT_TRUE(client->connect());
  ASSERT_TRUE(wait_connected(*client));
  EXPECT_EQ(results_, std::vector<bool>{true});
  EXPECT_EQ(client->send_message(packet(5, 7)), 0);
  // Two frames of 6 and 7 bytes go out in one send and must come back as two separate entries.
  std::string raw = frame("abcd") + frame("cdefg");
  EXPECT_EQ(client->send_buffer(raw.data(), static_cast<unsigned>(raw.size())), 0);
  ASSERT_TRUE(run_until(engine_, [&] { return frames_.size() == 3; }));
  // The explicit length of 6 is needed because the bytes include zeros, which would otherwise end
  // the string early.
  EXPECT_EQ(frames_, (std::vector<std::string>{std::string("\x06\x00\x05\x00\x07\x00", 6), frame("abcd"),
                                                 frame("cdefg")}));
  // Each send adds 40 bytes for IP and TCP headers: 6 + 40 for the message and 13 + 40 for the
  // buffer make 99.
  EXPECT_EQ(engine_.tx_bytes(), 6U + 40 + raw.size() + 40);
  EXPECT_EQ(client->flush_out(frame("zzzz").data(), 6), 0);
  ASSERT_TRUE(run_until(engine_, [&] { return frames_.size() == 4; }));
  EXPECT_EQ(client->remote_port(), server.port());
  EXPECT_EQ(client->remote_ip(), "127.0.0.1");
}

TEST_F(TcpClientTest, SendsWhileNotConnectedFailWithTheirLogLines) {
  auto client = make_client(7, false);
  EXPECT_EQ(client->send_message(packet(5, 7)), -14);
  EXPECT_EQ(client->send_buffer("ab", 2), -14);
  EXPECT_EQ(client->flush_out(packet(5, 8)), -14);
  EXPECT_EQ(client->flush_out("ab", 2), -14);
  // The texts are compared exactly. The send_buffer line masks the address and gives the length;
  // the other three print the address in full.
  EXPECT_EQ(log_.recorder().texts(kLogError),
            (std::vector<std::string>{"cannot send message 5 7 to 127.0.0.1:7, not connected",
                                      "cannot send buffer 2 to " + remote(7) + ", not connected",
                                      "cannot send message 5 8 to 127.0.0.1:7, not connected",
                                      "cannot send message to 127.0.0.1:7, not connected"}));
}

TEST_F(TcpClientTest, ASilentConnectionIsRedialledAtTheFirstTickAfterTheTimeout) {
  testing::FramedTcpServer server(false);
  auto client = make_client(server.port(), true);
  ASSERT_TRUE(client->connect());
  ASSERT_TRUE(wait_connected(*client));
  clock_.advance_ms(10000);
  // Exactly 10 seconds of silence is still tolerated; the tick at 11 seconds closes and redials.
  client->housekeeping();
  EXPECT_TRUE(client->is_connected());
  clock_.advance_ms(1000);
  client->housekeeping();
  // The loss is reported as a failed connect result before the new attempt, which is already under
  // way when housekeeping returns.
  EXPECT_EQ(results_, (std::vector<bool>{true, false}));
  EXPECT_EQ(client->status(), kConnecting);
  EXPECT_EQ(log_.recorder().texts(kLogWarn).size(), 1U);
  ASSERT_TRUE(wait_connected(*client));
  EXPECT_TRUE(run_until(engine_, [&] { return server.accepted() == 2; }));
}

TEST_F(TcpClientTest, WithoutAutoReconnectSilenceNeverClosesTheConnection) {
  testing::FramedTcpServer server(false);
  auto client = make_client(server.port(), false);
  ASSERT_TRUE(client->connect());
  ASSERT_TRUE(wait_connected(*client));
  // An hour of silence, far beyond the 10 seconds that matter when auto reconnect is on.
  clock_.advance_ms(3600 * 1000);
  client->housekeeping();
  EXPECT_TRUE(client->is_connected());
  EXPECT_EQ(results_, std::vector<bool>{true});
}

TEST_F(TcpClientTest, KeepAliveRunsAtMostOncePerTickAndOnlyWhileConnected) {
  testing::FramedTcpServer server(false);
  auto client = make_client(server.port(), false);
  client->housekeeping();
  ASSERT_TRUE(client->connect());
  // The engine has not run since connect(), so the client is still connecting and this tick must
  // not send a keep-alive.
  client->housekeeping();
  EXPECT_EQ(keep_alives_, 0);
  ASSERT_TRUE(wait_connected(*client));
  client->housekeeping();
  EXPECT_EQ(keep_alives_, 1);
  client->housekeeping();
  // The earlier keep-alive is 3 seconds old here, too recent for another. One more second makes it
  // 4, and the next tick sends the second one.
  clock_.advance_ms(3000);
  client->housekeeping();
  EXPECT_EQ(keep_alives_, 1);
  clock_.advance_ms(1000);
  client->housekeeping();
  EXPECT_EQ(keep_alives_, 2);
}

TEST_F(TcpClientTest, ConnectWhileConnectingStartsNothingAndCloseEndsHousekeeping) {
  testing::FramedTcpServer server(false);
  auto client = make_client(server.port(), true);
  ASSERT_TRUE(client->connect());
  // Returns true because an attempt is already in progress; the call does nothing except log.
  EXPECT_TRUE(client->connect());
  EXPECT_TRUE(log_.recorder().contains("ignore tcp_client connect @ status 1"));
  ASSERT_TRUE(wait_connected(*client));
  EXPECT_TRUE(run_until(engine_, [&] { return server.accepted() == 1; }));
  EXPECT_TRUE(client->has_housekeeping());
  // Passing false closes the connection but keeps the object, which can connect again.
  // Housekeeping stays off even after that.
  client->close(false);
  EXPECT_TRUE(client->is_closed());
  EXPECT_FALSE(client->has_housekeeping());
  ASSERT_TRUE(client->connect());
  ASSERT_TRUE(wait_connected(*client));
  EXPECT_FALSE(client->has_housekeeping());
}

TEST_F(TcpClientTest, ALostConnectionReportsASocketError) {
  testing::FramedTcpServer server(false);
  auto client = make_client(server.port(), false);
  ASSERT_TRUE(client->connect());
  ASSERT_TRUE(wait_connected(*client));
  // The client can be connected before the server has accepted, and close_all() would then find
  // nothing to close.
  ASSERT_TRUE(run_until(engine_, [&] { return server.open_connections() == 1; }));
  server.close_all();
  ASSERT_TRUE(run_until(engine_, [&] { return socket_errors_ == 1; }));
  EXPECT_EQ(client->status(), kIdle);
}

TEST_F(TcpClientTest, ARefusedConnectReportsFailure) {
  // Relies on nothing listening on loopback port 1. The attempt still starts, so connect() returns
  // true and the refusal arrives later as a false result.
  auto client = make_client(1, false);
  ASSERT_TRUE(client->connect());
  ASSERT_TRUE(run_until(engine_, [&] { return !results_.empty(); }));
  EXPECT_EQ(results_, std::vector<bool>{false});
  EXPECT_EQ(client->status(), kIdle);
}

TEST_F(TcpClientTest, ACallbackMayReleaseTheClientDuringARead) {
  testing::FramedTcpServer server;
  bool released = false;
  tcp_client_callbacks c;
  c.data = [&](tcp_client_base* self, const char* data, size_t length) {
    int size = slice_frame(data, length);
    if (size > 0) {
      // Passing true asks for the object to be deleted as well, while its own read is still on the
      // stack.
      self->close(true);
      released = true;
    }
    return size;
  };
  // A raw pointer on purpose: close(true) hands the deletion to the client, and a smart pointer
  // would delete it a second time. Do not touch it once released is set.
  auto* client = new tcp_client(engine_, ip::to_address("127.0.0.1", server.port()), std::move(c), false);
  ASSERT_TRUE(client->connect());
  ASSERT_TRUE(run_until(engine_, [&] { return client->is_connected(); }));
  // Sent together so that more data can be waiting in the buffer when the first frame's callback
  // releases the client.
  std::string two = frame("first") + frame("second");
  ASSERT_EQ(client->send_buffer(two.data(), static_cast<unsigned>(two.size())), 0);
  // The read handler deletes the client once the callback has asked for it.
  ASSERT_TRUE(run_until(engine_, [&] { return released; }));
  // Gives events left over from the released client a chance to run.
  testing::run_ready(engine_);
}

// A client that reaches its destination through the scriptable SOCKS5 proxy.
class Socks5Test : public TcpClientTest {
 protected:
  std::unique_ptr<tcp_client> through(testing::Socks5ProxyPeer& proxy, uint16_t destination) {
    // The record is passed on by pointer, so it lives in the fixture and outlasts the client. Its
    // address is the one dialled; the client's own address becomes the destination named in the
    // request.
    record_.address = ip::to_address("127.0.0.1", proxy.port());
    auto client = make_client(destination, false);
    client->set_proxy_server(&record_);
    return client;
  }
  socks5_client record_;
};

TEST_F(Socks5Test, HandshakeThenFramesFlowThroughTheProxy) {
  testing::FramedTcpServer server;
  testing::Socks5ProxyPeer proxy;
  auto client = through(proxy, server.port());
  ASSERT_TRUE(client->connect());
  ASSERT_TRUE(wait_connected(*client));
  // Protocol version 5 and one offered method, no authentication.
  EXPECT_EQ(proxy.greeting(), std::string("\x05\x01\x00", 3));
  uint16_t port_be = htons(server.port());
  EXPECT_EQ(proxy.request(), std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) +
                                 std::string(reinterpret_cast<char*>(&port_be), 2));
  EXPECT_EQ(client->send_message(packet(5, 1)), 0);
  ASSERT_TRUE(run_until(engine_, [&] { return frames_.size() == 1; }));
  EXPECT_EQ(frames_[0], std::string("\x06\x00\x05\x00\x01\x00", 6));
}

TEST_F(Socks5Test, BytesBehindTheConnectReplyReachTheDataPath) {
  std::string reply("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  // The reply and a frame are scripted as one block. The first 10 bytes end the handshake, and the
  // 7 behind them must reach the data callback instead of being dropped with the reply.
  testing::Socks5ProxyPeer proxy(testing::Socks5Script::with_connect_reply(reply + frame("early")));
  auto client = through(proxy, 9);
  ASSERT_TRUE(client->connect());
  ASSERT_TRUE(wait_connected(*client));
  ASSERT_TRUE(run_until(engine_, [&] { return frames_.size() == 1; }));
  EXPECT_EQ(frames_[0], frame("early"));
}

TEST_F(Socks5Test, ARefusedHandshakeFailsAndTheConnectionIsReleased) {
  testing::Socks5ProxyPeer proxy(
      testing::Socks5Script::with_connect_reply(std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10)));
  auto client = through(proxy, 9);
  ASSERT_TRUE(client->connect());
  ASSERT_TRUE(run_until(engine_, [&] { return !results_.empty(); }));
  EXPECT_EQ(results_, std::vector<bool>{false});
  EXPECT_EQ(client->status(), kIdle);
  EXPECT_TRUE(client->is_closed());
  EXPECT_TRUE(run_until(engine_, [&] { return proxy.client_closed(); }));
}

// A reply of the wrong length, or a greeting reply with another method, leaves the client waiting
// without a result. A connect reply of the right length with a wrong first byte counts as a
// refusal.
TEST_F(Socks5Test, WrongShapedRepliesStallOrRefuseWithoutACrash) {
  struct Case {
    const char* name;
    testing::Socks5Script script;
    bool refused;
  } cases[] = {
      {"greeting reply of 3 bytes", testing::Socks5Script::with_greeting_reply(std::string("\x05\x00\x00", 3)), false},
      {"greeting reply choosing a method", testing::Socks5Script::with_greeting_reply(std::string("\x05\xff", 2)),
       false},
      {"connect reply of 9 bytes",
       testing::Socks5Script::with_connect_reply(std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00", 9)), false},
      {"connect reply starting with 0",
       testing::Socks5Script::with_connect_reply(std::string("\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10)), true},
  };
  for (const auto& c : cases) {
    // The results belong to the fixture, so those of the previous case must go first.
    results_.clear();
    testing::Socks5ProxyPeer proxy(c.script);
    auto client = through(proxy, 9);
    ASSERT_TRUE(client->connect()) << c.name;
    if (c.refused) {
      ASSERT_TRUE(run_until(engine_, [&] { return !results_.empty(); })) << c.name;
      EXPECT_EQ(results_, std::vector<bool>{false}) << c.name;
    } else {
      // This wait is meant to run out: no result may arrive in that time. The client is then still
      // connecting, so sending fails with -14.
      EXPECT_FALSE(run_until(engine_, [&] { return !results_.empty(); }, 300)) << c.name;
      EXPECT_EQ(client->status(), kConnecting) << c.name;
      EXPECT_EQ(client->send_message(packet(5, 1)), -14) << c.name;
    }
  }
}

}  // namespace
}  // namespace libevent
}  // namespace commons
}  // namespace kelto
