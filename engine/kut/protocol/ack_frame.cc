/*
 * Builds, writes and parses acknowledgement frames that list received packets as byte-sized runs
 * and gaps going down from the largest, with optional receive times. Build picks a window; a set
 * spanning at most 255 packets is serialized at once by EarlySerialize, while a wider one is
 * trimmed and split by BuildRanges into ranges that SerializeTo writes later. Ranges beyond
 * kMaxRangeEntries are cut at the far end of the walk, and packets_ and the times are reduced with
 * them so that they describe the same packets. SerializeFrom fills the same fields from received
 * bytes.
 */
#include "engine/kut/protocol/ack_frame.h"

#include <algorithm>

#include "engine/kut/base/data_reader.h"
#include "engine/kut/base/kut_logging.h"
#include "engine/kut/protocol/frame_header.h"

namespace kelto {
namespace kut {
namespace {

// Largest value of the one-byte run, gap, distance and count fields.
constexpr uint32_t kMaxChunk = 255;

using Segment = AckFrame::Segment;

// Chunks of at most 255, the full ones first (at the end where the walk starts).
void AppendChunks(bool run, uint32_t n, bool reversed, std::vector<Segment>* out) {
  const size_t start = out->size();
  // 600 becomes 255, 255, 90, or 90, 255, 255 when reversed. 510 becomes two full chunks, since
  // the strict comparison leaves no zero chunk behind.
  while (n > kMaxChunk) {
    out->push_back({run, kMaxChunk});
    n -= kMaxChunk;
  }
  out->push_back({run, n});
  if (reversed) std::reverse(out->begin() + static_cast<std::ptrdiff_t>(start), out->end());
}

int64_t ToMs(time::Time::Delta d) { return d.ToMicroseconds() / 1000; }

uint32_t DelayField(time::Time::Delta delay) {
  int64_t ms = ToMs(delay);
  return static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(ms, 0), AckFrame::kMaxAckDelayMs));
}

// Receive times below the newest timed packet, newest first, each against the time of `largest`.
template <typename Fn>
void ForEachTime(const AckFrame::ReceivedPacketTimes& times, PacketNumber largest, int64_t largest_ms, size_t limit,
                 Fn fn) {
  size_t collected = 0;
  for (size_t i = times.size() > 0 ? times.size() - 1 : 0; collected < limit && i-- > 0;) {
    const AckFrame::ReceivedPacketTimes::Entry& e = times[i];
    int64_t diff = largest_ms - ToMs(e.value);
    // A difference that doesn't fit still yields an entry, marked invalid, so that the number of
    // pairs matches the count byte. With the largest at 5000 ms, a packet at 4980 gives 20 and one
    // at 5003 gives -3, stored as 253.
    uint8_t diff_byte = AckFrame::kInvalidTimeDelta;
    if (diff > -128 && diff < 128) {
      diff_byte = static_cast<uint8_t>(static_cast<int8_t>(diff));
    } else {
      KUT_LOG_FIRST_N(1, 10) << "drop ts due to delta time from largest "
                             << "too large, pkt no: " << e.number << ", delta ms: " << diff;
    }
    fn(static_cast<uint8_t>(largest.DistanceFrom(e.number) & 0xFF), diff_byte);
    ++collected;
  }
}

}  // namespace

AckFrame::AckFrame() = default;

AckFrame::AckFrame(Delta ack_delay, PacketNumberQueue packets, ReceivedPacketTimes times, TraverseOrder order,
                   PacketNumber bound)
    : ack_delay_(ack_delay), packets_(std::move(packets)), received_packet_times_(std::move(times)) {
  Build(order, bound);
}

void AckFrame::Compose(Delta ack_delay, const PacketNumberQueue& packets, const ReceivedPacketTimes& times,
                       TraverseOrder order, PacketNumber bound) {
  // Reset in full because Build returns early for an empty packet set and would otherwise leave
  // the previous frame's ranges and size in place.
  ack_delay_ = ack_delay;
  largest_received_time_ = Delta();
  packets_ = packets;
  first_range_length_ = 0;
  ranges_.clear();
  received_packet_times_ = times;
  early_serialized_.clear();
  serialized_size_ = 0;
  num_timestamps_ = 0;
  Build(order, bound);
}

