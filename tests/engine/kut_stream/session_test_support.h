/*
 * Gives stream and session tests a deterministic setting in which the frames, datagrams and
 * callbacks they care about can be inspected. A simulated scheduler, platform and network join two
 * real sessions, and nothing moves until a test advances virtual time. An outgoing datagram passes
 * from a connection through its filtering writer to the simulated endpoint, then through a router
 * to the other connection, whose session reports to a recording visitor. For work on one stream
 * without a session, a second visitor stands in for the session and keeps what the stream writes.
 * Small helpers build frames and headers and split datagrams.
 */
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/kut/network/connection.h"
#include "engine/kut/network/session/session.h"
#include "engine/kut/protocol/frame_header.h"
#include "engine/kut/stream/default_stream_factory.h"
#include "testing/engine/kut/sim_platform.h"
#include "testing/engine/kut/test_session.h"

namespace kelto::kut {

inline memory::MemSliceSpan Bytes(const std::string& text) { return memory::MemSliceSpan(text.data(), text.size()); }

// `frame` with its payload moved into a block of `capacity` bytes, as a datagram carries it.
inline StreamFrame InBlock(const StreamFrame& frame, uint32_t capacity) {
  const std::vector<uint8_t> bytes = frame.payload().ToRawBuffer();
  memory::MemBuf* block = memory::MemBuf::Create(capacity);
  // The copy does not check room, so the payload must be no longer than `capacity`.
  std::copy(bytes.begin(), bytes.end(), block->data());
  memory::MemSlice slice(block);
  // Trims the slice to the bytes copied. With a 10-byte payload in a 64-byte block the slice reads
  // as 10 bytes, while the block behind it still has its full capacity.
  slice.SetRelativeEndPointer(static_cast<uint32_t>(bytes.size()));
  memory::MemSliceSpan span;
  span.EmplaceBack(slice);
  // The new frame takes over the stream id and the payload; other settings of `frame` are not
  // copied.
  StreamFrame out(frame.stream_id(), 0);
  out.set_payload(std::move(span));
  return out;
}

// A coded frame's 9-byte header: u8 type (0 source, 1 repair), then u16 k, m, index and group id, little-endian.
inline std::string CodedHeader(uint8_t type, uint16_t k, uint16_t m, uint16_t index, uint16_t group) {
  std::string out(1, static_cast<char>(type));
  // Each value is appended as it lies in memory, so the little-endian order is that of the host.
  // Type 1 with k 4, m 2, index 5 and group 7 gives the bytes 01 04 00 02 00 05 00 07 00.
  for (uint16_t v : {k, m, index, group}) out.append(reinterpret_cast<const char*>(&v), 2);
  return out;
}

// The frames of a clear data packet, each whole with its header.
inline std::vector<std::string> ClearFrames(const std::string& datagram) {
  std::vector<std::string> frames;
  const uint8_t flags = static_cast<uint8_t>(datagram[0]);
  // The offset of the frame count depends on two flag bits. With neither set, `fixed` is 4, the
  // count is at byte 7 and frames start at byte 8; with both set, `fixed` is 16, the count is at
  // byte 19 and frames start at byte 20. The datagram must reach at least through the count byte,
  // which is read without a length check.
  const size_t fixed = 4 + ((flags & 0x02) ? 8 : 0) + ((flags & 0x04) ? 4 : 0);
  size_t at = fixed + 4;
  // Stops at the stated count or when fewer than two bytes remain, whichever comes first, so a
  // count larger than the data does not read past the end.
  for (int i = 0; i < static_cast<uint8_t>(datagram[fixed + 3]) && at + 2 <= datagram.size(); ++i) {
    uint16_t header = 0;
    std::memcpy(&header, datagram.data() + at, 2);
    // The length taken from the two header bytes spans the whole frame, so it also serves as the
    // step to the next one. If it runs past the end of the datagram, substr returns the shorter
    // remainder and the loop then ends.
    frames.push_back(datagram.substr(at, FrameHeaderLength(header)));
    at += FrameHeaderLength(header);
  }
  return frames;
}

inline std::string Text(const memory::MemSlice& slice) {
  return std::string(reinterpret_cast<const char*>(slice.data()), slice.length());
}

// Records what a session tells its owner, in order, and keeps what arrives on incoming streams.
class RecordingSessionVisitor : public SessionVisitor {
 public:
  void OnBidirectionalStreamCreated(StreamInterface* stream) override {
    events.push_back("bidi created " + std::to_string(stream->stream_id()));
    Listen(stream);
  }
  void OnBidirectionalStreamClosedWithDetail(StreamInterface* stream, const CloseDetail& detail) override {
    events.push_back("bidi closed " + std::to_string(stream->stream_id()) + " dir " + std::to_string(detail.closed) +
                     " " + detail.reason);
    if (detail.complete) complete.push_back(stream->stream_id());
    // The directions are bits of one mask and are tested separately, so a single call that closes
    // both adds an entry to `read_ends` and one to `send_details`.
    if (detail.closed & kIncomingDirection) {
      read_ends.push_back("read end " + std::to_string(stream->stream_id()) + " " + std::to_string(detail.error) +
                          " complete " + std::to_string(detail.complete));
    }
    if (detail.closed & kOutgoingDirection) {
      send_details.push_back("cut " + std::to_string(stream->stream_id()) + " " + std::to_string(detail.error) +
                             " sent " + std::to_string(detail.sent_acknowledged));
    }
  }
  void OnIncomingStreamCreated(StreamInterface* stream) override {
    events.push_back("incoming " + std::to_string(stream->stream_id()) + " type " + std::to_string(stream->type_id()) +
                     " meta " + std::string(stream->meta().begin(), stream->meta().end()));
    Listen(stream);
  }
  void OnIncomingStreamClosedWithError(StreamInterface* stream, ErrorCode code, const std::string& reason) override {
    events.push_back("incoming closed " + std::to_string(stream->stream_id()) + " " + std::to_string(code) + " " +
                     reason);
  }
  void OnOutgoingStreamClosedWithError(StreamInterface* stream, ErrorCode code, const std::string& reason) override {
    events.push_back("outgoing closed " + std::to_string(stream->stream_id()) + " " + std::to_string(code) + " " +
                     reason);
  }
  // Keeps the latest value alone; earlier ones are overwritten.
  void OnMaxStreamFrameLengthChanged(uint32_t payload) override { max_payload = payload; }
  void OnQueueingBytesUpdated(uint64_t) override {}
  void OnWriteBlocked() override {}
  void OnCanWrite() override {}
  void OnSessionClosed(SessionInterface*, Source source, ErrorCode code, const std::string& reason) override {
    events.push_back("session closed " + std::to_string(static_cast<int>(source)) + " " + std::to_string(code) + " " +
                     reason);
  }
  void OnIncomingStreamClosed(StreamInterface*) override {}
  void OnOutgoingStreamClosed(StreamInterface*) override {}
  void OnStreamSendEnded(StreamInterface* stream, const CloseDetail& detail) override {
    send_details.push_back("ended " + std::to_string(stream->stream_id()) + " " + std::to_string(detail.error) +
                           " sent " + std::to_string(detail.sent_acknowledged) + " end " +
                           std::to_string(detail.end_acknowledged));
    // The base handling still runs after the entry is made, so this override adds to the default
    // behaviour instead of replacing it.
    SessionVisitor::OnStreamSendEnded(stream, detail);
  }
  void OnStreamSendAcknowledged(StreamInterface* stream) override {
    sends.push_back("acked " + std::to_string(stream->stream_id()));
  }
  void OnStreamSendFailed(StreamInterface* stream, ErrorCode code, const std::string& reason) override {
    sends.push_back("failed " + std::to_string(stream->stream_id()) + " " + std::to_string(code) + " " + reason);
  }
  void OnStreamSendProgress(StreamInterface* stream, uint64_t unacked) override {
    progress.emplace_back(stream->stream_id(), unacked);
  }

