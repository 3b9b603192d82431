#include "engine/kut/network/session/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "engine/kut/base/data_reader.h"
#include "engine/kut/base/data_writer.h"
#include "engine/kut/network/session/session_builder_impl.h"
#include "engine/kut/protocol/close_frame.h"
#include "engine/kut/protocol/frame_header.h"
#include "engine/kut/stream/block_coding_stream_reader.h"
#include "testing/engine/kut/session_peer.h"
#include "testing/engine/kut/session_peers.h"
#include "testing/engine/kut_log_capture.h"
#include "tests/engine/kut_stream/session_test_support.h"

namespace kelto::kut {
namespace {

using Delta = time::Time::Delta;

std::vector<uint8_t> Meta(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A first frame of a peer's stream: options (type, optional pair id), meta and a plain payload.
StreamFrame OpeningFrame(uint16_t id, uint16_t type, const std::string& payload, Optional<uint16_t> pair = {}) {
  Options options;
  options.SetOption(kOptionStreamType, type);
  if (pair) options.SetOption(kOptionBidirectionalId, *pair);
  StreamFrame frame(id, 0);
  frame.set_opt(options.SerializeTo());
  frame.set_payload(Bytes(payload));
  return frame;
}

// An unreliable payload with its 2-byte sequence number.
StreamFrame PlainFrame(uint16_t id, uint16_t seq, const std::string& payload, Optional<uint16_t> pair = {},
                       bool opening = false) {
  std::string bytes(reinterpret_cast<const char*>(&seq), 2);
  StreamFrame frame =
      opening ? OpeningFrame(id, DefaultStreamFactory::kUnreliable, bytes + payload, pair) : StreamFrame(id, 0);
  if (!opening) frame.set_payload(Bytes(bytes + payload));
  return frame;
}

TEST(SessionTest, ReliableDataCrossesAndTheServerSeesTypeAndMeta) {
  SimSessionPair pair;
  StreamInterface* stream = pair.client()->CreateOutgoingStream(DefaultStreamFactory::kReliable, Meta("m"), 0);
  ASSERT_NE(nullptr, stream);
  EXPECT_EQ(2, stream->stream_id());
  stream->SendStreamData(Bytes(std::string(5000, 'r')), 0, 4, 0);
  pair.Run(Delta::FromSeconds(1));
  EXPECT_EQ((std::vector<std::string>{"incoming 2 type 2 meta m"}), pair.server_visitor.events);
  EXPECT_EQ(std::string(5000, 'r'), pair.server_visitor.received[2]);
  EXPECT_EQ(924u, pair.client()->MaxFrameSize());
}

TEST(SessionTest, OutgoingCreationChecksMetaSizeAndClosing) {
  testing::ScopedLogCapture log;
  SimSessionPair pair;
  EXPECT_NE(nullptr, pair.server()->CreateOutgoingStream(2, std::vector<uint8_t>(512, 'x'), 0));
  EXPECT_EQ(nullptr, pair.server()->CreateOutgoingStream(2, std::vector<uint8_t>(513, 'x'), 0));
  EXPECT_TRUE(log.Contains("fail to create stream because meta size too large: 513, max size is 512"));
  EXPECT_EQ(nullptr, pair.server()->CreateOutgoingStream(8, {}, 0));
  EXPECT_TRUE(log.Contains("Fail to create outgoing stream id: 3, type 8 from factory"));
  pair.server()->CloseSession(kReset, "bye", Delta(-1));
  EXPECT_EQ(nullptr, pair.server()->CreateOutgoingStream(2, {}, 0));
  EXPECT_TRUE(log.Contains("closed session cannot create outgoing stream!"));
}

TEST(SessionTest, TheConfiguredPriorityInfoTypeChoosesTheScheduler) {
  struct Case {
    Optional<PriorityInfoType> type;
    bool fair_packets;
  };
  for (const Case& c : {Case{{}, false}, Case{kFairBytes, false}, Case{kFairPackets, true},
                        Case{static_cast<PriorityInfoType>(7), false}}) {
    KutConfig config;
    config.priority_info_type = c.type;
    SimSessionPair pair(config);
    auto* scheduler = pair.client()->scheduler();
    EXPECT_EQ(c.fair_packets, dynamic_cast<PriorityWriteScheduler<FairPacketsPriorityInfo>*>(scheduler) != nullptr);
  }
}

// Feeds a server bad frames; what went other than expected, one line each, or nothing.
std::string DropBadFrames() {
  std::string wrong;
  testing::ScopedLogCapture log;
  auto expect_line = [&](const std::string& text) {
    if (!log.Contains(text)) wrong += "no line \"" + text + "\"\n";
  };
  SimSessionPair pair;
  Session* server = pair.server();
  server->OnStreamFrameReceived(OpeningFrame(3, 2, "x"));
  expect_line("invalid incoming stream id: 3");
  server->OnStreamFrameReceived(OpeningFrame(4, 9, "x"));
  expect_line("Fail to create incoming stream id: 4, type 9 from factory");
  server->OnControlFrameReceived(ControlFrame(kWindowUpdate, 0, 11, 100));
  server->OnControlFrameReceived(ControlFrame(kBlocked, 0, 12, 100));
  server->OnControlFrameReceived(ControlFrame(kFinish, 0, 12, 100));
  Options options;
  options.SetOption(kOptionMaxRetry, 3);
  server->OnControlFrameReceived(ControlFrame(options, 13));
  for (const char* text :
       {"Fail to find stream for WindowUpdate frame: 11", "Fail to find stream for Blocked frame: 12",
        "Fail to find stream for Finish frame: 12, finish offset: 100", "Fail to find stream for Options frame: 13"}) {
    expect_line(text);
  }
  auto expect_incoming = [&](size_t count) {
    const size_t incoming = server->incoming_count();
    if (incoming != count) wrong += "incoming streams: " + std::to_string(incoming) + "\n";
  };
  expect_incoming(0);
  server->OnStreamFrameReceived(OpeningFrame(4, 2, "ok"));
  expect_incoming(1);
  return wrong;
}

TEST(SessionTest, BadIncomingFramesAreDroppedWithTheirLogLines) {
  // Two of the lines are written for the first ten occurrences of their site in a process only, so the frames go in
  // in a fresh process, however late or often this test runs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string wrong = DropBadFrames();
        std::fputs(wrong.c_str(), stderr);
        std::exit(wrong.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SessionTest, FramesBeforeTheOpeningFrameAreReplayedFirstInArrivalOrder) {
  SimSessionPair pair;
  Session* server = pair.server();
  server->OnStreamFrameReceived(PlainFrame(4, 2, "two"));
  server->OnStreamFrameReceived(PlainFrame(4, 3, "three"));
  EXPECT_EQ(0u, server->incoming_count());
  server->OnStreamFrameReceived(PlainFrame(4, 1, "one", {}, true));
  EXPECT_EQ("twothreeone", pair.server_visitor.received[4]);
}

TEST(SessionTest, UninitializedStreamsExpireByTheSessionTimerAndEndTheSession) {
  testing::ScopedLogCapture log;
  SimSessionPair pair;
  Session* client = pair.client();
  client->OnStreamFrameReceived(PlainFrame(9, 0, "a"));
  client->OnStreamFrameReceived(PlainFrame(11, 0, "b"));
  pair.Run(Delta::FromSeconds(7));
  EXPECT_EQ((std::vector<std::string>{"session closed 1 4 stream id 9,11 uninitialized"}), pair.client_visitor.events);
}

TEST(SessionTest, TheUninitializedCacheIsBoundedPerSession) {
  SimSessionPair pair;
  Session* client = pair.client();
  for (uint16_t id = 1; id < 2 * UninitializedStreamCache::kMaxStreams; id += 2) {
    client->OnStreamFrameReceived(PlainFrame(id, 0, "x"));
  }
  EXPECT_EQ(UninitializedStreamCache::kMaxStreams, client->uninitialized_cache().size());
  for (int i = 0; i < 2000; ++i) client->OnStreamFrameReceived(PlainFrame(1, 1, std::string(900, 'y')));
  EXPECT_LE(client->uninitialized_cache().cached_bytes(), UninitializedStreamCache::kMaxBytes);
}

TEST(SessionTest, ACachedFrameIsChargedWhatItsPayloadKeepsAlive) {
  SimSessionPair pair;
  const UninitializedStreamCache& cache = pair.client()->uninitialized_cache();
  // Three payload bytes cut from a 1350-byte datagram get a block of their own; 1000 keep their datagram.
  StreamFrame tiny = InBlock(PlainFrame(1, 1, "t"), 1350);
  pair.client()->OnStreamFrameReceived(tiny);
  const size_t header = tiny.SerializedHeaderSize();
  EXPECT_EQ(header + 3 + 96, cache.cached_bytes());
  pair.client()->OnStreamFrameReceived(InBlock(PlainFrame(1, 2, std::string(998, 'b')), 1350));
  EXPECT_EQ(header + 3 + 96 + header + 1350 + 96, cache.cached_bytes());
  pair.client()->OnStreamFrameReceived(PlainFrame(1, 0, "o", {}, true));
  EXPECT_EQ(0u, cache.cached_bytes());
  EXPECT_EQ("t" + std::string(998, 'b') + "o", pair.client_visitor.received[1]);
}

TEST(SessionTest, APeerOpenedPairIsCreatedAndItsFirstFrameReachesTheIncomingHalf) {
  SimSessionPair pair;
  Session* client = pair.client();
  client->OnStreamFrameReceived(PlainFrame(5, 0, "hi", uint16_t{5}, true));
  ASSERT_EQ((std::vector<std::string>{"bidi created 5"}), pair.client_visitor.events);
  EXPECT_EQ("hi", pair.client_visitor.received[5]);
  StreamInterface* bidi = client->GetStream(5);
  ASSERT_NE(nullptr, bidi);
  EXPECT_EQ(kBothDirections, bidi->StreamDirection());
  EXPECT_EQ(3, bidi->StreamFlowStatus());
}

TEST(SessionTest, ALocalPairAttachesOnePeerStreamAndASecondOneEndsTheSession) {
  SimSessionPair pair;
  Session* server = pair.server();
  StreamInterface* bidi = server->CreateBidirectionalStream(DefaultStreamFactory::kUnreliable, {}, 0);
  ASSERT_NE(nullptr, bidi);
  ASSERT_EQ(1, bidi->stream_id());
  pair.server_visitor.Listen(bidi);
  server->OnStreamFrameReceived(PlainFrame(8, 0, "first", uint16_t{1}, true));
  EXPECT_EQ("first", pair.server_visitor.received[1]);
  server->OnStreamFrameReceived(PlainFrame(10, 0, "again", uint16_t{1}, true));
  EXPECT_EQ("session closed 1 6 bidirectional stream id 1 incoming part is illegal reinitialized",
            pair.server_visitor.events.back());
}

TEST(SessionTest, APeerOpeningMoreStreamsThanTheLimitEndsTheSessionAndClosedStreamsFreeTheirPlaces) {
  KutConfig config;
  config.max_incoming_streams = 2;
  SimSessionPair pair(config);
  Session* server = pair.server();
  StreamInterface* bidi = server->CreateBidirectionalStream(DefaultStreamFactory::kUnreliable, {}, 0);
  ASSERT_NE(nullptr, bidi);
  pair.server_visitor.Listen(bidi);
  server->OnStreamFrameReceived(PlainFrame(4, 0, "a", {}, true));
  server->OnStreamFrameReceived(PlainFrame(6, 0, "b", {}, true));
  // The peer's half of a pair opened here joins it even at the limit.
  server->OnStreamFrameReceived(PlainFrame(8, 0, "join", uint16_t{1}, true));
  EXPECT_EQ("join", pair.server_visitor.received[1]);
  EXPECT_EQ(3u, server->incoming_count());
  server->OnStreamClosed(4, Source::kPeer, kNoError, "done");
  server->OnStreamClosed(6, Source::kPeer, kNoError, "done");
  server->OnStreamFrameReceived(PlainFrame(10, 0, "c", {}, true));
  EXPECT_EQ("c", pair.server_visitor.received[10]);
  server->OnStreamFrameReceived(PlainFrame(12, 0, "d", {}, true));
  EXPECT_EQ("session closed 1 6 incoming stream 12 is beyond the limit of 2 streams", pair.server_visitor.events.back());
  EXPECT_EQ(0u, pair.server_visitor.received.count(12));
  EXPECT_EQ(0u, server->incoming_count());
}

// Streams the peer ended normally that still hold bytes for a slow reader are not the peer's to count: it may open as
// many new ones as the limit allows beside them.
TEST(SessionTest, StreamsStillHandingOverWhatThePeerEndedDoNotCountAgainstTheIncomingLimit) {
  KutConfig config;
  config.max_incoming_streams = 2;
  SimSessionPair pair(config);
  pair.server_visitor.hold_incoming = true;
  for (int i = 0; i < 2; ++i) {
    StreamInterface* ended = pair.client()->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0);
    ASSERT_NE(nullptr, ended);
    ended->SendStreamData(Bytes(std::string(5000, 'x')), 0, 4, 0);
    pair.Run();
    pair.client()->DestroyOutgoingStream(ended->stream_id(), kNoError, "done", DestroyStreamOption::Normal());
  }
  pair.Run(Delta::FromSeconds(1));
  ASSERT_EQ(2u, pair.server()->closing_incoming_count());
  for (int i = 0; i < 2; ++i) {
    StreamInterface* open = pair.client()->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0);
    ASSERT_NE(nullptr, open);
    open->SendStreamData(Bytes("new"), 0, 4, 0);
  }
  pair.Run();
  EXPECT_EQ(2u, pair.server()->incoming_count());
  EXPECT_EQ(2u, pair.server()->closing_incoming_count());
  for (const std::string& event : pair.server_visitor.events) EXPECT_EQ(std::string::npos, event.find("closed"));
}

TEST(SessionTest, ClosingTheIncomingDirectionKeepsThePairWithItsOutgoingSide) {
  SimSessionPair pair;
  Session* client = pair.client();
  client->OnStreamFrameReceived(PlainFrame(5, 0, "hi", uint16_t{5}, true));
  client->OnStreamClosed(5, Source::kPeer, kNoError, "peer done");
  StreamInterface* bidi = client->GetStream(5);
  ASSERT_NE(nullptr, bidi);
  EXPECT_EQ(2, bidi->StreamFlowStatus());
  EXPECT_EQ("bidi closed 5 dir 1 peer done", pair.client_visitor.events.back());
  EXPECT_EQ(1u, client->bidirectional_count());
}

TEST(SessionTest, AGracefulCloseWaitsForOutgoingStreamsAndFiresWhenTheLastIsDropped) {
  testing::ScopedLogCapture log;
  SimSessionPair pair;
  Session* client = pair.client();
  StreamInterface* stream = client->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0);
  stream->SendStreamData(Bytes(std::string(100000, 'g')), 0, 4, 0);
  client->CloseSession(kNoError, "finish", Delta(-1));
  EXPECT_TRUE(client->close_alarm_set());
  EXPECT_EQ(pair.sim().Now() + Delta::FromSeconds(300), client->close_alarm_deadline());
  client->CloseSession(kNoError, "again", Delta(-1));
  EXPECT_TRUE(log.Contains("Session is already in closing."));
  pair.Run(Delta::FromSeconds(5));
  EXPECT_FALSE(client->close_alarm_set());
  EXPECT_EQ(100000u, pair.server_visitor.received[2].size());
  EXPECT_TRUE(log.Contains("session close, delay: "));
  EXPECT_TRUE(pair.client_connection()->closing());
}

TEST(SessionTest, AResetCloseClosesTheConnectionAtOnce) {
  SimSessionPair pair;
  Session* client = pair.client();
  StreamInterface* stream = client->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0);
  stream->SendStreamData(Bytes("x"), 0, 4, 0);
  client->CloseSession(kReset, "abort", Delta(-1));
  EXPECT_FALSE(client->close_alarm_set());
  EXPECT_TRUE(pair.client_connection()->closing());
  EXPECT_EQ("outgoing closed 2 5 session closed by local instantly", pair.client_visitor.events.back());
}

