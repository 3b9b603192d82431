#pragma once

#include <cstdint>

#include "engine/kut/core/congestion_control/packet_ack_stat.h"

namespace kelto::kut {

class KeltoBandwidthEstimationPeer;

// 0 to 4; the engine's own controller uses 3.
using BandwidthAggressiveLevel = int32_t;

// The target of the engine's own controller, in kbit/s and whole ms: it grows while the round trip stays near a
// local minimum and the one-way delay does not rise, is cut by fixed fractions or down to the measured throughput
// when the average round trip and the delay rise, can jump to the measured rate in a three-report start-up, and after
// every decrease is held under a smoothed ceiling until the round trip has been calm for long enough.
class KeltoBandwidthEstimation {
 public:
  KeltoBandwidthEstimation(BandwidthAggressiveLevel level, int32_t min_kbps, int32_t max_kbps, int32_t start_kbps,
                           int64_t now_ms);

  void SetBitrates(int32_t min_kbps, int32_t max_kbps, int32_t start_kbps);
  void SetCurrentRtt(int32_t rtt_ms, int64_t now_ms);
  void SetPacketStat(const PacketActStat::StatReport& report);
  // Whether a check is due; may first run the quick-increase test.
  bool TimeToUpdateUserBwEst(int64_t now_ms);
  void CheckUserBandwidth(int64_t now_ms);
  // The last published target, else the start rate; false when neither is set.
  bool GetNetworkParameters(int64_t* target_kbps) const;
  bool MayBeBandwidthLimited() const { return no_sufficient_bw_; }

  static int32_t MaxSendBr2MaxBw(int32_t send_br, int32_t fallback, bool flag, int32_t extra);
  static int32_t MaxBw2MaxSendBr(int32_t bw, bool flag, int32_t extra);
  static int32_t GetResetThresholdBw(int32_t bw, int32_t max);

 private:
  friend class KeltoBandwidthEstimationPeer;

  static constexpr int kRingSize = 16;

  struct BackChannel {
    BackChannel() { SoftReset(); }
    void SoftReset();

    int32_t rtt_sum;
    int32_t artt;
    int32_t smoothed_artt;
    int32_t rtt;
    int32_t rttmax;
    int32_t min1;
    uint32_t bwe;
    int32_t min_rtt;
    int32_t max_rtt;
    uint32_t last_bwsent;
    uint32_t startup_sum;
    int32_t arttmin;
    int32_t startup_phase;
    int32_t rtt_ring[kRingSize];
    int32_t rtt_ring_count;
    int32_t rtt_ring_index;
    int32_t var;
    uint32_t bwsent;
    uint32_t target;
    double curloss;
    double aloss;
    double max_loss;
    int32_t acc;
    int32_t accbase;
    int32_t acca;
    int32_t accv;
    bool has_bwe;
    double smoothed_bwe;
    uint32_t prhold;
    int64_t onhold;
    int64_t hold_end;
    int32_t holdcnt;
    uint32_t chold;
    int32_t up;
    int32_t goodrtt;
    int32_t accCnt;
    int32_t below_min_count;
    uint32_t idle_sum;
    uint32_t idle_count;
    bool rtt_updated;
    int64_t last_check_ms;
    int64_t last_bwe_cut_ms;
    int64_t last_quick_bw_up_stop_time;
  };

  int32_t RingMean() const;
  void ResetLocalMinimalRtt();
  void GetUserInitBandwidth(int32_t start_kbps);
  bool ChopBweForLowRecvBr();
  void EndHold(int64_t now_ms);
  void SmoothTowards(uint32_t bwe);

  BackChannel bc_;
  BandwidthAggressiveLevel aggressive_level_;
  int32_t min_kbps_;
  int32_t max_kbps_;
  int32_t start_kbps_;
  int32_t last_target_ = -1;
  bool time_to_update_ = false;
  int64_t limited_since_ms_;
  bool no_sufficient_bw_ = false;
};

}  // namespace kelto::kut