void AckFrame::Build(TraverseOrder order, PacketNumber bound) {
  // A negative value marks a packet without a known time, as SerializeFrom stores it; leading ones
  // go so that the list starts with a real time.
  while (!received_packet_times_.empty() && received_packet_times_.front().value.ToMicroseconds() < 0) {
    received_packet_times_.pop_front();
  }
  if (packets_.Empty()) return;
  // The window is [lower, upper). A bound replaces the end where the walk starts: the lowest
  // packet allowed for kFromOldest, the first one excluded for kFromNewest.
  bool bounded = bound.IsInitialized();
  PacketNumber lower = bounded && order == kFromOldest ? bound : packets_.Min();
  PacketNumber upper = bounded && order == kFromNewest ? bound : packets_.Max().Next();
  Initialize(lower, upper, order);
}

void AckFrame::Initialize(PacketNumber lower, PacketNumber upper, TraverseOrder order) {
  if (lower.IsNewerThan(packets_.Max()) || !upper.IsNewerThan(packets_.Min()) || lower.IsAtOrAfter(upper)) {
    packets_.Clear();
    received_packet_times_.clear();
    return;
  }
  // A narrow set is taken whole, without trimming to the window, since each run and gap in it fits
  // one byte.
  if (CanEarlySerialize(packets_)) {
    const Delta* largest = received_packet_times_.Find(packets_.Max());
    if (largest) {
      // The largest packet's time has its own field, so it isn't counted among the pairs.
      num_timestamps_ = static_cast<uint16_t>(
          std::min<size_t>(received_packet_times_.size() - 1, kMaxChunk));
      largest_received_time_ = *largest;
    } else {
      num_timestamps_ = 0;
      largest_received_time_ = Delta::FromMicroseconds(0);
    }
    EarlySerialize(packets_, received_packet_times_, num_timestamps_, ToMs(largest_received_time_),
                   static_cast<uint8_t>(DelayField(ack_delay_)), &early_serialized_);
    serialized_size_ = static_cast<uint32_t>(early_serialized_.size());
    return;
  }
  packets_.RemoveUpTo(lower);
  packets_.RemoveDownTo(upper.Prev());
  ReceivedPacketTimes& times = received_packet_times_;
  if (!times.empty() && times.first_packet().IsBefore(lower)) times.RemoveRange(times.first_packet(), lower);
  if (!times.empty() && times.last_packet().IsAtOrAfter(upper)) times.RemoveRange(upper, times.last_packet().Next());
  if (!times.empty()) {
    // Distances from the largest are one byte, so with the oldest time at packet 1000, packets
    // above 1255 are left out of this frame.
    PacketNumber reach = times.first_packet().Plus(kMaxChunk);
    if (packets_.Max().IsNewerThan(reach)) packets_.RemoveDownTo(reach);
  }
  BuildRanges(order);
  // BuildRanges may have cut either end, so times outside the remaining packets are dropped as
  // well.
  if (!packets_.Empty() && !times.empty()) {
    if (times.first_packet().IsBefore(packets_.Min())) times.RemoveRange(times.first_packet(), packets_.Min());
    if (!times.empty() && times.last_packet().IsNewerThan(packets_.Max())) {
      times.RemoveRange(packets_.Max().Next(), times.last_packet().Next());
    }
  }
  const Delta* largest = times.Find(packets_.Max());
  // Zero stands for no time: SerializeFrom records a time for the largest packet only when the
  // field is nonzero.
  largest_received_time_ = largest ? *largest : Delta::FromMicroseconds(0);
  size_t present = times.size();
  num_timestamps_ = present >= 2 ? static_cast<uint16_t>(std::min<size_t>(present - 1, kMaxChunk)) : 0;
  serialized_size_ = static_cast<uint32_t>(ComputeSerializedSize());
}