TEST(SessionTest, DestroyDuringAGracefulCloseStillClosesTheConnectionWhenTheAlarmFires) {
  SimSessionPair pair;
  Session* client = pair.client();
  StreamInterface* stream = client->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0);
  stream->SendStreamData(Bytes(std::string(50000, 'd')), 0, 4, 0);
  client->CloseSession(kNoError, "finish", Delta::FromSeconds(30));
  ASSERT_TRUE(client->close_alarm_set());
  Connection* connection = pair.client_connection();
  pair.client_ptr().reset();  // Destroy(): deferred to the alarm
  EXPECT_FALSE(connection->closing());
  pair.Run(Delta::FromSeconds(5));
  EXPECT_TRUE(connection->closing());
}

TEST(SessionTest, TheConnectionClosingReportsEveryStreamBeforeTheSession) {
  SimSessionPair pair;
  Session* client = pair.client();
  client->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0);
  client->OnStreamFrameReceived(OpeningFrame(3, 2, ""));
  pair.client_visitor.events.clear();
  client->OnConnectionClosed(Source::kPeer, kTimedOut, "idle");
  EXPECT_EQ((std::vector<std::string>{"outgoing closed 2 5 session closed by remote",
                                      "incoming closed 3 5 session closed by remote", "session closed 0 1 idle"}),
            pair.client_visitor.events);
}

TEST(SessionTest, ALocalCloseOfAnOutgoingStreamIsNotReportedAndRetiresTheIdAfterThePeerAcks) {
  SimSessionPair pair;
  Session* client = pair.client();
  StreamInterface* stream = client->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0);
  stream->SendStreamData(Bytes("bye"), 0, 4, 0);
  pair.Run();
  client->DestroyOutgoingStream(2, kNoError, "done", DestroyStreamOption::Normal());
  EXPECT_EQ(1u, client->closing_outgoing_count());
  pair.Run(Delta::FromSeconds(1));
  EXPECT_EQ(0u, client->closing_outgoing_count());
  EXPECT_TRUE(pair.client_visitor.events.empty());
  EXPECT_EQ((std::vector<std::string>{"incoming 2 type 2 meta ", "incoming closed 2 0 done"}),
            pair.server_visitor.events);
}

TEST(SessionTest, ACodedStreamRebuildsASourceTheNetworkDropped) {
  // Drop the second source symbol (index 1 of group 0) of stream 2 on its way to the server.
  auto drop = [](const uint8_t* data, size_t size) {
    const std::string wanted = std::string("\x00\x02\x00\x02\x00\x01\x00\x00\x00", 9) + "\x01\x00";
    return std::string(reinterpret_cast<const char*>(data), size).find(wanted) != std::string::npos;
  };
  SimSessionPair pair(KutConfig(), drop);
  StreamInterface* stream = pair.client()->CreateOutgoingStream(DefaultStreamFactory::kUnreliableCoded, {}, 0);
  stream->SendStreamData(Bytes("first payload"), 0, 4, 0);
  stream->SendStreamData(Bytes("second"), 0, 4, 0);
  const uint64_t recovered = BlockCodingDecoder::TotalRecovered();
  pair.Run(Delta::FromSeconds(1));
  EXPECT_EQ("first payloadsecond", pair.server_visitor.received[2]);
  EXPECT_EQ(recovered + 1, BlockCodingDecoder::TotalRecovered());
  size_t dropped = 0;
  for (const auto& record : pair.network().records()) dropped += record.fate == testing::Fate::kPredicate;
  EXPECT_EQ(1u, dropped);
}

