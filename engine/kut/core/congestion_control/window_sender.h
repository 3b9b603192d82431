/*
 * Two send algorithms share one interface here: a controller that limits bytes in flight through a
 * congestion window, and a wrapper that spreads packets over time. The wrapper answers window,
 * slow-start, bandwidth and type queries by forwarding them to the controller it holds, and keeps
 * only pacing state of its own: burst tokens, rate overrides and the next send time. A caller can
 * therefore use either one through the same SendAlgorithmInterface pointer. The wrapped controller
 * must be non-null and stay alive as long as the wrapper, because the forwarding methods
 * dereference it without a check.
 */
#pragma once

#include "engine/kut/core/congestion_control/send_algorithm_interface.h"

namespace kelto::kut {

// The controller behind every congestion-control type until the real controllers exist: a byte
// window that grows by slow start and then by one segment per window, and halves once per loss
// round. It never paces by itself; PacingSender adds pacing.
class WindowSender : public SendAlgorithmInterface {
 public:
  static constexpr uint32_t kSegmentBytes = 1460;
  // The two window bounds count packets, whereas window_ counts bytes, so they need multiplying by
  // a segment size before they are compared with it.
  static constexpr uint32_t kMinWindowPackets = 2;
  static constexpr uint32_t kMaxWindowPackets = 2000;

  WindowSender(const RttStats* rtt, CongestionControlType type, uint32_t initial_window_packets);

  void SetInitialCongestionWindowInPackets(uint32_t packets) override;
  // Does nothing: a starting bandwidth leaves the byte window as it was, and only the packet-count
  // setter above can seed it.
  void SetInitialBandwidthEstimation(Bandwidth) override {}
  void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, Time now,
                         const std::vector<CongestionPacket>& acked,
                         const std::vector<CongestionPacket>& lost) override;
  void OnPacketSent(Time now, uint32_t prior_in_flight, PacketNumber number, uint32_t bytes,
                    bool retransmittable) override;
  Time::Delta TimeUntilSend(Time now, uint32_t bytes_in_flight, bool has_retransmittable_data) override;
  Bandwidth PacingRate() const override;
  Bandwidth BandwidthEstimate() const override;
  uint32_t GetCongestionWindow() const override { return window_; }
  // Derived on each call from the two fields, so there is no separate flag to keep in step when
  // either of them changes.
  bool InSlowStart() const override { return window_ < slow_start_threshold_; }
  CongestionControlType GetCongestionControlType() const override { return type_; }
  bool CanProbe() const override { return true; }

 protected:
  Bandwidth PaddingRate() const override { return PacingRate(); }

 private:
  // Not owned: the class declares no destructor to delete it, so the RttStats object has to
  // outlive the sender.
  const RttStats* rtt_;
  CongestionControlType type_;
  uint32_t window_;
  // The largest possible value makes InSlowStart() true for every smaller window, so a new sender
  // starts in slow start and leaves it only once the threshold is lowered to the window or below.
  uint32_t slow_start_threshold_ = UINT32_MAX;
  PacketNumber largest_sent_;
  PacketNumber end_of_recovery_;
};

// Adds pacing to a wrapped controller (owned): packets leave at the wrapped pacing rate after an
// initial burst.
class PacingSender : public SendAlgorithmInterface {
 public:
  PacingSender(SendAlgorithmInterface* wrapped, Time::Delta granularity, uint32_t initial_burst_packets,
               Bandwidth rate);
  ~PacingSender() override;

  void SetInitialCongestionWindowInPackets(uint32_t packets) override;
  void SetInitialBandwidthEstimation(Bandwidth bandwidth) override;
  void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, Time now,
                         const std::vector<CongestionPacket>& acked,
                         const std::vector<CongestionPacket>& lost) override;
  void OnPacketSent(Time now, uint32_t prior_in_flight, PacketNumber number, uint32_t bytes,
                    bool retransmittable) override;
  Time::Delta TimeUntilSend(Time now, uint32_t bytes_in_flight, bool has_retransmittable_data) override;
  Bandwidth PacingRate() const override;
  Bandwidth BandwidthEstimate() const override { return wrapped_->BandwidthEstimate(); }
  uint32_t GetCongestionWindow() const override { return wrapped_->GetCongestionWindow(); }
  bool InSlowStart() const override { return wrapped_->InSlowStart(); }
  CongestionControlType GetCongestionControlType() const override { return wrapped_->GetCongestionControlType(); }
  void SetApplicationParams(Bandwidth a, Bandwidth b) override { wrapped_->SetApplicationParams(a, b); }
  bool CanProbe() const override { return wrapped_->CanProbe(); }
  SendAlgorithmInterface* RetrieveSourceSendAlgorithm() override;
  void OnApplicationLimited(Time now, uint32_t in_flight) override { wrapped_->OnApplicationLimited(now, in_flight); }
  void SetPacingGranularity(Time::Delta granularity) override { granularity_ = granularity; }
  // The rate setters only store their value and do not touch the wrapped controller, whose own
  // PacingRate() is unaffected.
  void SetForcePacingRate(Bandwidth rate) override { forced_rate_ = rate; }
  void SetMinPacingRate(Bandwidth rate) override { min_rate_ = rate; }
  bool NeedPacing() const override { return true; }
  bool IsPacing() const override { return true; }
  void SetExtendedPacingDuration(Time::Delta duration) override { extended_duration_ = duration; }

 protected:
  // Uses this class's PacingRate(), not the wrapped controller's, so padding follows the paced
  // rate.
  Bandwidth PaddingRate() const override { return PacingRate(); }

 private:
  SendAlgorithmInterface* wrapped_;
  Time::Delta granularity_;
  uint32_t burst_tokens_;
  Bandwidth forced_rate_;
  Bandwidth min_rate_;
  Time::Delta extended_duration_;
  Time ideal_next_send_;
};

}  // namespace kelto::kut