  // Attaches the visitor that decides what happens to a stream's data. `hold_incoming` is read
  // here, at registration, so a test must set it before the stream is created; changing it later
  // does not affect streams already listened to.
  void Listen(StreamInterface* stream) {
    if (hold_incoming) {
      // Refused once, the data waits in the stream until the test reads it.
      stream->RegisterIncomingStreamVisitor(IncomingStreamVisitor([](const memory::MemSlice&) { return false; }),
                                            kTriggerOnce);
      return;
    }
    // The callback keeps raw pointers to this object and the stream, so this object must outlive
    // any stream that can still deliver data. Returning true accepts the block, in contrast to the
    // refusal above.
    stream->RegisterIncomingStreamVisitor(IncomingStreamVisitor([this, stream](const memory::MemSlice& block) {
                                            received[stream->stream_id()] += Text(block);
                                            return true;
                                          }),
                                          kTriggerAlways);
  }

  std::vector<std::string> events;
  // Pairs whose incoming direction was told ended complete.
  std::vector<uint16_t> complete;
  // How send sides the owner ended normally came out, and the bytes left each time one moved forward.
  std::vector<std::string> sends;
  std::vector<std::pair<uint16_t, uint64_t>> progress;
  // How much of each send side the peer had when it ended, as kut told it: a side kut cut ("cut"), or one its owner
  // ended ("ended").
  std::vector<std::string> send_details;
  // How each pair's read side ended, as kut told it.
  std::vector<std::string> read_ends;
  // Text by stream id, appended block by block. Entries stay after a stream closes, so data on a
  // reused id would be added to the old text.
  std::map<uint16_t, std::string> received;
  uint32_t max_payload = 0;
  // Incoming streams keep their data for the test to read.
  bool hold_incoming = false;
};

// What becomes of each datagram a connection writes: the datagrams sent in its place (none holds it back).
using DatagramFilter = std::function<std::vector<std::string>(std::string datagram)>;

// Hands a connection's datagrams to its writer through a filter, when one is set.
class FilteringWriter : public PacketWriterInterface {
 public:
  FilteringWriter(std::unique_ptr<PacketWriterInterface> inner, const DatagramFilter* filter)
      : inner_(std::move(inner)), filter_(filter) {}
  bool Write(memory::MemSliceSpan&& datagram, PacketOptions options) override {
    if (!*filter_) return inner_->Write(std::move(datagram), options);
    // A datagram may be spread over several slices, so they are joined first to let the filter see
    // it as one string.
    std::string bytes;
    for (const memory::MemSlice& slice : datagram) {
      bytes.append(reinterpret_cast<const char*>(slice.data()), slice.length());
    }
    // One write may become several or none: returning the datagram twice duplicates it, and
    // returning an empty vector drops it.
    for (const std::string& out : (*filter_)(std::move(bytes))) {
      inner_->Write(memory::MemSliceSpan(out.data(), out.size()), options);
    }
    // The result is true whatever the filter or the inner writer did, so to the connection a
    // datagram that was held back looks sent, much like one lost on the way.
    return true;
  }
  const NetworkAddress& remote() const override { return inner_->remote(); }
  const NetworkAddress& local() const override { return inner_->local(); }
  bool IsWriteBlocked() const override { return inner_->IsWriteBlocked(); }
  void UpdateRemoteAddress(const NetworkAddress& remote) override { inner_->UpdateRemoteAddress(remote); }