// A reader that takes nothing until the peer has ended its stream, on a pair and on a one-way stream: a normal end
// (no error, or the peer's session closing) still hands over every byte in order, and the owner hears of the end only
// after the last byte was read; an end with an error drops what was held and is reported at once.
TEST(SessionTest, APeersNormalEndReachesTheReaderAfterEveryByteItSentBefore) {
  struct Case {
    const char* name;
    bool pair;
    ErrorCode code;
    bool drains;
  };
  const Case cases[] = {{"pair, no error", true, kNoError, true},
                        {"pair, session closed", true, kSessionClosed, true},
                        {"pair, reset", true, kReset, false},
                        {"one-way, no error", false, kNoError, true},
                        {"one-way, reset", false, kReset, false}};
  std::string payload(30000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimSessionPair pair;
    pair.server_visitor.hold_incoming = true;
    StreamInterface* sent = c.pair ? pair.client()->CreateBidirectionalStream(DefaultStreamFactory::kReliable, {}, 0)
                                   : pair.client()->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0);
    ASSERT_NE(nullptr, sent);
    // Within the first window: the peer gets every byte acknowledged without the reader taking any.
    ASSERT_EQ(kSendTaken, SendStatusOf(sent->SendStreamData(Bytes(payload), 0, 4, 0)));
    pair.Run();
    StreamInterface* read = pair.server()->GetStream(2);
    ASSERT_NE(nullptr, read);
    if (c.pair) {
      pair.client()->DestroyBidirectionalStream(2, c.code, "done", kOutgoingDirection, DestroyStreamOption::Normal());
    } else {
      pair.client()->DestroyOutgoingStream(2, c.code, "done", DestroyStreamOption::Normal());
    }
    pair.Run();
    const std::string ended = c.pair ? "bidi closed 2 dir 1 done" : "incoming closed 2 " + std::to_string(c.code) + " done";
    std::string got;
    std::vector<memory::MemSlice> slices;
    if (!c.drains) {
      EXPECT_EQ(ended, pair.server_visitor.events.back());
      // A one-way stream is gone with its end; the pair lives on with its outgoing side.
      if (c.pair) {
        EXPECT_FALSE(read->ReadStreamData(&slices, payload.size()));
      }
      EXPECT_EQ(0u, pair.server()->held_bytes());
      continue;
    }
    EXPECT_EQ(1u, pair.server()->closing_incoming_count());
    // A stream already reported ended may be gone: it is not read.
    if (pair.server_visitor.events.size() != 1) {
      ADD_FAILURE() << "ended before it was read: " << pair.server_visitor.events.back();
      continue;
    }
    while (got.size() < payload.size()) {
      slices.clear();
      if (!read->ReadStreamData(&slices, 7000)) break;
      for (const memory::MemSlice& slice : slices) got += Text(slice);
      pair.Run(Delta::FromMilliseconds(1));
      if (got.size() < payload.size()) {
        EXPECT_EQ(1u, pair.server_visitor.events.size()) << got.size();
      }
    }
    EXPECT_EQ(payload.size(), got.size());
    EXPECT_TRUE(payload == got);
    pair.Run(Delta::FromMilliseconds(1));
    EXPECT_EQ(ended, pair.server_visitor.events.back());
    EXPECT_EQ(0u, pair.server()->closing_incoming_count());
    EXPECT_EQ(0u, pair.server()->held_bytes());
  }
}

// The owner that ends a stream still handing over what came before the peer's normal end gets no more of it: what
// was held is freed and the stream leaves the session without a word to the owner.
TEST(SessionTest, AnOwnerEndingADrainingStreamFreesWhatItHeld) {
  for (bool two_way : {true, false}) {
    SCOPED_TRACE(two_way ? "pair" : "one-way");
    SimSessionPair pair;
    pair.server_visitor.hold_incoming = true;
    StreamInterface* sent = two_way ? pair.client()->CreateBidirectionalStream(DefaultStreamFactory::kReliable, {}, 0)
                                    : pair.client()->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0);
    sent->SendStreamData(Bytes(std::string(20000, 'h')), 0, 4, 0);
    pair.Run();
    if (two_way) {
      pair.client()->DestroyBidirectionalStream(2, kNoError, "done", kOutgoingDirection, DestroyStreamOption::Normal());
    } else {
      pair.client()->DestroyOutgoingStream(2, kNoError, "done", DestroyStreamOption::Normal());
    }
    pair.Run();
    ASSERT_EQ(1u, pair.server()->closing_incoming_count());
    EXPECT_LT(0u, pair.server()->held_bytes());
    if (two_way) {
      pair.server()->DestroyBidirectionalStream(2, kNoError, "enough", kBothDirections, DestroyStreamOption::Normal());
    } else {
      pair.server()->DestroyIncomingStream(2, kNoError, "enough", DestroyStreamOption::Normal());
    }
    EXPECT_EQ(0u, pair.server()->closing_incoming_count());
    EXPECT_EQ(0u, pair.server()->held_bytes());
    pair.Run();
    EXPECT_EQ(1u, pair.server_visitor.events.size());
  }
}

// The client sends a 30000-byte reliable stream (a pair or one-way) that the server's reader holds, ends it normally
// and sees the end acknowledged; then `after` runs, and the reader takes a few thousand bytes a turn. Every byte must
// come in order, then the end, told once and only after the last byte; the server never answers with a reset.
void ReadBehindTheEnd(bool two_way, const std::function<void(SimSessionPair&)>& after) {
  SimSessionPair pair;
  pair.server_visitor.hold_incoming = true;
  testing::SessionPeer::RecordSentFrames(pair.client());
  std::string payload(30000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  StreamInterface* sent = two_way ? pair.client()->CreateBidirectionalStream(DefaultStreamFactory::kReliable, {}, 0)
                                  : pair.client()->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0);
  ASSERT_NE(nullptr, sent);
  ASSERT_EQ(kSendTaken, SendStatusOf(sent->SendStreamData(Bytes(payload), 0, 4, 0)));
  pair.Run();
  StreamInterface* read = pair.server()->GetStream(2);
  ASSERT_NE(nullptr, read);
  if (two_way) {
    pair.client()->DestroyBidirectionalStream(2, kNoError, "done", kOutgoingDirection, DestroyStreamOption::Normal());
  } else {
    pair.client()->DestroyOutgoingStream(2, kNoError, "done", DestroyStreamOption::Normal());
  }
  pair.Run(Delta::FromSeconds(1));
  ASSERT_EQ(0u, pair.client()->closing_outgoing_count());
  ASSERT_EQ(1u, pair.server()->closing_incoming_count());
  after(pair);
  pair.Run();
  const std::string end = two_way ? "bidi closed 2 dir 1 done" : "incoming closed 2 0 done";
  auto ends = [&] { return std::count(pair.server_visitor.events.begin(), pair.server_visitor.events.end(), end); };
  std::string got;
  for (int turn = 0; turn < 100 && got.size() < payload.size(); ++turn) {
    EXPECT_EQ(0, ends()) << "told the end with " << got.size() << " bytes read";
    std::vector<memory::MemSlice> slices;
    if (!read->ReadStreamData(&slices, 7000)) break;
    for (const memory::MemSlice& slice : slices) got += Text(slice);
    pair.Run(Delta::FromMilliseconds(1));
  }
  EXPECT_EQ(payload.size(), got.size());
  EXPECT_TRUE(payload == got);
  pair.Run(Delta::FromMilliseconds(1));
  EXPECT_EQ(1, ends());
  EXPECT_EQ(end, pair.server_visitor.events.back());
  if (two_way) {
    EXPECT_EQ(std::vector<uint16_t>{2}, pair.server_visitor.complete);
  }
  EXPECT_EQ(0u, pair.server()->closing_incoming_count());
  EXPECT_EQ(0u, pair.server()->held_bytes());
  for (const auto& record : pair.network().records()) {
    EXPECT_EQ(std::string::npos, record.bytes.find("stream is closing.")) << "the server reset the ended stream";
  }
}

// The client's session ends after its stream ended: closed normally, destroyed (a normal close too), or closed with
// an error. The stream ended first, so the reader still gets every byte, then the normal end.
TEST(SessionTest, ASlowReaderGetsEveryByteThenTheEndBehindThePeersSessionClose) {
  struct Case {
    const char* name;
    std::function<void(SimSessionPair&)> close;
  };
  const Case cases[] = {
      {"graceful close", [](SimSessionPair& p) { p.client()->CloseSession(kNoError, "bye", Delta(-1)); }},
      {"destroyed", [](SimSessionPair& p) { p.client_ptr().reset(); }},
      {"closed with an error", [](SimSessionPair& p) { p.client()->CloseSession(kReset, "abort", Delta(-1)); }},
  };
  for (const Case& c : cases) {
    for (bool two_way : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (two_way ? ", pair" : ", one-way"));
      ReadBehindTheEnd(two_way, [&](SimSessionPair& p) {
        c.close(p);
        p.Run();
        EXPECT_EQ(1u, p.server()->closing_incoming_count());
        bool closed = false;
        for (const std::string& event : p.server_visitor.events) closed |= event.rfind("session closed 0 ", 0) == 0;
        EXPECT_TRUE(closed);
      });
    }
  }
}