void AckFrame::BuildRanges(TraverseOrder order) {
  // Runs and holes, newest first, chunked from the end where the walk starts.
  std::vector<Segment>& segments = segments_;
  segments.clear();
  bool reversed = order == kFromOldest;
  // The list begins and ends with a run, which the look-ups at s + 1 below rely on. interval.max()
  // is one past the last packet, so 1-5 and 8-10 give run 3, hole 2, run 5.
  for (size_t i = packets_.NumIntervals(); i-- > 0;) {
    const auto& interval = packets_[i];
    AppendChunks(true, interval.Length(), reversed, &segments);
    if (i > 0) AppendChunks(false, interval.min().DistanceFrom(packets_[i - 1].max()), reversed, &segments);
  }
  // Each run chunk is one entry and pairs with the hole chunk right above it; other hole chunks are {gap, 0}.
  size_t keep_first = 0;
  size_t keep_last = segments.size() - 1;
  bool cut = false;
  if (order == kFromNewest) {
    size_t entries = 0;
    for (size_t s = 0; s < segments.size(); ++s) {
      // A hole of 600 followed by a short run costs three entries: {255, 0}, {255, 0} and the
      // remaining 90 paired with the run.
      bool counts = segments[s].run || (s + 1 < segments.size() && !segments[s + 1].run);
      if (!counts) continue;
      if (entries + 1 > kMaxRangeEntries) {
        cut = true;
        break;
      }
      ++entries;
      if (segments[s].run) keep_last = s;
    }
  } else {
    size_t entries = 0;
    size_t pending = 0;
    for (size_t s = segments.size(); s-- > 0;) {
      if (!segments[s].run) {
        // Separate hole chunks wait in `pending` until the run above them is known to fit, because
        // the kept part has to start with a run.
        if (!segments[s + 1].run) ++pending;
        continue;
      }
      if (entries + pending + 1 > kMaxRangeEntries) {
        cut = true;
        break;
      }
      entries += pending + 1;
      pending = 0;
      keep_first = s;
    }
  }
  // Packet numbers covered, walking down from the largest.
  PacketNumber top = packets_.Max();
  // With a largest of 2000, a skipped run of 100 and a skipped hole of 20 make 1880 the new
  // largest.
  for (size_t s = 0; s < keep_first; ++s) top = top.Minus(segments[s].size);
  if (cut) {
    if (order == kFromNewest) {
      PacketNumber bottom = top;
      for (size_t s = keep_first; s <= keep_last; ++s) bottom = bottom.Minus(segments[s].size);
      packets_.RemoveUpTo(bottom.Next());
    } else {
      packets_.RemoveDownTo(top);
    }
  }
  ranges_.clear();
  first_range_length_ = static_cast<uint8_t>(segments[keep_first].size);
  uint8_t gap = 0;
  // A run of 600 walked from the newest becomes a first length of 255, then {0, 255} and {0, 90};
  // a gap of 0 joins a chunk to the run above.
  for (size_t s = keep_first + 1; s <= keep_last; ++s) {
    if (segments[s].run) {
      ranges_.push_back({gap, static_cast<uint8_t>(segments[s].size)});
      gap = 0;
    } else if (!segments[s + 1].run) {
      ranges_.push_back({static_cast<uint8_t>(segments[s].size), 0});
    } else {
      gap = static_cast<uint8_t>(segments[s].size);
    }
  }
}

size_t AckFrame::ComputeSerializedSize() const {
  if (packets_.Empty()) return 0;
  size_t size = kFixedSize + 2 * ranges_.size();
  if (num_timestamps_ > 0) size += 1 + 2 * num_timestamps_;
  return size;
}

