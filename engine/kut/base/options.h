#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "engine/kut/base/optional.h"

namespace kelto {
namespace kut {

// Writes option values as VarInt62.
struct UintValueSerializer {
  static constexpr uint64_t kLimit = uint64_t{1} << 62;
};

// Map from option id to value; wire form per option, ascending id: VarInt62 id, VarInt62 value, no count.
template <typename Serializer>
class OptionsT {
 public:
  // False (nothing stored) for a value of 2^62 or more.
  bool SetOption(uint64_t id, uint64_t value);
  void EraseOption(uint64_t id);
  bool GetOption(uint64_t id, uint64_t* out) const;
  Optional<uint64_t> GetOption(uint64_t id) const;

  // Resizes out to the kept size and writes the pairs; true when they filled it exactly.
  bool SerializeTo(std::vector<uint8_t>* out) const;
  std::vector<uint8_t> SerializeTo() const;
  // Reads pairs to the end; a pair cut short fails and keeps the pairs before it.
  bool SerializeFrom(const std::vector<uint8_t>& data);

  size_t SerializedSize() const { return serialized_size_; }
  const std::map<uint64_t, uint64_t>& options() const { return options_; }
  bool empty() const { return options_.empty(); }

 private:
  std::map<uint64_t, uint64_t> options_;
  size_t serialized_size_ = 0;
};

using Options = OptionsT<UintValueSerializer>;

extern template class OptionsT<UintValueSerializer>;

}  // namespace kut
}  // namespace kelto