// A copy of an old frame, of the last one, a frame past the end, or a Blocked or Finish frame reaches the server after
// the client's normal end: a late duplicate, ignored.
TEST(SessionTest, ALateFrameForAStreamThePeerEndedIsIgnored) {
  struct Case {
    const char* name;
    bool two_way;
    std::function<bool(SimSessionPair&)> send;
  };
  const Case cases[] = {
      {"an old frame", true, [](SimSessionPair& p) { return testing::SessionPeer::SendAgain(p.client(), 2, 1); }},
      {"an old frame, one-way", false,
       [](SimSessionPair& p) { return testing::SessionPeer::SendAgain(p.client(), 2, 1); }},
      {"the last frame", true, [](SimSessionPair& p) { return testing::SessionPeer::SendLastAgain(p.client(), 2); }},
      {"a frame past the end", true,
       [](SimSessionPair& p) { return testing::SessionPeer::SendPastEnd(p.client(), 2, "more"); }},
      {"a Blocked frame", true,
       [](SimSessionPair& p) {
         p.client()->SendBlocked(2, 30000);
         return true;
       }},
      {"a Finish frame", true,
       [](SimSessionPair& p) {
         p.client()->SendFinish(2, 30000);
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedLogCapture log;
    ReadBehindTheEnd(c.two_way, [&](SimSessionPair& p) {
      EXPECT_LT(2u, testing::SessionPeer::SentFrameCount(p.client(), 2));
      EXPECT_TRUE(c.send(p));
      p.Run();
      EXPECT_TRUE(log.Contains("frame for ended stream: 2"));
    });
  }
}

// The server ends itself (a local close at once, an unrecoverable error) while a stream the client ended normally
// still holds bytes for its reader: the owner hears that stream's end once, as an error, pair or one-way.
TEST(SessionTest, AnEndedStreamStillHoldingBytesIsToldOnceWhenTheSessionEndsItself) {
  struct Case {
    const char* name;
    std::function<void(Session*)> end;
    const char* reason;
  };
  const Case cases[] = {
      {"local close at once", [](Session* s) { s->CloseSession(kReset, "abort", Delta(-1)); },
       "session closed by local instantly"},
      {"unrecoverable error", [](Session* s) { s->OnUnrecoverableError(kIllegalOperation, "bad"); },
       "unrecoverable error occur: bad"},
  };
  for (const Case& c : cases) {
    for (bool two_way : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (two_way ? ", pair" : ", one-way"));
      SimSessionPair pair;
      pair.server_visitor.hold_incoming = true;
      StreamInterface* sent = two_way
                                  ? pair.client()->CreateBidirectionalStream(DefaultStreamFactory::kReliable, {}, 0)
                                  : pair.client()->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0);
      sent->SendStreamData(Bytes(std::string(20000, 'e')), 0, 4, 0);
      pair.Run();
      if (two_way) {
        pair.client()->DestroyBidirectionalStream(2, kNoError, "done", kOutgoingDirection,
                                                  DestroyStreamOption::Normal());
      } else {
        pair.client()->DestroyOutgoingStream(2, kNoError, "done", DestroyStreamOption::Normal());
      }
      pair.Run();
      ASSERT_EQ(1u, pair.server()->closing_incoming_count());
      pair.server_visitor.events.clear();
      c.end(pair.server());
      const std::string told = two_way ? std::string("bidi closed 2 dir 3 ") + c.reason
                                       : std::string("incoming closed 2 5 ") + c.reason;
      EXPECT_EQ(1, std::count(pair.server_visitor.events.begin(), pair.server_visitor.events.end(), told));
      EXPECT_EQ(0u, pair.server()->closing_incoming_count());
      EXPECT_EQ(0u, pair.server()->held_bytes());
      pair.Run();
      EXPECT_EQ(1, std::count(pair.server_visitor.events.begin(), pair.server_visitor.events.end(), told));
    }
  }
}

// Reads everything the server's stream 2 holds, a turn at a time, until `wanted` bytes came.
std::string ServerReads(SimSessionPair& pair, size_t wanted) {
  std::string got;
  for (int turn = 0; turn < 2000 && got.size() < wanted; ++turn) {
    if (StreamInterface* read = pair.server()->GetStream(2)) {
      std::vector<memory::MemSlice> slices;
      read->ReadStreamData(&slices, 65536);
      for (const memory::MemSlice& slice : slices) got += Text(slice);
    }
    pair.Run(Delta::FromMilliseconds(5));
  }
  return got;
}

// The client ends its send side normally with more than the server's window left to send, so it waits for the
// server's reader; the owner hears exactly once how that wait ends, the stream it names still valid, after the acks
// that moved it forward.
TEST(SessionTest, ASendSideTheOwnerEndedNormallyIsToldOnceAcknowledgedOrFailed) {
  struct Case {
    const char* name;
    bool two_way;
    // Runs while the send side waits; returns whether the server then reads it all.
    std::function<bool(SimSessionPair&)> meanwhile;
    std::string told;
  };
  const Case cases[] = {
      {"the peer reads it all", true, [](SimSessionPair&) { return true; }, "acked 2"},
      {"one-way, the peer reads it all", false, [](SimSessionPair&) { return true; }, "acked 2"},
      {"the peer's direction ends first, then it reads it all", true,
       [](SimSessionPair& p) {
         StreamInterface* back = p.server()->GetStream(2);
         back->SendStreamData(Bytes("back"), 0, 4, 0);
         p.server()->DestroyBidirectionalStream(2, kNoError, "back done", kOutgoingDirection,
                                                DestroyStreamOption::Normal());
         p.Run();
         std::vector<memory::MemSlice> slices;
         EXPECT_TRUE(p.client()->GetStream(2)->ReadStreamData(&slices, 100));
         EXPECT_EQ(1u, slices.size());
         p.Run();
         EXPECT_EQ(std::vector<std::string>{"bidi closed 2 dir 1 back done"}, p.client_visitor.events);
         EXPECT_EQ(nullptr, p.client()->GetStream(2));
         EXPECT_TRUE(p.client_visitor.sends.empty());
         return true;
       },
       "acked 2"},
      {"the peer resets it", true,
       [](SimSessionPair& p) {
         p.server()->DestroyBidirectionalStream(2, kReset, "no more", kIncomingDirection,
                                                DestroyStreamOption::Normal());
         return false;
       },
       "failed 2 2 no more"},
      {"one-way, the peer resets it", false,
       [](SimSessionPair& p) {
         p.server()->DestroyIncomingStream(2, kReset, "no more", DestroyStreamOption::Normal());
         return false;
       },
       "failed 2 2 no more"},
      {"the owner resets it", true,
       [](SimSessionPair& p) {
         p.client()->DestroyBidirectionalStream(2, kReset, "too slow", kOutgoingDirection,
                                                DestroyStreamOption::Normal());
         return false;
       },
       "failed 2 2 too slow"},
      {"the peer's session ends first", true,
       [](SimSessionPair& p) {
         p.server()->CloseSession(kReset, "gone", Delta(-1));
         return false;
       },
       "failed 2 5 session closed by remote"},
  };
  const std::string payload(200000, 's');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimSessionPair pair;
    pair.server_visitor.hold_incoming = true;
    StreamInterface* sent = c.two_way
                                ? pair.client()->CreateBidirectionalStream(DefaultStreamFactory::kReliable, {}, 0)
                                : pair.client()->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0);
    ASSERT_EQ(kSendTaken, SendStatusOf(sent->SendStreamData(Bytes(payload), 0, 4, 0)));
    pair.Run();
    if (c.two_way) {
      pair.client()->DestroyBidirectionalStream(2, kNoError, "done", kOutgoingDirection, DestroyStreamOption::Normal());
    } else {
      pair.client()->DestroyOutgoingStream(2, kNoError, "done", DestroyStreamOption::Normal());
    }
    pair.Run(Delta::FromSeconds(1));
    EXPECT_TRUE(pair.client_visitor.sends.empty());
    const bool reads = c.meanwhile(pair);
    if (reads) {
      EXPECT_EQ(payload.size(), ServerReads(pair, payload.size()).size());
      EXPECT_FALSE(pair.client_visitor.progress.empty());
    }
    pair.Run(Delta::FromSeconds(2));
    EXPECT_EQ(std::vector<std::string>{c.told}, pair.client_visitor.sends);
    // The owner's reset reaches the server's reader as an error end.
    if (c.told == "failed 2 2 too slow") {
      EXPECT_EQ("bidi closed 2 dir 1 too slow", pair.server_visitor.events.back());
    }
    uint64_t left = payload.size();
    for (const auto& moved : pair.client_visitor.progress) {
      EXPECT_EQ(2, moved.first);
      EXPECT_LE(moved.second, left);
      left = moved.second;
    }
    EXPECT_EQ(0u, pair.client()->closing_outgoing_count());
  }
}