bool AckFrame::EarlySerialize(const PacketNumberQueue& packets, const ReceivedPacketTimes& times, uint16_t num_times,
                              int64_t largest_time_ms, uint8_t ack_delay_ms, SerializedBytes* out) {
  if (packets.Empty() || out == nullptr) return false;
  size_t n = packets.NumIntervals() - 1;
  size_t t = std::min<size_t>(num_times, kMaxChunk);
  size_t size = kFixedSize + 2 * n + (t > 0 ? 1 + 2 * t : 0);
  out->resize(size);
  DataWriter writer(size, out->data());
  PacketNumber largest = packets.Max();
  uint32_t delay = std::min<uint32_t>(ack_delay_ms, kMaxAckDelayMs);
  writer.WriteValue(MakeFrameHeader(size, kAckFrameType));
  // The packet number's low 24 bits go on top, then the delay, then the times flag: packet 1000
  // with 5 ms and times gives 256000 + 10 + 1 = 256011.
  writer.WriteValue(static_cast<uint32_t>((largest.value() << 8) | (delay << 1) | (t > 0 ? 1 : 0)));
  writer.WriteValue(static_cast<uint32_t>(largest_time_ms));
  writer.WriteValue(static_cast<uint8_t>(packets[n].Length()));
  writer.WriteValue(static_cast<uint8_t>(n));
  for (size_t i = n; i-- > 0;) {
    writer.WriteValue(static_cast<uint8_t>(packets[i + 1].min().DistanceFrom(packets[i].max())));
    writer.WriteValue(static_cast<uint8_t>(packets[i].Length()));
  }
  if (t > 0) {
    writer.WriteValue(static_cast<uint8_t>(t));
    ForEachTime(times, largest, largest_time_ms, t, [&writer](uint8_t distance, uint8_t diff) {
      writer.WriteValue(distance);
      writer.WriteValue(diff);
    });
  }
  // The size is fixed in advance, so asking for more times than exist leaves the frame short; it
  // is then emptied and the call fails.
  if (writer.length() != size) {
    out->clear();
    return false;
  }
  return true;
}

bool AckFrame::SerializeTo(DataWriter* writer) const {
  if (writer == nullptr || packets_.Empty()) return false;
  if (!early_serialized_.empty()) return writer->WriteBytes(early_serialized_.data(), early_serialized_.size());
  size_t size = SerializedSize();
  // Checked up front so that a frame that doesn't fit writes nothing.
  if (writer->remaining() < size) return false;
  PacketNumber largest = packets_.Max();
  writer->WriteValue(MakeFrameHeader(size, kAckFrameType));
  writer->WriteValue(
      static_cast<uint32_t>((largest.value() << 8) | (DelayField(ack_delay_) << 1) | (num_timestamps_ > 0 ? 1 : 0)));
  writer->WriteValue(static_cast<uint32_t>(ToMs(largest_received_time_)));
  writer->WriteValue(first_range_length_);
  writer->WriteValue(static_cast<uint8_t>(ranges_.size()));
  for (const AckRange& range : ranges_) writer->WriteValue(range);
  if (num_timestamps_ > 0) {
    writer->WriteValue(static_cast<uint8_t>(num_timestamps_));
    ForEachTime(received_packet_times_, largest, ToMs(largest_received_time_), num_timestamps_,
                [writer](uint8_t distance, uint8_t diff) {
                  writer->WriteValue(distance);
                  writer->WriteValue(diff);
                });
  }
  return true;
}

