#include "engine/transport/zeb_transport.h"

#include <gtest/gtest.h>

#include "engine/kut/network/session/bidirectional_stream.h"
#include "testing/engine/kut/session_peer.h"
#include "testing/engine/kut/zeb_transport_peer.h"
#include "testing/engine/universal_wire.h"
#include "tests/engine/kut_transport/kut_transport_test_support.h"
#include "tests/engine/runtime/room_refusal.h"

namespace kelto {
namespace transport {
namespace {

using testsupport::FullForGood;
using testsupport::KutFixture;
using testsupport::PatternedBytes;
using testsupport::RecordingObserver;

// A nested transport and an echo server joined back to back through two universal networks: real kut handshakes
// and bytes, no socket.
class NestedZebTest : public ::testing::Test, public KutFixture {
 protected:
  void Open(TransportType type) {
    wire_ = std::make_unique<kelto::testing::UniversalWire>(delegate());
    // Each side reports the other's id as the peer of every datagram.
    client_net_ = KutNetworkUniversal::Create(wire_->SenderTo(&server_net_), kelto::testing::UniversalWire::Identity(),
                                              nullptr, kut::NetworkAddress(uint64_t{8}), false);
    auto server_net = std::unique_ptr<KutNetworkUniversal>(
        KutNetworkUniversal::Create(wire_->SenderTo(&client_net_), kelto::testing::UniversalWire::Identity(), nullptr,
                                    kut::NetworkAddress(uint64_t{7}), false));
    server_net_ = server_net.get();
    server_ = std::make_unique<kelto::testing::KutEchoServer>(server_delegate(), std::move(server_net));
    ASSERT_TRUE(server_->ok());
    zeb_ = helper()->CreateZebTransport(&observer_, type, client_net_, true);
    ASSERT_NE(nullptr, zeb_);
    EXPECT_EQ(type, zeb_->Type());
    ASSERT_TRUE(zeb_->Connect(uint64_t{8}, {}));
    ASSERT_TRUE(RunUntil([&] { return zeb_->IsConnected() && server_->sessions() == 1; }));
    ASSERT_EQ(0, zeb_->CreateStream(&stream_, "flow", type == ZebTransport::kNestedDatagram));
    ASSERT_TRUE(RunUntil([&] { return server_->streams().size() == 1; }));
    EXPECT_EQ("flow", server_->streams()[0].meta);
  }
  ~NestedZebTest() override {
    if (zeb_ != nullptr) zeb_->Destroy();
    server_.reset();
  }
  // Runs until the stream holds `bytes` buffered bytes.
  bool WaitBuffered(uint32_t bytes) {
    return RunUntil([&] {
      uint32_t size = 0;
      zeb_->GetCachedBufferSize(&size, stream_);
      return size == bytes;
    });
  }
  // The sending half of a stream of the transport.
  const kut::StreamBase& Sending(uint16_t stream) {
    return *static_cast<kut::BidirectionalStream*>(kelto::testing::ZebTransportPeer::Session(zeb_)->GetStream(stream))
                ->outgoing();
  }
  // With the peer reading nothing, sends patterned bytes on `stream` until a send would block while the stream is full
  // for good; appends the bytes taken to `sent`, in order. How much that is depends on the window the stream starts
  // with, the larger the longer the round trip: so through a sanitizer build on a loaded machine, a bound well past
  // the default wait.
  bool FillForGood(uint16_t stream, std::string& sent) {
    constexpr size_t kRead = 64 * 1024;
    char c = 'a';
    return RunUntil(
        [&] {
          const std::string read = PatternedBytes(kRead, c);
          c = c == 'z' ? 'a' : c + 1;
          const int result = zeb_->SendBuffer(read.data(), read.size(), stream);
          if (result > 0) {
            sent += read.substr(0, static_cast<size_t>(result));
            return false;
          }
          EXPECT_EQ(kStreamWouldBlock, result);
          return FullForGood(Sending(stream), sent.size());
        },
        60000);
  }
  // Ends one case of a table: the transport, with the network it owns, and the server go.
  void EndCase() {
    if (zeb_ != nullptr) zeb_->Destroy();
    zeb_ = nullptr;
    client_net_ = nullptr;
    server_.reset();
  }
  // Reads the stream until it answers anything but bytes, which it appends to `got`; that answer.
  int ReadUntilNoBytes(std::string& got) {
    std::vector<char> buf(100000);
    int result = 0;
    while ((result = zeb_->ReadBuffer(buf.data(), static_cast<uint32_t>(buf.size()), stream_)) > 0) {
      got.append(buf.data(), static_cast<size_t>(result));
    }
    return result;
  }
  // Runs until the stream holds at least `bytes` buffered bytes (a read buffer fills past its high watermark by up
  // to one slice).
  bool WaitBufferedAtLeast(uint32_t bytes) {
    return RunUntil([&] {
      uint32_t size = 0;
      zeb_->GetCachedBufferSize(&size, stream_);
      return size >= bytes;
    });
  }

