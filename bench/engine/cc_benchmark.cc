// Per-packet cost of each congestion controller (send, ack event, send check, pacing rate with 1,000 packets in
// flight) against an empty controller in the same harness, the bandwidth sampler at 10k and 100k tracked packets,
// the pacing sender's send check, and the send-time history of the rate-based types against a plain ordered map.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

#include "engine/kut/core/congestion_control/bandwidth_sampler.h"
#include "engine/kut/base/kut_logging.h"
#include "engine/kut/core/congestion_control/pacing_sender.h"
#include "engine/kut/crypto/random.h"
#include "engine/kut/core/send_side_bwe/send_time_history.h"
#include "engine/kut/network/rtt_stats.h"

namespace kelto::kut {
namespace {

constexpr uint32_t kPacketBytes = 1460;
constexpr uint32_t kInFlight = 1000;

// Does nothing: the harness cost without a controller.
class NullSender : public SendAlgorithmInterface {
 public:
  void SetInitialCongestionWindowInPackets(uint32_t) override {}
  void SetInitialBandwidthEstimation(Bandwidth) override {}
  void OnCongestionEvent(bool, uint32_t, Time, const std::vector<CongestionPacket>&,
                         const std::vector<CongestionPacket>&) override {}
  void OnPacketSent(Time, uint32_t, PacketNumber, uint32_t, bool) override {}
  void OnRetransmissionTimeout(bool) override {}
  Time::Delta TimeUntilSend(Time, uint32_t, bool) override { return Time::Delta::Zero(); }
  Bandwidth BandwidthEstimate() const override { return Bandwidth(); }
  uint32_t GetCongestionWindow() const override { return 0; }
  bool InSlowStart() const override { return false; }
  bool InRecovery() const override { return false; }
  uint32_t GetSlowStartThreshold() const override { return 0; }
  CongestionControlType GetCongestionControlType() const override { return kCubicBytes; }
};

void RunPerPacket(benchmark::State& state, SendAlgorithmInterface* controller, RttStats* rtt) {
  SetKutLoggingMode(0);  // routine controller lines would dominate the cost
  std::vector<SendAlgorithmInterface::CongestionPacket> acked(1);
  std::vector<SendAlgorithmInterface::CongestionPacket> lost;
  uint32_t number = 1;
  int64_t now_us = 1000000;
  for (; number <= kInFlight; ++number) {
    controller->OnPacketSent(Time::FromMicroseconds(now_us), (number - 1) * kPacketBytes, number, kPacketBytes, true);
  }
  for (auto _ : state) {
    now_us += 100;
    Time now = Time::FromMicroseconds(now_us);
    uint32_t oldest = number - kInFlight;
    rtt->UpdateRtt(Time::Delta::FromMilliseconds(40), Time::Delta::Zero(), now);
    acked[0] = {oldest & PacketNumber::kMask, kPacketBytes, now - Time::Delta::FromMilliseconds(20),
                Time::Delta::FromMilliseconds(40)};
    controller->OnCongestionEvent(true, kInFlight * kPacketBytes, now, acked, lost);
    benchmark::DoNotOptimize(controller->TimeUntilSend(now, (kInFlight - 1) * kPacketBytes, true));
    controller->OnPacketSent(now, (kInFlight - 1) * kPacketBytes, number & PacketNumber::kMask, kPacketBytes, true);
    ++number;
    benchmark::DoNotOptimize(controller->PacingRate());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ControllerPerPacket(benchmark::State& state) {
  RttStats rtt;
  SimpleRandom random(7);
  std::unique_ptr<SendAlgorithmInterface> controller(SendAlgorithmInterface::Create(
      Time::FromMicroseconds(1), &rtt, nullptr, static_cast<CongestionControlType>(state.range(0)), &random, nullptr,
      10));
  RunPerPacket(state, controller.get(), &rtt);
}
BENCHMARK(BM_ControllerPerPacket)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(7)->Arg(8)->Arg(9)->Arg(10);

void BM_NullControllerPerPacket(benchmark::State& state) {
  RttStats rtt;
  NullSender controller;
  RunPerPacket(state, &controller, &rtt);
}
BENCHMARK(BM_NullControllerPerPacket)->Name("BM_ControllerPerPacket/null");

// Tracks range(0) packets, then sends one and acks the oldest per iteration.
void BM_BandwidthSampler(benchmark::State& state) {
  uint32_t tracked = static_cast<uint32_t>(state.range(0));
  BandwidthSampler sampler(nullptr, 10);
  uint32_t number = 1;
  int64_t now_us = 1000000;
  for (; number <= tracked; ++number) {
    now_us += 10;
    sampler.OnPacketSent(Time::FromMicroseconds(now_us), number, kPacketBytes, (number - 1) * kPacketBytes, true);
  }
  for (auto _ : state) {
    now_us += 10;
    Time now = Time::FromMicroseconds(now_us);
    benchmark::DoNotOptimize(sampler.OnPacketAcknowledged(now, now, (number - tracked) & PacketNumber::kMask));
    sampler.OnPacketSent(now, number & PacketNumber::kMask, kPacketBytes, tracked * kPacketBytes, true);
    ++number;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["tracked"] = static_cast<double>(sampler.tracked_packets());
}
BENCHMARK(BM_BandwidthSampler)->Arg(10000)->Arg(100000);

void BM_PacingSenderTimeUntilSend(benchmark::State& state) {
  RttStats rtt;
  rtt.UpdateRtt(Time::Delta::FromMilliseconds(40), Time::Delta::Zero(), Time::FromMicroseconds(1));
  PacingSender pacing(SendAlgorithmInterface::Create(Time(), &rtt, nullptr, kCubicBytes, nullptr, nullptr, 100),
                      Time::Delta::FromMilliseconds(1), 10, Bandwidth(50000));
  for (uint32_t n = 1; n <= 20; ++n) pacing.OnPacketSent(Time::FromMicroseconds(10), (n - 1) * 1460, n, 1460, true);
  int64_t now_us = 10;
  for (auto _ : state) {
    now_us += 7;
    benchmark::DoNotOptimize(pacing.TimeUntilSend(Time::FromMicroseconds(now_us), 20 * 1460, true));
  }
}
BENCHMARK(BM_PacingSenderTimeUntilSend);

// One packet sent per simulated millisecond; every other one is acked 100 ms later, the rest age out after 60 s, so
// the history holds 60 s of sending. Per iteration: one insert and, every other packet, one feedback lookup.
constexpr uint32_t kHistoryWarmUpPackets = 60000;
constexpr uint32_t kAckLagPackets = 100;

void BM_SendTimeHistory(benchmark::State& state) {
  kelto::SendTimeHistory history(60000);
  uint32_t number = 0;
  auto step = [&] {
    ++number;
    kelto::RecordSentPacket(&history, static_cast<int64_t>(number) * 1000, number, kPacketBytes);
    if (number % 2 == 0 && number > kAckLagPackets) {
      kelto::PacketFeedback feedback(number, static_cast<uint16_t>(number - kAckLagPackets));
      benchmark::DoNotOptimize(history.GetFeedback(&feedback, true));
    }
  };
  for (uint32_t i = 0; i < kHistoryWarmUpPackets; ++i) step();
  for (auto _ : state) step();
  state.SetItemsProcessed(state.iterations());
  state.counters["entries"] = static_cast<double>(history.size());
}
BENCHMARK(BM_SendTimeHistory);

// The same pattern on a bare ordered map keyed by packet number: the container's own cost.
void BM_SendTimeHistoryReference(benchmark::State& state) {
  std::map<int64_t, kelto::PacketFeedback> map;
  uint32_t number = 0;
  auto step = [&] {
    ++number;
    map.emplace(number, kelto::PacketFeedback(number, static_cast<uint16_t>(number), kPacketBytes, 0, 0,
                                              kelto::PacedPacketInfo()));
    while (!map.empty() && number - map.begin()->first > 60000) map.erase(map.begin());
    if (number % 2 == 0 && number > kAckLagPackets) map.erase(number - kAckLagPackets);
  };
  for (uint32_t i = 0; i < kHistoryWarmUpPackets; ++i) step();
  for (auto _ : state) step();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendTimeHistoryReference);

}  // namespace
}  // namespace kelto::kut
BENCHMARK_MAIN();
