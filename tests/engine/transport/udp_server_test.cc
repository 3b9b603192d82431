// The transport's UDP endpoint under bursts: datagrams queued before the loop runs are taken several per receive
// call and must still reach the callback one by one, in order, with their exact bytes and sources, with the short
// and oversized ones refused in place, and without touching an endpoint that a callback closed or destroyed. Sends
// made in one loop turn leave together, in order, before the loop waits; one the kernel refuses costs no other.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/runtime/rte_runloop.h"
#include "engine/transport/shim/event_engine.h"
#include "engine/transport/shim/udp_server.h"
#include "testing/engine/loop_runner.h"
#include "testing/engine/loopback_sockets.h"
#include "testing/engine/udp_peers.h"

namespace kelto::shim::libevent {
namespace {

class LinesLog : public transport::LogInterface {
 public:
  void SetEnable(bool) override {}
  void Write(transport::LogLevel, const char* format, ...) override {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    lines.push_back(line);
  }
  std::vector<std::string> lines;
};

struct Sender {
  Sender() : fd(testing::bind_loopback(&port)) {}
  ~Sender() { close(fd); }
  void Send(uint16_t to_port, const std::string& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(to_port);
    ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(bytes.size()));
  }
  uint16_t port = 0;
  int fd = -1;
};

// Every datagram waiting at `fd` now, without waiting for more.
std::vector<std::string> Drain(int fd) {
  std::vector<std::string> out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0) return out;
    out.emplace_back(buffer, static_cast<size_t>(n));
  }
}

commons::ip::sockaddr_t Loopback(uint16_t port) { return commons::ip::to_address("127.0.0.1", port); }

// Whether this kernel cuts a UDP send into segments.
bool KernelSegments() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int size = 0;
  socklen_t length = sizeof(size);
  const bool on = getsockopt(fd, IPPROTO_UDP, 103 /* UDP_SEGMENT */, &size, &length) == 0;
  close(fd);
  return on;
}

struct Received {
  uint16_t port;
  std::string bytes;
  bool operator==(const Received& other) const { return port == other.port && bytes == other.bytes; }
  friend void PrintTo(const Received& r, std::ostream* out) {
    *out << r.port << ":" << r.bytes.size() << ":" << r.bytes.substr(0, 6);
  }
};

class UdpServerBurstTest : public ::testing::Test {
 protected:
  UdpServerBurstTest()
      : loop_(rte_runloop_create(nullptr)), log_(std::make_shared<LinesLog>()), engine_(log_, loop_, false) {}
  ~UdpServerBurstTest() override {
    server_.reset();
    rte_runloop_destroy(loop_);
  }

  // Binds an endpoint whose callback records each datagram and then runs `after` with its index.
  void Bind(std::function<void(size_t)> after = nullptr) {
    udp_server_callbacks callbacks;
    callbacks.on_data = [this, after](udp_server*, const commons::ip::sockaddr_t& from, const char* data,
                                      size_t length) {
      received_.push_back(Received{commons::ip::address_to_port(from), std::string(data, length)});
      if (after) after(received_.size() - 1);
      return true;
    };
    server_ = std::make_unique<udp_server>(log_, engine_, std::move(callbacks));
    ASSERT_TRUE(server_->bind(AF_INET, "127.0.0.1", 0, 1));
    port_ = commons::ip::address_to_port(server_->local_address());
  }

  void RunUntilReceived(size_t count) {
    testing::run_until(loop_, [&] { return received_.size() >= count; }, 2000);
  }

  rte_runloop_t* loop_;
  std::shared_ptr<LinesLog> log_;
  event_engine engine_;
  std::unique_ptr<udp_server> server_;
  uint16_t port_ = 0;
  std::vector<Received> received_;
};

TEST_F(UdpServerBurstTest, ABurstFromTwoSendersArrivesInOrderWithExactBytesAndShortAndOversizedOnesRefused) {
  Bind();
  Sender a, b;
  std::vector<Received> expected;
  // More than one receive call's worth, interleaved between two sources, with refusals in the middle.
  for (int i = 0; i < 40; ++i) {
    const Sender& from = i % 3 == 0 ? b : a;
    std::string bytes;
    if (i == 7) {
      bytes = "xy";  // too short
    } else if (i == 11) {
      bytes = std::string(1501, 'o');  // above the MTU
    } else if (i == 12) {
      bytes = std::string(5000, 'p');  // above the MTU and larger than a receive slot
    } else if (i == 13) {
      bytes = std::string(1500, char('a' + i % 26));  // exactly the MTU
    } else {
      bytes = "dg" + std::to_string(i) + std::string(static_cast<size_t>(i * 37 % 900), char('a' + i % 26));
    }
    from.Send(port_, bytes);
    if (i != 7 && i != 11 && i != 12) expected.push_back(Received{from.port, bytes});
  }
  Sender c;
  c.Send(port_, "end");
  expected.push_back(Received{c.port, "end"});
  RunUntilReceived(expected.size());
  EXPECT_EQ(received_, expected);
  EXPECT_EQ(log_->lines, (std::vector<std::string>{"udp server received 2 bytes, too short",
                                                   "udp_server receive 1501 packet > MTU, dismiss",
                                                   "udp_server receive 5000 packet > MTU, dismiss"}));
}

