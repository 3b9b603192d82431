/*
 * Simulates senders that share one bottleneck link, on a virtual clock driven by an event queue,
 * and measures how their congestion controllers behave. MakeScenario describes the path and the
 * flows, and Simulate runs them to the end of the scenario. Flow::TrySend asks the controller for
 * permission and passes each packet to Simulation::Transmit, which drops it or schedules its
 * delivery. The receiving side batches acks, and OnAck brings them back one path delay later,
 * updates the RTT and the unacked map, reports to the controller and tries to send again. Flows
 * affect each other only through the link's queue and its loss model.
 */
#include "engine/kut/testing/cc_sim/cc_sim.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <queue>

#include "engine/kut/core/congestion_control/pacing_sender.h"
#include "engine/kut/crypto/random.h"
#include "engine/kut/network/connection_stats.h"
#include "engine/kut/network/packet_streams.h"
#include "engine/kut/network/rtt_stats.h"
#include "testing/engine/impairment.h"

namespace kelto::kut::ccsim {
namespace {

constexpr uint32_t kPacketBytes = 1460;
constexpr uint32_t kEncoderPacketBytes = 1200;
constexpr int64_t kEncoderTickUs = 100000;
constexpr int64_t kAlarmStepUs = 1000;
constexpr int64_t kMaxAckDelayUs = 25000;
// Receive times reach the controller on a clock shifted by this much, so only differences between
// them mean anything to it.
constexpr int64_t kReceiverClockOffsetUs = 987654321;
constexpr uint64_t kReorderingThreshold = 3;
constexpr int64_t kMinRtoUs = 200000;
constexpr int64_t kTraceStepUs = 10000;
constexpr int64_t kBinUs = 100000;

// Events run in (time, insertion) order on one thread.
class EventQueue {
 public:
  void At(int64_t time_us, std::function<void()> fn) { queue_.push({time_us, next_++, std::move(fn)}); }
  // Runs the earliest event and moves the clock to its time. An event exactly at end_us still
  // runs; later ones stay in the queue and the function returns false.
  bool RunNext(int64_t end_us) {
    if (queue_.empty() || queue_.top().time_us > end_us) return false;
    // Copied and popped before it runs, because the function may add events and so reorder the
    // queue.
    Event event = queue_.top();
    queue_.pop();
    now_us_ = event.time_us;
    event.fn();
    return true;
  }
  int64_t now_us() const { return now_us_; }

 private:
  struct Event {
    int64_t time_us;
    uint64_t seq;
    std::function<void()> fn;
    // Reversed on purpose: priority_queue puts the greatest element on top, so the earlier event
    // has to compare as greater. At equal times the lower seq wins, which keeps insertion order.
    bool operator<(const Event& o) const { return time_us != o.time_us ? time_us > o.time_us : seq > o.seq; }
  };
  std::priority_queue<Event> queue_;
  uint64_t next_ = 0;
  int64_t now_us_ = 0;
};

// Folds the eight bytes of value into the hash, lowest byte first. The result depends on the order
// of calls, so a trace hash reflects the sequence of values as well as the values.
uint64_t Mix(uint64_t hash, int64_t value) {
  for (int i = 0; i < 8; ++i) {
    hash ^= static_cast<uint64_t>(value >> (8 * i)) & 0xFF;
    hash *= 1099511628211ULL;
  }
  return hash;
}

// Takes microseconds and returns milliseconds. The vector is passed by value because nth_element
// reorders it. The index is rounded down: for four values and p = 0.5 it is 1, the second
// smallest.
double Percentile(std::vector<int64_t> values, double p) {
  if (values.empty()) return 0;
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
  return static_cast<double>(values[index]) / 1000.0;
}

class Simulation;

// One sender and its receiver; the sender's record of unacked packets is what the controller reads.
class Flow : public UnackedPacketMapInterface {
 public:
  Flow(Simulation* sim, size_t index, const FlowSetup& setup);