bool AckFrame::SerializeFrom(const memory::MemSlice& slice) {
  DataReader reader(slice.data(), slice.length());
  uint16_t header = 0;
  if (!reader.ReadValue(&header)) return false;
  size_t length = FrameHeaderLength(header);
  // Covers the four fixed reads below, whose results are not checked.
  if (length > slice.length() || length < kFixedSize) return false;
  uint32_t word = 0;
  uint32_t largest_ms = 0;
  uint8_t first_length = 0;
  uint8_t n = 0;
  reader.ReadValue(&word);
  reader.ReadValue(&largest_ms);
  reader.ReadValue(&first_length);
  reader.ReadValue(&n);
  bool has_times = (word & 1) != 0;
  size_t expected = kFixedSize + 2u * n;
  uint8_t t = 0;
  if (has_times) {
    if (length < expected + 1) return false;
    // Peeked at by offset, since the ranges before it have not been read yet.
    t = static_cast<uint8_t>(slice.data()[expected]);
    if (t == 0) return false;
    expected += 1 + 2u * t;
  }
  // The length must match exactly, and fields change only after this point, so a malformed frame
  // leaves the object as it was.
  if (length != expected) return false;

  packets_.Clear();
  ranges_.clear();
  received_packet_times_.clear();
  early_serialized_.clear();
  ack_delay_ = Delta::FromMicroseconds(static_cast<int64_t>((word >> 1) & 0x7F) * 1000);
  largest_received_time_ = Delta::FromMicroseconds(static_cast<int64_t>(largest_ms) * 1000);
  PacketNumber largest(word >> 8);
  first_range_length_ = first_length;
  // A first length of 0 is read as 1, so the largest packet counts as received.
  uint32_t len0 = first_length == 0 ? 1 : first_length;
  PacketNumber low = largest.Minus(len0 - 1);
  packets_.AddRange(low, largest.Next());
  for (uint8_t i = 0; i < n; ++i) {
    AckRange range;
    reader.ReadValue(&range);
    ranges_.push_back(range);
    // With low at 1000, a gap of 300 arrives as {255, 0} and {45, 100}: low moves to 745, then
    // high is 699 and low 600.
    PacketNumber high = low.Minus(static_cast<uint32_t>(range.gap) + 1);
    if (range.length > 0) {
      low = high.Minus(range.length - 1u);
      packets_.AddRange(low, high.Next());
    } else {
      low = high.Next();
    }
  }
  num_timestamps_ = t;
  if (has_times) {
    reader.Seek(1);
    // The first entry for each distance below the largest.
    RecvPktTime by_distance[256];
    bool named[256] = {};
    uint8_t max_distance = 0;
    for (uint8_t i = 0; i < t; ++i) {
      RecvPktTime e;
      reader.ReadValue(&e);
      if (!named[e.distance]) by_distance[e.distance] = e;
      named[e.distance] = true;
      max_distance = std::max(max_distance, e.distance);
    }
    // Goes upward so that times are added in packet order, with the largest last. A received
    // packet in this span without a usable entry gets -1; packets further below get no entry.
    for (PacketNumber p = largest.Minus(max_distance); p != largest; p = p.Next()) {
      if (!packets_.Contains(p)) continue;
      uint8_t distance = static_cast<uint8_t>(largest.DistanceFrom(p));
      Delta time = Delta::FromMicroseconds(-1);
      if (named[distance]) {
        int8_t difference = by_distance[distance].difference_ms;
        if (static_cast<uint8_t>(difference) == kInvalidTimeDelta) {
          KUT_LOG_FIRST_N(1, 10) << "drop invalid ts, pkt no: " << p
                                 << ", delta ms: " << static_cast<int>(static_cast<uint8_t>(difference));
        } else {
          time = Delta::FromMicroseconds((static_cast<int64_t>(largest_ms) - difference) * 1000);
        }
      }
      received_packet_times_.Emplace(p, time);
    }
  }
  if (largest_ms != 0) received_packet_times_.Emplace(largest, largest_received_time_);
  serialized_size_ = static_cast<uint32_t>(length);
  return true;
}

size_t AckFrame::ComputeAckRangeCount(const PacketNumberQueue& packets) {
  if (packets.Empty()) return 0;
  size_t entries = 0;
  for (size_t i = 0; i < packets.NumIntervals(); ++i) {
    // Run of 600, hole of 300, run of 10: 3 + 1 + 1 = 5 entries. A hole's last chunk shares the
    // entry of the run next to it, and the first run sits in the fixed part, so the result is 4.
    entries += (packets[i].Length() + kMaxChunk - 1) / kMaxChunk;
    if (i > 0) entries += (packets[i].min().DistanceFrom(packets[i - 1].max()) - 1) / kMaxChunk;
    // A count that reaches the limit is reported as 255, which is what EnoughToFillUp tests for.
    if (entries >= kMaxRangeEntries) return kMaxChunk;
  }
  return entries - 1;
}

bool AckFrame::CanEarlySerialize(const PacketNumberQueue& packets) {
  return !packets.Empty() && packets.Max().DistanceFrom(packets.Min()) < kMaxChunk;
}

bool AckFrame::EnoughToFillUp(const PacketNumberQueue& packets) {
  return !CanEarlySerialize(packets) && ComputeAckRangeCount(packets) >= kMaxChunk;
}

size_t AckFrame::PredictSerializedSizeAtMost(const PacketNumberQueue& packets, size_t extra) {
  if (packets.Empty()) return 0;
  // A range count of 4 with 2 extra gives 6 * 2 + 13 = 25 bytes.
  return (ComputeAckRangeCount(packets) + extra) * 2 + 13;
}

}  // namespace kut
}  // namespace kelto