 private:
  std::unique_ptr<PacketWriterInterface> inner_;
  const DatagramFilter* filter_;
};

// Lends a simulated endpoint to a session builder, which owns the network it is given.
class LentEndpoint : public NetworkInterface {
 public:
  explicit LentEndpoint(NetworkInterface* endpoint) : endpoint_(endpoint) {}
  // The endpoint lives on after the session's network is destroyed, so its callback is cleared to
  // keep it from calling into an object that is gone.
  ~LentEndpoint() override { endpoint_->RegisterEventCallback(nullptr); }
  void RegisterEventCallback(EventCallback* callback) override { endpoint_->RegisterEventCallback(callback); }
  bool SendBuffer(const NetworkAddress& self, const NetworkAddress& peer, memory::MemSliceSpan&& data) override {
    return endpoint_->SendBuffer(self, peer, std::move(data));
  }
  bool SendBuffer(const NetworkAddress& peer, memory::MemSliceSpan&& data) override {
    return endpoint_->SendBuffer(peer, std::move(data));
  }
  bool SendBufferWithOpt(const NetworkAddress& self, const NetworkAddress& peer, memory::MemSliceSpan&& data,
                         PacketOptions options) override {
    return endpoint_->SendBufferWithOpt(self, peer, std::move(data), options);
  }
  bool SendBufferWithOpt(const NetworkAddress& peer, memory::MemSliceSpan&& data, PacketOptions options) override {
    return endpoint_->SendBufferWithOpt(peer, std::move(data), options);
  }