  uint32_t bytes_in_flight() const override { return bytes_in_flight_; }
  PacketNumber GetLeastUnacked() const override {
    // With nothing outstanding, this is the number the next packet will get.
    return sent_.empty() ? Number(next_index_) : Number(sent_.begin()->first);
  }
  PacketNumber GetLeastValidPacketNumber() const override { return GetLeastUnacked(); }
  PacketNumber largest_acked() const override { return has_acked_ ? Number(largest_acked_index_) : PacketNumber(); }

  void Start();
  void OnDelivered(uint64_t index, int64_t arrival_us);
  void OnDropped() { ++result_.packets_lost; }

  FlowResult& result() { return result_; }
  uint64_t hash() const { return hash_; }

 private:
  struct SentPacket {
    int64_t sent_us;
    uint32_t bytes;
  };
  struct AckedPacket {
    uint64_t index;
    int64_t receive_us;
  };

  // The flow counts packets in 64-bit indexes from 0 and masks them only here. That keeps sent_ in
  // send order, and the distances used for loss detection right, when packet numbers wrap.
  PacketNumber Number(uint64_t index) const {
    return PacketNumber(static_cast<uint32_t>((setup_.first_packet_number + index) & PacketNumber::kMask));
  }
  bool HasData(int64_t now_us) const;
  // When the source has the next packet ready (µs), or -1 when only the next encoder tick can tell.
  int64_t NextDataTime() const;
  int64_t EncoderProduced(int64_t now_us) const;
  void OnEncoderTick();
  void TrySend();
  void ArmSendAlarm(int64_t at_us);
  void ArmRto();
  void SendAck();
  void OnAck(std::vector<AckedPacket> packets, int64_t ack_delay_us);
  void OnRto(uint64_t generation);
  void AfterEvent();

  Simulation* sim_;
  size_t index_;
  FlowSetup setup_;
  uint32_t packet_bytes_;
  int64_t encoder_rate_bps_ = 0;
  int64_t encoder_tick_us_ = 0;
  // Bytes produced up to encoder_tick_us_; EncoderProduced adds what has come since at the current
  // rate.
  int64_t encoder_base_bytes_ = 0;
  uint64_t encoder_sent_at_tick_ = 0;
  RttStats rtt_;
  ConnectionStats stats_;
  SimpleRandom random_;
  std::unique_ptr<SendAlgorithmInterface> controller_;
  // Keyed by index, so iteration runs from the oldest packet. bytes_in_flight_ is the sum of its
  // sizes, and both must change together.
  std::map<uint64_t, SentPacket> sent_;
  uint32_t bytes_in_flight_ = 0;
  uint64_t next_index_ = 0;
  uint64_t sent_bytes_ = 0;
  bool has_acked_ = false;
  uint64_t largest_acked_index_ = 0;
  // Time of the armed alarm, -1 when there is none.
  int64_t send_alarm_us_ = -1;
  // Queued events cannot be removed, so a timer is cancelled by raising its generation; the old
  // event sees the mismatch and does nothing. ack_timer_generation_ works the same way.
  uint64_t rto_generation_ = 0;
  bool app_limited_noted_ = false;
  std::vector<AckedPacket> pending_acks_;
  uint64_t ack_timer_generation_ = 0;
  // One step before zero, so that the first controller event is traced whenever it comes.
  int64_t last_trace_us_ = -kTraceStepUs;
  uint64_t hash_ = 1469598103934665603ULL;
  FlowResult result_;
  std::vector<int64_t> queue_delays_us_;
  uint64_t measured_acked_bytes_ = 0;

  friend class Simulation;
};

class Simulation {
 public:
  explicit Simulation(const Scenario& scenario)
      : scenario_(scenario), loss_model_(LossProfile(scenario), scenario.seed) {
    // The Flow constructor reads the seed through the simulation, so scenario_ must be declared,
    // and thus initialised, before flows_.
    for (size_t i = 0; i < scenario.flows.size(); ++i) flows_.push_back(std::make_unique<Flow>(this, i, scenario.flows[i]));
  }