// What kut tells of a send side's end says whether the peer had acknowledged every byte given to it: of an open side
// the peer's session close, the link's silence (the time-out) or the peer's reset cut, as it stood before the cut
// dropped what the side held; of a side its owner ended, whose end the peer then never acknowledged, as it stood
// when the wait failed. Bytes within the peer's first window are acknowledged though its reader takes none; more than
// that stays partly unacknowledged.
TEST(SessionTest, ASendSidesEndSaysWhetherThePeerHadAcknowledgedEveryByte) {
  enum Then { kPeerClosesSession, kLinkGoesSilent, kPeerResetsOurSide, kNothing };
  struct Case {
    const char* name;
    size_t bytes;
    bool owner_ends;
    Then then;
    std::string told;
  };
  const Case cases[] = {
      {"acknowledged, the peer closes its session normally", 30000, false, kPeerClosesSession, "cut 2 5 sent 1"},
      {"unacknowledged, the peer closes its session normally", 200000, false, kPeerClosesSession, "cut 2 5 sent 0"},
      {"acknowledged, the link goes silent", 30000, false, kLinkGoesSilent, "cut 2 5 sent 1"},
      {"acknowledged, the peer resets it", 30000, false, kPeerResetsOurSide, "cut 2 2 sent 1"},
      {"unacknowledged, the peer resets it", 200000, false, kPeerResetsOurSide, "cut 2 2 sent 0"},
      {"ended, the peer acknowledges its end", 30000, true, kNothing, "ended 2 0 sent 1 end 1"},
      {"ended, acknowledged, the link goes silent before its end is", 30000, true, kLinkGoesSilent,
       "ended 2 5 sent 1 end 0"},
      {"ended, unacknowledged, the link goes silent", 200000, true, kLinkGoesSilent, "ended 2 5 sent 0 end 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimSessionPair pair;
    pair.server_visitor.hold_incoming = true;
    StreamInterface* sent = pair.client()->CreateBidirectionalStream(DefaultStreamFactory::kReliable, {}, 0);
    ASSERT_NE(nullptr, sent);
    ASSERT_EQ(kSendTaken, SendStatusOf(sent->SendStreamData(Bytes(std::string(c.bytes, 'b')), 0, 4, 0)));
    pair.Run(Delta::FromSeconds(1));
    EXPECT_EQ(c.bytes > 30000, sent->unacked_send_bytes() > 0);
    if (c.then == kLinkGoesSilent) {
      testing::ImpairmentProfile silent;
      silent.drop_if = [](const uint8_t*, size_t) { return true; };
      pair.network().SetProfile(pair.client()->local(), pair.client()->remote(), silent);
      pair.network().SetProfile(pair.client()->remote(), pair.client()->local(), silent);
    }
    if (c.owner_ends) {
      pair.client()->DestroyBidirectionalStream(2, kNoError, "done", kOutgoingDirection, DestroyStreamOption::Normal());
    }
    if (c.then == kPeerClosesSession) pair.server()->CloseSession(kNoError, "bye", Delta::Zero());
    if (c.then == kPeerResetsOurSide) {
      pair.server()->DestroyBidirectionalStream(2, kReset, "no more", kIncomingDirection,
                                                DestroyStreamOption::Normal());
    }
    pair.Run(Delta::FromSeconds(30));
    EXPECT_EQ(std::vector<std::string>{c.told}, pair.client_visitor.send_details);
  }
}

// A clear data packet split into its leading bytes (header to fixed part) and its frames, each whole with its type.
struct ClearPacket {
  std::string head;
  std::vector<std::pair<uint8_t, std::string>> frames;

  static ClearPacket Parse(const std::string& bytes) {
    ClearPacket packet;
    const uint8_t flags = static_cast<uint8_t>(bytes[0]);
    const size_t fixed = 4 + ((flags & 0x02) ? 8 : 0) + ((flags & 0x04) ? 4 : 0);
    packet.head = bytes.substr(0, fixed + 4);
    size_t at = fixed + 4;
    for (int i = 0; i < static_cast<uint8_t>(bytes[fixed + 3]); ++i) {
      uint16_t header = 0;
      std::memcpy(&header, bytes.data() + at, 2);
      packet.frames.emplace_back(FrameHeaderType(header), bytes.substr(at, FrameHeaderLength(header)));
      at += FrameHeaderLength(header);
    }
    return packet;
  }
  // The wire bytes, the frame count (the fixed part's top byte) set to the frames held.
  std::string Bytes() const {
    std::string out = head;
    out.back() = static_cast<char>(frames.size());
    for (const auto& frame : frames) out += frame.second;
    return out;
  }
};

// Packs the close frames of the client's next `count` datagrams that carry one into the first of them, as a peer that
// packs its frames would: those datagrams are held until the last comes, then all go on, the first with every close
// frame in the order sent, the others under their own numbers with padding in place of theirs. The server acknowledges
// every one of them, so the client never sends a close frame again.
class CloseFramePacker {
 public:
  explicit CloseFramePacker(size_t count) : count_(count) {}
  std::vector<std::string> Take(std::string datagram) {
    ClearPacket packet = ClearPacket::Parse(datagram);
    auto is_close = [](const std::pair<uint8_t, std::string>& frame) { return frame.first == kCloseFrameType; };
    if (held_.size() == count_ || std::none_of(packet.frames.begin(), packet.frames.end(), is_close)) {
      return {datagram};
    }
    held_.push_back(std::move(packet));
    if (held_.size() < count_) return {};
    std::vector<std::string> out;
    for (size_t i = 1; i < held_.size(); ++i) {
      auto& frames = held_[i].frames;
      for (const auto& frame : frames) {
        if (is_close(frame)) held_[0].frames.push_back(frame);
      }
      frames.erase(std::remove_if(frames.begin(), frames.end(), is_close), frames.end());
      // A stream frame of two bytes on stream 65535 (padding, never handed to the session) asks for an ack as the close
      // frame did.
      const std::string padding("\x01\x01\xff\xff\x00\x00\x00\x00", 8);
      if (frames.empty()) frames.emplace_back(kStreamFrameType, padding);
    }
    packed_ = static_cast<size_t>(std::count_if(held_[0].frames.begin(), held_[0].frames.end(), is_close));
    for (const ClearPacket& held : held_) out.push_back(held.Bytes());
    return out;
  }
  // Close frames in the packed datagram.
  size_t packed() const { return packed_; }

 private:
  const size_t count_;
  std::vector<ClearPacket> held_;
  size_t packed_ = 0;
};

// A peer packs several close frames into one packet: stream ends, or a stream end and its session's close. Each one
// counts, in order: every stream's reader gets every byte, then the normal end; ended streams leave the incoming limit
// to new ones; the session close is heard at once.
TEST(SessionTest, EveryCloseFrameOfAPacketIsActedOnInOrder) {
  struct Case {
    const char* name;
    int ended;           // streams the client ends normally
    bool session_close;  // then the client closes its session at once
    uint32_t limit;      // the server's incoming limit, 0 for the default; as many new streams follow the packet
  };
  const Case cases[] = {{"two stream ends", 2, false, 0},
                        {"a stream end and the session close", 1, true, 0},
                        {"ends of as many streams as the incoming limit", 2, false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KutConfig config;
    if (c.limit != 0) config.max_incoming_streams = c.limit;
    // Lives longer than the pair, whose ends still write as they go.
    CloseFramePacker packer(c.ended + (c.session_close ? 1 : 0));
    SimSessionPair pair(config);
    pair.server_visitor.hold_incoming = true;
    pair.set_client_filter([&packer](std::string datagram) { return packer.Take(std::move(datagram)); });
    std::map<uint16_t, std::string> sent;
    for (int i = 0; i < c.ended; ++i) {
      StreamInterface* stream = pair.client()->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0);
      ASSERT_NE(nullptr, stream);
      std::string& bytes = sent[stream->stream_id()];
      bytes = std::string(3000 + 500 * i, static_cast<char>('a' + i));
      stream->SendStreamData(Bytes(bytes), 0, 4, 0);
    }
    pair.Run();
    std::map<uint16_t, StreamInterface*> reads;
    for (const auto& entry : sent) {
      reads[entry.first] = pair.server()->GetStream(entry.first);
      ASSERT_NE(nullptr, reads[entry.first]);
      pair.client()->DestroyOutgoingStream(entry.first, kNoError, "done", DestroyStreamOption::Normal());
    }
    if (c.session_close) pair.client()->CloseSession(kNoError, "bye", Delta::Zero());
    pair.Run();
    ASSERT_EQ(c.ended + (c.session_close ? 1u : 0u), packer.packed());
    const auto& events = pair.server_visitor.events;
    EXPECT_EQ(c.session_close ? 1 : 0, std::count(events.begin(), events.end(), "session closed 0 0 bye"));
    for (uint32_t i = 0; i < c.limit; ++i) {
      StreamInterface* opened = pair.client()->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0);
      ASSERT_NE(nullptr, opened);
      opened->SendStreamData(Bytes("new"), 0, 4, 0);
    }
    pair.Run();
    if (c.limit != 0) {
      EXPECT_EQ(c.limit, pair.server()->incoming_count());
    }
    auto unexpected_close = [](const std::string& event) {
      return event.rfind("session closed", 0) == 0 && event != "session closed 0 0 bye";
    };
    if (std::any_of(events.begin(), events.end(), unexpected_close)) {
      ADD_FAILURE() << "the session ended: " << *std::find_if(events.begin(), events.end(), unexpected_close);
      continue;
    }
    for (const auto& entry : reads) {
      const std::string end = "incoming closed " + std::to_string(entry.first) + " 0 done";
      EXPECT_EQ(0, std::count(events.begin(), events.end(), end)) << "told before it was read";
      std::string got;
      for (int turn = 0; turn < 20 && got.size() < sent[entry.first].size(); ++turn) {
        std::vector<memory::MemSlice> slices;
        if (!entry.second->ReadStreamData(&slices, 1000)) break;
        for (const memory::MemSlice& slice : slices) got += Text(slice);
        pair.Run(Delta::FromMilliseconds(1));
      }
      EXPECT_TRUE(sent[entry.first] == got) << got.size();
      pair.Run(Delta::FromMilliseconds(1));
      EXPECT_EQ(1, std::count(events.begin(), events.end(), end));
    }
  }
}

// What a test body run in a fresh process found wrong, one line each.
class Findings {
 public:
  void Expect(bool ok, const std::string& what) {
    if (!ok) text_ += what + "\n";
  }
  template <typename T>
  void Equal(const T& want, const T& got, const std::string& what) {
    std::ostringstream line;
    line << what << ": want " << want << ", got " << got;
    Expect(want == got, line.str());
  }
  void Equal(const std::vector<std::string>& want, const std::vector<std::string>& got, const std::string& what) {
    Equal(Joined(want), Joined(got), what);
  }
  const std::string& text() const { return text_; }