 private:
  NetworkInterface* endpoint_;
};

// A client and a server session over unencrypted connections joined by a simulated network on virtual time, each
// with a recording visitor. Drops on the client-to-server path come from a predicate on the datagram bytes; each
// side's datagrams may also pass a filter that rewrites them before they leave.
class SimSessionPair {
 public:
  // Builds from the bottom up: endpoints first, because the profiles and writers need their
  // addresses, then the connections, then the sessions on top of them. The default delay of 5000
  // us each way makes a round trip of 10 ms.
  explicit SimSessionPair(const KutConfig& config = KutConfig(),
                          std::function<bool(const uint8_t*, size_t)> drop_to_server = nullptr,
                          int64_t one_way_delay_us = 5000)
      : platform_(&sim_), network_(&sim_, 7) {
    client_endpoint_ = network_.AddEndpoint("10.0.0.1", 5000);
    server_endpoint_ = network_.AddEndpoint("10.0.0.2", 6000);
    testing::ImpairmentProfile up;
    up.delay_us = one_way_delay_us;
    // Loss is set up for this direction alone. The predicate sees datagrams after the client
    // filter has run, since that filter sits in the writer ahead of the network.
    up.drop_if = std::move(drop_to_server);
    testing::ImpairmentProfile down;
    down.delay_us = one_way_delay_us;
    network_.SetProfile(client_endpoint_->address(), server_endpoint_->address(), up);
    network_.SetProfile(server_endpoint_->address(), client_endpoint_->address(), down);
    client_endpoint_->RegisterEventCallback(&client_router_);
    server_endpoint_->RegisterEventCallback(&server_router_);
    // The initial packet numbers mirror each other: the client starts at 100 and expects 200, the
    // server starts at 200 and expects 100. Change them in both calls together.
    client_connection_ = MakeConnection(kClient, 100, 200, client_endpoint_, server_endpoint_, config);
    server_connection_ = MakeConnection(kServer, 200, 100, server_endpoint_, client_endpoint_, config);
    client_ = SessionInterface::Create(ConnectionInterfacePtr(client_connection_), &factory_, &client_visitor,
                                       &platform_, config, nullptr);
    server_ = SessionInterface::Create(ConnectionInterfacePtr(server_connection_), &factory_, &server_visitor,
                                       &platform_, config, nullptr);
  }
  // Sessions go first, while their connections are still held here. The routers then let go of the
  // connections before the last two references are released, so no router is left pointing at a
  // freed connection.
  ~SimSessionPair() {
    client_.reset();
    server_.reset();
    client_router_.set_connection(nullptr);
    server_router_.set_connection(nullptr);
    client_connection_->Release();
    server_connection_->Release();
  }