TEST_F(UdpServerBurstTest, ACallbackThatClosesOrDestroysTheEndpointEndsTheBurst) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "close");
    received_.clear();
    Bind([this, destroy](size_t index) {
      if (index != 2) return;
      if (destroy) {
        server_.reset();
      } else {
        server_->close();
      }
    });
    Sender a;
    for (int i = 0; i < 6; ++i) a.Send(port_, "nn" + std::to_string(i));
    // All six are queued before the loop runs, so they would come in one receive call.
    RunUntilReceived(3);
    ASSERT_EQ(received_.size(), 3u);
    EXPECT_EQ(received_[2].bytes, "nn2");
    EXPECT_EQ(server_ == nullptr, destroy);
    if (server_) {
      EXPECT_FALSE(server_->binded());
    }
    server_.reset();
  }
}

TEST_F(UdpServerBurstTest, SendsOfOneLoopTurnLeaveTogetherInOrderBeforeTheLoopWaitsAndAFullBatchAtOnce) {
  Bind();
  Sender peer;
  std::vector<std::string> expected;
  const size_t total = UdpSendBatch::kMaxDatagrams + 8;
  for (size_t i = 0; i < total; ++i) {
    std::string bytes = "s" + std::to_string(i) + std::string(i * 41 % 1400, char('a' + i % 26));
    if (i == 5) bytes = std::string(udp_server::kMtu, 'm');  // exactly the MTU
    expected.push_back(bytes);
    ASSERT_EQ(server_->send_buffer(Loopback(peer.port), bytes.data(), bytes.size()), 0);
  }
  EXPECT_EQ(server_->send_buffer(Loopback(peer.port), expected[0].data(), udp_server::kMtu + 1), udp_server::kTooLarge);
  // The first full batch went at once, in one call; the rest waits for the end of the loop turn.
  std::vector<std::string> arrived = Drain(peer.fd);
  ASSERT_EQ(arrived.size(), UdpSendBatch::kMaxDatagrams);
  EXPECT_EQ(server_->send_batch().send_calls(), 1u);
  testing::run_ready(loop_);
  for (std::string& bytes : Drain(peer.fd)) arrived.push_back(std::move(bytes));
  EXPECT_EQ(arrived, expected);
  EXPECT_EQ(server_->send_batch().flushes(), 2u);
  EXPECT_EQ(server_->send_batch().send_calls(), 2u);
  EXPECT_EQ(server_->send_failures(), 0u);
}

TEST_F(UdpServerBurstTest, ADatagramTheKernelRefusesMidBatchIsCountedAndTheRestStillLeave) {
  Bind();
  Sender peer;
  // Port 0 is refused by the kernel (EINVAL) for that datagram alone.
  const std::vector<uint16_t> ports = {peer.port, peer.port, 0, peer.port, 0, 0, peer.port};
  std::vector<std::string> expected;
  for (size_t i = 0; i < ports.size(); ++i) {
    const std::string bytes = "d" + std::to_string(i);
    if (ports[i] != 0) expected.push_back(bytes);
    ASSERT_EQ(server_->send_buffer(Loopback(ports[i]), bytes.data(), bytes.size()), 0);
  }
  testing::run_ready(loop_);
  EXPECT_EQ(Drain(peer.fd), expected);
  EXPECT_EQ(server_->send_failures(), 3u);
  EXPECT_EQ(log_->lines, (std::vector<std::string>{"udp server sent 4 of 7 datagrams, err=22 'Invalid argument'"}));
  // The refused pair to port 0 went as one segmented run first: a refused destination must not end segmenting.
  EXPECT_EQ(server_->send_batch().segmenting(), KernelSegments());
}