  std::unique_ptr<kelto::testing::UniversalWire> wire_;
  KutNetworkUniversal* client_net_ = nullptr;
  KutNetworkUniversal* server_net_ = nullptr;
  std::unique_ptr<kelto::testing::KutEchoServer> server_;
  RecordingObserver observer_;
  INetworkTransport* zeb_ = nullptr;
  uint16_t stream_ = 0;
};

TEST_F(NestedZebTest, DatagramStreamsKeepDatagramBoundsBothWays) {
  Open(ZebTransport::kNestedDatagram);
  const std::string too_big(1473, 'x'), max(1472, 'm');
  EXPECT_EQ(-205, zeb_->SendBuffer(too_big.data(), too_big.size(), stream_));
  EXPECT_EQ(1472, zeb_->SendBuffer(max.data(), max.size(), stream_));
  ASSERT_TRUE(WaitBuffered(1472));
  EXPECT_EQ(max, server_->received());
  char buf[2000];
  EXPECT_EQ(1472, zeb_->ReadBuffer(buf, sizeof(buf), stream_));

  const std::string first(300, 'a'), second(200, 'b');
  EXPECT_EQ(300, zeb_->SendBuffer(first.data(), first.size(), stream_));
  EXPECT_EQ(200, zeb_->SendBuffer(second.data(), second.size(), stream_));
  ASSERT_TRUE(WaitBuffered(500));
  EXPECT_EQ(100, zeb_->ReadBuffer(buf, 100, stream_));
  EXPECT_EQ(std::string(100, 'a'), std::string(buf, 100));
  EXPECT_EQ(200, zeb_->ReadBuffer(buf, sizeof(buf), stream_));
  EXPECT_EQ(second, std::string(buf, 200));
  EXPECT_EQ(-11, zeb_->ReadBuffer(buf, sizeof(buf), stream_));
  EXPECT_EQ(0, zeb_->ReadBuffer(nullptr, 10, stream_));
  EXPECT_EQ(-203, zeb_->ReadBuffer(buf, sizeof(buf), 999));
  EXPECT_EQ(-204, zeb_->SendBuffer("x", 1, 999));
}

TEST_F(NestedZebTest, ByteStreamReadsSpanSlicesAndKeepTheRestInFront) {
  Open(ZebTransport::kNestedStream);
  ASSERT_TRUE(server_->Send(stream_, "aaaa"));
  ASSERT_TRUE(server_->Send(stream_, "bbbb"));
  ASSERT_TRUE(server_->Send(stream_, "cccc"));
  ASSERT_TRUE(WaitBuffered(12));
  char buf[64];
  EXPECT_EQ(10, zeb_->ReadBuffer(buf, 10, stream_));
  EXPECT_EQ("aaaabbbbcc", std::string(buf, 10));
  uint32_t size = 0;
  zeb_->GetCachedBufferSize(&size, stream_);
  EXPECT_EQ(2u, size);
  EXPECT_EQ(2, zeb_->ReadBuffer(buf, sizeof(buf), stream_));
  EXPECT_EQ("cc", std::string(buf, 2));
  EXPECT_EQ(-11, zeb_->ReadBuffer(buf, sizeof(buf), stream_));
  EXPECT_GE(observer_.count("readable " + std::to_string(stream_)), 1u);
}

TEST_F(NestedZebTest, ASendIntoAFullStreamWouldBlockAndOneWritableFollowsOnceThePeerReads) {
  Open(ZebTransport::kNestedStream);
  server_->set_reading(false);
  const std::string chunk(64 * 1024, 'f');
  size_t sent = 0;
  int result = 0;
  for (int i = 0; i < 4096 && result >= 0; ++i) {
    result = zeb_->SendBuffer(chunk.data(), chunk.size(), stream_);
    if (result > 0) sent += static_cast<size_t>(result);
    if (result > 0 && i % 8 == 0) RunUntil([] { return false; }, 5);
  }
  ASSERT_EQ(-11, result);
  EXPECT_EQ(0u, observer_.count("writable " + std::to_string(stream_)));
  server_->set_reading(true);
  ASSERT_TRUE(RunUntil([&] {
    server_->Drain();
    return observer_.count("writable " + std::to_string(stream_)) == 1;
  }));
  // Ten megabytes through a sanitizer build on a loaded machine: a bound well past the default wait.
  RunUntil(
      [&] {
        server_->Drain();
        return server_->received().size() == sent;
      },
      60000);
  EXPECT_EQ(sent, server_->received().size());
  EXPECT_EQ(1u, observer_.count("writable " + std::to_string(stream_)));
}

// A stream whose peer stops reading takes in only its intake: what its flow control window let out (the window it
// starts with, the larger the longer the round trip) and kIntakeBytes it cannot send, then it would block. Once it is
// full for good (the window spent, all it sent acknowledged), sends it refuses, over and over while the loop runs, copy
// nothing and no writable notice comes. Once the peer reads again, one writable notice comes, when the stream has a
// good part of its intake free (not at its first frame out), and every byte arrives in order.
TEST_F(NestedZebTest, AStreamWhosePeerStopsReadingTakesOnlyItsIntakeAndCopiesNothingItRefuses) {
  Open(ZebTransport::kNestedStream);
  server_->set_reading(false);
  constexpr size_t kRead = 64 * 1024;
  const kut::StreamBase& sending = Sending(stream_);
  std::string sent;
  ASSERT_TRUE(FillForGood(stream_, sent));
  EXPECT_GE(sent.size(), kIntakeBytes);
  EXPECT_LE(sent.size(), sending.flow_controller()->send_window_offset() + kIntakeBytes + kRead);
  // Notices while the window still let bytes out were due; none comes from here on until the peer reads.
  const std::string writable = "writable " + std::to_string(stream_);
  const size_t told = observer_.count(writable);
  {
    // Counts the pages of each copy a send would make (a refused page falls back to the heap).
    memory::testsupport::ScopedRoomRefusal copies({false, sizeof(memory::MemBuf) + kRead});
    const std::string refused = PatternedBytes(kRead, 'R');
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(kStreamWouldBlock, zeb_->SendBuffer(refused.data(), refused.size(), stream_));
      RunUntil([] { return false; }, 1);
    }
    EXPECT_EQ(0u, copies.refused());
  }
  EXPECT_EQ(told, observer_.count(writable));
  server_->set_reading(true);
  ASSERT_TRUE(RunUntil([&] {
    server_->Drain();
    return observer_.count(writable) == told + 1;
  }));
  size_t taken = 0;
  int result = 0;
  const std::string more = PatternedBytes(kRead, 'M');
  while ((result = zeb_->SendBuffer(more.data(), more.size(), stream_)) > 0) {
    taken += static_cast<size_t>(result);
    sent += more.substr(0, static_cast<size_t>(result));
  }
  EXPECT_EQ(kStreamWouldBlock, result);
  EXPECT_GE(taken, kIntakeBytes - kIntakeLowBytes);
  // Up to the window a long round trip gives, through a sanitizer build on a loaded machine.
  ASSERT_TRUE(RunUntil(
      [&] {
        server_->Drain();
        return server_->received().size() >= sent.size();
      },
      60000));
  EXPECT_TRUE(server_->received() == sent) << server_->received().size() << " of " << sent.size() << " bytes";
}

TEST_F(NestedZebTest, ClosingOurSendSideStopsSendsButNotReadsAndClosingBothRemovesTheStream) {
  Open(ZebTransport::kNestedStream);
  zeb_->DestroyBidirectionalStream(stream_, kDirectionSend);
  EXPECT_EQ(-212, zeb_->SendBuffer("x", 1, stream_));
  ASSERT_TRUE(server_->Send(stream_, "still"));
  ASSERT_TRUE(WaitBuffered(5));
  char buf[16];
  EXPECT_EQ(5, zeb_->ReadBuffer(buf, sizeof(buf), stream_));
  zeb_->DestroyBidirectionalStream(stream_, kDirectionReceive);
  EXPECT_EQ(0, zeb_->ReadBuffer(buf, sizeof(buf), stream_));
  EXPECT_EQ(-204, zeb_->SendBuffer("x", 1, stream_));
}

// Our send side closes while the peer holds its reads, with more sent than its window (filled until full for good):
// sends are refused and SendEnd waits until kut tells the wait's end, which one writable follows: every byte and the
// end acknowledged once the peer reads again (also on a stream the peer opened), or failed when the peer resets that
// side or its session ends. The transport sets the wait no bound of its own (its owner does).
TEST_F(NestedZebTest, AClosedSendSideEndsAcknowledgedOrFailedAndTellsWritableOnce) {
  enum Then { kRead, kReset, kSessionEnds };
  struct Case {
    const char* name;
    bool peer_opened;
    Then then;
    int end;
  };
  const Case cases[] = {
      {"the peer reads again", false, kRead, 0},
      {"a stream the peer opened, the peer reads again", true, kRead, 0},
      {"the peer resets our send side", false, kReset, kStreamFailed},
      {"the peer's session ends", false, kSessionEnds, kStreamFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(ZebTransport::kNestedStream);
    uint16_t stream = stream_;
    if (c.peer_opened) {
      stream = server_->OpenStream(kut::DefaultStreamFactory::kReliable, "peer");
      ASSERT_TRUE(RunUntil([&] { return zeb_->SendEnd(stream) != kStreamRefused; }));
    }
    server_->set_reading(false);
    std::string bytes;
    ASSERT_TRUE(FillForGood(stream, bytes));
    EXPECT_EQ(kStreamWouldBlock, zeb_->SendEnd(stream));
    zeb_->DestroyBidirectionalStream(stream, kDirectionSend);
    EXPECT_EQ(kStreamSendClosed, zeb_->SendBuffer("x", 1, stream));
    const std::string writable = "writable " + std::to_string(stream);
    const size_t told = observer_.count(writable);
    RunUntil([] { return false; }, 20);
    EXPECT_EQ(kStreamWouldBlock, zeb_->SendEnd(stream));
    EXPECT_EQ(told, observer_.count(writable));
    switch (c.then) {
      case kRead:
        server_->set_reading(true);
        break;
      case kReset:
        server_->CloseStream(stream, kut::kIncomingDirection, kut::kReset);
        break;
      case kSessionEnds:
        server_->CloseSessions();
        break;
    }
    // Up to the window a long round trip gives, through a sanitizer build on a loaded machine.
    ASSERT_TRUE(RunUntil(
        [&] {
          server_->Drain();
          return observer_.count(writable) == told + 1;
        },
        60000));
    EXPECT_EQ(c.end, zeb_->SendEnd(stream));
    if (c.end == 0) {
      EXPECT_TRUE(bytes == server_->received());
    }
    RunUntil([] { return false; }, 20);
    EXPECT_EQ(told + 1, observer_.count(writable));
    EXPECT_EQ(c.end, zeb_->SendEnd(stream));
    zeb_->Destroy();
    zeb_ = nullptr;
    server_.reset();
  }
}

// Our send side closes while the peer holds its reads, with more sent than its window (filled until full for good),
// and then, its end still waiting, the owner resets the stream: the reset reaches that side too. The peer's read side
// ends with a reset at once, though it reads nothing, never with a whole end; once it reads again it takes none of
// what was waiting, and the owner, who let the stream go, hears nothing more of it.
TEST_F(NestedZebTest, AResetReachesASendSideWhoseEndStillWaits) {
  Open(ZebTransport::kNestedStream);
  server_->set_reading(false);
  std::string bytes;
  ASSERT_TRUE(FillForGood(stream_, bytes));
  zeb_->DestroyBidirectionalStream(stream_, kDirectionSend);
  RunUntil([] { return false; }, 20);
  ASSERT_EQ(kStreamWouldBlock, zeb_->SendEnd(stream_));
  const std::string writable = "writable " + std::to_string(stream_);
  const size_t told = observer_.count(writable);
  zeb_->ResetBidirectionalStream(stream_);
  const auto read_side_end = [&]() -> const kelto::testing::KutEchoServer::StreamEnd* {
    for (const auto& end : server_->ends()) {
      if (end.id == stream_ && (end.side & kut::kIncomingDirection)) return &end;
    }
    return nullptr;
  };
  ASSERT_TRUE(RunUntil([&] { return read_side_end() != nullptr; }));
  EXPECT_EQ(kut::kReset, read_side_end()->error);
  EXPECT_FALSE(read_side_end()->complete);
  server_->set_reading(true);
  RunUntil([&] {
    server_->Drain();
    return false;
  }, 50);
  EXPECT_EQ("", server_->received());
  for (const auto& end : server_->ends()) {
    EXPECT_EQ(kut::kReset, end.error);
    EXPECT_FALSE(end.complete);
  }
  EXPECT_EQ(told, observer_.count(writable));
  EXPECT_EQ(kStreamRefused, zeb_->SendEnd(stream_));
}

TEST_F(NestedZebTest, PeerClosingOurReadSideLeavesBufferedDataThenReadsGiveClosed) {
  Open(ZebTransport::kNestedStream);
  ASSERT_TRUE(server_->Send(stream_, "tail"));
  server_->CloseStream(stream_, kut::kOutgoingDirection, kut::kNoError);
  ASSERT_TRUE(WaitBuffered(4));
  ASSERT_TRUE(RunUntil([&] { return observer_.count("readable " + std::to_string(stream_)) >= 2; }));
  char buf[16];
  EXPECT_EQ(4, zeb_->ReadBuffer(buf, sizeof(buf), stream_));
  EXPECT_EQ(-213, zeb_->ReadBuffer(buf, sizeof(buf), stream_));
  EXPECT_EQ(1, zeb_->SendBuffer("y", 1, stream_));
}

// The peer ends our read side, normally or with a reset, while our send side is open, after we closed it, or with
// its other side: a normal end reads every byte, then closed; a reset reads as the peer's reset at once (what was
// buffered is dropped), not as a failure of the session. Either answer stays for every later read.
TEST_F(NestedZebTest, AReadSideReadsAsItEndedWhateverTheSendSideAndKeepsThatEnd) {
  struct Case {
    const char* name;
    TransportType type;
    bool ours_closed_first;
    kut::Direction peer_closes;
    kut::ErrorCode error;
    const char* bytes;
    int end;
  };
  const Case cases[] = {
      {"normal end, send side open", ZebTransport::kNestedStream, false, kut::kOutgoingDirection, kut::kNoError,
       "tail", kStreamEnded},
      {"reset, send side open", ZebTransport::kNestedStream, false, kut::kOutgoingDirection, kut::kReset, "",
       kStreamReset},
      {"normal end, send side closed first", ZebTransport::kNestedStream, true, kut::kOutgoingDirection,
       kut::kNoError, "tail", kStreamEnded},
      {"reset, send side closed first", ZebTransport::kNestedStream, true, kut::kOutgoingDirection, kut::kReset, "",
       kStreamReset},
      {"normal end of both sides", ZebTransport::kNestedStream, false, kut::kBothDirections, kut::kNoError, "tail",
       kStreamEnded},
      {"reset of both sides", ZebTransport::kNestedStream, false, kut::kBothDirections, kut::kReset, "",
       kStreamReset},
      {"datagrams, normal end of both sides", ZebTransport::kNestedDatagram, false, kut::kBothDirections,
       kut::kNoError, "tail", kStreamEnded},
      {"datagrams, reset, send side open", ZebTransport::kNestedDatagram, false, kut::kOutgoingDirection, kut::kReset,
       "", kStreamReset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(c.type);
    if (c.ours_closed_first) zeb_->DestroyBidirectionalStream(stream_, kDirectionSend);
    ASSERT_TRUE(server_->Send(stream_, "tail"));
    ASSERT_TRUE(WaitBuffered(4));
    const std::string readable = "readable " + std::to_string(stream_);
    const size_t told = observer_.count(readable);
    server_->CloseStream(stream_, c.peer_closes, c.error);
    ASSERT_TRUE(RunUntil([&] { return observer_.count(readable) > told; }));
    RunUntil([] { return false; }, 20);
    char buf[16];
    std::string got;
    int result = 0;
    while ((result = zeb_->ReadBuffer(buf, sizeof(buf), stream_)) > 0) got.append(buf, static_cast<size_t>(result));
    EXPECT_EQ(c.bytes, got);
    EXPECT_EQ(c.end, result);
    EXPECT_EQ(c.end, zeb_->ReadBuffer(buf, sizeof(buf), stream_));
    EXPECT_EQ(c.end, zeb_->ReadBuffer(buf, sizeof(buf), stream_));
    zeb_->Destroy();
    zeb_ = nullptr;
    server_.reset();
  }
}

// The peer ends our read side normally, or not at all, then closes its session normally or with an error, the
// tunnel under our session fails (as when the link it rides in dies), or the link goes silent until our session's own
// time-out, while the owner has read nothing: 2 MiB wait in the read buffer and the rest, within any window kut
// offers, in kut's stream. A read side that ended first, every byte and the end acknowledged, still reads every byte,
// then closed; one the session or tunnel cut reads failed. Our send side, which sent nothing, lost nothing unless the
// peer reset it, or the link died before the peer's end came: as in TCP, an end after the peer's waits for nothing
// the dead link could lose.
TEST_F(NestedZebTest, AReadSideThePeerEndedReadsWholeBehindTheEndOfItsSessionOrTunnel) {
  enum End { kSessionNormal, kSessionReset, kTunnelFailed, kSessionTimesOut };
  struct Case {
    const char* name;
    bool ended_first;
    End then;
    int end;
    int send_end;
  };
  const Case cases[] = {
      {"ended, then a normal session close", true, kSessionNormal, kStreamEnded, 0},
      {"ended, then a session reset", true, kSessionReset, kStreamEnded, kStreamFailed},
      {"ended, then its tunnel fails", true, kTunnelFailed, kStreamEnded, 0},
      {"open, then a normal session close", false, kSessionNormal, kStreamFailed, 0},
      {"open, then a session reset", false, kSessionReset, kStreamFailed, kStreamFailed},
      {"open, then its tunnel fails", false, kTunnelFailed, kStreamFailed, kStreamFailed},
      {"ended, then its session times out", true, kSessionTimesOut, kStreamEnded, 0},
  };
  std::string bytes(zeb::SliceWatermarkedBuffer::kHighWatermark + 16000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 / 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(ZebTransport::kNestedStream);
    ASSERT_TRUE(server_->Send(stream_, bytes));
    ASSERT_TRUE(WaitBufferedAtLeast(zeb::SliceWatermarkedBuffer::kHighWatermark));
    if (c.ended_first) {
      server_->CloseStream(stream_, kut::kOutgoingDirection, kut::kNoError);
      // Every byte and the end acknowledged: what the owner has not read lies in kut's stream and this buffer.
      ASSERT_TRUE(RunUntil([&] { return server_->EndingStreams() == 0; }));
    }
    const size_t errors = observer_.count("error 4");
    if (c.then == kTunnelFailed) {
      client_net_->EndTunnel(KutNetworkUniversal::TunnelEnd::kFailed);
    } else if (c.then == kSessionTimesOut) {
      // Nothing crosses the wire any more either way; the shortest time-out kut takes ends our session.
      kut::KutConfig config;
      config.remote_timeout.emplace(time::Time::Delta::FromMilliseconds(300));
      config.max_in_flight_expired_delay.emplace(time::Time::Delta::FromSeconds(2));
      kelto::testing::ZebTransportPeer::Session(zeb_)->SetFromConfig(config);
      server_net_ = nullptr;
      client_net_ = nullptr;
    } else {
      server_->CloseSessions(c.then == kSessionNormal ? kut::kNoError : kut::kReset);
    }
    ASSERT_TRUE(RunUntil([&] { return observer_.count("error 4") == errors + 1; }, 10000));
    EXPECT_FALSE(zeb_->IsConnected());
    std::string got;
    int result = 0;
    RunUntil([&] { return (result = ReadUntilNoBytes(got)) != kStreamWouldBlock; });
    EXPECT_EQ(c.end, result);
    EXPECT_EQ(c.end, ReadUntilNoBytes(got));
    EXPECT_EQ(c.send_end, zeb_->SendEnd(stream_));
    if (c.end == kStreamEnded) {
      EXPECT_EQ(bytes.size(), got.size());
      EXPECT_TRUE(bytes == got);
    } else {
      EXPECT_EQ("", got);
    }
    RunUntil([] { return false; }, 20);
    EXPECT_EQ(errors + 1, observer_.count("error 4"));
    EndCase();
  }
}

// The peer ends its side of the stream and the owner reads it whole, then closes its send side, the link silent from
// then on. A side that carried nothing after the peer's end and that kut holds nothing of unacknowledged is delivered
// at once (0), though kut never gets its end through: the peer has all it could still need. Bytes given after the
// peer's end, or a peer's side that had not ended, make the close wait for kut's word (kStreamWouldBlock).
TEST_F(NestedZebTest, AClosedSendSideThatCarriedNothingAfterThePeersWholeSideIsDeliveredAtOnce) {
  struct Case {
    const char* name;
    const char* before;
    bool peer_ends;
    const char* after;
    int end;
  };
  const Case cases[] = {
      {"nothing sent", "", true, "", 0},
      {"bytes acknowledged before the peer's end", "hello", true, "", 0},
      {"bytes after the peer's end", "", true, "late", kStreamWouldBlock},
      {"the peer's side still open", "hello", false, "", kStreamWouldBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(ZebTransport::kNestedStream);
    // Sends `bytes` and runs until kut has them all acknowledged (after its end the peer acknowledges what it no
    // longer echoes).
    auto send_acknowledged = [&](const std::string& bytes) {
      ASSERT_EQ(static_cast<int>(bytes.size()), zeb_->SendBuffer(bytes.data(), bytes.size(), stream_));
      ASSERT_TRUE(RunUntil([&] { return !kelto::testing::ZebTransportPeer::Unacknowledged(zeb_, stream_); }));
    };
    if (*c.before != '\0') send_acknowledged(c.before);
    std::string got;
    if (c.peer_ends) {
      ASSERT_TRUE(server_->Send(stream_, "tail"));
      server_->CloseStream(stream_, kut::kOutgoingDirection, kut::kNoError);
      RunUntil([&] { return ReadUntilNoBytes(got) == kStreamEnded; });
      EXPECT_EQ(kStreamEnded, ReadUntilNoBytes(got));
    }
    if (*c.after != '\0') send_acknowledged(c.after);
    // The link goes silent.
    server_net_ = nullptr;
    client_net_ = nullptr;
    zeb_->DestroyBidirectionalStream(stream_, kDirectionSend);
    EXPECT_EQ(c.end, zeb_->SendEnd(stream_));
    RunUntil([] { return false; }, 20);
    EXPECT_EQ(c.end, zeb_->SendEnd(stream_));
    EndCase();
  }
}

// A read drains the buffer below its low watermark, which refills it from kut: the owner hears readable only after
// that read returned, never from inside it. From that call it reads on (and gets every byte in order), closes the
// stream both ways or its read side (the last side open when its send side ended before, which lets the stream go at
// once), or destroys the transport; a closed stream then reads as gone.
TEST_F(NestedZebTest, TheOwnerHearsReadableOnlyAfterItsReadReturnedAndReadsInOrderOrClosesFromThere) {
  enum Then { kReadOn, kBothWays, kReadSide, kTransport };
  struct Case {
    const char* name;
    bool send_ended_before;
    Then then;
  };
  const Case cases[] = {{"reads on", false, kReadOn},
                        {"closes both ways", false, kBothWays},
                        {"closes the read side", false, kReadSide},
                        {"closes the read side, our send side ended before", true, kReadSide},
                        {"destroys the transport", false, kTransport}};
  // More than the read buffer holds: the rest waits in kut for the refill a drain starts.
  const uint32_t kHigh = zeb::SliceWatermarkedBuffer::kHighWatermark;
  std::string bytes(kHigh + 50000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(ZebTransport::kNestedStream);
    if (c.send_ended_before) {
      zeb_->DestroyBidirectionalStream(stream_, kDirectionSend);
      ASSERT_TRUE(RunUntil([&] { return zeb_->SendEnd(stream_) == 0; }));
    }
    ASSERT_TRUE(server_->Send(stream_, bytes));
    ASSERT_TRUE(WaitBufferedAtLeast(kHigh));
    std::string got;
    std::vector<char> buf(kHigh);
    bool reading = false;
    int inside = 0;
    int calls = 0;
    observer_.on_readable = [&](INetworkTransport* transport, uint16_t stream) {
      if (reading) ++inside;
      if (c.then == kReadOn) {
        ++calls;
        int n = 0;
        while ((n = transport->ReadBuffer(buf.data(), static_cast<uint32_t>(buf.size()), stream)) > 0) {
          got.append(buf.data(), static_cast<size_t>(n));
        }
        return;
      }
      if (calls++ != 0) return;
      switch (c.then) {
        case kReadOn:
          break;
        case kBothWays:
          transport->DestroyBidirectionalStream(stream, kDirectionBoth);
          break;
        case kReadSide:
          transport->DestroyBidirectionalStream(stream, kDirectionReceive);
          break;
        case kTransport:
          transport->Destroy();
          zeb_ = nullptr;
          // Gone with the transport: what the wire still carries for it is dropped.
          client_net_ = nullptr;
          break;
      }
    };
    reading = true;
    const int result = zeb_->ReadBuffer(buf.data(), kHigh, stream_);
    reading = false;
    ASSERT_EQ(static_cast<int>(kHigh), result);
    got.insert(0, buf.data(), static_cast<size_t>(result));
    EXPECT_EQ(0, calls);
    ASSERT_TRUE(RunUntil([&] { return calls != 0 && (c.then != kReadOn || got.size() == bytes.size()); }));
    RunUntil([] { return false; }, 20);
    observer_.on_readable = nullptr;
    EXPECT_EQ(0, inside);
    if (c.then == kReadOn) {
      EXPECT_EQ(bytes.size(), got.size());
      EXPECT_TRUE(bytes == got);
    } else if (c.then != kTransport) {
      EXPECT_EQ(0, zeb_->ReadBuffer(buf.data(), static_cast<uint32_t>(buf.size()), stream_));
    }
    EndCase();
  }
}

// The peer's session or the tunnel under ours ends, normally or not, while our send side is open and our read side
// has not ended. When kut says the peer acknowledged every byte, a normal end delivered the send side (0), also when
// the acknowledgements came long before and the owner neither read nor sent since; any other end, or bytes the peer
// did not take, failed it. The read side fails either way. The answers stay after the owner closes the send side,
// and nothing more is sent.
TEST_F(NestedZebTest, AnOpenSendSideEndedNormallyWithNothingUnacknowledgedIsDeliveredAndAReadSideThatHadNotEndedFails) {
  enum End { kSessionNormal, kSessionReset, kTunnelNormal, kTunnelFailed };
  enum Before {
    // The owner reads the echo of its bytes until kut has them all acknowledged.
    kEchoRead,
    // kut has them all acknowledged and the owner does nothing more with the stream.
    kAckedUntouched,
    // More than the peer's window while it does not read: part of it is never acknowledged.
    kUnacknowledged,
  };
  struct Case {
    const char* name;
    End end;
    Before before;
    int send_end;
  };
  const Case cases[] = {
      {"the peer closes its session normally", kSessionNormal, kEchoRead, 0},
      {"the peer resets its session", kSessionReset, kEchoRead, kStreamFailed},
      {"the tunnel ends normally", kTunnelNormal, kEchoRead, 0},
      {"the tunnel fails", kTunnelFailed, kEchoRead, kStreamFailed},
      {"the peer closes its session normally, acknowledged long before", kSessionNormal, kAckedUntouched, 0},
      {"the tunnel ends normally, acknowledged long before", kTunnelNormal, kAckedUntouched, 0},
      {"the peer closes its session normally, bytes unacknowledged", kSessionNormal, kUnacknowledged, kStreamFailed},
      {"the tunnel ends normally, bytes unacknowledged", kTunnelNormal, kUnacknowledged, kStreamFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(ZebTransport::kNestedStream);
    char buf[4096];
    switch (c.before) {
      case kEchoRead: {
        ASSERT_EQ(5, zeb_->SendBuffer("hello", 5, stream_));
        std::string echoed;
        ASSERT_TRUE(RunUntil([&] {
          const int n = zeb_->ReadBuffer(buf, sizeof(buf), stream_);
          if (n > 0) echoed.append(buf, static_cast<size_t>(n));
          return echoed == "hello" && !kelto::testing::ZebTransportPeer::Unacknowledged(zeb_, stream_);
        }));
        EXPECT_EQ(kStreamWouldBlock, zeb_->ReadBuffer(buf, sizeof(buf), stream_));
        break;
      }
      case kAckedUntouched:
        ASSERT_EQ(5, zeb_->SendBuffer("hello", 5, stream_));
        ASSERT_TRUE(RunUntil([&] {
          return server_->received() == "hello" && !kelto::testing::ZebTransportPeer::Unacknowledged(zeb_, stream_);
        }));
        RunUntil([] { return false; }, 20);
        break;
      case kUnacknowledged: {
        server_->set_reading(false);
        std::string bytes;
        ASSERT_TRUE(FillForGood(stream_, bytes));
        RunUntil([] { return false; }, 20);
        EXPECT_EQ(kStreamWouldBlock, zeb_->ReadBuffer(buf, sizeof(buf), stream_));
        EXPECT_TRUE(kelto::testing::ZebTransportPeer::Unacknowledged(zeb_, stream_));
        break;
      }
    }
    EXPECT_EQ(kStreamWouldBlock, zeb_->SendEnd(stream_));
    const size_t errors = observer_.count("error 4");
    switch (c.end) {
      case kSessionNormal:
        server_->CloseSessions(kut::kNoError);
        break;
      case kSessionReset:
        server_->CloseSessions(kut::kReset);
        break;
      case kTunnelNormal:
        client_net_->EndTunnel(KutNetworkUniversal::TunnelEnd::kNormal);
        break;
      case kTunnelFailed:
        client_net_->EndTunnel(KutNetworkUniversal::TunnelEnd::kFailed);
        break;
    }
    ASSERT_TRUE(RunUntil([&] { return observer_.count("error 4") == errors + 1; }));
    EXPECT_FALSE(zeb_->IsConnected());
    EXPECT_EQ(c.send_end, zeb_->SendEnd(stream_));
    EXPECT_EQ(kStreamFailed, zeb_->ReadBuffer(buf, sizeof(buf), stream_));
    EXPECT_EQ(kStreamRefused, zeb_->SendBuffer("x", 1, stream_));
    zeb_->DestroyBidirectionalStream(stream_, kDirectionSend);
    EXPECT_EQ(c.send_end, zeb_->SendEnd(stream_));
    RunUntil([] { return false; }, 20);
    EXPECT_EQ(errors + 1, observer_.count("error 4"));
    EXPECT_EQ(c.send_end, zeb_->SendEnd(stream_));
    EndCase();
  }
}

class ClientZebTest : public ::testing::Test, public KutFixture {
 protected:
  ClientZebTest() : server_(server_delegate()) {}
  ~ClientZebTest() override {
    if (zeb_ != nullptr) zeb_->Destroy();
  }
  void Open() {
    ASSERT_TRUE(server_.ok());
    zeb_ = helper()->CreateZebTransport(&observer_, kTransportNone, nullptr, true);
    ASSERT_NE(nullptr, zeb_);
    ASSERT_TRUE(zeb_->Connect(Loopback(server_.port())));
    ASSERT_TRUE(RunUntil([&] { return observer_.connected() && server_.sessions() == 1; }));
  }

  kelto::testing::KutEchoServer server_;
  RecordingObserver observer_;
  INetworkTransport* zeb_ = nullptr;
};

TEST_F(ClientZebTest, APeerControlStreamDeliversItsTextAndBecomesTheControlStream) {
  Open();
  EXPECT_EQ(-204, zeb_->SendBuffer("x", 1));
  EXPECT_EQ(-204, zeb_->SendMessage(commons::packet(1, 2)));
  EXPECT_EQ(ZebTransport::kNoStream, zeb_->control_stream_id());
  const uint16_t control = server_.OpenControlStream("hello");
  ASSERT_NE(0, control);
  ASSERT_TRUE(RunUntil([&] { return observer_.received == "hello"; }));
  EXPECT_EQ(control, zeb_->control_stream_id());
  EXPECT_EQ(control, zeb_->current_stream_id());
}

TEST_F(ClientZebTest, StreamBytesReachTheObserverWithTheirStreamUnlessRoutedAndDatagramsStayWithin1200) {
  Open();
  uint16_t plain = 0, routed = 0;
  ASSERT_EQ(0, zeb_->CreateStream(&plain, "p", false));
  ASSERT_EQ(0, zeb_->CreateStream(&routed, "r", false));
  std::string nested;
  std::unique_ptr<KutNetworkUniversal> network(KutNetworkUniversal::Create([](std::string&&) { return 0; },
                                                                           [&](const char* data, size_t len) {
                                                                             nested.append(data, len);
                                                                             return std::string();
                                                                           },
                                                                           nullptr, kut::NetworkAddress(uint64_t{1}),
                                                                           false));
  zeb_->SetDataStreamObserver(routed, network.get());
  const std::string bulk(20000, 'p');
  for (size_t offset = 0; offset < bulk.size(); offset += 1000) {
    ASSERT_EQ(1000, zeb_->SendBuffer(bulk.data() + offset, 1000, plain));
  }
  ASSERT_EQ(6, zeb_->SendBuffer("routed", 6, routed));
  ASSERT_TRUE(RunUntil([&] { return observer_.received.size() == bulk.size() && nested == "routed"; }));
  EXPECT_EQ(bulk, observer_.received);
  for (uint16_t stream : observer_.data_streams) EXPECT_EQ(plain, stream);
  for (uint32_t size : server_.received_sizes()) EXPECT_LE(size, 1200u);
  for (uint32_t size : server_.sent_sizes()) EXPECT_LE(size, 1200u);
}

// A stream routed into a universal network carries a nested session, its tunnel: the network hears once how it
// ended, normally once the peer ended it normally both ways, with an error as soon as either way ends with a reset or
// the link's session goes. When the stream goes with that end, its owner hears of its close first.
TEST_F(ClientZebTest, ARoutedStreamTellsItsNetworkOnceHowItEnded) {
  using TunnelEnd = KutNetworkUniversal::TunnelEnd;
  struct Case {
    const char* name;
    bool session_ends;
    kut::Direction closes;
    kut::ErrorCode error;
    TunnelEnd end;
  };
  const Case cases[] = {
      {"the peer ends it normally both ways", false, kut::kBothDirections, kut::kNoError, TunnelEnd::kNormal},
      {"the peer resets it both ways", false, kut::kBothDirections, kut::kReset, TunnelEnd::kFailed},
      {"the peer resets our sending way", false, kut::kIncomingDirection, kut::kReset, TunnelEnd::kFailed},
      {"the link's session ends", true, kut::kBothDirections, kut::kReset, TunnelEnd::kFailed},
  };
  // One link; its session ends last.
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t routed = 0;
    ASSERT_EQ(0, zeb_->CreateStream(&routed, "r", false));
    std::vector<TunnelEnd> ends;
    std::vector<std::string> order;
    std::unique_ptr<KutNetworkUniversal> network(KutNetworkUniversal::Create(
        [](std::string&&) { return 0; }, [](const char*, size_t) { return std::string(); }, nullptr,
        kut::NetworkAddress(uint64_t{1}), false));
    network->set_tunnel_end_handler([&](TunnelEnd end) {
      ends.push_back(end);
      order.push_back("tunnel");
    });
    observer_.on_closed = [&](uint16_t stream) { order.push_back("closed " + std::to_string(stream)); };
    zeb_->SetDataStreamObserver(routed, network.get());
    const size_t received = server_.received().size();
    ASSERT_EQ(1, zeb_->SendBuffer("x", 1, routed));
    ASSERT_TRUE(RunUntil([&] { return server_.received().size() == received + 1; }));
    if (c.session_ends) {
      server_.CloseSessions(c.error);
    } else {
      server_.CloseStream(routed, c.closes, c.error);
    }
    ASSERT_TRUE(RunUntil([&] { return !ends.empty(); }));
    RunUntil([] { return false; }, 20);
    EXPECT_EQ(std::vector<TunnelEnd>{c.end}, ends);
    if (c.error == kut::kNoError || c.session_ends) {
      EXPECT_EQ((std::vector<std::string>{"closed " + std::to_string(routed), "tunnel"}), order);
    }
    observer_.on_closed = nullptr;
    // The owner lets the stream go.
    zeb_->DestroyBidirectionalStream(routed, kDirectionBoth);
  }
}

// The peer ends its side normally over a hole, past bytes it never sent: kut's own finding that bytes are missing
// reads as a failure of the stream, never as the peer's reset; a reset the peer sent still reads as its reset.
TEST_F(NestedZebTest, AReadSideThePeerEndedOverAHoleReadsFailedAndOnlyThePeersResetReadsReset) {
  struct Case {
    const char* name;
    bool over_a_hole;  // else the peer resets its side
    int end;
  };
  const Case cases[] = {
      {"a normal end over a hole", true, kStreamFailed},
      {"the peer's reset", false, kStreamReset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(ZebTransport::kNestedStream);
    kut::SessionInterface* peer = nullptr;
    server_->set_receiver([&peer](const kut::SessionInterface* session, uint16_t, const std::string&) {
      peer = const_cast<kut::SessionInterface*>(session);
    });
    ASSERT_EQ(1, zeb_->SendBuffer("x", 1, stream_));
    ASSERT_TRUE(RunUntil([&] { return peer != nullptr; }));
    kelto::testing::SessionPeer::RecordSentFrames(peer);
    ASSERT_TRUE(server_->Send(stream_, "tail"));
    ASSERT_TRUE(WaitBuffered(4));
    const std::string readable = "readable " + std::to_string(stream_);
    const size_t told = observer_.count(readable);
    if (c.over_a_hole) {
      // The peer's pacing may hold the frame back a moment on a busy machine; nothing is closed until it goes.
      ASSERT_TRUE(RunUntil(
          [&] { return kelto::testing::SessionPeer::SendPastGapAndClose(peer, stream_, "past", kut::kNoError); }));
    } else {
      server_->CloseStream(stream_, kut::kOutgoingDirection, kut::kReset);
    }
    ASSERT_TRUE(RunUntil([&] { return observer_.count(readable) > told; }));
    RunUntil([] { return false; }, 20);
    std::string got;
    EXPECT_EQ(c.end, ReadUntilNoBytes(got));
    EXPECT_EQ("", got);
    EXPECT_EQ(c.end, ReadUntilNoBytes(got));
    EndCase();
  }
}

// Without pages of their own a send's bytes go into the heap and arrive whole; when the heap cannot hold them either
// the send fails, untold as sent, and the stream carries on with the next bytes.
TEST_F(NestedZebTest, ASendWithoutPagesArrivesWholeAndOneThatCannotBeHeldFailsUntoldAsSent) {
  Open(ZebTransport::kNestedStream);
  using memory::testsupport::ScopedRoomRefusal;
  constexpr size_t kSendSize = 64 * 1024;
  const std::string first = PatternedBytes(kSendSize, 'a');
  const std::string second = PatternedBytes(kSendSize, 'A');
  {
    ScopedRoomRefusal refusal({});
    EXPECT_EQ(static_cast<int>(kSendSize), zeb_->SendBuffer(first.data(), first.size(), stream_));
    EXPECT_LE(1u, refusal.refused());
  }
  {
    ScopedRoomRefusal refusal({true});
    EXPECT_EQ(kStreamRefused, zeb_->SendBuffer(second.data(), second.size(), stream_));
    EXPECT_LE(2u, refusal.refused());
  }
  EXPECT_EQ(4, zeb_->SendBuffer("tail", 4, stream_));
  ASSERT_TRUE(RunUntil([&] { return server_->received().size() >= kSendSize + 4; }));
  EXPECT_TRUE(server_->received() == first + "tail") << server_->received().size() << " bytes arrived";
}

}  // namespace
}  // namespace transport
}  // namespace kelto
