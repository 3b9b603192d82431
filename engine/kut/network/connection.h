#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/kut/base/delayed_destructor.h"
#include "engine/kut/base/one_block_arena.h"
#include "engine/kut/base/optional.h"
#include "engine/kut/core/congestion_control/loss_detection_interface.h"
#include "engine/kut/core/congestion_control/send_algorithm_interface.h"
#include "engine/kut/crypto/crypter_pair.h"
#include "engine/kut/crypto/forged_protocol_serializer.h"
#include "engine/kut/network/ack_algorithm.h"
#include "engine/kut/network/ack_collector.h"
#include "engine/kut/network/alive_keeper.h"
#include "engine/kut/network/bound_verdict.h"
#include "engine/kut/network/congestion_feedback_manager.h"
#include "engine/kut/network/connection_interface.h"
#include "engine/kut/network/connection_stats.h"
#include "engine/kut/network/control_frame_manager.h"
#include "engine/kut/network/loss_differentiation_algorithm.h"
#include "engine/kut/network/mtu_prober.h"
#include "engine/kut/network/network_detectors.h"
#include "engine/kut/network/packet_streams.h"
#include "engine/kut/network/padding_generator.h"
#include "engine/kut/network/platform_interface.h"
#include "engine/kut/network/probe_controller.h"
#include "engine/kut/network/reordering_tracker.h"
#include "engine/kut/network/retransmission_manager.h"
#include "engine/kut/network/rtt_stats.h"
#include "engine/kut/network/sent_packet_manager.h"

