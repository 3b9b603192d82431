#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "engine/kut/base/data_writer.h"
#include "engine/kut/base/datagram_buffer_pool.h"
#include "engine/kut/base/packet_number.h"
#include "engine/kut/base/small_vector.h"
#include "engine/kut/base/unclear_vector.h"
#include "engine/kut/crypto/crypter_pair.h"
#include "engine/kut/protocol/ack_frame.h"
#include "engine/kut/protocol/close_frame.h"
#include "engine/kut/protocol/congestion_feedback_frame.h"
#include "engine/kut/protocol/control_frame.h"
#include "engine/kut/protocol/ping_frame.h"
#include "engine/kut/protocol/stream_frame.h"
#include "engine/runtime/commons/mem_slice.h"

namespace kelto {
namespace kut {

// Header word flags of both packet kinds.
enum PacketFlags : uint8_t {
  kDataPacketFlag = 0x01,
  kConnectionIdFlag = 0x02,
  kHeaderFieldFlag = 0x04,
  kHandshakeUnfinishedFlag = 0x08,
};

using AckBytes = container::SmallVector<unsigned char, 32>;
// Tags: 0 ack bytes, 1 stream, 2 ping, 3 close, 4 congestion feedback, 5 control.
using Frame = std::variant<AckBytes, StreamFrame, PingFrame, CloseFrame, CongestionFeedbackFrame, ControlFrame>;

// A datagram carrying frames: u32 (packet number << 8 | flags), u64 connection id (0x02), u32 header field (0x04),
// u32 (frame count << 24 | largest acknowledged), then the frames. Sealed by the crypter pair once it has keys, with
// the bytes before the fixed part as associated data. Reused through Clear().
class DataPacket {
 public:
  enum SerializedMode { kAllFrames = 0, kWithoutStreamFrames = 1 };
  static constexpr size_t kDefaultMaxSize = 1000;
  static constexpr size_t kEmptySize = 8;

  DataPacket(uint32_t packet_number, size_t max_size, CrypterPair* crypters);
  explicit DataPacket(CrypterPair* crypters = nullptr) : DataPacket(0, kDefaultMaxSize, crypters) {}

  // The first call adds the 0x02 flag and 8 bytes.
  void set_connection_id(uint64_t id);

  // Each refuses (false, packet unchanged) a frame that would take the packet past its maximum size, except one
  // stream frame in an otherwise empty packet. Parsing adds without the check.
  bool AddFrame(AckBytes ack_bytes);
  bool AddFrame(AckFrame frame);
  bool AddFrame(StreamFrame frame);
  bool AddFrame(PingFrame frame);
  bool AddFrame(CloseFrame frame);
  bool AddFrame(CongestionFeedbackFrame frame);
  bool AddFrame(ControlFrame frame);
  bool AddFrame(Frame frame);

  // Frames other than the ping; early ack bytes count as one.
  size_t Size() const;
  bool Empty() const;
  bool IsRetransmittable() const;
  void Clear();
  // Lets go of the stream frames' payload bytes, keeping the frames themselves and every size: for a packet whose
  // fate is settled, so the data it carried need not outlive its acknowledgement.
  void ReleaseStreamPayloads();
  // Hands out the early ack bytes once the packet is written (the datagram holds its own copy and acks are never
  // sent again), keeping every size; the storage of a long frame can then serve the next one.
  AckBytes ReleaseEarlyAckBytes() { return std::move(early_ack_bytes_); }

  bool SerializeFramesTo(DataWriter* writer, SerializedMode mode);
  // Appends the datagram's slices, leaving headroom free bytes in front of the first. Clear packets share the stream
  // payload slices; sealed ones are one buffer. The first buffer comes from the pool when one is given.
  bool SerializeTo(memory::MemSliceSpan* out, uint32_t headroom, DatagramBufferPool* pool = nullptr);
  // Parses a received datagram, opening it in place when a decrypter exists. Stream payloads share its buffer.
  bool SerializeFrom(memory::MemSlice slice);
  // Header, announced fields and fixed part present, and the frame headers chain within the datagram.
  static bool IsValidDataPacketBuffer(const memory::MemSlice& slice);

