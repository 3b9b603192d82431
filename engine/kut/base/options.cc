/*
 * Keeps a map of options together with a running count of its encoded bytes, and converts the map
 * to and from that encoding. SetOption and EraseOption are where the map and the count change, and
 * they change together. SerializeTo sizes its buffer from the count, so an edit that skipped it
 * would break the output.
 */
#include "engine/kut/base/options.h"

#include "engine/kut/base/data_reader.h"
#include "engine/kut/base/data_writer.h"

namespace kelto {
namespace kut {

template <typename Serializer>
bool OptionsT<Serializer>::SetOption(uint64_t id, uint64_t value) {
  if (value >= Serializer::kLimit) return false;
  // Takes the old pair out of the count first; otherwise overwriting an option would count its id
  // twice.
  EraseOption(id);
  options_[id] = value;
  serialized_size_ += DataWriter::GetVarInt62Len(id) + DataWriter::GetVarInt62Len(value);
  return true;
}

template <typename Serializer>
void OptionsT<Serializer>::EraseOption(uint64_t id) {
  auto it = options_.find(id);
  if (it == options_.end()) return;
  serialized_size_ -= DataWriter::GetVarInt62Len(id) + DataWriter::GetVarInt62Len(it->second);
  options_.erase(it);
}

template <typename Serializer>
bool OptionsT<Serializer>::GetOption(uint64_t id, uint64_t* out) const {
  auto it = options_.find(id);
  if (it == options_.end()) return false;
  // A null out turns the call into a presence test. On a miss out is left untouched.
  if (out) *out = it->second;
  return true;
}

template <typename Serializer>
Optional<uint64_t> OptionsT<Serializer>::GetOption(uint64_t id) const {
  uint64_t value = 0;
  if (!GetOption(id, &value)) return Optional<uint64_t>();
  return Optional<uint64_t>(value);
}

template <typename Serializer>
bool OptionsT<Serializer>::SerializeTo(std::vector<uint8_t>* out) const {
  if (out == nullptr) return false;
  out->assign(serialized_size_, 0);
  DataWriter writer(out->size(), out->data());
  for (const auto& option : options_) {
    if (!writer.WriteVarInt62(option.first) || !writer.WriteVarInt62(option.second)) return false;
  }
  return writer.length() == out->size();
}

template <typename Serializer>
std::vector<uint8_t> OptionsT<Serializer>::SerializeTo() const {
  std::vector<uint8_t> out;
  // An empty result can mean a failure or simply no options.
  if (!SerializeTo(&out)) return {};
  return out;
}

template <typename Serializer>
bool OptionsT<Serializer>::SerializeFrom(const std::vector<uint8_t>& data) {
  DataReader reader(data.data(), data.size());
  while (!reader.IsDoneReading()) {
    uint64_t id = 0;
    uint64_t value = 0;
    if (!reader.ReadVarInt62(&id) || !reader.ReadVarInt62(&value)) return false;
    // Pairs are merged into the options already held, and for a repeated id the last accepted
    // value stays.
    SetOption(id, value);
  }
  return true;
}

// The template bodies live in this source file, so another serializer needs its own instantiation
// here.
template class OptionsT<UintValueSerializer>;

}  // namespace kut
}  // namespace kelto