namespace kelto::kut {

// One established kut connection: joins the packet streams, the sent-packet manager, ack collection,
// RTT statistics, congestion control, loss detection, retransmission timers, MTU probing, keep-alive,
// padding and statistics. Driven by the network (DatagramVisitor), the session (ConnectionInterface),
// its managers (their delegates) and the platform's timers, all on one thread. Reference counted:
// the last Release destroys it, deferred while one of its entry points is running. A close heard inside an entry
// point, its managers' alarms and timers included, reaches the visitors only once that entry point's work is done,
// since an owner may free on hearing it what the work still uses (the platform's clock, the network).
class Connection : public DelayedDestructor,
                   public DatagramVisitor,
                   public ConnectionInterface,
                   public CongestionFeedbackManager::Delegate,
                   public ControlFrameManager::Delegate,
                   public AliveKeeper::Delegate,
                   public PaddingGenerator::Delegate,
                   public SentPacketManager::Delegate,
                   public RetransmissionManager::Delegate,
                   public MtuProber::Delegate,
                   public ProbeController::Delegate,
                   public AckCollector::Delegate,
                   public IncomingReorderingTracker::Delegate {
 public:
  struct InitialInfo {
    PacketNumber peer_initial_packet_number;
    PacketNumber self_initial_packet_number;
    // Negative: the 1-RTT handshake has not finished yet.
    Time::Delta initial_rtt;
    Optional<uint64_t> connection_id;
    Perspective perspective = kClient;
    bool keep_statistics = false;
    ForgedProtocolType forged_protocol = kNoDisguise;
  };

  class EventVisitor {
   public:
    virtual void OnStartTimeWait(Connection* connection) = 0;
    virtual void OnStartLastAck(Connection* connection) = 0;
    virtual void OnConnectionClosed(Connection* connection) = 0;
    virtual ~EventVisitor() = default;
  };

  enum LossDetectMode { kUpToLargestSent = 0, kUpToLargestAcked = 1 };

  static constexpr Time::Delta kDefaultRemoteTimeout = Time::Delta::FromSeconds(7);
  static constexpr Time::Delta kDefaultLinkStatsInterval = Time::Delta::FromSeconds(1);
  static constexpr Time::Delta kCloseWaitDuration = Time::Delta::FromSeconds(2);
  static constexpr uint16_t kPaddingStreamId = 0xFFFF;
  // The reason of the close sent when the packet keys are nearly used up.
  static constexpr const char* kKeysUsedUpReason = "packet keys used up";

  // The caller owns one reference. A null crypter pair makes an unencrypted connection; the
  // configuration may be null.
  static Connection* Create(PlatformInterface* platform, const InitialInfo& info,
                            std::unique_ptr<PacketWriterInterface> writer, std::unique_ptr<CrypterPair> crypters,
                            EventVisitor* event_visitor, ConnectionVisitor* visitor, const KutConfig* config);

  bool OnOneRttHandshakeFinished(const InitialInfo& info, std::unique_ptr<PacketWriterInterface> writer,
                                 std::unique_ptr<CrypterPair> crypters);
  EventVisitor* RegisterEventVisitor(EventVisitor* visitor);
  void DestroyFromLower(ErrorCode code, const std::string& reason);
  void AddRef() { ++ref_count_; }
  void Release();

  // ConnectionInterface.
  ConnectionVisitor* RegisterVisitor(ConnectionVisitor* visitor) override;
  bool SendStreamData(const StreamFrame& frame) override;
  bool SendStreamDataGroup(const std::list<const StreamFrame*>& frames) override;
  void SendControlFrame(const ControlFrame& frame) override;
  void CloseConnection(ErrorCode code, const std::string& reason) override;
  void CloseStream(unsigned short stream_id, ErrorCode code, const std::string& reason) override;
  void SetContext(unsigned long context) override { context_ = context; }
  uint64_t GetContext() const override { return context_; }
  void SetFromConfig(const KutConfig& config) override;
  void SetApplicationParams(Bandwidth first, Bandwidth second) override;
  void SetPaddingLimits(Bandwidth min, Bandwidth max) override;
  void SetCongestionControlType(CongestionControlType type) override;
  void SetLossDetectionType(LossDetectionType type) override;
  void SetMtuDiscoveryTarget(unsigned int target) override { mtu_prober_.SetMtuDiscoveryTarget(target); }
  const NetworkAddress& remote() const override;
  const NetworkAddress& local() const override;
  Time::Delta LinkRtt() const override { return rtt_stats_.SmoothedOrInitialRtt(); }
  Bandwidth PacingRate() const override;
  Bandwidth BandwidthEstimate() const override;
  const ConnectionStats& GetStats() const override;
  Perspective perspective() const override { return perspective_; }
  std::string Descriptor() const override;
  void DestroyFromUpper() override;

  // DatagramVisitor.
  bool OnPacketReceived(const NetworkAddress& local, const NetworkAddress& peer,
                        const memory::MemSlice& datagram) override;
  void OnPacketSent(const NetworkAddress& local, const NetworkAddress& peer,
                    const memory::MemSliceSpan& datagram) override;

  // Manager delegates.
  bool TimeToSendPadding(Time now, unsigned bytes) override;
  void OnRemoteTimeout() override;
  void TimeToPing(Time now) override;
  void OnExitLowPowerMode(Time now) override;
  void OnPacketSent(Time now, DataPacket* packet) override;
  void OnWriteBlocked() override;
  void OnCanWrite(Time now) override;
  void OnSealFailed(Time now) override;
  void OnNormalLossTimeout(Time now) override;
  void OnTailLossProbeTimeout(Time now, uint64_t consecutive_pto_count, uint64_t probe_count) override;
  void OnAckStuckTimeout(Time now) override;
  std::unique_ptr<base::Timer> CreateTimer() override;
  void TimeToProbeMtu(unsigned size) override;
  void OnPathMtuIncreased(unsigned size) override;
  void OnProbeMtuFinished(unsigned current, unsigned target) override;
  void OnStartProbing(Bandwidth target) override;
  void OnStopProbing() override;
  void OnProbeEstimatedBandwidthUpdated(Bandwidth bandwidth) override;
  void OnComposedCongestionFeedback(Time now, CongestionFeedbackFrame frame) override;
  bool CanSendControlFrame() override;
  void OnNeedToSendControlFrame(ControlFrame frame) override;
  void OnComposedAckFrame(Time now, AckBytes&& frame) override;
  void OnIncomingReorderStateChanged(Time now, IncomingReorderingTracker::ReorderState state) override;

  // The periodic tick, also called directly by tests.
  void OnLowResolutionTimer();
  void SetLowResolutionTimerInterval(Time::Delta interval);
  void SetMaxPacketSize(uint32_t size);
  void EnableDebugStats(Time::Delta interval);

  bool closing() const { return closing_; }
  bool IsDelayClosing() const { return close_alarm_->IsSet(); }
  bool low_power() const { return alive_keeper_.low_power(); }
  Time::Delta low_resolution_timer_interval() const { return low_resolution_timer_interval_; }
  Time::Delta stats_interval() const { return stats_interval_; }
  Time::Delta max_inflight_expired_delay() const { return max_inflight_expired_delay_; }
  const RttStats& rtt_stats() const { return rtt_stats_; }
  const OutgoingPacketStream& outgoing_stream() const { return outgoing_stream_; }
  const IncomingPacketStream& incoming_stream() const { return incoming_stream_; }
  const RetransmissionManager& retransmission_manager() const { return retransmission_manager_; }
  const SentPacketManager& sent_packet_manager() const { return sent_packet_manager_; }
  const MtuProber& mtu_prober() const { return mtu_prober_; }
  const AckCollector& ack_collector() const { return ack_collector_; }
  const AliveKeeper& alive_keeper() const { return alive_keeper_; }
  const ProbeController& probe_controller() const { return probe_controller_; }
  const CongestionFeedbackManager* feedback_manager() const {
    return feedback_manager_.has_value() ? &feedback_manager_.value() : nullptr;
  }
  SendAlgorithmInterface* send_algorithm() const { return send_algorithm_.get(); }
  LossDetectionInterface* loss_algorithm() const { return loss_algorithm_.get(); }
  uint32_t ref_count() const { return ref_count_; }

 private:
  Connection(PlatformInterface* platform, const InitialInfo& info, std::unique_ptr<PacketWriterInterface> writer,
             std::unique_ptr<CrypterPair> crypters, EventVisitor* event_visitor, ConnectionVisitor* visitor);
  ~Connection() override;

  // Wraps each outermost entry point: the closes noted meanwhile are told when it ends, before a destruction asked
  // for meanwhile is carried out. Nested entries only join the outermost one.
  class EntryScope {
   public:
    explicit EntryScope(Connection* connection)
        : connection_(connection), outermost_(!connection->in_use()), guard_(connection) {}
    ~EntryScope() {
      if (outermost_) connection_->TellNotedCloses();
    }
    EntryScope(const EntryScope&) = delete;
    EntryScope& operator=(const EntryScope&) = delete;

   private:
    Connection* connection_;
    bool outermost_;
    Guard guard_;
  };
  // A manager's alarm whose firing is an entry point of the connection.
  class EntryAlarm : public base::Alarm {
   public:
    EntryAlarm(Connection* connection, ArenaScopedPtr<base::Alarm> inner);

   protected:
    void SetImpl() override { inner_->Set(deadline()); }
    void CancelImpl() override { inner_->Cancel(); }
    void UpdateImpl() override;

   private:
    ArenaScopedPtr<base::Alarm> inner_;
  };
  // A manager's timer whose ticks are entry points of the connection.
  class EntryTimer : public base::Timer {
   public:
    EntryTimer(Connection* connection, std::unique_ptr<base::Timer> inner)
        : connection_(connection), inner_(std::move(inner)) {}
    bool Empty() const override { return inner_->Empty(); }
    void Clear() override { inner_->Clear(); }
    void UpdateInternal(unsigned int interval_ms, std::function<void()>&& fn) override;

   private:
    Connection* connection_;
    std::unique_ptr<base::Timer> inner_;
  };
  // A close to tell: the visitor dropped for it, or, when null, the event visitor of the time it is told.
  struct NotedClose {
    ConnectionVisitor* visitor;
    EventVisitor* dropped_event_visitor;
    Source source;
    ErrorCode code;
    std::string reason;
  };
  // Drops the visitor and tells it of the close, at once outside entry points, else when the outermost one ends.
  void TellVisitorClosed(Source source, ErrorCode code, const std::string& reason);
  // The same for the event visitor, which stays registered unless `drop`.
  void TellEventVisitorClosed(bool drop);
  void TellClosed(NotedClose close);
  void Tell(const NotedClose& close);
  void TellNotedCloses();

  std::string RemotePrefix() const;
  bool OnPacketReceivedInternal(const NetworkAddress& local, const NetworkAddress& peer,
                                const memory::MemSlice& datagram);
  enum class FastPath { kNotTaken, kAccepted, kDropped };
  // The unencrypted single-stream-frame path, without parsing into the receive packet.
  FastPath TryFastPath(const NetworkAddress& peer, const memory::MemSlice& datagram, PacketNumber pn, uint32_t header);
  void ProcessDataPacket(Time now, DataPacket* packet);
  void ProcessControlFrames(const std::vector<ControlFrame>& frames);
  void ProcessStreamFrames(const container::SmallVector<StreamFrame, 1>& frames);
  void ProcessAckFrames(Time now, const UnclearVector<AckFrame>& frames);
  bool DoAckPackets(const UnclearVector<AckFrame>& frames, Time now);
  void ProcessCongestionFeedbackFrames(Time now, const UnclearVector<CongestionFeedbackFrame>& frames);
  void ProcessCloseFrames(Time now, const std::vector<CloseFrame>& frames);
  void InvokeLossDetection(Time now, LossDetectMode mode, const Time::Delta& max_loss_delay);
  void MaybeInvokeCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, Time now);
  void ReleaseAckedPayloads();
  void EraseSettledRecords(Time now);
  void CheckLostPacket(Time now);
  void UpdateStats(Time now);
  void UpdateRecvSideStats(size_t length, size_t frame_bytes, size_t ack_bytes, size_t padding_bytes);
  void UpdateBandwidthLimitStatus(Time now);
  bool AddPaddingPacket(Time now, unsigned size);
  memory::MemSliceSpan ZeroPayload(uint32_t length);
  void MaybeMaxPacketSizeChanged(uint32_t size);
  void EnablePacing(uint32_t burst_packets, Bandwidth rate);
  void PointManagersAtSendAlgorithm();
  void MaybeAdaptiveChoosingCongestionControl(Time::Delta rtt);
  // Once the encrypter nears its packet limit, stream data is refused and the tick closes with a close frame.
  bool KeysNearlyUsedUp() const;
  void MaybeCloseForUsedUpKeys();
  // Called for each datagram taken in from the peer.
  void OnPeerHeard(Time now);
  // `by_probes`: the bound reached is the count of probes the peer left unanswered, not its silence.
  void AskRemoteTimeoutVerdict(bool by_probes);
  void JudgeRemoteTimeout(bool by_probes);
  void CloseInternal();
  void StartWaitForLastAck();
  void StartTimeWait();
  void OnLastAckTimeout();
  void OnTimeWaitEnd();
  void OnCloseFrameAcked(Time now, const CloseFrame& frame);
  void NotifyConnectionClosed(Source source, ErrorCode code, const std::string& reason);
  void OnConnectionMigration(const NetworkAddress& peer);
  void EnterLowPowerMode(Time now);
  void OnProbeTimer();
  void OnExitQuiescence(Time now, uint32_t size);
  void OnLinkStatsUpdated(Time now);
  void MaybeDynamicallyChangeLossDetectionAlgorithm();
  void ShowDebugStats(Time now);
  ConnectionStats* stats() { return stats_.has_value() ? &stats_.value() : nullptr; }