  // The downcast gives tests the concrete session. It yields null once the session has been reset
  // through `client_ptr()`.
  Session* client() { return static_cast<Session*>(client_.get()); }
  Session* server() { return static_cast<Session*>(server_.get()); }
  // Returned by reference so a test can reset a session while the pair lives on; the connection
  // stays valid because the pair holds its own reference.
  SessionInterfacePtr& client_ptr() { return client_; }
  SessionInterfacePtr& server_ptr() { return server_; }
  Connection* client_connection() { return client_connection_; }
  Connection* server_connection() { return server_connection_; }
  testing::SimScheduler& sim() { return sim_; }
  testing::SimPlatform& platform() { return platform_; }
  testing::SimNetwork& network() { return network_; }
  // Advances virtual time, which is what lets delayed datagrams arrive. The default 200 ms covers
  // 20 round trips at the default delay.
  void Run(time::Time::Delta delta = time::Time::Delta::FromMilliseconds(200)) { sim_.AdvanceBy(delta); }
  // Takes effect from the next datagram written, because the writer holds a pointer to this
  // member. An empty function turns filtering off.
  void set_client_filter(DatagramFilter filter) { client_filter_ = std::move(filter); }
  void set_server_filter(DatagramFilter filter) { server_filter_ = std::move(filter); }

  RecordingSessionVisitor client_visitor;
  RecordingSessionVisitor server_visitor;

 private:
  Connection* MakeConnection(Perspective perspective, uint32_t self, uint32_t peer,
                             testing::SimNetwork::Endpoint* local, testing::SimNetwork::Endpoint* remote,
                             const KutConfig& config) {
    Connection::InitialInfo info;
    info.self_initial_packet_number = self;
    info.peer_initial_packet_number = peer;
    info.initial_rtt = time::Time::Delta::Zero();
    info.perspective = perspective;
    info.keep_statistics = true;
    // The writer gets the address of the filter member for its side, not a copy, which is why the
    // filters can be set after construction.
    auto writer = std::make_unique<FilteringWriter>(
        std::make_unique<testing::NetworkPacketWriter>(local, local->address(), remote->address()),
        perspective == kClient ? &client_filter_ : &server_filter_);
    Connection* connection =
        Connection::Create(&platform_, info, std::move(writer), nullptr, nullptr, nullptr, &config);
    // One reference for the session, one kept here so the router never outlives it.
    connection->AddRef();
    (perspective == kClient ? client_router_ : server_router_).set_connection(connection);
    return connection;
  }

