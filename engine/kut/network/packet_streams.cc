/*
 * Keeps the books on packet numbers in both directions. The incoming side remembers which numbers
 * arrived, so that repeats and numbers outside a sliding window can be refused. The outgoing side
 * holds one record per packet in number order: GetNextDataPacket opens it, OnPacketSent puts it in
 * flight, MarkAsAcked or MarkAsLost settles it, and expiry pops it from the front. Numbers without
 * a record leave gaps, which IndexOf bridges using numbers_missing_. CalculateLinkStats walks the
 * recent records backwards and turns their fates into jitter, loss and burst figures.
 */
#include "engine/kut/network/packet_streams.h"

#include <algorithm>
#include <vector>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/network/connection_stats.h"

namespace kelto::kut {
namespace {

constexpr uint32_t kMaxJitterSpread = 65535;
constexpr uint32_t kMaxBurstLength = 99;

// Summary of one series of millisecond values: the minimum and the spreads above it.
struct Jitter {
  bool valid = false;
  int32_t min = 0;
  uint32_t mean = 0;
  uint32_t max = 0;
  uint32_t p95 = 0;
  uint32_t p90 = 0;
  uint32_t p80 = 0;
};

// Sorts `values` in place (they are scratch).
Jitter ComputeJitter(std::vector<int>& values) {
  Jitter jitter;
  // A single value has no spread, so the summary stays invalid and the figures built on it are
  // reset.
  if (values.size() < 2) return jitter;
  std::sort(values.begin(), values.end());
  int32_t sum = 0;
  // Added as unsigned, since overflow of a signed sum would be undefined.
  for (int v : values) sum = static_cast<int32_t>(static_cast<uint32_t>(sum) + static_cast<uint32_t>(v));
  const int count = static_cast<int>(values.size());
  jitter.min = values.front();
  auto spread = [&](int64_t value) {
    return static_cast<uint32_t>(std::min<int64_t>(value - jitter.min, kMaxJitterSpread));
  };
  auto percentile = [&](float p) {
    // Ten values and p = 0.95 give 9.5, cut to 9, hence index 8, the ninth smallest. With two
    // values each percentile is the minimum and its spread 0.
    int index = static_cast<int>(p * static_cast<float>(count)) - 1;
    return values[static_cast<size_t>(std::max(index, 0))];
  };
  jitter.mean = spread(sum / count);
  jitter.max = spread(values.back());
  jitter.p95 = spread(percentile(0.95f));
  jitter.p90 = spread(percentile(0.9f));
  jitter.p80 = spread(percentile(0.8f));
  jitter.valid = true;
  return jitter;
}

// Stores a six-value jitter group; the base is kept from its first valid summary.
void StoreJitter(const Jitter& jitter, JitterFigures* figures) {
  if (!jitter.valid) {
    figures->mean.reset();
    figures->max.reset();
    figures->p95.reset();
    figures->p90.reset();
    figures->p80.reset();
    return;
  }
  if (!figures->base.has_value()) figures->base = jitter.min;
  // The mean is taken from the lasting base, the other figures from this series' own minimum. With
  // a base of 40, a minimum of 50 and a mean spread of 5, the mean is 15, so a lasting rise in
  // delay stays visible.
  figures->mean = static_cast<int32_t>(jitter.min + static_cast<int32_t>(jitter.mean) - figures->base.value());
  figures->max = static_cast<int32_t>(jitter.max);
  figures->p95 = static_cast<int32_t>(jitter.p95);
  figures->p90 = static_cast<int32_t>(jitter.p90);
  figures->p80 = static_cast<int32_t>(jitter.p80);
}

int ToMs(Time::Delta d) { return static_cast<int>(d.ToMilliseconds()); }

// A series keeps its storage between ticks, unless it holds far more than the last tick used (the traffic fell
// away), so that an idle connection does not keep a busy window's worth.
constexpr size_t kKeptSeriesCapacity = 1024;
// Records carrying feedback are a few per link statistics window; this many rooms cover them.
constexpr size_t kKeptFeedbackStorage = 8;

// Drops the contents too, so it may run only once the series has been summarised. A series of 500
// values in room for 8192 is swapped for an empty one with room for 1000.
void BoundCapacity(std::vector<int>* series) {
  if (series->capacity() <= kKeptSeriesCapacity || series->capacity() / 4 <= series->size()) return;
  std::vector<int> smaller;
  smaller.reserve(series->size() * 2);
  series->swap(smaller);
}

}  // namespace

// Must be asked before OnPacketReceived records p, or p would count as its own duplicate. Numbers
// below least_receivable_ are refused first, because their records are gone and a repeat could no
// longer be recognised.
int IncomingPacketStream::IsValidPktNoToBeReceived(PacketNumber p) const {
  if (least_receivable_.IsInitialized() && least_receivable_.IsNewerThan(p)) return kOutOfWindow;
  if (!largest_received_.IsInitialized()) return kValid;
  if (p.IsNewerThan(largest_received_.Plus(kMaxPacketGap)) || largest_received_.Minus(kMaxPacketGap).IsNewerThan(p)) {
    return kOutOfWindow;
  }
  return received_.Contains(p) ? kDuplicate : kValid;
}

void IncomingPacketStream::OnPacketReceived(PacketNumber p, Time now) {
  if (!p.IsInitialized()) {
    KUT_LOG(2) << "Try to insert an uninitialized packet number";
    return;
  }
  // The window moves before p is stored: a new largest number may push old entries out, and a p
  // older than the window is not recorded.
  largest_received_.UpdateMax(p);
  const PacketNumber window_start = largest_received_.Minus(kMaxPacketGap);
  if (!least_receivable_.IsInitialized() || window_start.IsNewerThan(least_receivable_)) {
    least_receivable_ = window_start;
    ForgetBefore(window_start);
  }
  if (p.IsBefore(window_start)) return;
  received_.Insert(p);
  // Arrival times must not decrease along arrivals_, because expiry looks at the front only and
  // stops at the first young entry. A clock that steps back is therefore held at the last arrival.
  if (now < last_arrival_time_) now = last_arrival_time_;
  last_arrival_time_ = now;
  // A repeat renews the time of p, as its own entry goes with the newer ones.
  while (!arrivals_.empty() && arrivals_.back().number.IsAtOrAfter(p)) arrivals_.pop_back();
  // Numbers and times both rise along arrivals_. If 5 arrives at 10 ms, 7 at 12 ms and 6 at 15 ms,
  // the entry for 7 goes and 5 and 6 remain; 7 stays in received_ and expires no sooner than 6.
  arrivals_.emplace_back(Arrival{p, now});
}

void IncomingPacketStream::EraseExpiredPackets(Time now, Time::Delta max_age) {
  while (!arrivals_.empty() && arrivals_.front().time + max_age <= now) arrivals_.pop_front();
  // Every held number before the oldest young one has expired; with none young, all have.
  const PacketNumber last = received_.LastBefore(arrivals_.empty() ? PacketNumber() : arrivals_.front().number);
  if (!last.IsInitialized()) return;
  // Raised together with the removal, so that a late repeat of an expired number is out of window
  // instead of new. If 3, 4 and 8 are held and only 8 is young, the limit becomes 5, and 5 to 7
  // can still arrive.
  least_receivable_ = last.Next();
  received_.RemoveBefore(least_receivable_);
}

size_t IncomingPacketStream::RoomBytes() const {
  return received_.RoomBytes() + arrivals_.capacity() * sizeof(Arrival);
}

void IncomingPacketStream::ForgetBefore(PacketNumber p) {
  received_.RemoveBefore(p);
  while (!arrivals_.empty() && arrivals_.front().number.IsBefore(p)) arrivals_.pop_front();
}

// Finds the slot of p. kGivenUp stands for a number that was passed over or lost its slot,
// kUnknown for one before the front or not yet reached. Callers tell the two apart: MarkAsAcked
// and MarkAsLost still advance largest_acked_ for a given-up number, but ignore an unknown one.
int64_t OutgoingPacketStream::IndexOf(PacketNumber p) const {
  if (!p.IsInitialized() || records_.empty()) return kUnknown;
  // The packet being built is numbered already and sits last, in a slot of its own or in the slot of a given-up
  // packet; the numbers between it and the newest sent record are given up.
  size_t sent = records_.size();
  PacketNumber building;
  if (!records_.back().sent_time.IsInitialized()) {
    building = records_.back().packet.packet_number();
    if (p == building) return static_cast<int64_t>(sent - 1);
    --sent;
  }
  if (!first_packet_number_.IsInitialized() || first_packet_number_.IsNewerThan(p)) return kUnknown;
  const int64_t past_newest_sent = building.IsInitialized() && p.IsBefore(building) ? kGivenUp : kUnknown;
  if (sent == 0) return past_newest_sent;
  const uint32_t distance = p.DistanceFrom(first_packet_number_);
  // Without gaps the distance from the front is the slot. With gaps it may still be, if they all
  // lie behind p, so the guess is checked first.
  if (distance < sent && (numbers_missing_ == 0 || NumberAt(distance) == p)) return static_cast<int64_t>(distance);
  const size_t newest = sent - 1;
  const uint32_t span = NumberAt(newest).DistanceFrom(first_packet_number_);
  if (distance > span) return past_newest_sent;
  // p's record, if kept, lies at most as many slots below its distance as numbers are missing.
  const size_t missing = numbers_missing_;
  // Take the records 10, 11, 14 and 15, with two numbers missing. For 14 the distance is 4, so
  // only slots 2 and 3 are searched and slot 2 matches. For 12 the search also ends at slot 2,
  // which holds 14, so 12 is given up.
  size_t low = distance > missing ? distance - missing : 0;
  size_t high = std::min<size_t>(distance, newest);
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (NumberAt(middle).DistanceFrom(first_packet_number_) < distance) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return NumberAt(low) == p ? static_cast<int64_t>(low) : kGivenUp;
}

// Needs at least one record, or the subtraction wraps. A lone record is returned even if it is
// unsent.
size_t OutgoingPacketStream::NewestSentIndex() const {
  size_t newest = records_.size() - 1;
  if (newest > 0 && !records_[newest].sent_time.IsInitialized()) --newest;
  return newest;
}

// Compares the ends only: records 10, 11, 14 and 15 span 5 numbers up to slot 3, so 2 are missing.
// IndexOf bounds its search by this count, so it has to be renewed whenever the front or the
// newest sent record changes.
void OutgoingPacketStream::CountMissingNumbers() {
  numbers_missing_ = 0;
  if (records_.empty() || !first_packet_number_.IsInitialized()) return;
  const size_t newest = NewestSentIndex();
  const uint32_t span = NumberAt(newest).DistanceFrom(first_packet_number_);
  if (span > newest) numbers_missing_ = span - newest;
}

DataPacket* OutgoingPacketStream::GetNextDataPacket() {
  if (!records_.empty() && SentWithNothingToRetransmit(records_.back())) {
    // Must come before replace_back, which discards the old packet and would take its feedback
    // storage with it.
    KeepFeedbackStorage(&records_.back().packet);
    // The given-up number is counted as missing once the packet in its slot is sent.
    return &records_.replace_back(max_packet_size_).packet;
  }
  return &records_.emplace_back(max_packet_size_).packet;
}

void OutgoingPacketStream::DiscardUnsentPacket() {
  // Both tests are needed: a sent packet with nothing to retransmit also stays kNotSent, but it
  // has a sent time.
  if (!records_.empty() && records_.back().state == PacketTransmissionInfo::kNotSent &&
      !records_.back().sent_time.IsInitialized()) {
    records_.pop_back();
    if (records_.empty()) first_packet_number_ = PacketNumber();
    CountMissingNumbers();
  }
}

void OutgoingPacketStream::OnPacketSent(DataPacket* packet, Time now, uint32_t bytes_sent_total) {
  last_sent_time_ = now;
  last_sent_ = packet->packet_number();
  // The record is recognised by address, so the caller has to pass the pointer it got from
  // GetNextDataPacket.
  const bool recorded = !records_.empty() && &records_.back().packet == packet;
  // A lone record may sit in the slot of a given-up one, whose number the front kept until now.
  if (!first_packet_number_.IsInitialized() || (recorded && records_.size() == 1)) first_packet_number_ = last_sent_;
  bool retransmittable = packet->IsRetransmittable();
  if (retransmittable) {
    if (!least_unacked_.IsInitialized()) {
      least_unacked_ = last_sent_;
      least_unacked_sent_time_ = now;
    }
    bytes_in_flight_ += static_cast<uint32_t>(packet->size());
    packets_in_flight_ += 1;
    last_retransmittable_sent_time_ = now;
  }
  if (recorded) {
    PacketTransmissionInfo& info = records_.back();
    info.sent_time = now;
    info.bytes_sent_total = bytes_sent_total;
    // Other packets remain kNotSent, so they enter neither the bytes in flight nor the loss
    // figures, and MarkAsAcked returns null for them.
    if (retransmittable) info.state = PacketTransmissionInfo::kInFlight;
  }
  // Comes after the sent time is set, because NewestSentIndex skips a last record without one.
  CountMissingNumbers();
}

// Returns the record only if this ack tells something new: the first ack of a packet in flight, or
// the first one after it was declared lost. A repeated ack gives null and leaves the record
// untouched.
PacketTransmissionInfo* OutgoingPacketStream::MarkAsAcked(PacketNumber p, Time ack_time, Time::Delta ack_delay,
                                                           Time::Delta peer_receive_time) {
  int64_t index = IndexOf(p);
  if (index == kUnknown) return nullptr;
  largest_acked_.UpdateMax(p);
  if (index == kGivenUp) return nullptr;
  PacketTransmissionInfo& info = records_[static_cast<size_t>(index)];
  if (info.state == PacketTransmissionInfo::kAcked || info.state == PacketTransmissionInfo::kNotSent ||
      (info.state == PacketTransmissionInfo::kLost && info.acked_after_loss)) {
    return nullptr;
  }
  if (ack_delay >= Time::Delta::Zero() && info.rtt_less_ack_delay < Time::Delta::Zero()) {
    // Sent at 100 ms, acked at 180 ms with an ack delay of 20 ms, the packet yields 60 ms. The
    // first value is kept.
    info.rtt_less_ack_delay = ack_time - (info.sent_time + ack_delay);
  }
  if (info.peer_receive_time < Time::Delta::Zero()) info.peer_receive_time = peer_receive_time;
  // For a packet already declared lost this replaces the time to the loss with the time to the
  // ack, which CalculateLinkStats then counts as an RTT.
  info.send_to_fate_delta = ack_time - info.sent_time;
  if (info.state == PacketTransmissionInfo::kInFlight) {
    info.state = PacketTransmissionInfo::kAcked;
    bytes_in_flight_ -= static_cast<uint32_t>(info.packet.size());
    packets_in_flight_ -= 1;
  } else {
    // The state stays kLost, and the bytes in flight are left alone because MarkAsLost has already
    // taken them off.
    info.acked_after_loss = true;
  }
  return &info;
}

PacketTransmissionInfo* OutgoingPacketStream::MarkAsLost(PacketNumber p, Time now) {
  if (!last_sent_.IsInitialized()) return nullptr;
  int64_t index = IndexOf(p);
  if (index == kUnknown) return nullptr;
  // Lost numbers advance this mark as well as acked ones.
  largest_acked_.UpdateMax(p);
  if (index == kGivenUp) return nullptr;
  PacketTransmissionInfo& info = records_[static_cast<size_t>(index)];
  if (info.state != PacketTransmissionInfo::kInFlight) return nullptr;
  info.state = PacketTransmissionInfo::kLost;
  info.send_to_fate_delta = now - info.sent_time;
  bytes_in_flight_ -= static_cast<uint32_t>(info.packet.size());
  packets_in_flight_ -= 1;
  return &info;
}

PacketTransmissionInfo* OutgoingPacketStream::GetTransmissionInfo(PacketNumber p) {
  int64_t index = IndexOf(p);
  return index < 0 ? nullptr : &records_[static_cast<size_t>(index)];
}

const PacketTransmissionInfo* OutgoingPacketStream::GetTransmissionInfo(PacketNumber p) const {
  int64_t index = IndexOf(p);
  return index < 0 ? nullptr : &records_[static_cast<size_t>(index)];
}

// Acks and losses leave least_unacked_ where it is; this moves it forward to the first record
// still in flight, or clears it if there is none. It runs after records are popped, as the one it
// names may be among them.
void OutgoingPacketStream::AdjustStartInflightIndex() {
  if (!first_packet_number_.IsInitialized()) {
    least_unacked_ = PacketNumber();
    least_unacked_sent_time_ = Time();
    return;
  }
  if (!least_unacked_.IsInitialized()) return;
  if (first_packet_number_.IsNewerThan(least_unacked_)) least_unacked_ = first_packet_number_;
  // Walked by record, not by number: numbers between records may have none.
  int64_t index = IndexOf(least_unacked_);
  size_t at = index >= 0 ? static_cast<size_t>(index) : records_.size();
  while (at < records_.size() && records_[at].state != PacketTransmissionInfo::kInFlight) ++at;
  if (at < records_.size()) {
    least_unacked_ = NumberAt(at);
    least_unacked_sent_time_ = records_[at].sent_time;
  } else {
    least_unacked_ = PacketNumber();
    least_unacked_sent_time_ = Time();
  }
}

// Drops old records even while they are in flight; the unsent record at the end stops the loop.
void OutgoingPacketStream::EraseExpiredPackets(Time now, Time::Delta max_age) {
  while (!records_.empty() && records_.front().sent_time.IsInitialized() &&
         now - records_.front().sent_time > max_age) {
    PopPacket();
  }
  AdjustStartInflightIndex();
}

// Stops at the first record in flight, so settled records behind it stay however old they are.
void OutgoingPacketStream::EraseSettledPackets(Time now, Time::Delta max_age) {
  while (!records_.empty() && records_.front().sent_time.IsInitialized() &&
         records_.front().state != PacketTransmissionInfo::kInFlight && now - records_.front().sent_time > max_age) {
    PopPacket();
  }
  AdjustStartInflightIndex();
}

void OutgoingPacketStream::PopPacket() {
  if (records_.empty()) return;
  PacketTransmissionInfo& front = records_.front();
  KeepFeedbackStorage(&front.packet);
  // A record still in flight leaves the accounting with it.
  if (front.state == PacketTransmissionInfo::kInFlight) {
    bytes_in_flight_ -= static_cast<uint32_t>(front.packet.size());
    packets_in_flight_ -= 1;
  }
  records_.pop_front();
  // The next record may be several numbers on: after 10 is popped from 10 and 14, the front is 14
  // and the gap is no longer counted.
  first_packet_number_ = records_.empty() ? PacketNumber() : NumberAt(0);
  CountMissingNumbers();
}

void OutgoingPacketStream::KeepFeedbackStorage(DataPacket* packet) {
  // Storage is held back for later packets, up to 8 pieces; beyond that it goes with its packet.
  if (packet->feedback_frames().capacity() == 0 || spare_feedback_storage_.size() >= kKeptFeedbackStorage) return;
  spare_feedback_storage_.reserve(kKeptFeedbackStorage);
  spare_feedback_storage_.push_back(packet->ReleaseFeedbackStorage());
}

void OutgoingPacketStream::LendFeedbackStorage(DataPacket* packet) {
  if (spare_feedback_storage_.empty() || packet->feedback_frames().capacity() != 0) return;
  packet->AdoptFeedbackStorage(std::move(spare_feedback_storage_.back()));
  spare_feedback_storage_.pop_back();
}

size_t OutgoingPacketStream::LinkSeriesCapacity() const {
  size_t total = 0;
  for (const std::vector<int>* series : link_series_.all()) total += series->capacity();
  return total;
}

// Starts at the oldest unacked record, or at the front if there is none or its record is not
// found.
OutgoingPacketStream::const_iterator OutgoingPacketStream::begin() const {
  if (!least_unacked_.IsInitialized() || !first_packet_number_.IsInitialized()) return records_.begin();
  int64_t index = IndexOf(least_unacked_);
  return index < 0 ? records_.begin() : records_.begin() + index;
}

// Walks from the newest record back to the first one older than the window. The series are scratch
// space shared by successive calls and emptied at the start; the smoothed figures in stats carry
// over from call to call, so each call moves them one step.
bool OutgoingPacketStream::CalculateLinkStats(Time now, Time::Delta window, ConnectionStats* stats) const {
  std::vector<int>& delayed_rtt = link_series_.delayed_rtt;
  std::vector<int>& rtt = link_series_.rtt;
  std::vector<int>& uplink = link_series_.uplink;
  std::vector<int>& downlink = link_series_.downlink;
  std::vector<int>& loss_detection = link_series_.loss_detection;
  for (std::vector<int>* series : link_series_.all()) series->clear();
  uint32_t bursts[kMaxBurstLength + 1] = {};
  uint32_t open_burst = 0, packets = 0, lost = 0, spurious = 0, oversized = 0;
  Optional<Time::Delta> min_delay;
  auto close_burst = [&] {
    if (open_burst > 0) ++bursts[open_burst];
    open_burst = 0;
  };
  for (size_t i = records_.size(); i-- > 0;) {
    const PacketTransmissionInfo& info = records_[i];
    if (info.sent_time.IsInitialized() && now - info.sent_time > window) break;
    if (info.state == PacketTransmissionInfo::kAcked) {
      close_burst();
      rtt.push_back(ToMs(info.send_to_fate_delta));
    } else if (info.state == PacketTransmissionInfo::kLost) {
      // A packet acked after its loss counts as lost and as spurious, and still supplies an RTT.
      if (info.acked_after_loss) {
        ++spurious;
        rtt.push_back(ToMs(info.send_to_fate_delta));
      } else {
        loss_detection.push_back(ToMs(info.send_to_fate_delta));
      }
      ++lost;
      // The cap keeps the index inside bursts; longer runs count as 99.
      if (open_burst < kMaxBurstLength) ++open_burst;
      if (info.packet.size() > max_packet_size_) ++oversized;
    } else {
      // Undecided packets neither count nor end a run: lost, in flight, lost is a burst of 2.
      continue;
    }
    ++packets;
    if (info.rtt_less_ack_delay >= Time::Delta::Zero()) {
      if (!min_delay.has_value() || info.rtt_less_ack_delay < min_delay.value()) min_delay = info.rtt_less_ack_delay;
      delayed_rtt.push_back(ToMs(info.rtt_less_ack_delay));
      if (info.peer_receive_time >= Time::Delta::Zero()) {
        int64_t peer_us = info.peer_receive_time.ToMicroseconds();
        int64_t sent_us = info.sent_time.ToMicroseconds();
        int64_t base_us = creation_time_.ToMicroseconds();
        // Created at 1000 ms, sent at 1500 and received at 530 on the peer's scale, a packet took
        // 30 ms up; with 70 ms of RTT less ack delay, 40 ms remain for the way down. A constant
        // offset between the clocks shifts all values of a series alike, so it drops out of the
        // spreads.
        uplink.push_back(static_cast<int>((peer_us - sent_us + base_us) / 1000));
        downlink.push_back(
            static_cast<int>((sent_us + info.rtt_less_ack_delay.ToMicroseconds() - base_us - peer_us) / 1000));
      }
    }
  }
  // The run reaching the old end of the window has no acked packet behind it to close it.
  close_burst();
  Jitter a = ComputeJitter(delayed_rtt), s = ComputeJitter(rtt), u = ComputeJitter(uplink),
         d = ComputeJitter(downlink), l = ComputeJitter(loss_detection);
  // Comes after the summaries, because shrinking a series empties it.
  for (std::vector<int>* series : link_series_.all()) BoundCapacity(series);

  // How much the ack delay adds to the 95th percentile of the RTT spread. Signed, because the
  // difference can fall below zero before it is cut to 0.
  int64_t addition = static_cast<int64_t>(s.p95) - static_cast<int64_t>(a.p95);
  stats->ack_jitter_addition = static_cast<uint32_t>(std::max<int64_t>(0, addition));
  StoreJitter(a, &stats->rtt_jitter);
  StoreJitter(u, &stats->uplink_jitter);
  StoreJitter(d, &stats->downlink_jitter);
  if (a.valid && s.valid && d.valid) {
    stats->link_jitter = static_cast<int32_t>(d.p95 + stats->ack_jitter_addition);
  } else {
    stats->link_jitter.reset();
  }
  if (l.valid) {
    stats->loss_detection_jitter_average = Time::Delta::FromMilliseconds(l.min + static_cast<int64_t>(l.mean));
    // Unlike the base in StoreJitter, this one is replaced by each valid summary.
    stats->loss_detection_jitter_base = l.min;
    stats->loss_detection_jitter_max = static_cast<int32_t>(l.max);
    stats->loss_detection_jitter_95 = static_cast<int32_t>(l.p95);
    stats->loss_detection_jitter_90 = static_cast<int32_t>(l.p90);
    stats->loss_detection_jitter_80 = static_cast<int32_t>(l.p80);
  } else {
    stats->loss_detection_jitter_average = Time::Delta::Zero();
    stats->loss_detection_jitter_base.reset();
    stats->loss_detection_jitter_max.reset();
    stats->loss_detection_jitter_95.reset();
    stats->loss_detection_jitter_90.reset();
    stats->loss_detection_jitter_80.reset();
  }

  uint32_t frequent_length = 0, frequent_count = 0, longest = 0;
  for (uint32_t length = 1; length <= kMaxBurstLength; ++length) {
    if (bursts[length] == 0) continue;
    longest = length;
    // On a tie the shorter length wins: two bursts of 1 and two of 3 give a frequent length of 1,
    // while longest is 3.
    if (bursts[length] > frequent_count) {
      frequent_count = bursts[length];
      frequent_length = length;
    }
  }
  stats->frequent_burst_length = frequent_length;
  stats->frequent_burst_count = frequent_count;
  stats->link_packet_count = packets;
  stats->lost_packet_count = lost;
  stats->spurious_loss_count = spurious;
  stats->oversized_lost_count = oversized;
  if (packets == 0) {
    stats->sent_loss_ratio.reset();
    stats->burst_loss_ratio.reset();
  } else {
    float ratio = static_cast<float>(lost) / static_cast<float>(packets);
    stats->sent_loss_ratio = ratio;
    float& smoothed = stats->loss_ratio;
    // Rises faster than it falls: from 0.10, a ratio of 0.20 leads to 0.12 and one of 0.02 to
    // 0.09. Without settled packets the old value stays.
    smoothed = ratio >= smoothed ? 0.2f * ratio + 0.8f * smoothed : (ratio + 7 * smoothed) / 8;
    stats->burst_loss_ratio = static_cast<float>(longest) / static_cast<float>(packets);
  }
  if (min_delay.has_value()) {
    stats->min_delay_ms = static_cast<uint32_t>(min_delay.value().ToMilliseconds());
  } else {
    stats->min_delay_ms.reset();
  }
  if (stats->link_jitter.has_value()) {
    int32_t jitter = stats->link_jitter.value();
    stats->max_link_jitter.Update(jitter, now.ToMicroseconds());
    int32_t& smoothed = stats->smoothed_link_jitter;
    if (jitter > smoothed) {
      // One step up is at most 10, so a single spike has little effect: from 20, a jitter of 80
      // leads to 30, not 38. Downwards, a jitter of 10 leads to 18.
      smoothed += static_cast<int32_t>(std::min(0.3f * static_cast<float>(jitter - smoothed), 10.0f));
    } else {
      smoothed = static_cast<int32_t>(0.8f * static_cast<float>(smoothed) + 0.2f * static_cast<float>(jitter));
    }
  }
  if (stats->uplink_jitter.p95.has_value()) {
    float value = static_cast<float>(stats->uplink_jitter.p95.value());
    int32_t& smoothed = stats->smoothed_uplink_jitter_95;
    // Again quicker upwards: from 40, a value of 60 leads to 46 and one of 20 to 37.
    smoothed = static_cast<int32_t>(value > static_cast<float>(smoothed) ? 0.7f * static_cast<float>(smoothed) + 0.3f * value
                                                                         : 0.85f * static_cast<float>(smoothed) + 0.15f * value);
  }
  stats->last_link_stats_time = now;
  return true;
}

}  // namespace kelto::kut