 private:
  static std::string Joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += "[" + item + "]";
    return out;
  }
  std::string text_;
};

// Runs a test body in a fresh process and fails with what it found: the log lines written for the first ten
// occurrences of their site in a process only are all written there, however late or often the test runs.
void RunInAFreshProcess(std::string (*body)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string wrong = body();
        std::fputs(wrong.c_str(), stderr);
        std::exit(wrong.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The last data frame of a stream the client ended arrives again once the client may reuse the id: nothing tells it
// from a frame of a new stream whose opening frame is still on its way, so it waits in the uninitialized-stream cache
// and is dropped when it expires; the session stays up and serves the next stream.
std::string ALateCopyAfterTheReuseWait() {
  Findings found;
  testing::ScopedLogCapture log;
  SimSessionPair pair;
  testing::SessionPeer::RecordSentFrames(pair.client());
  StreamInterface* ended = pair.client()->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0);
  if (ended == nullptr) return "no stream";
  ended->SendStreamData(Bytes(std::string(3000, 'e')), 0, 4, 0);
  pair.Run();
  // Sent once the stream's options were acknowledged: the last frame carries none.
  ended->SendStreamData(Bytes(std::string(2000, 'f')), 0, 4, 0);
  pair.Run();
  pair.client()->DestroyOutgoingStream(2, kNoError, "done", DestroyStreamOption::Normal());
  pair.Run(Delta::FromSeconds(3));
  found.Equal(std::string("incoming closed 2 0 done"), pair.server_visitor.events.back(), "end");
  pair.Run(Delta::FromSeconds(8));
  found.Expect(testing::SessionPeer::SendLastAgain(pair.client(), 2), "copy not sent");
  pair.Run();
  found.Equal(size_t{1}, pair.server()->uninitialized_cache().size(), "cached");
  pair.Run(Delta::FromSeconds(6));
  found.Equal(size_t{0}, pair.server()->uninitialized_cache().size(), "cached after expiry");
  found.Equal(1, log.Count("drop late frames of ended stream id 2"), "log lines");
  StreamInterface* next = pair.client()->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0);
  if (next == nullptr) return found.text() + "no next stream\n";
  // Ten seconds after its end the client takes id 2 again.
  found.Equal(uint16_t{2}, next->stream_id(), "next id");
  next->SendStreamData(Bytes("after"), 0, 4, 0);
  pair.Run();
  pair.client()->DestroyOutgoingStream(2, kNoError, "done", DestroyStreamOption::Normal());
  pair.Run();
  found.Equal(std::vector<std::string>{"incoming 2 type 2 meta ", "incoming closed 2 0 done", "incoming 2 type 2 meta ",
                                       "incoming closed 2 0 done"},
              pair.server_visitor.events, "events");
  found.Equal(std::string(3000, 'e') + std::string(2000, 'f') + "after", pair.server_visitor.received[2],
              "bytes of both streams");
  return found.text();
}

TEST(SessionTest, ALateCopyAfterTheTimeWaitOfAnEndedStreamLeavesTheSessionUp) {
  RunInAFreshProcess(&ALateCopyAfterTheReuseWait);
}

// The close frames in a datagram, as "close <stream id> <code>"; nothing for what is not a whole clear data packet.
std::vector<std::string> CloseFramesIn(const std::string& datagram) {
  std::vector<std::string> closes;
  if (datagram.empty()) return closes;
  const uint8_t flags = static_cast<uint8_t>(datagram[0]);
  const size_t fixed = 4 + ((flags & 0x02) ? 8 : 0) + ((flags & 0x04) ? 4 : 0);
  if (datagram.size() < fixed + 4) return closes;
  size_t at = fixed + 4;
  for (int i = 0; i < static_cast<uint8_t>(datagram[fixed + 3]) && at + 2 <= datagram.size(); ++i) {
    uint16_t header = 0;
    std::memcpy(&header, datagram.data() + at, 2);
    const size_t length = FrameHeaderLength(header);
    if (length < 2 || at + length > datagram.size()) break;
    if (FrameHeaderType(header) == kCloseFrameType && length >= CloseFrame::kFixedSize) {
      uint16_t id = 0;
      uint16_t code = 0;
      std::memcpy(&id, datagram.data() + at + 2, 2);
      std::memcpy(&code, datagram.data() + at + 4, 2);
      closes.push_back("close " + std::to_string(id) + " " + std::to_string(code));
    }
    at += length;
  }
  return closes;
}

// A late copy of the first frames of a stream the client ended, with its options and without, arrives 4 s after the
// end: past the stream's time-wait, inside the ten seconds the client waits before it hands the id out again. It is a
// copy whatever it carries: the server drops it with one line each, opens nothing and resets nothing. Once the client
// may reuse the id, its new stream under it opens as any other.
std::string LateCopiesInsideThePeersReuseWait() {
  struct Case {
    const char* name;
    // Opens a stream from the client, sends on it first with its options and then without, and ends it on both
    // sides; returns the id of the client's stream that sent.
    std::function<uint16_t(SimSessionPair&)> open_and_end;
  };
  auto send_twice = [](SimSessionPair& pair, StreamInterface* stream) {
    stream->SendStreamData(Bytes(std::string(3000, 'e')), 0, 4, 0);
    pair.Run();
    // Sent once the stream's options were acknowledged: the last frame carries none.
    stream->SendStreamData(Bytes(std::string(2000, 'f')), 0, 4, 0);
    pair.Run();
  };
  const auto normal = DestroyStreamOption::Normal();
  const Case cases[] = {
      {"a one-way stream",
       [&](SimSessionPair& pair) -> uint16_t {
         StreamInterface* stream = pair.client()->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0);
         if (stream == nullptr) return 0;
         send_twice(pair, stream);
         pair.client()->DestroyOutgoingStream(2, kNoError, "done", normal);
         return 2;
       }},
      {"a pair the client opened",
       [&](SimSessionPair& pair) -> uint16_t {
         StreamInterface* stream = pair.client()->CreateBidirectionalStream(DefaultStreamFactory::kReliable, {}, 0);
         if (stream == nullptr) return 0;
         send_twice(pair, stream);
         pair.client()->DestroyBidirectionalStream(2, kNoError, "done", kBothDirections, normal);
         pair.server()->DestroyBidirectionalStream(2, kNoError, "done", kBothDirections, normal);
         return 2;
       }},
      {"a pair the server opened",
       [&](SimSessionPair& pair) -> uint16_t {
         StreamInterface* opened = pair.server()->CreateBidirectionalStream(DefaultStreamFactory::kReliable, {}, 0);
         if (opened == nullptr) return 0;
         opened->SendStreamData(Bytes("s"), 0, 4, 0);
         pair.Run();
         StreamInterface* stream = pair.client()->GetStream(1);
         if (stream == nullptr) return 0;
         send_twice(pair, stream);
         pair.client()->DestroyBidirectionalStream(1, kNoError, "done", kBothDirections, normal);
         pair.server()->DestroyBidirectionalStream(1, kNoError, "done", kBothDirections, normal);
         return 2;
       }},
  };
  Findings found;
  for (const Case& c : cases) {
    testing::ScopedLogCapture log;
    // Live longer than the pair, whose ends still write as they go.
    bool watch = false;
    std::vector<std::string> closes;
    SimSessionPair pair;
    pair.set_server_filter([&](std::string datagram) {
      if (watch) {
        for (const std::string& close : CloseFramesIn(datagram)) closes.push_back(close);
      }
      return std::vector<std::string>{datagram};
    });
    testing::SessionPeer::RecordSentFrames(pair.client());
    const std::string name = std::string(c.name) + ": ";
    const uint16_t id = c.open_and_end(pair);
    if (id == 0) {
      found.Expect(false, name + "not opened");
      continue;
    }
    pair.Run();
    found.Equal(size_t{0}, pair.server()->incoming_count() + pair.server()->bidirectional_count(),
                name + "streams left after the end");
    const std::vector<std::string> events = pair.server_visitor.events;
    const std::string received = pair.server_visitor.received[id];
    pair.Run(Delta::FromMilliseconds(3800));
    watch = true;
    found.Expect(testing::SessionPeer::SendAgain(pair.client(), id, 0), name + "first frame not sent again");
    found.Expect(testing::SessionPeer::SendLastAgain(pair.client(), id), name + "last frame not sent again");
    pair.Run();
    watch = false;
    found.Equal(events, pair.server_visitor.events, name + "events after the copies");
    found.Equal(received, pair.server_visitor.received[id], name + "bytes after the copies");
    found.Equal(size_t{0}, pair.server()->incoming_count() + pair.server()->bidirectional_count(),
                name + "streams after the copies");
    found.Equal(size_t{0}, pair.server()->uninitialized_cache().size(), name + "cached copies");
    found.Equal(std::vector<std::string>{}, closes, name + "close frames the server sent");
    found.Equal(2, log.Count("drop late frames of ended stream id " + std::to_string(id)), name + "log lines");
    // Ten seconds after the end the client hands the id out again; the server no longer holds it.
    pair.Run(Delta::FromSeconds(7));
    found.Equal(size_t{0}, pair.server()->time_wait().size(), name + "ended ids held after the wait");
    StreamInterface* reused = pair.client()->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0);
    if (reused == nullptr || reused->stream_id() != id) {
      found.Expect(false, name + "the id was not handed out again");
      continue;
    }
    reused->SendStreamData(Bytes("new"), 0, 4, 0);
    pair.Run();
    std::vector<std::string> opened = events;
    opened.push_back("incoming " + std::to_string(id) + " type 2 meta ");
    found.Equal(opened, pair.server_visitor.events, name + "events after the reuse");
    found.Equal(received + "new", pair.server_visitor.received[id], name + "bytes after the reuse");
  }
  return found.text();
}

