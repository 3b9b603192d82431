/*
 * Collects frames into one packet within a size limit, writes the packet out and reads it back.
 * The AddFrame overloads keep size_ and the byte counters in step with the stored frames, and
 * SerializeTo sizes its buffers from those counters, so a stored frame must keep its serialised
 * size until then. With an encrypter the packet becomes one buffer sealed in place; without one,
 * stream payloads are chained on as slices. SerializeFrom resets the packet, opens the payload in
 * place if there is a decrypter, and lets ParseFrames refill the same lists.
 */
#include "engine/kut/protocol/data_packet.h"

#include "engine/kut/base/data_reader.h"
#include "engine/kut/base/kut_logging.h"
#include "engine/kut/crypto/encrypter_interface.h"
#include "engine/kut/protocol/frame_header.h"

namespace kelto {
namespace kut {
namespace {

constexpr size_t kPacketHeaderSize = 4;
// The word with the frame count and the largest acked number. It follows the header and belongs to
// the encrypted part, so HeaderLength() leaves it out.
constexpr size_t kFixedPartSize = 4;
// The count travels in one byte.
constexpr size_t kMaxFrameCount = 255;

// A view of [offset, offset + length) of the slice, sharing its buffer.
memory::MemSlice SubSlice(const memory::MemSlice& slice, size_t offset, size_t length) {
  memory::MemSlice sub = slice;
  sub.set_begin(slice.begin() + static_cast<uint32_t>(offset));
  // The end is relative to the new beginning, so the beginning has to be moved first.
  sub.SetRelativeEndPointer(static_cast<uint32_t>(length));
  return sub;
}

}  // namespace

DataPacket::DataPacket(uint32_t packet_number, size_t max_size, CrypterPair* crypters)
    : header_((packet_number << 8) | kDataPacketFlag),
      max_size_(static_cast<uint16_t>(max_size)),
      crypters_(crypters) {}

void DataPacket::set_connection_id(uint64_t id) {
  connection_id_ = id;
  // A second call replaces the id but must not count its 8 bytes again.
  if (header_ & kConnectionIdFlag) return;
  header_ |= kConnectionIdFlag;
  Grow(8);
}

size_t DataPacket::HeaderLength() const {
  return kPacketHeaderSize + ((header_ & kConnectionIdFlag) ? 8 : 0) + ((header_ & kHeaderFieldFlag) ? 4 : 0);
}

bool DataPacket::AddFrame(AckBytes ack_bytes) {
  size_t old = early_ack_bytes_.size();
  // New ack bytes replace the old ones, so only the difference counts: at size 100 with 20 old
  // bytes, 26 new ones give 106. On refusal the old bytes stay.
  if (!parsing_ && size_ - old + ack_bytes.size() > max_size_) return false;
  size_ = static_cast<uint16_t>(size_ - old + ack_bytes.size());
  ack_bytes_ = static_cast<uint16_t>(ack_bytes_ - old + ack_bytes.size());
  early_ack_bytes_ = std::move(ack_bytes);
  return true;
}

bool DataPacket::AddFrame(AckFrame frame) {
  size_t bytes = frame.SerializedSize();
  if (!HasRoom(bytes)) return false;
  ack_frames_.push_back(std::move(frame));
  Grow(bytes);
  ack_bytes_ = static_cast<uint16_t>(ack_bytes_ + bytes);
  return true;
}

bool DataPacket::AddFrame(StreamFrame frame) {
  size_t bytes = frame.SerializedSize();
  if (!HasRoom(bytes)) {
    // A stream frame that is too large is still taken by an empty packet, since it would fit in no
    // other one either. The packet then exceeds max_size_.
    if (!Empty()) return false;
    KUT_LOG_FIRST_N(1, 10) << "Add StreamFrame size " << bytes << ", larger than max packet size: " << max_size_;
  }
  Grow(bytes);
  stream_frame_bytes_ = static_cast<uint16_t>(stream_frame_bytes_ + bytes);
  retransmittable_bytes_ = static_cast<uint16_t>(retransmittable_bytes_ + bytes);
  // Frames on the reserved stream count as padding with their header included; for other streams
  // only the payload is added to stream_payload_bytes_. This has to run before the frame is moved
  // into the list.
  if (frame.stream_id() == kReservedStreamId) {
    padding_bytes_ = static_cast<uint16_t>(padding_bytes_ + bytes);
  } else {
    stream_payload_bytes_ = static_cast<uint16_t>(stream_payload_bytes_ + frame.payload().length());
  }
  stream_frames_.push_back(std::move(frame));
  return true;
}

bool DataPacket::AddFrame(PingFrame frame) {
  // A packet holds at most one ping, and a repeat succeeds without taking room. Pings don't add to
  // retransmittable_bytes_.
  if (ping_) return true;
  if (!HasRoom(frame.SerializedSize())) return false;
  ping_ = true;
  Grow(frame.SerializedSize());
  return true;
}

bool DataPacket::AddFrame(CloseFrame frame) {
  size_t bytes = frame.SerializedSize();
  if (!HasRoom(bytes)) return false;
  close_frames_.push_back(std::move(frame));
  Grow(bytes);
  retransmittable_bytes_ = static_cast<uint16_t>(retransmittable_bytes_ + bytes);
  return true;
}

bool DataPacket::AddFrame(CongestionFeedbackFrame frame) {
  size_t bytes = frame.SerializedSize();
  if (!HasRoom(bytes)) return false;
  feedback_frames_.push_back(std::move(frame));
  Grow(bytes);
  retransmittable_bytes_ = static_cast<uint16_t>(retransmittable_bytes_ + bytes);
  return true;
}

bool DataPacket::AddFrame(ControlFrame frame) {
  size_t bytes = frame.SerializedSize();
  if (!HasRoom(bytes)) return false;
  control_frames_.push_back(std::move(frame));
  Grow(bytes);
  retransmittable_bytes_ = static_cast<uint16_t>(retransmittable_bytes_ + bytes);
  return true;
}

bool DataPacket::AddFrame(Frame frame) {
  // Picks the overload for the type the variant holds and passes on its result.
  return std::visit([this](auto&& f) { return AddFrame(std::move(f)); }, std::move(frame));
}

size_t DataPacket::Size() const {
  // The early ack bytes count as one frame however long they are, so they must hold exactly one
  // for the count on the wire to be right. The ping is not included; Empty() and SerializeFramesTo
  // add it themselves.
  return stream_frames_.size() + ack_frames_.size() + feedback_frames_.size() + close_frames_.size() +
         control_frames_.size() + (early_ack_bytes_.empty() ? 0 : 1);
}

bool DataPacket::Empty() const { return Size() == 0 && !ping_; }

bool DataPacket::IsRetransmittable() const {
  return !stream_frames_.empty() || !close_frames_.empty() || !feedback_frames_.empty() || !control_frames_.empty();
}

void DataPacket::Clear() {
  // The header and its flags survive, so the optional fields they announce stay in the size.
  size_ = static_cast<uint16_t>(kEmptySize + ((header_ & kConnectionIdFlag) ? 8 : 0) +
                                ((header_ & kHeaderFieldFlag) ? 4 : 0));
  padding_bytes_ = retransmittable_bytes_ = stream_frame_bytes_ = ack_bytes_ = stream_payload_bytes_ = 0;
  stream_frames_.clear();
  ack_frames_.clear();
  early_ack_bytes_.clear();
  close_frames_.clear();
  feedback_frames_.clear();
  control_frames_.clear();
  ping_ = false;
  parsing_ = false;
}

void DataPacket::ReleaseStreamPayloads() {
  // The frames stay in the list and the byte counters keep their values; only the payloads are let
  // go.
  for (StreamFrame& frame : stream_frames_) frame.payload().Reset();
}

bool DataPacket::SerializeFramesTo(DataWriter* writer, SerializedMode mode) {
  // Stream frames are counted in both modes, because without them here SerializeTo appends them
  // itself.
  size_t count = Size() + (ping_ ? 1 : 0);
  if (writer == nullptr || count > kMaxFrameCount) return false;
  uint32_t largest = largest_acked_.IsInitialized() ? (largest_acked_.value() & PacketNumber::kMask) : 0;
  bool ok = writer->WriteValue(header_);
  if (header_ & kConnectionIdFlag) ok = ok && writer->WriteValue(connection_id_);
  if (header_ & kHeaderFieldFlag) ok = ok && writer->WriteValue(header_field_);
  // The count sits in the top byte: 3 frames with largest acked 500 (0x1F4) give 0x030001F4.
  ok = ok && writer->WriteValue(static_cast<uint32_t>((count << 24) | largest));
  if (ping_) ok = ok && writer->WriteValue(PingFrame::kHeader);
  for (const AckFrame& f : ack_frames_) ok = ok && f.SerializeTo(writer);
  if (!early_ack_bytes_.empty()) ok = ok && writer->WriteBytes(early_ack_bytes_.data(), early_ack_bytes_.size());
  for (const CloseFrame& f : close_frames_) ok = ok && f.SerializeTo(writer);
  for (const CongestionFeedbackFrame& f : feedback_frames_) ok = ok && f.SerializeTo(writer);
  for (const ControlFrame& f : control_frames_) ok = ok && f.SerializeTo(writer);
  // Stream frames come last so that their payloads can follow the copied part as separate slices.
  if (mode == kAllFrames) {
    for (StreamFrame& f : stream_frames_) ok = ok && f.SerializeTo(writer);
  }
  return ok;
}

bool DataPacket::SerializeTo(memory::MemSliceSpan* out, uint32_t headroom, DatagramBufferPool* pool) {
  if (out == nullptr) return false;
  auto buffer = [pool](size_t size) {
    auto bytes = static_cast<uint32_t>(size);
    return pool != nullptr ? pool->Take(bytes) : memory::MemSlice(memory::MemBuf::Create(bytes));
  };
  size_t header_length = HeaderLength();
  EncrypterInterface* encrypter = crypters_ ? crypters_->encrypter.get() : nullptr;
  if (encrypter) {
    size_t plaintext_length = size_ - header_length;
    // The ciphertext may be longer than the plaintext, so the buffer is sized for the sealed
    // result while the frames are first written as plain text into the same memory.
    size_t capacity = header_length + encrypter->GetCiphertextSize(plaintext_length);
    memory::MemSlice slice = buffer(headroom + capacity);
    slice.set_begin(headroom);
    uint8_t* data = slice.data();
    DataWriter writer(capacity, data);
    // The encrypter is given a length derived from size_, so a mismatch with the bytes really
    // written must stop here.
    if (!SerializeFramesTo(&writer, kAllFrames) || writer.length() != size_) return false;
    size_t sealed = 0;
    auto* text = reinterpret_cast<char*>(data);
    // The header stays readable and is passed in beside the plaintext, since the receiver needs
    // its packet number and flags before it can decrypt.
    if (!encrypter->EncryptPacket(packet_number().value(), strings::StringPiece(text, header_length),
                                  strings::StringPiece(text + header_length, plaintext_length), text + header_length,
                                  &sealed, capacity - header_length)) {
      return false;
    }
    slice.SetRelativeEndPointer(static_cast<uint32_t>(header_length + sealed));
    out->EmplaceBack(std::move(slice));
    return true;
  }
  size_t first_header = stream_frames_.empty() ? 0 : stream_frames_[0].SerializedHeaderSize();
  // Everything but the stream frames, plus the first stream header, shares one slice. With size_
  // 1200, 1000 bytes of stream frames and a first header of 8, it is 208 bytes long.
  size_t length = size_ - stream_frame_bytes_ + first_header;
  memory::MemSlice slice = buffer(headroom + length);
  slice.set_begin(headroom);
  DataWriter writer(length, slice.data());
  if (!SerializeFramesTo(&writer, kWithoutStreamFrames)) return false;
  if (!stream_frames_.empty() && !stream_frames_[0].SerializeHeaderTo(&writer)) return false;
  if (writer.length() != length) return false;
  // Gathered separately, so that a failure halfway adds nothing to out.
  memory::MemSliceSpan datagram;
  datagram.EmplaceBack(std::move(slice));
  for (size_t i = 0; i < stream_frames_.size(); ++i) {
    if (i == 0) {
      stream_frames_[0].SerializePayloadToBack(&datagram);
    } else if (!stream_frames_[i].SerializeToBack(&datagram)) {
      return false;
    }
  }
  for (const memory::MemSlice& s : datagram) out->EmplaceBack(s);
  return true;
}

bool DataPacket::SerializeFrom(memory::MemSlice slice) {
  Clear();
  // Set after Clear(), which resets it. While it is set the size limit on ack bytes is waived; the
  // guard below lowers it on every return path.
  parsing_ = true;
  struct ParsingReset {
    bool* flag;
    ~ParsingReset() { *flag = false; }
  } reset{&parsing_};

  DataReader reader(slice.data(), slice.length());
  if (!reader.ReadValue(&header_)) return false;
  // Clear() sized the packet by the previous header's flags, so the size starts over for the one
  // just read.
  size_ = kEmptySize;
  if (header_ & kConnectionIdFlag) {
    if (!reader.ReadValue(&connection_id_)) return false;
    Grow(8);
  }
  if (header_ & kHeaderFieldFlag) {
    if (!reader.ReadValue(&header_field_)) return false;
    Grow(4);
  }
  size_t header_length = reader.position();
  size_t payload_length = slice.length() - header_length;
  DecrypterInterface* decrypter = crypters_ ? crypters_->decrypter.get() : nullptr;
  if (decrypter) {
    auto* text = reinterpret_cast<char*>(slice.data());
    size_t opened = 0;
    if (!decrypter->DecryptPacket(packet_number().value(), strings::StringPiece(text, header_length),
                                  strings::StringPiece(text + header_length, payload_length), text + header_length,
                                  &opened, payload_length)) {
      return false;
    }
    // Only the opened length is parsed, which leaves out whatever the encryption added.
    payload_length = opened;
  }
  return ParseFrames(SubSlice(slice, header_length, payload_length));
}

// Walks the frames by the lengths in their headers. The slice must already be plain text. On false
// the frames parsed so far remain in the packet.
bool DataPacket::ParseFrames(const memory::MemSlice& payload) {
  DataReader reader(payload.data(), payload.length());
  uint32_t fixed = 0;
  if (!reader.ReadValue(&fixed)) return false;
  largest_acked_ = PacketNumber(fixed & PacketNumber::kMask);
  size_t count = fixed >> 24;
  if (count == 0) return false;
  size_t offset = kFixedPartSize;
  for (size_t i = 0; i < count; ++i) {
    size_t remaining = payload.length() - offset;
    if (remaining < 2) return false;
    uint16_t frame_header = 0;
    // Frames start at arbitrary offsets, so the header is copied out rather than read through a
    // possibly misaligned pointer.
    std::memcpy(&frame_header, payload.data() + offset, 2);
    size_t frame_length = FrameHeaderLength(frame_header);
    uint8_t type = FrameHeaderType(frame_header);
    if (frame_length > remaining || type > kMaxFrameType) return false;
    // The view runs to the end of the payload; each parser finds its own end from the frame
    // header.
    memory::MemSlice frame = SubSlice(payload, offset, remaining);
    switch (type) {
      case kAckFrameType: {
        // Parsed directly in its list slot, so a failed frame has to be popped again and the
        // counters that AddFrame would update are raised by hand.
        AckFrame& ack = ack_frames_.AllocateBack();
        if (!ack.SerializeFrom(frame)) {
          ack_frames_.pop_back();
          return false;
        }
        Grow(ack.SerializedSize());
        ack_bytes_ = static_cast<uint16_t>(ack_bytes_ + ack.SerializedSize());
        break;
      }
      case kStreamFrameType: {
        StreamFrame stream;
        if (!stream.SerializeFrom(frame)) return false;
        AddFrame(std::move(stream));
        break;
      }
      case kPingFrameType:
        AddFrame(PingFrame());
        break;
      case kCloseFrameType: {
        CloseFrame close;
        if (!close.SerializeFrom(frame)) return false;
        AddFrame(std::move(close));
        break;
      }
      case kCongestionFeedbackFrameType: {
        CongestionFeedbackFrame& feedback = feedback_frames_.AllocateBack();
        if (!feedback.SerializeFrom(frame)) {
          feedback_frames_.pop_back();
          return false;
        }
        Grow(feedback.SerializedSize());
        retransmittable_bytes_ = static_cast<uint16_t>(retransmittable_bytes_ + feedback.SerializedSize());
        break;
      }
      case kControlFrameType: {
        ControlFrame control;
        if (!control.SerializeFrom(frame)) return false;
        AddFrame(std::move(control));
        break;
      }
    }
    offset += frame_length;
  }
  return true;
}

// Checks only that the header, the count and the frame lengths fit in the buffer. Frame types and
// contents are not examined, and nothing is decrypted, so the result means something only for a
// plain text packet.
bool DataPacket::IsValidDataPacketBuffer(const memory::MemSlice& slice) {
  DataReader reader(slice.data(), slice.length());
  uint32_t header = 0;
  if (!reader.ReadValue(&header)) return false;
  if ((header & kConnectionIdFlag) && !reader.Seek(8)) return false;
  if ((header & kHeaderFieldFlag) && !reader.Seek(4)) return false;
  uint32_t fixed = 0;
  if (!reader.ReadValue(&fixed)) return false;
  size_t count = fixed >> 24;
  for (size_t i = 0; i < count; ++i) {
    uint16_t frame_header = 0;
    if (reader.BytesRemaining() < 2) return false;
    std::memcpy(&frame_header, reader.PeekRemaining(), 2);
    if (!reader.Seek(FrameHeaderLength(frame_header))) return false;
  }
  return true;
}

}  // namespace kut
}  // namespace kelto
