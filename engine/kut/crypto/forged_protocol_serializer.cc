#include "engine/kut/crypto/forged_protocol_serializer.h"

#include <cstring>

namespace kelto {
namespace kut {
namespace {

bool SkipHeader(memory::MemSlice* slice, uint32_t size) {
  uint32_t skip = slice->length() < size ? slice->length() : size;
  slice->set_begin(slice->begin() + skip);
  return true;
}

// False when the header has no room: the datagram is not sent rather than sent without its disguise.
bool PutInFront(memory::MemSliceSpan* span, const void* bytes, uint32_t size) {
  memory::MemSlice header(memory::MemBuf::Create(bytes, size));
  if (header.data() == nullptr) return false;
  span->EmplaceFront(header);
  return true;
}

}  // namespace

std::unique_ptr<ForgedProtocolSerializer> ForgedProtocolSerializer::Create(ForgedProtocolType type, Random* random) {
  switch (type) {
    case kSocks5:
      return std::unique_ptr<ForgedProtocolSerializer>(new Socks5Serializer());
    case kRtp:
      return std::unique_ptr<ForgedProtocolSerializer>(new RTPSerializer(random));
    case kRandomBytes:
      return std::unique_ptr<ForgedProtocolSerializer>(new RandomSerializer(random));
    default:
      return nullptr;
  }
}

Socks5Serializer::Socks5Serializer() {
  static const uint8_t kHeader[kHeaderSize] = {0x01, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x7F, 0x10, 0x27};
  header_.Reset(memory::MemBuf::Create(kHeader, kHeaderSize));
}

bool Socks5Serializer::SerializeTo(memory::MemSliceSpan* span) {
  if (header_.data() == nullptr) return false;
  memory::MemSlice header = header_;
  span->EmplaceFront(header);
  return true;
}

bool Socks5Serializer::SerializeFrom(memory::MemSlice* slice) { return SkipHeader(slice, kHeaderSize); }

RTPSerializer::RTPSerializer(Random* random) {
  std::memset(header_, 0, kHeaderSize);
  header_[0] = 0x81;
  header_[1] = 0x60;
  uint32_t tail = random->RandUint32();
  std::memcpy(header_ + 8, &tail, sizeof(tail));
}

bool RTPSerializer::SerializeTo(memory::MemSliceSpan* span) {
  ++sequence_;
  header_[2] = static_cast<uint8_t>(sequence_ >> 8);
  header_[3] = static_cast<uint8_t>(sequence_);
  header_[4] = 0;
  header_[5] = 0;
  header_[6] = static_cast<uint8_t>(sequence_ >> 8);
  header_[7] = static_cast<uint8_t>(sequence_);
  return PutInFront(span, header_, kHeaderSize);
}

bool RTPSerializer::SerializeFrom(memory::MemSlice* slice) { return SkipHeader(slice, kHeaderSize); }

bool RandomSerializer::SerializeTo(memory::MemSliceSpan* span) {
  uint8_t header[kHeaderSize];
  random_->RandBytes(header, kHeaderSize);
  header[0] = static_cast<uint8_t>((header[0] & 0xFC) | 0x01);
  return PutInFront(span, header, kHeaderSize);
}

bool RandomSerializer::SerializeFrom(memory::MemSlice* slice) { return SkipHeader(slice, kHeaderSize); }

}  // namespace kut
}  // namespace kelto
