#pragma once

#include <string>
#include <vector>

#include "engine/kut/base/data_writer.h"
#include "engine/runtime/commons/mem_slice.h"

namespace kelto {
namespace kut {

// A received datagram: a fresh buffer holding a copy of the bytes.
inline memory::MemSlice SliceOf(const std::vector<uint8_t>& bytes) {
  return memory::MemSlice(memory::MemBuf::Create(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

inline std::vector<uint8_t> BytesOf(const memory::MemSlice& slice) {
  return std::vector<uint8_t>(slice.data(), slice.data() + slice.length());
}

inline std::vector<uint8_t> BytesOf(const memory::MemSliceSpan& span) { return span.ToRawBuffer(); }

// The bytes a frame's SerializeTo writes, or an empty vector when it refuses.
template <typename F>
std::vector<uint8_t> Serialize(F&& frame, size_t capacity = 4096) {
  std::vector<uint8_t> out(capacity);
  DataWriter writer(out.size(), out.data());
  if (!frame.SerializeTo(&writer)) return {};
  out.resize(writer.length());
  return out;
}

// True when every proper prefix of the bytes fails to parse into a fresh F.
template <typename F>
bool EveryTruncationFails(const std::vector<uint8_t>& bytes) {
  for (size_t n = 0; n < bytes.size(); ++n) {
    F frame;
    if (frame.SerializeFrom(SliceOf(std::vector<uint8_t>(bytes.begin(), bytes.begin() + n)))) return false;
  }
  return true;
}

}  // namespace kut
}  // namespace kelto