  Result Run() {
    for (auto& flow : flows_) {
      Flow* f = flow.get();
      events_.At(f->setup_.start_us, [f] { f->Start(); });
    }
    while (events_.RunNext(scenario_.duration_us)) {
    }
    Result result;
    result.trace_hash = 1469598103934665603ULL;
    for (auto& flow : flows_) {
      FlowResult& r = flow->result();
      // The measured span is clipped to the flow's lifetime, so a flow that starts late is not
      // charged for the time before it.
      int64_t from = std::max(scenario_.measure_from_us, flow->setup_.start_us);
      int64_t to = std::min(scenario_.duration_us, flow->setup_.stop_us);
      if (to > from) r.goodput_bps = static_cast<int64_t>(flow->measured_acked_bytes_ * 8 * 1000000 / (to - from));
      // Relative to the initial link rate, also in a scenario where the rate changes midway.
      r.utilisation = static_cast<double>(r.goodput_bps) / static_cast<double>(scenario_.rate_bps);
      r.queue_delay_p50_ms = Percentile(flow->queue_delays_us_, 0.5);
      r.queue_delay_p95_ms = Percentile(flow->queue_delays_us_, 0.95);
      // Counts packets dropped at the link, not those the sender declared lost.
      r.loss_rate = r.packets_sent ? static_cast<double>(r.packets_lost) / static_cast<double>(r.packets_sent) : 0;
      result.trace_hash = Mix(result.trace_hash, static_cast<int64_t>(flow->hash()));
      result.flows.push_back(std::move(r));
    }
    return result;
  }

  int64_t now_us() const { return events_.now_us(); }
  EventQueue& events() { return events_; }
  const Scenario& scenario() const { return scenario_; }

  // Enqueues a data packet at the bottleneck; false when it is dropped.
  void Transmit(Flow* flow, uint64_t index, uint32_t bytes) {
    int64_t now = now_us();
    int64_t rate = scenario_.rate_step_us > 0 && now >= scenario_.rate_step_us ? scenario_.rate_after_bps
                                                                                : scenario_.rate_bps;
    // The queue is not stored as packets: link_free_us_ is when the last accepted packet will have
    // left, and the bytes waiting follow from it. A backlog of 20 ms at 10 Mbit/s is 25000 bytes.
    int64_t backlog_us = std::max<int64_t>(0, link_free_us_ - now);
    int64_t queued_bytes = backlog_us * rate / 8000000;
    if (queued_bytes + bytes > scenario_.buffer_bytes) {
      flow->OnDropped();
      return;
    }
    // Samples the wait of each packet that fits in the buffer, including those the loss model then
    // drops; packets refused for lack of room add no sample.
    if (now >= scenario_.measure_from_us) flow->queue_delays_us_.push_back(queued_bytes * 8000000 / rate);
    // Asked only after the buffer check, so packets dropped for lack of room do not advance the
    // loss model.
    Verdict verdict = loss_model_.Process(now, nullptr, bytes);
    if (verdict.fate == Fate::kLoss || verdict.fate == Fate::kBurstLoss) {
      // Returns before link_free_us_ moves, so a randomly lost packet uses no link time.
      flow->OnDropped();
      return;
    }
    // An idle link starts at once, a busy one after its backlog. A 1460-byte packet takes 1168 µs
    // at 10 Mbit/s.
    link_free_us_ = std::max(now, link_free_us_) + static_cast<int64_t>(bytes) * 8000000 / rate;
    int64_t arrival = link_free_us_ + scenario_.one_way_us;
    events_.At(arrival, [flow, index, arrival] { flow->OnDelivered(index, arrival); });
  }

 private:
  using Fate = kelto::testing::Fate;
  using Verdict = kelto::testing::Verdict;

  static kelto::testing::ImpairmentProfile LossProfile(const Scenario& scenario) {
    kelto::testing::ImpairmentProfile profile;
    profile.loss = scenario.loss;
    profile.good_to_bad = scenario.good_to_bad;
    profile.bad_to_good = scenario.bad_to_good;
    profile.loss_in_bad = scenario.loss_in_bad;
    return profile;
  }

