#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/kut/base/delayed_destructor.h"
#include "engine/kut/network/connection_interface.h"
#include "engine/kut/network/platform_interface.h"
#include "engine/kut/network/session/bidirectional_stream.h"
#include "engine/kut/network/session/session_interface.h"
#include "engine/kut/network/session/stream_id_manager.h"
#include "engine/kut/network/session/stream_map.h"
#include "engine/kut/network/session/uninitialized_stream_cache.h"
#include "engine/kut/network/session/write_scheduler.h"
#include "engine/kut/stream/default_stream_factory.h"

namespace kelto {
namespace testing {
class SessionPeer;
}  // namespace testing
namespace kut {

// Turns one established connection into typed streams: opens outgoing and bidirectional streams on request and
// incoming ones from the peer's first frames, routes frames, acks and losses, runs the write loop through its write
// scheduler, and closes streams and itself gracefully or at once. The connection's only visitor and the visitor of
// every stream it creates. Single-threaded; reentrant calls that end in Destroy() are deferred by the guard.
class Session : public SessionInterface,
                public DelayedDestructor,
                public ConnectionVisitor,
                public StreamBaseVisitor,
                public UninitializedStreamCache::Delegate,
                public BidirectionalStream::Delegate,
                public TimeWaitStreams::Delegate {
 public:
  static constexpr size_t kMaxMetaSize = 512;
  static constexpr time::Time::Delta kMaxCloseDelay = time::Time::Delta::FromSeconds(300);
  static constexpr unsigned kSweepIntervalMs = 1000;
  // Peer streams open at once. The engine's own transports open one per session or one pair per proxied
  // connection, and the proxy allows 1000 connections at once by default: four times that.
  static constexpr uint32_t kDefaultMaxIncomingStreams = 4096;
  // Received memory held across a session's streams: room for three streams each holding a whole window at its
  // 16 MiB limit, each payload charged the datagram it keeps alive. Honest transfers stay under 4 MiB.
  static constexpr uint64_t kDefaultMaxHeldBytes = 64ull << 20;
  static size_t DefaultMaxFrameSize();

  Session(ConnectionInterfacePtr connection, StreamFactoryInterface* factory, SessionVisitor* visitor,
          PlatformInterface* platform, const KutConfig& config, Tracer* tracer);
  ~Session() override;

  // SessionInterface.
  StreamInterface* GetStream(uint16_t id) const override;
  StreamInterface* CreateBidirectionalStream(uint16_t type, const std::vector<uint8_t>& meta,
                                             uint64_t context) override;
  void DestroyBidirectionalStream(uint16_t id, ErrorCode code, const std::string& reason, Direction direction,
                                  DestroyStreamOption option) override;
  StreamInterface* CreateOutgoingStream(uint16_t type, const std::vector<uint8_t>& meta, uint64_t context) override;
  void DestroyOutgoingStream(uint16_t id, ErrorCode code, const std::string& reason,
                             DestroyStreamOption option) override;
  void DestroyIncomingStream(uint16_t id, ErrorCode code, const std::string& reason,
                             DestroyStreamOption option) override;
  SessionVisitor* RegisterVisitor(SessionVisitor* visitor) override;
  void CloseSession(ErrorCode code, const std::string& reason, time::Time::Delta delay) override;
  void SetFromConfig(const KutConfig& config) override;
  void SetContext(uint64_t context) override;
  uint64_t GetContext() const override;
  void SetApplicationParams(Bandwidth first, Bandwidth second) override;
  void SetPaddingLimits(Bandwidth min, Bandwidth max) override;
  void SetCongestionControlType(CongestionControlType type) override;
  void SetLossDetectionType(LossDetectionType type) override;
  const NetworkAddress& remote() const override { return connection_->remote(); }
  const NetworkAddress& local() const override { return connection_->local(); }
  time::Time::Delta LinkRtt() const override;
  Bandwidth PacingRate() const override { return connection_->PacingRate(); }
  Bandwidth BandwidthEstimate() const override { return connection_->BandwidthEstimate(); }
  const ConnectionStats& GetStats() const override { return connection_->GetStats(); }
  uint64_t QueueingBytes() const override { return queueing_bytes_; }
  size_t MaxFrameSize() const override { return max_frame_payload_; }
  void Destroy() override;

  // ConnectionVisitor.
  void OnFrameAckedInBulk(uint16_t stream_id, const StreamFrameList& frames, const Time::Delta& delay,
                          Time now) override;
  void OnFrameAcked(const StreamFrame& frame, const Time::Delta& delay, Time now) override;
  void OnFrameLostInBulk(uint16_t stream_id, const StreamFrameList& frames) override;
  void OnFrameLost(const StreamFrame& frame) override;
  void OnStreamFrameReceived(const StreamFrame& frame) override;
  void OnControlFrameReceived(const ControlFrame& frame) override;
  void OnMaxStreamFrameLengthChanged(unsigned int length) override;
  void OnStreamClosed(uint16_t stream_id, Source source, ErrorCode code, const std::string& reason) override;
  void OnConnectionClosed(Source source, ErrorCode code, const std::string& reason) override;
  void OnWriteBlocked() override;
  void OnCanWrite(unsigned int* queueing_bytes) override;
  void OnCongestionWindowChange(long long) override {}
  void OnRemoteAddressChanged(const NetworkAddress& old_address, const NetworkAddress& new_address) override;
  bool WillingToWrite() const override { return scheduler_->HasReadyStreams(); }

  // StreamBaseVisitor.
  WriteStatus WriteData(const StreamFrame& frame) override;
  WriteStatus WriteDataGroup(const std::list<const StreamFrame*>& frames) override;
  void SendBlocked(uint16_t id, uint64_t offset) override;
  void SendWindowUpdate(uint16_t id, uint64_t offset) override;
  void SendFinish(uint16_t id, uint64_t offset) override;
  void SendOption(uint16_t id, const Options& options) override;
  base::Timer* CreateTimer() override { return platform_->CreateTimer(); }
  base::Alarm* CreateAlarm() override { return platform_->CreateAlarm(nullptr); }
  void OnStreamDestroyed(uint16_t id, Source source, ErrorCode code, const std::string& reason) override;
  void OnUnrecoverableError(ErrorCode code, const std::string& reason) override;
  void OnQueueingBytesUpdated(int delta) override;
  void OnHandshakeFinish(uint16_t id, const Time::Delta& network_delay, const Time::Delta& write_delay) override;
  void UpdateStreamPriority(uint16_t id, Priority priority) override;
  void MarkStreamReady(uint16_t id, size_t bytes) override;
  std::string Descriptor() const override { return connection_->Descriptor(); }
  bool HoldReceivedBytes(uint64_t bytes) override;
  void ReleaseReceivedBytes(uint64_t bytes) override;

  // UninitializedStreamCache::Delegate.
  void OnUninitializedStreamExpired(const std::vector<uint16_t>& stream_ids) override;

  // BidirectionalStream::Delegate.
  void DestroyOutgoingStreamByBidirectional(uint16_t id, ErrorCode code, const std::string& reason,
                                            DestroyStreamOption option) override;
  void DestroyIncomingStreamByBidirectional(uint16_t id, ErrorCode code, const std::string& reason,
                                            DestroyStreamOption option) override;
  void OnBidirectionalStreamCurrentDirectionChanged(uint16_t id, ErrorCode code, const std::string& reason,
                                                    StreamNotifyMode mode, Direction closed, bool complete) override;
  void OnBidirectionalStreamDestruct(const StreamBase* outgoing) override;

  // For tests and the owner's diagnostics.
  WriteScheduler* scheduler() const { return scheduler_.get(); }
  StreamIdManager& id_manager() { return id_manager_; }
  UninitializedStreamCache& uninitialized_cache() { return uninitialized_cache_; }
  const TimeWaitStreams& time_wait() const { return time_wait_; }
  bool closing() const { return closing_; }
  bool close_alarm_set() const { return close_alarm_->IsSet(); }
  time::Time close_alarm_deadline() const { return close_alarm_->deadline(); }
  size_t outgoing_count() const { return outgoing_.size(); }
  size_t closing_outgoing_count() const { return closing_outgoing_.size(); }
  size_t incoming_count() const { return incoming_.size(); }
  size_t bidirectional_count() const { return bidirectional_.size(); }
  size_t closing_incoming_count() const { return closing_incoming_.size(); }
  // Memory the received data of all streams holds, and its bound.
  uint64_t held_bytes() const { return held_bytes_; }
  uint64_t max_held_bytes() const { return max_held_bytes_; }
  uint32_t max_incoming_streams() const { return max_incoming_streams_; }
  // Stream frames the connection reported lost; the streams decide which are resent.
  uint64_t lost_frame_count() const { return lost_frames_; }
  ConnectionInterface* connection() const { return connection_.get(); }

 private:
  friend class testing::SessionPeer;
  using BidirectionalPtr = std::unique_ptr<BidirectionalStream, void (*)(BidirectionalStream*)>;
  enum CommunicationMode { kUnidirectional = 0, kOutgoingHalf = 1 };

  std::string Prefix() const;
  void ApplyLocalConfig(const KutConfig& config);
  StreamBase* CreateOutgoing(uint16_t type, const std::vector<uint8_t>& meta, CommunicationMode mode, uint64_t context,
                             Optional<uint16_t> bidirectional_id);
  BidirectionalStream* CreateBidirectional(uint16_t type, const std::vector<uint8_t>& meta, uint64_t context,
                                           Optional<uint16_t> bidirectional_id);
  StreamBase* FindOutgoingOrClosing(uint16_t id) const;
  StreamMap::StreamPtr MoveToClosing(bool outgoing, uint16_t id, Source source, ErrorCode code,
                                     const std::string& reason, DestroyStreamOption option);
  void Drop(uint16_t id, Source source, ErrorCode code, const std::string& reason);
  // `complete`: an incoming stream the peer ended normally, after the reader took every byte.
  void TellOwner(StreamBase* stream, bool outgoing, ErrorCode code, const std::string& reason, bool complete = false);
  void EndStream(bool outgoing, uint16_t id, ErrorCode code, const std::string& reason);
  void DestroyAllStreamsAndNotifyBothSide(ErrorCode code, const std::string& reason);
  // `keep_draining`: incoming streams the peer ended normally that still hand over what came before (and their pairs)
  // stay, to tell their end once read; otherwise they end now, told.
  // `peer_closed_normally`: the peer ended the connection normally, so a send side that sent every byte and its end
  // counts as acknowledged even when that end's ack did not arrive first.
  void DestroyAllStreamsInstantlyAndNotifyVisitor(ErrorCode code, const std::string& reason,
                                                  bool keep_draining = false, bool peer_closed_normally = false);
  // The stream the owner knows for `stream`: its pair for a half, else itself; null for a half whose pair is gone.
  StreamInterface* OwnerStream(StreamBase* stream) const;
  // Tells the owner how a send side it ended normally came out, once: every byte and the end acknowledged, or every
  // byte only (`sent_acknowledged`), or not; a pair kept only for that goes after.
  void TellSendEnd(StreamBase* stream, bool acknowledged, bool sent_acknowledged, ErrorCode code,
                   const std::string& reason);
  // An ack reached an outgoing stream: a send side its owner waits for is told it moved.
  void TellSendProgress(StreamBase* stream);
  // The owner resets a send side it ended normally and that still sends: with an error code, it ends now.
  void AbandonOwnerSend(StreamBase* stream, ErrorCode code, const std::string& reason);
  // True, with a log line, for a frame of a stream the peer ended normally and that still hands over what came before.
  bool LateForEndedStream(const StreamBase* stream, const char* what) const;
  // The owner ends an incoming stream that still hands over what came before the peer's normal end.
  void AbandonDrainingIncoming(uint16_t id, ErrorCode code, const std::string& reason, bool half);
  void MaybeFireCloseAlarmNow();
  // Closes the connection once a graceful close stops waiting; destroys the session when its owner already let go.
  void OnCloseAlarm();
  void OnSweepTimer();
  // The peer hands out ended ids again without the reuse wait: a frame under one may open a new stream.
  bool PeerReusesIdsAtOnce() const;
  static bool IsHalf(const StreamBase* stream) { return static_cast<bool>(stream->GetBidirectionalStreamId()); }

  Perspective perspective_;
  bool write_blocked_ = false;
  bool closing_ = false;
  bool destroy_after_close_ = false;
  ConnectionInterfacePtr connection_;
  StreamFactoryInterface* factory_;
  SessionVisitor* visitor_;
  PlatformInterface* platform_;
  const Clock* clock_;
  std::unique_ptr<base::Alarm> close_alarm_;
  StreamIdManager id_manager_;
  StreamMap incoming_;
  StreamMap outgoing_;
  std::map<uint16_t, BidirectionalPtr> bidirectional_;
  std::unique_ptr<WriteScheduler> scheduler_;
  UninitializedStreamCache uninitialized_cache_;
  size_t max_frame_payload_ = 0;
  uint64_t queueing_bytes_ = 0;
  Tracer* tracer_;
  StreamMap closing_outgoing_;
  StreamMap closing_incoming_;
  TimeWaitStreams time_wait_;
  std::unique_ptr<base::Timer> sweep_timer_;
  uint64_t lost_frames_ = 0;
  uint32_t max_incoming_streams_ = kDefaultMaxIncomingStreams;
  uint64_t max_held_bytes_ = kDefaultMaxHeldBytes;
  uint64_t held_bytes_ = 0;
  // The highest id of a stream the peer opened.
  uint16_t highest_incoming_id_ = 0;
  // What a graceful close waiting for outgoing streams closes the connection with, and how long it waits from when.
  struct GracefulClose {
    ErrorCode code = kNoError;
    std::string reason;
    time::Time::Delta timeout;
    time::Time start;
  };
  GracefulClose graceful_close_;
  // Outgoing streams (by id) whose owner ended them normally and waits to hear how that went; true once the owner
  // or the peer reset one while it waited.
  std::map<uint16_t, bool> owner_sends_;
  // Pairs both of whose directions are closed, kept until the send side their owner waits for is told.
  std::map<uint16_t, BidirectionalPtr> sending_pairs_;
  // Test peers only: sees every stream frame the connection took.
  std::function<void(const StreamFrame&)> frame_written_;
};

}  // namespace kut
}  // namespace kelto