  Perspective perspective_;
  Optional<uint64_t> connection_id_;
  bool has_connection_id_;
  bool pacing_disabled_ = false;
  bool closing_ = false;
  bool dynamic_loss_detection_ = true;
  uint16_t max_pto_count_ = 65535;
  EventVisitor* event_visitor_;
  ConnectionVisitor* visitor_;
  PlatformInterface* platform_;
  const Clock* clock_;
  uint32_t ref_count_ = 0;
  std::vector<NotedClose> noted_closes_;
  // Frames acked or lost per stream, reported in bulk. An entry keeps its storage while its stream has frames in
  // every statistics interval; `used` marks one that had some in the current interval.
  struct FrameListEntry {
    StreamFrameList frames;
    bool used = false;
  };
  using FrameLists = std::map<uint16_t, FrameListEntry>;
  static void ResetFrameLists(FrameLists* lists);
  FrameLists acked_frames_;
  FrameLists lost_frames_;
  memory::MemSlice zero_block_;
  RttStats rtt_stats_;
  std::unique_ptr<CrypterPair> crypters_;
  DataPacket receive_packet_;
  std::unique_ptr<SendAlgorithmInterface> send_algorithm_;
  std::unique_ptr<LossDetectionInterface> loss_algorithm_;
  std::unique_ptr<AckAlgorithm> ack_algorithm_;
  std::unique_ptr<ForgedProtocolSerializer> disguise_;
  std::vector<SendAlgorithmInterface::CongestionPacket> acked_packets_;
  // Acked packets that carried stream data: their payloads go once the acks are reported.
  std::vector<PacketNumber> acked_with_data_;
  std::vector<SendAlgorithmInterface::CongestionPacket> lost_packets_;
  MtuProber mtu_prober_;
  IncomingPacketStream incoming_stream_;
  OutgoingPacketStream outgoing_stream_;
  std::unique_ptr<base::Alarm> close_alarm_;
  // The remote time-out is told only once the peer's datagrams that waited when it was reached were read.
  BoundVerdict remote_timeout_verdict_;
  // Datagrams taken in from the peer; a remote time-out is withdrawn when this moved before its verdict.
  uint64_t packets_heard_ = 0;
  uint64_t heard_at_remote_timeout_ = 0;
  OneBlockArena<512> alarm_arena_;
  EntryAlarm send_alarm_;
  EntryAlarm ack_alarm_;
  EntryAlarm reorder_alarm_;
  AckCollector ack_collector_;
  SentPacketManager sent_packet_manager_;
  ReorderingTracker reordering_tracker_;
  PaddingGenerator padding_generator_;
  AliveKeeper alive_keeper_;
  RetransmissionManager retransmission_manager_;
  ProbeController probe_controller_;
  IncomingReorderingTracker incoming_reordering_tracker_;
  Optional<ConnectionStats> stats_;
  Optional<ConnectionStats> previous_stats_;
  std::optional<CongestionFeedbackManager> feedback_manager_;
  std::optional<ControlFrameManager> control_frame_manager_;
  std::optional<AbnormalNetworkDetector> abnormal_network_detector_;
  std::optional<LossDifferentiationAlgorithm> loss_differentiation_;
  std::optional<BandwidthLimitDetector> bandwidth_limit_detector_;
  std::optional<TrafficPolicingDetector> traffic_policing_detector_;
  Time::Delta low_resolution_timer_interval_ = Time::Delta::FromMilliseconds(200);
  std::unique_ptr<base::Timer> low_resolution_timer_;
  std::unique_ptr<base::Timer> probe_timer_;
  Time last_stats_update_;
  Time last_debug_dump_;
  Time::Delta stats_interval_ = Time::Delta::FromMilliseconds(500);
  Time::Delta link_stats_interval_ = kDefaultLinkStatsInterval;
  uint64_t context_ = 0;
  Time::Delta debug_dump_interval_ = Time::Delta::FromSeconds(1);
  Time::Delta max_inflight_expired_delay_ = Time::Delta::FromSeconds(3);
  std::unique_ptr<KutConfig> saved_config_;
  bool adaptive_congestion_control_ = false;
};

}  // namespace kelto::kut
