/*
 * Drives the kut transport over loopback UDP against an echo server, directly or through a relay
 * that drops and delays datagrams. A test connects, sends, runs the loop with RunUntil until a
 * condition holds, and compares what came back with what went out. The recording observer gathers
 * events and bytes over the whole test, so waits compare totals and not the latest piece. The last
 * test goes through the C interface, where its own callbacks and CEvents take the observer's
 * place.
 */
#include "engine/transport/kut_transport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "engine/transport/rte_kltp.h"
#include "testing/engine/lossy_relay.h"
#include "tests/engine/kut_transport/kut_transport_test_support.h"

namespace kelto {
namespace transport {
namespace {

using testsupport::KutFixture;
using testsupport::RecordingObserver;

// Repeatable bytes for a seed, so a test can rebuild or compare what it sent. With seed 1 the
// first x is 1103527590, whose top byte gives 65, the letter A.
std::string Pattern(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed;
  for (char& c : out) {
    // Unsigned arithmetic wraps modulo 2^32 by definition. The low bits of such a generator repeat
    // after short periods, so the byte is taken from the top.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Bounds of waits on real work (handshakes and echoes under the sanitizers) that hold on a busy two-core machine;
// bulk transfers get the longer one.
constexpr int kWorkMs = 60000;
constexpr int kBulkMs = 240000;

class KutTransportTest : public ::testing::Test, public KutFixture {
 protected:
  KutTransportTest() : server_(server_delegate()) {}
  // Destroy runs in this body, while observer_, server_ and the fixture's helper still exist;
  // members and bases go only afterwards.
  ~KutTransportTest() override {
    if (transport_ != nullptr) transport_->Destroy();
  }

  // Hides the base's function of the same name, so a wait here without a bound of its own gets
  // kWorkMs.
  bool RunUntil(const std::function<bool()>& done, int max_ms = kWorkMs) { return KutFixture::RunUntil(done, max_ms); }

  // A transport connected to the echo server, with optional early data.
  void ConnectTransport(const std::vector<uint8_t>& early = {}) {
    ASSERT_TRUE(server_.ok());
    transport_ = helper()->CreateKutTransport(&observer_, true, false);
    ASSERT_NE(nullptr, transport_);
    ASSERT_EQ(kTransportKut, transport_->Type());
    ASSERT_TRUE(early.empty() ? transport_->Connect(Loopback(server_.port()))
                              : transport_->Connect(Loopback(server_.port()), early));
    ASSERT_TRUE(RunUntil([&] { return observer_.connected(); }));
  }

  kelto::testing::KutEchoServer server_;
  RecordingObserver observer_;
  // Released through Destroy, not delete. A test whose transport is already destroyed must set
  // this to null, or the destructor would destroy it again.
  INetworkTransport* transport_ = nullptr;
};

TEST_F(KutTransportTest, SendBeforeTheSessionIsNotConnectedThenBytesEchoOnOneReusedStream) {
  ASSERT_TRUE(server_.ok());
  transport_ = helper()->CreateKutTransport(&observer_, true, false);
  ASSERT_TRUE(transport_->Connect(Loopback(server_.port())));
  EXPECT_GE(transport_->SocketFd(), 0);
  // No RunUntil has come since Connect, so the handshake has had no wait to finish in.
  EXPECT_EQ(-14, transport_->SendBuffer("x", 1));
  ASSERT_TRUE(RunUntil([&] { return observer_.connected(); }));
  EXPECT_EQ(std::vector<std::string>{"connect"}, observer_.events);

  // A send answers 0 when the bytes are taken, not their count.
  EXPECT_EQ(0, transport_->SendBuffer("hello ", 6));
  EXPECT_EQ(0, transport_->SendBuffer("world", 5));
  ASSERT_TRUE(RunUntil([&] { return observer_.received.size() >= 11; }));
  EXPECT_EQ("hello world", observer_.received);
  ASSERT_EQ(1u, server_.streams().size());
  EXPECT_EQ(2, server_.streams()[0].type);
  EXPECT_EQ("", server_.streams()[0].meta);
}

TEST_F(KutTransportTest, EarlyDataGoesIntoTheFirstHandshakeOnly) {
  ConnectTransport({'e', 'a', 'r', 'l', 'y'});
  ASSERT_TRUE(transport_->Connect(Loopback(server_.port())));
  // connected() looks for a "connect" anywhere in the list, so the first connection's entry would
  // satisfy the wait below.
  observer_.events.clear();
  // The second handshake adds an entry even though it carries no early data, which is why the size
  // reaches 2.
  ASSERT_TRUE(RunUntil([&] { return observer_.connected() && server_.early_data().size() == 2; }));
  EXPECT_EQ((std::vector<uint8_t>{'e', 'a', 'r', 'l', 'y'}), server_.early_data()[0]);
  EXPECT_TRUE(server_.early_data()[1].empty());
}

TEST_F(KutTransportTest, TwoIncomingStreamsJoinIntoOneByteSequence) {
  ConnectTransport();
  EXPECT_EQ(0, transport_->SendBuffer("a", 1));
  ASSERT_TRUE(RunUntil([&] { return server_.received() == "a" && observer_.received == "a"; }));
  ASSERT_NE(0, server_.SendOnNewStream("first-"));
  // Waiting for each piece before the next stream opens fixes the expected order; it does not rest
  // on how two streams would interleave.
  ASSERT_TRUE(RunUntil([&] { return observer_.received == "afirst-"; }));
  ASSERT_NE(0, server_.SendOnNewStream("second"));
  ASSERT_TRUE(RunUntil([&] { return observer_.received == "afirst-second"; }));
}

TEST_F(KutTransportTest, DestroyInsideOnDataDefersDeletionAndSilencesTheObserver) {
  ConnectTransport();
  int calls = 0;
  uint16_t more = 0;
  // The observer appends the bytes before it calls this, so "one" is recorded. Control then
  // returns through OnData into the transport, which therefore must outlive its own Destroy.
  observer_.on_data = [&](INetworkTransport* t) {
    ++calls;
    t->Destroy();
    // Sent while the server's session surely lives: the client's close has not left yet.
    if (calls == 1) more = server_.SendOnNewStream("more");
  };
  EXPECT_EQ(0, transport_->SendBuffer("one", 3));
  ASSERT_TRUE(RunUntil([&] { return calls == 1; }));
  // Cleared before the next check, because a failed ASSERT returns at once and the destructor
  // would then destroy the transport a second time.
  transport_ = nullptr;
  ASSERT_NE(0, more);
  // The condition never holds, so the loop runs for the full 200 ms and gives "more" time to
  // arrive if it were still delivered.
  RunUntil([] { return false; }, 200);
  EXPECT_EQ(1, calls);
  EXPECT_EQ("one", observer_.received);
}

TEST_F(KutTransportTest, ABufferAboveOneSliceCrossesWhole) {
  ConnectTransport();
  const std::string big = Pattern(9 * 1024 * 1024, 7);
  EXPECT_EQ(0, transport_->SendBuffer(big.data(), big.size()));
  ASSERT_TRUE(RunUntil([&] { return observer_.received.size() >= big.size(); }, kBulkMs))
      << observer_.received.size() << " bytes back, events " << ::testing::PrintToString(observer_.events)
      << ", server took " << server_.received().size();
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 9 MiB strings on a failure.
  EXPECT_TRUE(observer_.received == big);
}

TEST_F(KutTransportTest, DatagramsStartAtTheDefaultSizeAndStayWithinTheMtuTarget) {
  ConnectTransport();
  const std::string data = Pattern(256 * 1024, 3);
  EXPECT_EQ(0, transport_->SendBuffer(data.data(), data.size()));
  ASSERT_TRUE(RunUntil([&] { return observer_.received.size() >= data.size(); }, kBulkMs));
  // Data packets stay within the default size; only MTU probes, when the prober gets to run, go past it, up to the
  // target.
  const kut::KutConfig config = KutTransport::AttemptConfig();
  EXPECT_EQ(1280u, *config.max_packet_size);
  EXPECT_EQ(1450u, *config.mtu_discovery_target);
  size_t probes = 0;
  for (uint32_t size : server_.received_sizes()) {
    EXPECT_LE(size, 1450u);
    // A datagram of 1280 bytes adds nothing, one of 1281 to 1450 counts as a probe. Zero probes
    // also pass.
    probes += size > 1280 ? 1 : 0;
  }
  EXPECT_LE(probes, 5u);
}

TEST_F(KutTransportTest, AFailedHandshakeReportsNothing) {
  ASSERT_TRUE(server_.ok());
  kelto::testing::LossyRelay::Options options;
  options.up.loss = 1.0;
  kelto::testing::LossyRelay relay(server_.port(), options);
  ASSERT_TRUE(relay.Start());
  transport_ = helper()->CreateKutTransport(&observer_, true, false);
  ASSERT_TRUE(transport_->Connect(Loopback(relay.port())));
  // The wait is expected to run out: neither a failed connect nor an error may be reported within
  // 1.5 seconds.
  EXPECT_FALSE(RunUntil([&] { return !observer_.events.empty(); }, 1500));
  EXPECT_FALSE(transport_->IsConnected());
}

TEST_F(KutTransportTest, FourMebibytesCrossALossyDelayedPathByteExact) {
  ASSERT_TRUE(server_.ok());
  kelto::testing::LossyRelay::Options options;
  // At no more than 1280 bytes a data packet, 4 MiB needs at least 3277 of them, so about 33 are
  // lost on the way up.
  options.up.loss = 0.01;
  options.down.loss = 0.01;
  // 20 ms each way adds 40 ms to the round trip.
  options.up.delay_us = 20000;
  options.down.delay_us = 20000;
  options.seed = 11;
  kelto::testing::LossyRelay relay(server_.port(), options);
  ASSERT_TRUE(relay.Start());
  transport_ = helper()->CreateKutTransport(&observer_, true, false);
  ASSERT_TRUE(transport_->Connect(Loopback(relay.port())));
  ASSERT_TRUE(RunUntil([&] { return observer_.connected(); }, kWorkMs));
  const std::string data = Pattern(4 * 1024 * 1024, 5);
  EXPECT_EQ(0, transport_->SendBuffer(data.data(), data.size()));
  ASSERT_TRUE(RunUntil([&] { return observer_.received.size() >= data.size(); }, kBulkMs));
  // Checking the server's copy as well tells a fault on the way up from one on the way back.
  EXPECT_TRUE(server_.received() == data);
  EXPECT_TRUE(observer_.received == data);
}

// Messages go out back to back, before any is acknowledged, through a lossy path, so bytes are sent again from the
// send cache; the rounds mix sizes above and below one slice. A slice reaching past its message, or one sent again
// from the wrong place, would change the echo.
TEST_F(KutTransportTest, BackToBackMessagesOfMixedSizesEchoByteExactThroughALossyPath) {
  ASSERT_TRUE(server_.ok());
  kelto::testing::LossyRelay::Options options;
  options.up.loss = 0.02;
  options.down.loss = 0.02;
  options.seed = 5;
  kelto::testing::LossyRelay relay(server_.port(), options);
  ASSERT_TRUE(relay.Start());
  transport_ = helper()->CreateKutTransport(&observer_, true, false);
  ASSERT_TRUE(transport_->Connect(Loopback(relay.port())));
  ASSERT_TRUE(RunUntil([&] { return observer_.connected(); }, kWorkMs));
  const std::vector<std::vector<size_t>> rounds = {
      {256 * 1024, 256 * 1024, 64 * 1024, 1, 300 * 1024, 256 * 1024},
      {100 * 1024, 7, 256 * 1024, 512 * 1024, 256 * 1024 + 1, 64 * 1024, 300 * 1024, 3},
  };
  std::string expected;
  uint32_t seed = 1;
  for (const std::vector<size_t>& sizes : rounds) {
    for (size_t size : sizes) {
      // A new seed for each message makes equal sizes carry different bytes, so swapped messages
      // show. The string dies at the end of the pass, so the transport cannot rely on the caller's
      // buffer after the send.
      const std::string message = Pattern(size, seed++);
      expected += message;
      ASSERT_EQ(0, transport_->SendBuffer(message.data(), message.size()));
    }
    // Both totals run across rounds: the first ends at 1159169 bytes, the second at 2682892.
    ASSERT_TRUE(RunUntil([&] { return observer_.received.size() >= expected.size(); }, kBulkMs));
  }
  // The wait also ends on too many bytes; this catches them.
  EXPECT_EQ(expected.size(), observer_.received.size());
  EXPECT_TRUE(server_.received() == expected);
  EXPECT_TRUE(observer_.received == expected);
}

// Filled by the C callbacks through their user pointer. connects adds up the connected flag, so a
// report of 0 leaves it unchanged.
struct CEvents {
  int connects = 0;
  std::string frames;
  size_t count = 0;
};

// Frames by their u16 little-endian total length.
int OnCFrame(rte_kltp_t*, const char* data, size_t len, void* user) {
  // Returning 0 consumes nothing: an incomplete frame has to be offered again with more bytes
  // behind it.
  if (len < 2) return 0;
  // The casts keep bytes from 0x80 up from turning negative. Bytes 2D 01 give 45 + 256 = 301.
  size_t size = static_cast<uint8_t>(data[0]) | static_cast<uint8_t>(data[1]) << 8;
  if (len < size) return 0;
  auto* events = static_cast<CEvents*>(user);
  events->frames.append(data, size);
  ++events->count;
  // Consumes one frame, even when more bytes follow it in the data.
  return static_cast<int>(size);
}

TEST_F(KutTransportTest, TheCInterfaceMakesAKutTransportThatEchoesTenThousandFramedMessages) {
  ASSERT_TRUE(server_.ok());
  // Owned so that a failed check, which returns early, still releases both.
  std::unique_ptr<rte_kltp_factory_t, void (*)(rte_kltp_factory_t*)> factory(rte_kltp_factory_create(table()),
                                                                               rte_kltp_factory_destroy);
  const rte_kltp_observer_t observer = {
      [](rte_kltp_t*, int connected, void* user) { static_cast<CEvents*>(user)->connects += connected; },
      [](rte_kltp_t*, int, void*) {}, OnCFrame};
  CEvents events;
  // Declared after the factory, observer and events, so it is destroyed before them and the
  // callbacks never outlive what they write to.
  std::unique_ptr<rte_kltp_t, void (*)(rte_kltp_t*)> owned(rte_kltp_create_kut(factory.get(), &observer, 1, 1, &events),
                                                           rte_kltp_destroy);
  rte_kltp_t* t = owned.get();
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(5, rte_kltp_get_type(t));
  ASSERT_EQ(0, rte_kltp_connect(t, "127.0.0.1", server_.port()));
  ASSERT_TRUE(RunUntil([&] { return events.connects == 1; }));
  std::string sent;
  for (int i = 0; i < 10000; ++i) {
    // Bodies run from 0 to 299 bytes, so frames run from 2 to 301 and both length bytes get used.
    std::string body = Pattern(static_cast<size_t>(i % 300), static_cast<uint32_t>(i));
    std::string frame(2, '\0');
    frame[0] = static_cast<char>((body.size() + 2) & 0xFF);
    frame[1] = static_cast<char>((body.size() + 2) >> 8);
    frame += body;
    // The loop is not run between sends, so the transport must take all 1505000 bytes without
    // waiting for room.
    ASSERT_EQ(0, rte_kltp_send_buffer(t, frame.data(), frame.size()));
    sent += frame;
  }
  ASSERT_TRUE(RunUntil([&] { return events.count == 10000; }, kBulkMs));
  EXPECT_TRUE(events.frames == sent);
}

}  // namespace
}  // namespace transport
}  // namespace kelto