  // The order of the members matters. The filters come before what points at them, and the
  // scheduler comes before the platform and network, which are given its address when constructed;
  // destruction then runs the other way round.
  DatagramFilter client_filter_;
  DatagramFilter server_filter_;
  testing::SimScheduler sim_{time::Time::FromMilliseconds(1000)};
  testing::SimPlatform platform_;
  testing::SimNetwork network_;
  testing::SimNetwork::Endpoint* client_endpoint_;
  testing::SimNetwork::Endpoint* server_endpoint_;
  testing::ConnectionRouter client_router_;
  testing::ConnectionRouter server_router_;
  // Shared by both sessions, so it must outlive them.
  DefaultStreamFactory factory_{nullptr};
  Connection* client_connection_;
  Connection* server_connection_;
  SessionInterfacePtr client_;
  SessionInterfacePtr server_;
};

// Plays the session under one stream: records the frames the stream writes and what it asks of its session.
class RecordingStreamVisitor : public StreamBaseVisitor {
 public:
  explicit RecordingStreamVisitor(testing::SimPlatform* platform) : platform_(platform) {}
  WriteStatus WriteData(const StreamFrame& frame) override {
    // A blocked write records nothing, so `frames` holds just the writes that were taken. A test
    // clears `blocked` to let later writes through.
    if (blocked) return kWriteBlocked;
    frames.push_back(frame);
    return kWriteTaken;
  }
  WriteStatus WriteDataGroup(const std::list<const StreamFrame*>& group) override {
    if (blocked) return kWriteBlocked;
    // Each call becomes one entry, which keeps the group boundaries visible. Frames written this
    // way do not also appear in `frames`.
    groups.emplace_back();
    for (const StreamFrame* frame : group) groups.back().push_back(*frame);
    return kWriteTaken;
  }
  void SendBlocked(uint16_t, uint64_t) override {}
  void SendWindowUpdate(uint16_t id, uint64_t offset) override { window_updates.emplace_back(id, offset); }
  void SendFinish(uint16_t, uint64_t) override {}
  void SendOption(uint16_t, const Options&) override {}
  base::Timer* CreateTimer() override { return platform_->CreateTimer(); }
  base::Alarm* CreateAlarm() override { return platform_->CreateAlarm(nullptr); }
  void OnStreamDestroyed(uint16_t id, Source source, ErrorCode code, const std::string& reason) override {
    destroyed.push_back(std::to_string(id) + " " + std::to_string(static_cast<int>(source)) + " " +
                        std::to_string(code) + " " + reason);
  }
  void OnUnrecoverableError(ErrorCode code, const std::string& reason) override {
    unrecoverable.push_back(std::to_string(code) + " " + reason);
  }
  bool HoldReceivedBytes(uint64_t bytes) override {
    // All or nothing: a refused request leaves `held` as it was. With a limit of 1000 and 900
    // held, 100 more bytes are accepted, since reaching the limit is allowed, while 101 are
    // refused.
    if (held + bytes > hold_limit) return false;
    held += bytes;
    return true;
  }
  // Must not release more than was held, because `held` is unsigned and would wrap to a huge
  // value.
  void ReleaseReceivedBytes(uint64_t bytes) override { held -= bytes; }
  void OnQueueingBytesUpdated(int delta) override { queueing_bytes += delta; }
  void OnHandshakeFinish(uint16_t, const Time::Delta&, const Time::Delta&) override {}
  void UpdateStreamPriority(uint16_t, Priority) override {}
  // Adds an entry per call, so a stream marked twice appears twice.
  void MarkStreamReady(uint16_t id, size_t) override { ready.push_back(id); }
  size_t MaxFrameSize() const override { return max_frame_size; }
  Time::Delta LinkRtt() const override { return rtt; }
  const ConnectionStats& GetStats() const override { return stats_; }
  std::string Descriptor() const override { return "test"; }

  bool blocked = false;
  // This and `rtt` are read afresh each time a stream asks, so a test can change them partway
  // through.
  size_t max_frame_size = 924;
  Time::Delta rtt = Time::Delta::FromMilliseconds(100);
  std::vector<StreamFrame> frames;
  std::vector<std::vector<StreamFrame>> groups;
  std::vector<std::pair<uint16_t, uint64_t>> window_updates;
  std::vector<std::string> destroyed;
  std::vector<uint16_t> ready;
  std::vector<std::string> unrecoverable;
  // Running sum of the signed changes reported by the streams; it returns to 0 when they balance
  // out.
  int64_t queueing_bytes = 0;
  // Received memory the streams hold, and how much this visitor lets them hold.
  uint64_t held = 0;
  uint64_t hold_limit = UINT64_MAX;

 private:
  testing::SimPlatform* platform_;
  // Stays as default-constructed, since nothing here writes to it; streams that ask for statistics
  // get this object.
  ConnectionStats stats_;
};

// A stream of the default factory, held by a reference the test owns.
inline scoped_refptr<StreamBase> MakeStream(StreamBaseVisitor* visitor, const Clock* clock, uint16_t id, uint16_t type,
                                            Direction direction, std::vector<uint8_t> meta = {}) {
  // The factory lives for this call alone, while the returned stream goes on. `visitor` and
  // `clock` are passed as raw pointers, so the caller should keep both alive for as long as the
  // stream.
  DefaultStreamFactory factory(nullptr);
  return scoped_refptr<StreamBase>(
      factory.CreateStream(id, visitor, type, meta, clock, direction, 0, Optional<uint16_t>()));
}

}  // namespace kelto::kut