TEST(SessionTest, ALateCopyInsideThePeersIdReuseWaitNeitherOpensNorResetsAStream) {
  RunInAFreshProcess(&LateCopiesInsideThePeersReuseWait);
}

// A peer that has handed out its last fresh id hands out an ended id again at once: once the stream's time-wait is
// over, a stream under that id opens, however young its end.
TEST(SessionTest, AnEndedIdOpensANewStreamAtOnceWhenThePeerHasNoFreshIdLeft) {
  SimSessionPair pair;
  Session* client = pair.client();
  StreamInterface* ended = client->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0);
  ASSERT_NE(nullptr, ended);
  ended->SendStreamData(Bytes("old"), 0, 4, 0);
  pair.Run();
  client->DestroyOutgoingStream(2, kNoError, "done", DestroyStreamOption::Normal());
  pair.Run();
  ASSERT_EQ("incoming closed 2 0 done", pair.server_visitor.events.back());
  const uint16_t last = StreamIdManager::LastFreshId(kClient);
  ASSERT_EQ(60000, last);
  for (uint16_t id = 0; id != last - 2;) {
    ASSERT_TRUE(client->id_manager().GetAvailableStreamId(&id, pair.platform().GetClock()->Now()));
  }
  StreamInterface* top = client->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0);
  ASSERT_NE(nullptr, top);
  ASSERT_EQ(last, top->stream_id());
  top->SendStreamData(Bytes("top"), 0, 4, 0);
  pair.Run(Delta::FromSeconds(3));
  StreamInterface* reused = client->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0);
  ASSERT_NE(nullptr, reused);
  ASSERT_EQ(2, reused->stream_id());
  reused->SendStreamData(Bytes("new"), 0, 4, 0);
  pair.Run();
  EXPECT_EQ((std::vector<std::string>{"incoming 2 type 2 meta ", "incoming closed 2 0 done",
                                      "incoming 60000 type 2 meta ", "incoming 2 type 2 meta "}),
            pair.server_visitor.events);
  EXPECT_EQ("oldnew", pair.server_visitor.received[2]);
}

// A close frame's wire bytes.
std::string CloseFrameBytes(uint16_t id, ErrorCode code, const std::string& reason) {
  CloseFrame frame(id, code, reason);
  std::string out(frame.SerializedSize(), '\0');
  DataWriter writer(out.size(), &out[0]);
  frame.SerializeTo(&writer);
  return out;
}

// The client's datagrams as a peer sends them that ends its stream, and maybe its session, while data is still
// unacknowledged, with loss: the stream's frame at one offset never arrives (nor any copy of it), and the packet with
// its last frame also carries the stream's close and then the session's; nothing sent after that packet arrives.
class EndingSenderWithAGap {
 public:
  EndingSenderWithAGap(uint16_t stream, uint64_t lost_offset, uint64_t last_offset, bool close_session)
      : stream_(stream), lost_(lost_offset), last_(last_offset), close_session_(close_session) {}
  std::vector<std::string> Take(std::string datagram) {
    if (ended_) return {};
    ClearPacket packet = ClearPacket::Parse(datagram);
    bool last = false;
    auto& frames = packet.frames;
    for (auto it = frames.begin(); it != frames.end();) {
      Optional<uint64_t> offset = it->first == kStreamFrameType ? OffsetOf(it->second) : Optional<uint64_t>();
      if (offset && *offset == lost_) {
        it = frames.erase(it);
        continue;
      }
      last = last || (offset && *offset == last_);
      ++it;
    }
    if (frames.empty()) return {};
    if (last) {
      frames.emplace_back(kCloseFrameType, CloseFrameBytes(stream_, kNoError, "done"));
      if (close_session_) frames.emplace_back(kCloseFrameType, CloseFrameBytes(0, kNoError, "bye"));
      ended_ = true;
    }
    return {packet.Bytes()};
  }

 private:
  // The stream offset of a reliable frame of the stream.
  Optional<uint64_t> OffsetOf(const std::string& bytes) const {
    memory::MemBuf* block = memory::MemBuf::Create(static_cast<uint32_t>(bytes.size()));
    std::memcpy(block->data(), bytes.data(), bytes.size());
    memory::MemSlice slice(block);
    slice.SetRelativeEndPointer(static_cast<uint32_t>(bytes.size()));
    StreamFrame frame(0, 0);
    if (!frame.SerializeFrom(slice) || frame.stream_id() != stream_) return {};
    const std::vector<uint8_t> payload = frame.payload().ToRawBuffer();
    DataReader reader(payload.data(), payload.size());
    uint16_t seq = 0;
    uint64_t offset = 0;
    if (!reader.ReadValue(&seq) || !reader.ReadVarInt62(&offset) || reader.BytesRemaining() == 0) return {};
    return offset;
  }

  const uint16_t stream_;
  const uint64_t lost_;
  const uint64_t last_;
  const bool close_session_;
  bool ended_ = false;
};

// The peer ends its stream normally, in the same packet as its last data (and maybe its session's close), while a
// frame before that last one never arrived: early, at the stream's first byte, or after 256 KiB. A normal end is the
// reader's sign that it has the whole stream: it gets the bytes before the gap, exactly, then an end that is this
// side's finding, told apart from the peer's reset and from a normal end, whether it reads after the end came or had
// read up to the gap already.
TEST(SessionTest, APeersNormalEndWithBytesMissingEndsTheReaderAsAnErrorAfterTheExactPrefix) {
  struct Case {
    const char* name;
    bool two_way;
    bool read_as_it_came;  // else the reader takes nothing before the end
    bool close_session;
    size_t chunks;  // of kChunk bytes, the one at index `lost` never arriving
    size_t lost;
    std::vector<std::string> ended;  // what the server's owner heard of the end, in order
  };
  const std::string missing = "ended by the peer with bytes missing";
  // The read side's end as its owner heard it: the stream, the code, and whether every byte came.
  const std::string read_end = "read end 2 256 complete 0";
  constexpr size_t kChunk = 512;
  constexpr size_t k256KiB = 256 * 1024 / kChunk;
  const std::vector<Case> cases = {
      {"one-way, read after the end", false, false, true, 7, 2,
       {"session closed 0 0 bye", "incoming closed 2 256 " + missing}},
      {"one-way, read up to the gap", false, true, true, 7, 2,
       {"incoming closed 2 256 " + missing, "session closed 0 0 bye"}},
      {"pair, read after the end", true, false, true, 7, 2,
       {"bidi closed 2 dir 2 session closed by remote", "session closed 0 0 bye", "bidi closed 2 dir 1 " + missing}},
      {"pair, read up to the gap", true, true, true, 7, 2,
       {"bidi closed 2 dir 1 " + missing, "bidi closed 2 dir 2 session closed by remote", "session closed 0 0 bye"}},
      {"one-way, the stream's close alone", false, false, false, 7, 2, {"incoming closed 2 256 " + missing}},
      // Nothing before the gap to read: the end comes at once.
      {"pair, the first byte missing", true, true, false, 7, 0, {"bidi closed 2 dir 1 " + missing}},
      {"one-way, the first byte missing, with the session's close", false, true, true, 7, 0,
       {"incoming closed 2 256 " + missing, "session closed 0 0 bye"}},
      {"pair, a gap after 256 KiB", true, true, false, k256KiB + 8, k256KiB, {"bidi closed 2 dir 1 " + missing}},
      {"one-way, a gap after 256 KiB, with the session's close", false, true, true, k256KiB + 8, k256KiB,
       {"incoming closed 2 256 " + missing, "session closed 0 0 bye"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives longer than the pair, whose ends still write as they go.
    EndingSenderWithAGap sender(2, c.lost * kChunk, (c.chunks - 1) * kChunk, c.close_session);
    SimSessionPair pair;
    pair.server_visitor.hold_incoming = !c.read_as_it_came;
    pair.set_client_filter([&sender](std::string datagram) { return sender.Take(std::move(datagram)); });
    StreamInterface* sent = c.two_way
                                ? pair.client()->CreateBidirectionalStream(DefaultStreamFactory::kReliable, {}, 0)
                                : pair.client()->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0);
    ASSERT_NE(nullptr, sent);
    std::string prefix;
    for (size_t i = 0; i < c.chunks; ++i) {
      const std::string chunk(kChunk, static_cast<char>('a' + i % 26));
      if (i < c.lost) prefix += chunk;
      ASSERT_EQ(kSendTaken, SendStatusOf(sent->SendStreamData(Bytes(chunk), 0, 4, 0)));
      if (i == c.chunks - 3) pair.Run(Delta::FromSeconds(2));
    }
    StreamInterface* reader = pair.server()->GetStream(2);
    ASSERT_NE(nullptr, reader);
    const size_t opened = pair.server_visitor.events.size();
    pair.Run();
    std::string got;
    if (c.read_as_it_came) {
      got = pair.server_visitor.received[2];
    } else {
      // Everything but the read side's end.
      EXPECT_EQ(std::vector<std::string>(c.ended.begin(), c.ended.end() - 1),
                std::vector<std::string>(pair.server_visitor.events.begin() + opened,
                                         pair.server_visitor.events.end()));
      std::vector<memory::MemSlice> slices;
      while (reader->ReadStreamData(&slices, 1000)) {
      }
      for (const memory::MemSlice& slice : slices) got += Text(slice);
    }
    pair.Run(Delta::FromMilliseconds(1));
    EXPECT_TRUE(prefix == got) << got.size();
    EXPECT_EQ(c.ended, std::vector<std::string>(pair.server_visitor.events.begin() + opened,
                                                pair.server_visitor.events.end()));
    EXPECT_EQ(c.two_way ? std::vector<std::string>{read_end} : std::vector<std::string>{},
              pair.server_visitor.read_ends);
    EXPECT_TRUE(pair.server_visitor.complete.empty());
  }
}

// Accepts every session a builder hands over.
class AcceptedSessions : public SessionBuilderCallback {
 public:
  void OnSessionAccepted(SessionInterfacePtr session, const std::vector<uint8_t>&) override {
    sessions.push_back(std::move(session));
  }
  std::vector<SessionInterfacePtr> sessions;
};

// The owner destroys a session whose graceful close waits for an outgoing stream, then its endpoint goes before
// anything runs the clock again (a stop, the process exiting): the session goes with the endpoint.
TEST(SessionTest, ASessionDestroyedDuringAGracefulCloseIsFreedWithItsEndpoint) {
  testing::ScopedLogCapture log;
  testing::SimScheduler sim;
  testing::SimPlatform platform(&sim);
  testing::SimNetwork network(&sim);
  testing::SimNetwork::Endpoint* client_end = network.AddEndpoint("10.0.0.1", 5000);
  testing::SimNetwork::Endpoint* server_end = network.AddEndpoint("10.0.0.2", 6000);
  testing::ImpairmentProfile path;
  path.delay_us = 5000;
  network.SetProfile(client_end->address(), server_end->address(), path);
  network.SetProfile(server_end->address(), client_end->address(), path);
  DefaultStreamFactory factory(nullptr);
  AcceptedSessions client_sessions;
  AcceptedSessions server_sessions;
  auto builder = [&](testing::SimNetwork::Endpoint* end, AcceptedSessions* accepted) {
    return SessionBuilderInterface::Create(std::make_unique<testing::SharedPlatform>(&platform),
                                           std::make_unique<LentEndpoint>(end), &factory, accepted, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, kMultiConnectionMode);
  };
  SessionBuilderInterface::Ptr server = builder(server_end, &server_sessions);
  SessionBuilderInterface::Ptr client = builder(client_end, &client_sessions);
  ASSERT_TRUE(client->Connect(server_end->address(), ConnectParams()));
  sim.AdvanceBy(Delta::FromSeconds(1));
  ASSERT_EQ(1u, client_sessions.sessions.size());
  ASSERT_EQ(1u, server_sessions.sessions.size());
  auto* session = static_cast<Session*>(client_sessions.sessions[0].get());
  StreamInterface* stream = session->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0);
  ASSERT_NE(nullptr, stream);
  stream->SendStreamData(Bytes(std::string(100000, 'g')), 0, 4, 0);
  session->CloseSession(kNoError, "bye", Delta(-1));
  ASSERT_TRUE(session->close_alarm_set());
  std::ostringstream destroyed;
  destroyed << "destroy session " << session;
  client_sessions.sessions.clear();
  EXPECT_EQ(0, log.Count(destroyed.str()));
  client.reset();
  EXPECT_EQ(1, log.Count(destroyed.str()));
  server_sessions.sessions.clear();
  server.reset();
}