// A refusal met when the batch goes out is returned once, as minus its errno: by the call that filled the batch, or
// else by the next call, whose own datagram still leaves. The refusals: port 0 (EINVAL at once) and, on a connected
// socket, the closed port whose ICMP answer to an earlier datagram fails the next send (ECONNREFUSED).
TEST_F(UdpServerBurstTest, ADatagramTheKernelRefusesIsReportedByTheSendThatFlushedItOrElseTheNextOne) {
  enum class Refusal { kPortZeroAtTheTurnsEnd, kPortZeroFillingTheBatch, kClosedPortOnAConnectedSocket };
  struct Case {
    const char* name;
    Refusal refusal;
    int code;
  };
  const Case cases[] = {
      {"port 0, flushed at the end of the loop turn", Refusal::kPortZeroAtTheTurnsEnd, -EINVAL},
      {"port 0, in the call that fills the batch", Refusal::kPortZeroFillingTheBatch, -EINVAL},
      {"closed port, connected socket", Refusal::kClosedPortOnAConnectedSocket, -ECONNREFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bind();
    Sender peer;
    std::vector<std::string> expected;
    const auto send = [&](uint16_t port, const std::string& bytes) {
      if (port == peer.port) expected.push_back(bytes);
      return server_->send_buffer(Loopback(port), bytes.data(), bytes.size());
    };
    switch (c.refusal) {
      case Refusal::kPortZeroAtTheTurnsEnd:
        ASSERT_EQ(send(0, "refused"), 0);
        testing::run_ready(loop_);
        EXPECT_EQ(send(peer.port, "next"), c.code);
        break;
      case Refusal::kPortZeroFillingTheBatch:
        for (size_t i = 0; i + 1 < UdpSendBatch::kMaxDatagrams; ++i) {
          ASSERT_EQ(send(peer.port, "b" + std::to_string(i)), 0);
        }
        EXPECT_EQ(send(0, "last"), c.code);
        break;
      case Refusal::kClosedPortOnAConnectedSocket: {
        const uint16_t closed = testing::unused_loopback_port(SOCK_DGRAM);
        const sockaddr_in to = testing::loopback_address(closed);
        ASSERT_EQ(connect(server_->get_fd(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 0);
        ASSERT_EQ(send(closed, "first"), 0);
        // Flushed directly: the loop's read event would take the error first.
        server_->flush();
        pollfd error{server_->get_fd(), 0, 0};
        ASSERT_EQ(poll(&error, 1, 2000), 1);
        ASSERT_EQ(send(closed, "refused"), 0);
        server_->flush();
        EXPECT_EQ(send(peer.port, "after"), c.code);
        break;
      }
    }
    // Reported once; the datagrams to the peer all arrived.
    EXPECT_EQ(send(peer.port, "then"), 0);
    server_->flush();
    EXPECT_EQ(Drain(peer.fd), expected);
    EXPECT_EQ(server_->send_failures(), 1u);
    server_.reset();
  }
}

TEST_F(UdpServerBurstTest, RunsOfSameSizedDatagramsToOneAddressArriveAsTheSameDatagramsInOrder) {
  Bind();
  Sender a, b;
  struct Send {
    const Sender* to;
    size_t size;
    size_t count;
  };
  // Runs: a 6 x 1200 closed by a shorter 500; a 3 x 1200; b 4 x 1000; a 2 x 1200; then a lone 1200 to b.
  const std::vector<Send> plan = {{&a, 1200, 6}, {&a, 500, 1}, {&a, 1200, 3}, {&b, 1000, 4}, {&a, 1200, 2},
                                  {&b, 1200, 1}};
  std::vector<std::string> to_a, to_b;
  int serial = 0;
  for (const Send& send : plan) {
    for (size_t i = 0; i < send.count; ++i, ++serial) {
      std::string bytes = std::to_string(serial) + ":" + std::string(send.size, char('a' + serial % 26));
      bytes.resize(send.size);
      (send.to == &a ? to_a : to_b).push_back(bytes);
      ASSERT_EQ(server_->send_buffer(Loopback(send.to->port), bytes.data(), bytes.size()), 0);
    }
  }
  testing::run_ready(loop_);
  EXPECT_EQ(Drain(a.fd), to_a);
  EXPECT_EQ(Drain(b.fd), to_b);
  EXPECT_EQ(server_->send_batch().send_calls(), 1u);
  EXPECT_EQ(server_->send_batch().segmented_datagrams(), KernelSegments() ? 16u : 0u);
  EXPECT_EQ(server_->send_failures(), 0u);
}

TEST_F(UdpServerBurstTest, ClosingOrDestroyingTheEndpointSendsWhatItQueuedFirst) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "close");
    Bind();
    Sender peer;
    for (const char* bytes : {"q0", "q1", "q2"}) {
      ASSERT_EQ(server_->send_buffer(Loopback(peer.port), bytes, 2), 0);
    }
    if (destroy) {
      server_.reset();
    } else {
      server_->close();
      EXPECT_EQ(server_->send_buffer(Loopback(peer.port), "q3", 2), -EBADF);
    }
    EXPECT_EQ(Drain(peer.fd), (std::vector<std::string>{"q0", "q1", "q2"}));
    server_.reset();
  }
}

}  // namespace
}  // namespace kelto::shim::libevent