  PacketNumber packet_number() const { return PacketNumber(header_ >> 8); }
  uint8_t flags() const { return static_cast<uint8_t>(header_ & 0xFF); }
  void set_flag(uint8_t flag) { header_ |= flag; }
  // Keeps the flags.
  void set_packet_number(PacketNumber p) { header_ = (p.value() << 8) | (header_ & 0xFF); }
  uint32_t header() const { return header_; }
  size_t size() const { return size_; }
  size_t max_size() const { return max_size_; }
  void set_max_size(size_t max_size) { max_size_ = static_cast<uint16_t>(max_size); }
  uint64_t connection_id() const { return connection_id_; }
  uint32_t header_field() const { return header_field_; }
  PacketNumber largest_acked() const { return largest_acked_; }
  void set_largest_acked(PacketNumber p) { largest_acked_ = p; }
  bool has_ping() const { return ping_; }
  uint16_t padding_bytes() const { return padding_bytes_; }
  uint16_t retransmittable_bytes() const { return retransmittable_bytes_; }
  uint16_t stream_frame_bytes() const { return stream_frame_bytes_; }
  uint16_t ack_bytes() const { return ack_bytes_; }
  uint16_t stream_payload_bytes() const { return stream_payload_bytes_; }
  CrypterPair* crypters() const { return crypters_; }
  void set_crypters(CrypterPair* crypters) { crypters_ = crypters; }

  const container::SmallVector<StreamFrame, 1>& stream_frames() const { return stream_frames_; }
  const UnclearVector<AckFrame>& ack_frames() const { return ack_frames_; }
  const AckBytes& early_ack_bytes() const { return early_ack_bytes_; }
  const std::vector<CloseFrame>& close_frames() const { return close_frames_; }
  const UnclearVector<CongestionFeedbackFrame>& feedback_frames() const { return feedback_frames_; }
  // Hands over the room the feedback frames take (the frames are dropped), for a later packet to adopt.
  UnclearVector<CongestionFeedbackFrame> ReleaseFeedbackStorage() {
    feedback_frames_.clear();
    return std::move(feedback_frames_);
  }
  // Takes released room for feedback frames when this packet has none yet.
  void AdoptFeedbackStorage(UnclearVector<CongestionFeedbackFrame>&& storage) {
    if (feedback_frames_.capacity() != 0) return;
    feedback_frames_ = std::move(storage);
    feedback_frames_.clear();
  }
  const std::vector<ControlFrame>& control_frames() const { return control_frames_; }

 private:
  size_t HeaderLength() const;
  bool HasRoom(size_t bytes) const { return parsing_ || size_ + bytes <= max_size_; }
  void Grow(size_t bytes) { size_ = static_cast<uint16_t>(size_ + bytes); }
  bool ParseFrames(const memory::MemSlice& payload);

  uint32_t header_;
  uint16_t size_ = kEmptySize;
  uint16_t max_size_;
  uint16_t padding_bytes_ = 0;
  uint16_t retransmittable_bytes_ = 0;
  uint16_t stream_frame_bytes_ = 0;
  uint16_t ack_bytes_ = 0;
  CrypterPair* crypters_;
  container::SmallVector<StreamFrame, 1> stream_frames_;
  UnclearVector<AckFrame> ack_frames_;
  AckBytes early_ack_bytes_;
  std::vector<CloseFrame> close_frames_;
  UnclearVector<CongestionFeedbackFrame> feedback_frames_;
  std::vector<ControlFrame> control_frames_;
  uint64_t connection_id_ = 0;
  PacketNumber largest_acked_;
  uint32_t header_field_ = 0;
  bool parsing_ = false;
  bool ping_ = false;
  uint16_t stream_payload_bytes_ = 0;
};

}  // namespace kut
}  // namespace kelto