// An outage with many frames in flight: what arrives after it lies far ahead of the first missing payload, and the
// packets carrying it are acknowledged, so a receiver that dropped such a payload would never see it again.
TEST(SessionTest, AReliableTransferResumesAfterAnOutageWithManyFramesInFlight) {
  struct Case {
    int64_t one_way_delay_ms;
    int64_t outage_ms;
  };
  for (const Case& c : {Case{50, 50}, Case{150, 200}}) {
    bool outage = false;
    SimSessionPair pair(
        KutConfig(), [&outage](const uint8_t*, size_t) { return outage; }, c.one_way_delay_ms * 1000);
    StreamInterface* stream = pair.client()->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0);
    ASSERT_NE(nullptr, stream);
    const size_t total = 16 * 1024 * 1024;
    const std::string chunk(65536, 'd');
    size_t queued = 0;
    bool outage_done = false;
    const std::string& received = pair.server_visitor.received[2];
    for (int ms = 0; ms < 60000 && received.size() < total; ++ms) {
      while (queued < total && SendStatusOf(stream->SendStreamData(Bytes(chunk), 0, 4, 0)) == kSendTaken) {
        queued += chunk.size();
      }
      pair.Run(Delta::FromMilliseconds(1));
      if (!outage_done && received.size() >= 4 * 1024 * 1024) {
        outage = true;
        pair.Run(Delta::FromMilliseconds(c.outage_ms));
        outage = false;
        outage_done = true;
      }
    }
    EXPECT_TRUE(outage_done) << c.one_way_delay_ms;
    EXPECT_EQ(total, received.size()) << c.one_way_delay_ms;
  }
}



// A peer walks through 400 stream ids within one statistics period: the congestion feedback for them names more
// streams than a packet holds. Every datagram the server sends still carries a frame, since a peer fails to parse a
// data packet with none.
TEST(SessionTest, APeerWalkingHundredsOfStreamIdsGetsNoPacketWithoutAFrame) {
  size_t sent = 0;
  size_t frameless = 0;
  SimSessionPair pair;
  pair.set_server_filter([&](std::string datagram) {
    const ClearPacket packet = ClearPacket::Parse(datagram);
    ++sent;
    if (packet.frames.empty()) ++frameless;
    return std::vector<std::string>{datagram};
  });
  constexpr int kStreams = 400;
  for (int i = 0; i < kStreams; ++i) {
    StreamInterface* stream = pair.client()->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0);
    ASSERT_NE(nullptr, stream);
    ASSERT_EQ(kSendTaken, SendStatusOf(stream->SendStreamData(Bytes("walk"), 0, 4, 0)));
    pair.client()->DestroyOutgoingStream(stream->stream_id(), kNoError, "done", DestroyStreamOption::Normal());
  }
  pair.Run(Delta::FromSeconds(1));
  EXPECT_EQ(static_cast<size_t>(2 * kStreams), pair.server_visitor.events.size());
  EXPECT_LT(0u, sent);
  EXPECT_EQ(0u, frameless);
}


// Whether a clear datagram holds a frame of `type` on stream `id`.
bool CarriesFrame(const std::string& datagram, uint8_t type, uint16_t id) {
  for (const auto& frame : ClearPacket::Parse(datagram).frames) {
    uint16_t on = 0;
    if (frame.second.size() >= 4) std::memcpy(&on, frame.second.data() + 2, 2);
    if (frame.first == type && on == id) return true;
  }
  return false;
}

// A pair the client resets before the server acknowledged its first frame, as an owner does whose first send was
// refused: the close frame leaves no earlier than a first frame that reaches the server, so the server hears of the
// stream and then of its reset, with the owner's code, even when the owner had ended the send side normally first.
TEST(SessionTest, AResetOfAStreamThePeerHasNotAcknowledgedYetReachesThePeerAfterTheStream) {
  struct Case {
    const char* name;
    uint16_t type;
    std::string body;    // sent before the ends
    bool ended_first;    // the owner ends the send side normally before the reset
    bool lose_first;     // the client's first datagram with a frame of the stream is lost
  };
  const Case cases[] = {
      {"reset at once", DefaultStreamFactory::kUnreliable, "", false, false},
      {"reset at once, first frame lost", DefaultStreamFactory::kReliable, "", false, true},
      {"reset after a normal end", DefaultStreamFactory::kUnreliable, "", true, false},
      {"reset after a normal end, first frame lost", DefaultStreamFactory::kUnreliable, "", true, true},
      {"reliable with a body, reset after a normal end", DefaultStreamFactory::kReliable, "body", true, false},
      {"reliable with a body, reset after a normal end, first frame lost", DefaultStreamFactory::kReliable, "body",
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Outlive the pair, whose ends still write as they go.
    bool lost = false;
    bool announced = false;
    std::vector<bool> closes_after_announcing;
    SimSessionPair pair;
    pair.set_client_filter([&](std::string datagram) -> std::vector<std::string> {
      const bool opening = CarriesFrame(datagram, kStreamFrameType, 2);
      if (opening && c.lose_first && !lost) {
        lost = true;
        return {};
      }
      if (CarriesFrame(datagram, kCloseFrameType, 2)) closes_after_announcing.push_back(announced);
      announced = announced || opening;
      return {datagram};
    });
    StreamInterface* stream = pair.client()->CreateBidirectionalStream(c.type, Meta("tunnel"), 0);
    ASSERT_NE(nullptr, stream);
    ASSERT_EQ(2, stream->stream_id());
    stream->NotifyRemoteInstantly();
    if (!c.body.empty()) ASSERT_EQ(kSendTaken, SendStatusOf(stream->SendStreamData(Bytes(c.body), 0, 4, 0)));
    if (c.ended_first) {
      pair.client()->DestroyBidirectionalStream(2, kNoError, "Client Destroy", kOutgoingDirection,
                                               DestroyStreamOption::Normal());
    }
    pair.client()->DestroyBidirectionalStream(2, kReset, "Client Reset", kBothDirections,
                                             DestroyStreamOption::Normal());
    pair.Run(Delta::FromSeconds(3));
    EXPECT_EQ(c.lose_first, lost);
    EXPECT_EQ(std::vector<bool>{true}, closes_after_announcing);
    const auto& events = pair.server_visitor.events;
    EXPECT_EQ("bidi created 2", events.empty() ? "" : events.front());
    EXPECT_EQ(1, std::count(events.begin(), events.end(), "bidi closed 2 dir 1 Client Reset"));
    EXPECT_EQ(std::vector<std::string>{"read end 2 2 complete 0"}, pair.server_visitor.read_ends);
    // The owner that ended the send side hears that it failed, with the code of its reset.
    EXPECT_EQ(c.ended_first ? std::vector<std::string>{"failed 2 2 Client Reset"} : std::vector<std::string>{},
              pair.client_visitor.sends);
    EXPECT_EQ(0u, pair.client()->closing_outgoing_count());
  }
}

}  // namespace
}  // namespace kelto::kut