  Scenario scenario_;
  EventQueue events_;
  kelto::testing::ImpairmentModel loss_model_;
  int64_t link_free_us_ = 0;
  std::vector<std::unique_ptr<Flow>> flows_;
};

Flow::Flow(Simulation* sim, size_t index, const FlowSetup& setup)
    : sim_(sim),
      index_(index),
      setup_(setup),
      packet_bytes_(setup.encoder ? kEncoderPacketBytes : kPacketBytes),
      random_(static_cast<uint32_t>(sim->scenario().seed * 31 + index)) {}

void Flow::Start() {
  Time now = Time::FromMicroseconds(sim_->now_us());
  // The controller is given this flow as its view of unacked packets, so sent_ and
  // bytes_in_flight_ must be up to date whenever it is called.
  SendAlgorithmInterface* controller = SendAlgorithmInterface::Create(
      now, &rtt_, this, setup_.type, &random_, setup_.with_stats ? &stats_ : nullptr, 10);
  bool ledbat = setup_.type == kLEDBAT;
  if (controller->NeedPacing()) {
    controller = new PacingSender(controller, Time::Delta::FromMilliseconds(1), ledbat ? 0 : 10,
                                  Bandwidth(ledbat ? 0 : 50000));
  }
  controller_.reset(controller);
  if (setup_.app_rate_bps > 0) controller_->SetApplicationParams(Bandwidth(), Bandwidth(setup_.app_rate_bps));
  if (setup_.encoder) {
    encoder_tick_us_ = sim_->now_us();
    // The encoder begins at the controller's own initial estimate, so the controller must exist by
    // now.
    encoder_rate_bps_ = controller_->BandwidthEstimate().ToBitsPerSecond();
    sim_->events().At(encoder_tick_us_ + kEncoderTickUs, [this] { OnEncoderTick(); });
  }
  TrySend();
}

int64_t Flow::EncoderProduced(int64_t now_us) const {
  // At 300 kbit/s, 100 ms after a tick, this adds 3750 bytes to the base.
  return encoder_base_bytes_ + encoder_rate_bps_ * (now_us - encoder_tick_us_) / 8000000;
}

// Frames the encoder could not send within a tick are dropped, as a real encoder skips them.
void Flow::OnEncoderTick() {
  int64_t now_us = sim_->now_us();
  // Not scheduling another tick ends the encoder's event chain.
  if (now_us >= setup_.stop_us) return;
  int64_t tick_bytes = encoder_rate_bps_ * kEncoderTickUs / 8000000;
  // Leaves at most one tick's worth of unsent data. At 300 kbit/s with 10000 bytes sent and 20000
  // produced, the base becomes 13750. This has to precede the changes to the rate and tick time
  // below, which EncoderProduced reads.
  encoder_base_bytes_ = std::min(EncoderProduced(now_us), static_cast<int64_t>(sent_bytes_) + tick_bytes);
  // Reports the rate really sent in the last tick: 3600 bytes in 100 ms are 288 kbit/s.
  int64_t real_bps = static_cast<int64_t>(sent_bytes_ - encoder_sent_at_tick_) * 8 * 1000000 / kEncoderTickUs;
  controller_->SetActualSourceBitrate(Bandwidth(real_bps));
  encoder_rate_bps_ = controller_->BandwidthEstimate().ToBitsPerSecond();
  encoder_tick_us_ = now_us;
  encoder_sent_at_tick_ = sent_bytes_;
  sim_->events().At(now_us + kEncoderTickUs, [this] { OnEncoderTick(); });
  TrySend();
}

bool Flow::HasData(int64_t now_us) const {
  if (now_us >= setup_.stop_us) return false;
  if (setup_.encoder) return EncoderProduced(now_us) >= static_cast<int64_t>(sent_bytes_ + packet_bytes_);
  // An application rate of 0 stands for a source that always has data.
  if (setup_.app_rate_bps == 0) return true;
  uint64_t produced = static_cast<uint64_t>((now_us - setup_.start_us) * setup_.app_rate_bps / 8000000);
  return produced >= sent_bytes_ + packet_bytes_;
}

int64_t Flow::NextDataTime() const {
  if (setup_.encoder) {
    if (encoder_rate_bps_ <= 0) return -1;
    int64_t missing = static_cast<int64_t>(sent_bytes_ + packet_bytes_) - encoder_base_bytes_;
    // Rounds up and adds 1 µs so that a full packet is ready when the alarm fires. With 1200 bytes
    // missing at 300 kbit/s that is 32001 µs after the tick.
    return encoder_tick_us_ + (missing * 8000000 + encoder_rate_bps_ - 1) / encoder_rate_bps_ + 1;
  }
  // The rate is not 0 here: without an encoder, HasData is true at rate 0 until the flow stops,
  // and TrySend returns on a stopped flow before asking.
  return setup_.start_us + static_cast<int64_t>((sent_bytes_ + packet_bytes_) * 8000000 / setup_.app_rate_bps) + 1;
}

// Sends until the source, the window or the pacer stops it. Start, acks, timeouts, encoder ticks
// and the send alarm all lead here, so a spurious call must be harmless.
void Flow::TrySend() {
  int64_t now_us = sim_->now_us();
  Time now = Time::FromMicroseconds(now_us);
  while (true) {
    if (!HasData(now_us)) {
      if (now_us >= setup_.stop_us) return;
      // Told once per idle spell; the flag is cleared by the next packet sent.
      if (!app_limited_noted_) controller_->OnApplicationLimited(now, bytes_in_flight_);
      app_limited_noted_ = true;
      int64_t ready = NextDataTime();
      if (ready >= 0) ArmSendAlarm(ready);
      return;
    }
    Time::Delta wait = controller_->TimeUntilSend(now, bytes_in_flight_, true);
    // No alarm is set for an infinite wait; the next ack or timeout calls TrySend again.
    if (wait.IsInfinite()) return;
    if (!wait.IsZero()) {
      int64_t at = now_us + wait.ToMicroseconds();
      // Rounds up to the alarm step: a wait ending at 12345 µs fires at 13000. Several paced
      // packets may therefore leave together.
      ArmSendAlarm((at + kAlarmStepUs - 1) / kAlarmStepUs * kAlarmStepUs);
      return;
    }
    app_limited_noted_ = false;
    uint64_t index = next_index_++;
    // The controller gets the bytes in flight without this packet, so the call comes before the
    // counter grows.
    controller_->OnPacketSent(now, bytes_in_flight_, Number(index), packet_bytes_, true);
    sent_[index] = {now_us, packet_bytes_};
    bytes_in_flight_ += packet_bytes_;
    sent_bytes_ += packet_bytes_;
    ++result_.packets_sent;
    hash_ = Mix(hash_, now_us);
    ArmRto();
    sim_->Transmit(this, index, packet_bytes_);
  }
}

void Flow::ArmSendAlarm(int64_t at_us) {
  // Keeps an alarm that is still ahead and not later than the new one. TrySend runs again when it
  // fires and arms the next if needed.
  if (send_alarm_us_ >= 0 && send_alarm_us_ <= at_us && send_alarm_us_ > sim_->now_us()) return;
  send_alarm_us_ = at_us;
  sim_->events().At(at_us, [this, at_us] {
    // An event whose alarm was replaced finds another time here and gives up.
    if (send_alarm_us_ != at_us) return;
    send_alarm_us_ = -1;
    TrySend();
  });
}

void Flow::ArmRto() {
  uint64_t generation = ++rto_generation_;
  // At least 200 ms: a smoothed RTT of 50 ms with a deviation of 5 ms gives 120 and is raised to
  // 200, while 150 and 10 give 340. Each send and each ack with data still outstanding starts the
  // wait anew.
  int64_t rto = std::max<int64_t>(kMinRtoUs, 2 * rtt_.SmoothedOrInitialRtt().ToMicroseconds() +
                                                 4 * rtt_.mean_deviation().ToMicroseconds());
  sim_->events().At(sim_->now_us() + rto, [this, generation] { OnRto(generation); });
}

void Flow::OnRto(uint64_t generation) {
  if (generation != rto_generation_ || sent_.empty()) return;
  Time now = Time::FromMicroseconds(sim_->now_us());
  std::vector<SendAlgorithmInterface::CongestionPacket> lost;
  uint32_t prior = bytes_in_flight_;
  // A timeout declares everything outstanding lost. Acks that arrive later for these packets no
  // longer match sent_ and are skipped in OnAck.
  for (const auto& [index, packet] : sent_) lost.push_back({Number(index).value(), packet.bytes});
  // Emptied before the controller is called, since it may read this state; prior keeps the earlier
  // amount for the report.
  sent_.clear();
  bytes_in_flight_ = 0;
  controller_->OnRetransmissionTimeout(true);
  controller_->OnCongestionEvent(false, prior, now, {}, lost);
  AfterEvent();
  TrySend();
}

void Flow::OnDelivered(uint64_t index, int64_t arrival_us) {
  pending_acks_.push_back({index, arrival_us});
  // Every second packet is acked at once; a single one waits up to kMaxAckDelayUs for a companion.
  if (pending_acks_.size() >= 2) {
    SendAck();
    return;
  }
  uint64_t generation = ++ack_timer_generation_;
  sim_->events().At(arrival_us + kMaxAckDelayUs, [this, generation] {
    if (generation == ack_timer_generation_ && !pending_acks_.empty()) SendAck();
  });
}

void Flow::SendAck() {
  // Cancels the delayed-ack timer, which could otherwise send the next batch too early.
  ++ack_timer_generation_;
  int64_t now = sim_->now_us();
  // Measured from the last packet: 0 when a second packet triggered the ack, 25000 µs when the
  // timer did.
  int64_t ack_delay = now - pending_acks_.back().receive_us;
  std::vector<AckedPacket> packets;
  packets.swap(pending_acks_);
  // Acks cross the path without queueing or loss.
  int64_t at = now + sim_->scenario().one_way_us;
  int64_t step = sim_->scenario().ack_aggregation_us;
  // Holds acks until the next multiple of the step, so they arrive in bursts: with a step of
  // 10000, 43210 becomes 50000.
  if (step > 0) at = (at + step - 1) / step * step;
  sim_->events().At(at, [this, packets, ack_delay] { OnAck(packets, ack_delay); });
}

void Flow::OnAck(std::vector<AckedPacket> packets, int64_t ack_delay_us) {
  int64_t now_us = sim_->now_us();
  Time now = Time::FromMicroseconds(now_us);
  uint32_t prior = bytes_in_flight_;
  std::vector<SendAlgorithmInterface::CongestionPacket> acked;
  std::vector<SendAlgorithmInterface::CongestionPacket> lost;
  bool rtt_updated = false;
  for (const AckedPacket& packet : packets) {
    auto it = sent_.find(packet.index);
    if (it == sent_.end()) continue;  // declared lost before
    int64_t receive = (packet.receive_us + kReceiverClockOffsetUs) / 1000 * 1000;
    // The ack delay counts from the last packet of the batch, so the rtt of the earlier one still
    // contains its wait for the second.
    Time::Delta rtt(now_us - it->second.sent_us - ack_delay_us);
    acked.push_back({Number(packet.index).value(), it->second.bytes, Time::FromMicroseconds(receive), rtt});
    bytes_in_flight_ -= it->second.bytes;
    if (now_us >= sim_->scenario().measure_from_us && now_us < setup_.stop_us) {
      measured_acked_bytes_ += it->second.bytes;
    }
    // Binned by the time the ack reaches the sender; RateBetween sums these bins.
    size_t bin = static_cast<size_t>(now_us / kBinUs);
    if (result_.acked_per_100ms.size() <= bin) result_.acked_per_100ms.resize(bin + 1);
    result_.acked_per_100ms[bin] += it->second.bytes;
    // Only a packet that raises the largest acked index gives an RTT sample.
    if (!has_acked_ || packet.index > largest_acked_index_) {
      has_acked_ = true;
      largest_acked_index_ = packet.index;
      rtt_.UpdateRtt(Time::Delta(now_us - it->second.sent_us), Time::Delta(ack_delay_us), now);
      rtt_updated = true;
    }
    sent_.erase(it);
  }
  if (has_acked_) {
    int64_t loss_delay = std::max(rtt_.latest_rtt(), rtt_.smoothed_rtt()).ToMicroseconds() * 9 / 8;
    for (auto it = sent_.begin(); it != sent_.end() && it->first < largest_acked_index_;) {
      // Lost when at least three indexes behind the largest acked, or older than 9/8 of the RTT.
      // With 10 acked, 7 is lost at once, while 8 and 9 are lost only by age. Stopping at the
      // first survivor is enough, as later packets are closer to the largest and were not sent
      // earlier.
      if (largest_acked_index_ - it->first < kReorderingThreshold && it->second.sent_us + loss_delay > now_us) break;
      lost.push_back({Number(it->first).value(), it->second.bytes});
      bytes_in_flight_ -= it->second.bytes;
      it = sent_.erase(it);
    }
  }
  // An ack that names only packets already declared lost, and reveals no new loss, does not reach
  // the controller.
  if (rtt_updated || !acked.empty() || !lost.empty()) {
    controller_->OnCongestionEvent(rtt_updated, prior, now, acked, lost);
    AfterEvent();
  }
  if (!sent_.empty()) ArmRto();
  TrySend();
}

void Flow::AfterEvent() {
  int64_t now_us = sim_->now_us();
  hash_ = Mix(Mix(Mix(hash_, controller_->GetCongestionWindow()), controller_->PacingRate().ToBitsPerSecond()),
              controller_->BandwidthEstimate().ToBitsPerSecond());
  // Traced only on controller events and at most every 10 ms, so the points are not evenly spaced.
  if (now_us - last_trace_us_ >= kTraceStepUs) {
    last_trace_us_ = now_us;
    result_.trace.push_back({now_us, controller_->GetCongestionWindow(), controller_->PacingRate().ToBitsPerSecond(),
                             controller_->BandwidthEstimate().ToBitsPerSecond()});
  }
  if (sim_->scenario().on_event) sim_->scenario().on_event(index_, Time::FromMicroseconds(now_us), controller_.get());
}

}  // namespace

int64_t FlowResult::RateBetween(int64_t from_us, int64_t to_us) const {
  uint64_t bytes = 0;
  // Works on whole 100 ms bins, so both times should be multiples of that. Bins beyond the last
  // ack count as zero.
  for (size_t bin = static_cast<size_t>(from_us / kBinUs); bin < static_cast<size_t>(to_us / kBinUs); ++bin) {
    if (bin < acked_per_100ms.size()) bytes += acked_per_100ms[bin];
  }
  return to_us > from_us ? static_cast<int64_t>(bytes * 8 * 1000000 / static_cast<uint64_t>(to_us - from_us)) : 0;
}

FlowResult::EstimateRange FlowResult::EstimateBetween(int64_t from_us, int64_t to_us) const {
  EstimateRange range;
  int64_t sum = 0;
  int64_t count = 0;
  for (const TracePoint& point : trace) {
    if (point.time_us < from_us || point.time_us >= to_us) continue;
    // The first point in the range sets the minimum, so the default value does not take part.
    range.min_bps = count == 0 ? point.estimate_bps : std::min(range.min_bps, point.estimate_bps);
    range.max_bps = std::max(range.max_bps, point.estimate_bps);
    sum += point.estimate_bps;
    ++count;
  }
  // An average over trace points, not weighted by the time between them.
  if (count > 0) range.mean_bps = sum / count;
  return range;
}

int64_t FlowResult::FirstEstimateCrossing(int64_t from_us, int64_t bps, bool at_least) const {
  for (const TracePoint& point : trace) {
    if (point.time_us >= from_us && (at_least ? point.estimate_bps >= bps : point.estimate_bps < bps)) {
      return point.time_us;
    }
  }
  return -1;
}

Result Simulate(const Scenario& scenario) { return Simulation(scenario).Run(); }

double JainIndex(const std::vector<double>& rates) {
  double sum = 0;
  double squares = 0;
  for (double x : rates) {
    sum += x;
    squares += x * x;
  }
  // 1 for equal rates and 1/n when one flow has everything; 6 and 4 give 100 / (2 * 52), about
  // 0.96. An empty list or all zeros give 0.
  return squares > 0 ? sum * sum / (static_cast<double>(rates.size()) * squares) : 0;
}

bool UsesEncoder(CongestionControlType type) {
  return type == kWebRTCGoogCC || type == kWebRTCBBR || type == kWebRTCPCC || type == kKeltoCC;
}

Scenario MakeScenario(const std::string& id, CongestionControlType type) {
  Scenario s;
  s.id = id;
  // Rate in bit/s times the round trip, in bytes: 10 Mbit/s with 20 ms each way is 50000.
  auto bdp = [](int64_t rate, int64_t one_way_us) { return rate / 8 * 2 * one_way_us / 1000000; };
  auto path = [&](int64_t rate_mbps, int64_t rtt_ms, double buffer_bdp) {
    s.rate_bps = rate_mbps * 1000000;
    s.one_way_us = rtt_ms * 500;
    s.buffer_bytes = static_cast<int64_t>(buffer_bdp * static_cast<double>(bdp(s.rate_bps, s.one_way_us)));
  };
  bool media = UsesEncoder(type);
  // The media paths: a rate of kbps behind a 200 ms buffer, 60 s long.
  auto media_path = [&](int64_t rate_kbps, int64_t rtt_ms) {
    s.rate_bps = rate_kbps * 1000;
    s.one_way_us = rtt_ms * 500;
    s.buffer_bytes = s.rate_bps / 8 * 200 / 1000;
    s.duration_us = 60000000;
  };
  // Set before the branches, which change or extend this list. An id that matches no branch runs
  // this single flow on the Scenario defaults.
  s.flows = {FlowSetup{type}};
  if (id == "S6") {
    media_path(2000, 50);
    s.rate_step_us = 30000000;
    s.rate_after_bps = 1000000;
  } else if (id == "S7") {
    media_path(300, 100);
  } else if (id == "S12" || id == "S12L") {
    media_path(2000, 50);
    if (id == "S12L") s.loss = 0.01;
  } else if (media && id == "S8") {
    // Two flows of a controller capped at 600 kbit/s only compete below 1.2 Mbit/s.
    media_path(type == kKeltoCC ? 800 : 2000, 50);
    s.flows.push_back(FlowSetup{type, 5000000});
  } else if (media && id == "S11") {
    media_path(2000, 50);
    s.flows.push_back(FlowSetup{kCubicBytes});
  } else if (id == "S1" || id == "S1w") {
    path(10, 40, 2);
    // Places the first packet 500 numbers short of 2^24, so the wrap comes early in the run.
    if (id == "S1w") s.flows[0].first_packet_number = (1u << 24) - 500;
  } else if (id == "S2") {
    path(50, 100, 1);
  } else if (id == "S3") {
    path(10, 40, 4);
    s.loss = 0.01;
  } else if (id == "S4") {
    path(10, 40, 0.25);
  } else if (id == "S5") {
    path(5, 50, 1);
    // Replaces the buffer set by path with 200 ms at the link rate, 125000 bytes, which leaves
    // room for a queue well above the delay that Judge accepts.
    s.buffer_bytes = s.rate_bps / 8 * 200 / 1000;
    s.duration_us = 60000000;
    s.flows.push_back(FlowSetup{kCubicBytes, 10000000, 40000000});
  } else if (id == "S8") {
    path(10, 40, 2);
    s.duration_us = 60000000;
    s.flows.push_back(FlowSetup{type, 5000000});
  } else if (id == "S9") {
    path(10, 40, 2);
    s.good_to_bad = 0.002;
    s.bad_to_good = 0.3;
    s.loss_in_bad = 0.5;
  } else if (id == "S10") {
    path(50, 100, 2);
    s.loss = 0.01;
  } else if (id == "S11") {
    path(10, 40, 2);
    s.duration_us = 60000000;
    s.flows.push_back(FlowSetup{kCubicBytes});
  }
  // Done last so that it covers the flows added above; a competing Cubic flow stays without an
  // encoder even beside a media controller.
  for (FlowSetup& flow : s.flows) flow.encoder = UsesEncoder(flow.type);
  return s;
}

}  // namespace kelto::kut::ccsim
