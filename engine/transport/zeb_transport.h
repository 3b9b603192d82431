#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/kut/network/session/session_builder_impl.h"
#include "engine/kut/network/session/session_interface.h"
#include "engine/kut/stream/default_stream_factory.h"
#include "engine/runtime/commons/stream_buffer.h"
#include "engine/transport/kut_network_universal.h"
#include "engine/transport/kut_platform.h"
#include "engine/transport/network_transport.h"
#include "engine/transport/slice_watermarked_buffer.h"

namespace kelto {
namespace testing {
class ZebTransportPeer;
}  // namespace testing
namespace transport {

// Many flows over one kut session, one bidirectional stream per flow.
// Client role (types other than 10 and 11): over a UDP transport; bytes of every stream join one receive buffer and
// reach the observer's OnData with current_stream_id() naming the stream, unless the stream is routed into a universal
// network. Nested role (10 byte streams, 11 datagrams): over a universal network reaching the peer by id; each local
// stream has a bounded read buffer that the owner drains with ReadBuffer after OnStreamReadable.
//
// A local stream of the nested role takes bytes only while its intake has room (kIntakeBytes it has not sent, and
// room in kut's send buffer): otherwise SendBuffer copies nothing and answers kStreamWouldBlock, and OnStreamWritable
// follows once fewer than kIntakeLowBytes are unsent.
//
// Ends of a local stream in the nested role, as INetworkTransport states them, are this transport's to tell and are
// told only through ReadBuffer and SendEnd, from what kut tells. A read side reads every byte then kStreamEnded when
// the peer ended it normally itself, or at once (what was buffered is dropped) kStreamReset when the peer reset it
// while the session lived and kStreamFailed when it ended any other way: the session's or the tunnel's end, also a
// peer's session that closed normally (kut ends its open streams as normal ends marked kSessionClosed), whatever the
// send side does. A send side the owner closes keeps sending in kut until kut tells it acknowledged or
// failed; SendEnd answers kStreamWouldBlock meanwhile. That wait has no bound here: its owner, which sees the whole
// connection, bounds it and resets the stream (ResetBidirectionalStream reaches a waiting send side too). It is
// delivered at once, kut still sending its end, when the peer's side had
// arrived whole with its normal end, the side carried nothing after that end and kut held nothing of it
// unacknowledged: the peer has all it could still need. A send side kut ends before its owner closed it was
// delivered when the peer had acknowledged every byte given to it and the peer ended it normally.
// The nested session ends when kut closes it, or when the stream its datagrams ride in (the tunnel, routed by a
// client-role transport into the universal network) ends: the client role tells the network, normally once the
// peer ended that stream normally both ways, with an error on any other end or when its own session goes. Either
// way a read side whose peer had ended it with every byte in hand still reads whole, every other read side fails,
// and a send side, open or waiting, whose every byte kut says was acknowledged is delivered when that end was normal,
// or when the link died (kut's time-out, a failed tunnel) after the peer's whole side arrived and the side carried
// nothing after it; any other fails. The observer hears OnError. Answers stay until the owner closed both
// directions. The owner is never called from inside its own ReadBuffer: a refill during a read tells it readable
// from the loop. Runs on the facility's loop thread.
class ZebTransport : public INetworkTransport,
                     public SdkNetworkVisitor,
                     public kut::SessionBuilderCallback,
                     public kut::SessionVisitor,
                     public zeb::SliceWatermarkedBuffer::Visitor {
 public:
  static constexpr TransportType kNestedStream = static_cast<TransportType>(10);
  static constexpr TransportType kNestedDatagram = static_cast<TransportType>(11);
  static constexpr size_t kReceiveCacheBytes = 0xA00000;
  static constexpr size_t kMaxDatagram = 1472;
  static constexpr uint16_t kNoStream = 0xFFFF;

  // `crypto` false makes unencrypted connections. The transport owns `network` from here on.
  ZebTransport(INetworkTransportObserver* observer, std::shared_ptr<TransportDelegateInterface> delegate,
               INetworkTransportHelper* helper, TransportType type, KutNetworkUniversal* network, bool crypto);

  bool Connect(const commons::ip::sockaddr_t& remote) override;
  bool Connect(const commons::ip::sockaddr_t& remote, const std::vector<uint8_t>& early_data) override;
  bool Connect(uint64_t id, const std::vector<uint8_t>& early_data) override;
  int SendMessage(const commons::packet&) override { return kStreamRefused; }
  int SendBuffer(const char*, size_t) override { return kStreamRefused; }
  int SendMessage(const commons::packet& msg, uint16_t stream) override;
  int SendBuffer(const char* data, size_t len, uint16_t stream) override;
  int CreateStream(uint16_t* stream_id, const std::string& meta, bool datagram) override;
  void DestroyBidirectionalStream(uint16_t stream, TransportDirection dir) override;
  void ResetBidirectionalStream(uint16_t stream) override;
  int SendEnd(uint16_t stream) const override;
  int ReadBuffer(char* buf, uint32_t len, uint16_t stream) override;
  void SetDataStreamObserver(uint16_t stream, KutNetworkUniversal* network) override;
  void NotifyReadCallback(uint16_t stream) override;
  void GetCachedBufferSize(uint32_t* size, uint16_t stream) const override;
  int64_t UnacknowledgedBytes(uint16_t stream) const override;
  const void* GetConnectionStats() const override { return session_ ? &session_->GetStats() : nullptr; }
  uint16_t current_stream_id() const override { return current_stream_; }
  uint16_t control_stream_id() const override { return control_stream_; }
  void SetTimeout(uint32_t) override {}
  bool IsConnected() const override { return session_ != nullptr && !session_ended_; }
  const commons::ip::sockaddr_t& RemoteAddress() const override { return remote_; }
  TransportType Type() const override { return type_; }
  int SocketFd() const override { return -1; }
  void Destroy() override { GuardedDestroy(this); }
  void SetNetworkTransportObserver(INetworkTransportObserver* obs) override { observer_ = obs; }
  void SetTransportIpTos(bool) override {}

  void OnConnect(bool connected) override;
  void OnSocketError() override;

  void OnSessionAccepted(kut::SessionInterfacePtr session, const std::vector<uint8_t>& reply) override;
  void OnHandshakeErrorWithContext(const kut::NetworkAddress& peer, kut::ErrorEventType type, uint64_t) override;

  void OnBidirectionalStreamCreated(kut::StreamInterface* stream) override;
  void OnBidirectionalStreamClosedWithDetail(kut::StreamInterface* stream, const CloseDetail& detail) override;
  void OnIncomingStreamCreated(kut::StreamInterface*) override {}
  void OnMaxStreamFrameLengthChanged(uint32_t) override {}
  void OnQueueingBytesUpdated(uint64_t) override {}
  void OnWriteBlocked() override {}
  void OnCanWrite() override {}
  void OnSessionClosed(kut::SessionInterface* session, kut::Source source, kut::ErrorCode code,
                       const std::string& reason) override;
  void OnIncomingStreamClosed(kut::StreamInterface*) override {}
  void OnOutgoingStreamClosed(kut::StreamInterface*) override {}
  void OnStreamSendEnded(kut::StreamInterface* stream, const CloseDetail& detail) override;

  void OnBelowLowWatermark(zeb::SliceWatermarkedBuffer* buffer) override;
  void OnAboveHighWatermark(zeb::SliceWatermarkedBuffer*) override {}

  // The configuration of every attempt.
  static kut::KutConfig AttemptConfig(bool crypto);

 private:
  friend class DestroyGuard<ZebTransport>;
  friend class testing::ZebTransportPeer;
  template <class T>
  friend void GuardedDestroy(T*);

  // Sides as kut numbers them; a set of sides (open in kut, or closed by the owner) is their bits.
  enum : uint8_t { kReadSide = 0x01, kSendSide = 0x02, kBothSides = 0x03 };
  enum ReadState : uint8_t {
    kReadLive = 0,
    // The peer ended the read side normally and kut handed over every byte before that end.
    kReadEnded = 1,
    // It ended with an error; nothing more is read.
    kReadFailed = 2,
    // The peer reset it while the session lived; nothing more is read.
    kReadReset = 3,
  };
  static bool ReadCut(ReadState state) { return state == kReadFailed || state == kReadReset; }
  // A send side the session's end cut (kut tells it with kSessionClosed before the session's own end): how it ends
  // waits for that end, told next.
  enum SessionCut : uint8_t {
    kNotCut = 0,
    // kut said every byte given to it had been acknowledged.
    kCutAcknowledged = 1,
    kCutUnacknowledged = 2,
  };
  struct Configs {
    // Owned by kut; null once kut let it go.
    kut::StreamInterface* stream = nullptr;
    // Shared only with a ReadBuffer running on it, which keeps it should the stream be closed meanwhile.
    std::shared_ptr<zeb::SliceWatermarkedBuffer> read_buffer;
    KutNetworkUniversal* data_observer = nullptr;
    // Sides still open in kut.
    uint8_t flags = kBothSides;
    // Sides the owner closed; a local stream of the nested role stays until the owner closed both, so the ends it
    // read stay as they were.
    uint8_t owner_closed = 0;
    ReadState read_state = kReadLive;
    // How the send side ended, as SendEnd answers it: 0 delivered, kStreamWouldBlock open or waiting, kStreamFailed.
    int send_end = kStreamWouldBlock;
    SessionCut session_cut = kNotCut;
    // The owner closed the send side and waits for kut's word on it.
    bool send_waiting = false;
    // kut still owes its word on a send side closed normally: until then the pair stays valid.
    bool kut_send_pending = false;
    // The owner gave the send side bytes after kut had the peer's normal end of the read side.
    bool sent_after_peer_end = false;
    // Client role: the end of this routed stream (a tunnel) was told to its network.
    bool tunnel_told = false;
  };

  ~ZebTransport() override;
  void DeleteNow() { delete this; }
  bool nested() const { return type_ == kNestedStream || type_ == kNestedDatagram; }
  bool StartAttempt();
  void Reset();
  bool OnBidirectionalFrameReceived(const memory::MemSlice& slice, uint16_t stream);
  int DeliverJoined(const char* data, size_t len);
  void TryToFillReadBuffer(uint16_t stream, bool force);
  // Copies what the buffer holds, up to `len` bytes (one datagram for type 11), and drains it.
  int Drain(zeb::SliceWatermarkedBuffer& buffer, char* buf, uint32_t len);
  void WatchWritable(kut::StreamInterface* stream);
  // The entry of a stream kut tells about; null for one this transport does not hold under that pointer.
  Configs* EntryOf(kut::StreamInterface* stream);
  // kut's word on a send side closed normally: the wait, if any, ends as `end`, told to the owner once.
  void OnKutSendEnd(kut::StreamInterface* stream, int end);
  // Ends the owner's wait for its closed send side; tells it writable while it keeps the stream.
  void EndSendWait(uint16_t stream, int end);
  // Forgets kut's pair once kut let it go, and the entry once nobody needs it.
  void Settle(uint16_t stream);
  // kut let the pair of a stream whose ends nobody reads go: its entry leaves, told to the owner.
  void EraseStream(uint16_t stream);
  // A local stream of the nested role, whose ends ReadBuffer reports.
  static bool Sticky(const Configs& entry) { return entry.read_buffer != nullptr; }
  // kut holds the pair while a side of it is open there or it owes its word on a send side.
  static bool KutHolds(const Configs& entry) { return entry.flags != 0 || entry.kut_send_pending; }
  // Whether the peer's side of the stream arrived whole with its normal end, read or not.
  static bool PeerSideArrived(const Configs& entry);
  // Whether a send side whose every byte the peer acknowledged, cut with its end not acknowledged, lost nothing: the
  // end that cut it was normal, or the link died after the peer's whole side arrived and the side carried nothing
  // after it.
  static bool DeliveredWhenCut(const Configs& entry, bool normal, bool link_died);
  // Drops what the read buffer holds, telling no one.
  static void DropBuffered(Configs& entry);
  // Tells the owner readable, from the loop when it is inside its own ReadBuffer.
  void TellReadable(uint16_t stream);
  void OnReadableDue();
  // Client role: when the routed stream's end just ended its tunnel, the network to tell and how it ended.
  KutNetworkUniversal* EndedTunnel(Configs& entry, uint8_t side, const CloseDetail& detail,
                                   KutNetworkUniversal::TunnelEnd* end);
  // Nested role: the stream the session's datagrams ride in ended; every stream's ends are settled here.
  void OnTunnelEnded(KutNetworkUniversal::TunnelEnd end);
  // A read side the tunnel's end cuts reads whole when kut has the peer's normal end and every byte before it.
  void SettleReadWithTunnel(uint16_t stream);
  // Nested role: the session ended, normally, by the link dying, or otherwise; the send sides it cut end as that says,
  // and an owner waiting for one hears writable.
  void SettleSessionCuts(bool normal, bool link_died);
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

  std::unique_ptr<kut::StreamFactoryInterface> factory_;
  kut::SessionInterfacePtr session_;
  kut::SessionBuilderInterface::Ptr builder_;
  std::map<uint16_t, Configs> streams_;
  INetworkTransportObserver* observer_;
  std::shared_ptr<TransportDelegateInterface> delegate_;
  INetworkTransportHelper* helper_;
  TransportType type_;
  KutNetworkUniversal* universal_;
  commons::ip::sockaddr_t remote_{};
  std::vector<uint8_t> early_data_;
  std::unique_ptr<commons::stream_buffer> receive_;
  bool in_call_ = false;
  bool destroy_pending_ = false;
  // The nested session closed, or its tunnel ended; it is kept for the streams that still hand over what their peer
  // ended normally.
  bool session_ended_ = false;
  // Ends the session itself after its tunnel ended: what kut then tells was settled already.
  bool quiet_ = false;
  // ReadBuffer calls running; streams to tell readable from the loop once they returned.
  uint32_t reading_ = 0;
  std::set<uint16_t> readable_due_;
  std::unique_ptr<TimerInterface> readable_timer_;
  uint64_t peer_id_ = 0;
  uint16_t current_stream_ = kNoStream;
  uint16_t control_stream_ = kNoStream;
  bool crypto_;
};

}  // namespace transport
}  // namespace kelto
