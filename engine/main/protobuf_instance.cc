/*
 * Moves string and bytes fields between a protobuf-c message and owned std::string copies. Binding
 * a field copies its content, callers change the copy, and Pack() replaces what the message holds;
 * until then the message does not see the change. ProtobufBindings finds wrappers by name and
 * packs them in one name order, whether they sit in its slots or in the overflow map. Memory
 * written into a message comes from malloc, because protobuf-c releases it with free when no
 * allocator is given.
 */
#include "engine/main/protobuf_instance.h"

#include <cstring>

namespace kelto {
namespace base {
namespace {

std::string CopyOf(const ProtobufCBinaryData& bytes) {
  // Copying goes by length, so zero bytes inside the data survive.
  if (bytes.len == 0 || bytes.data == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(bytes.data), bytes.len);
}

// Field names are ASCII; folding by hand keeps the locale out of every lookup.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameChar(char a, char b) { return a == b || Upper(a) == Upper(b); }

}  // namespace

ProtobufWrapper::ProtobufWrapper(size_t* count, char*** strings) : count_(count), strings_(strings) {
  if (count_ == nullptr || strings_ == nullptr || *count_ == 0 || *strings_ == nullptr) return;
  // A null element is staged as an empty string, which keeps the positions of the others.
  for (size_t i = 0; i < *count_; ++i) list_.emplace_back((*strings_)[i] == nullptr ? "" : (*strings_)[i]);
}

ProtobufWrapper::ProtobufWrapper(char** string) : string_(string) {
  if (string_ != nullptr && *string_ != nullptr) value_ = *string_;
}

ProtobufWrapper::ProtobufWrapper(ProtobufCBinaryData* bytes) : bytes_(bytes) {
  if (bytes_ != nullptr) value_ = CopyOf(*bytes_);
}

ProtobufWrapper::ProtobufWrapper(size_t* count, ProtobufCBinaryData** bytes_list)
    : count_(count), bytes_list_(bytes_list) {
  if (count_ == nullptr || bytes_list_ == nullptr || *count_ == 0 || *bytes_list_ == nullptr) return;
  for (size_t i = 0; i < *count_; ++i) list_.push_back(CopyOf((*bytes_list_)[i]));
}

void ProtobufWrapper::Pack() {
  // Both repeated kinds set count_, so the array pointer must be tested too to tell them apart.
  if (count_ != nullptr && strings_ != nullptr) {
    if (*strings_ != nullptr) {
      // Relies on the old count, so it has to run before *count_ takes the staged size.
      for (size_t i = 0; i < *count_; ++i) std::free((*strings_)[i]);
    }
    std::free(*strings_);
    *strings_ = nullptr;
    *count_ = 0;
    // An empty list ends as a zero count with a null array.
    if (list_.empty()) return;
    *count_ = list_.size();
    *strings_ = static_cast<char**>(std::malloc(list_.size() * sizeof(char*)));
    for (size_t i = 0; i < list_.size(); ++i) TransformStringToCharPtrDeep(&(*strings_)[i], list_[i]);
  } else if (string_ != nullptr) {
    // protobuf-c's shared empty string is static storage that a fresh message may point to, so it
    // must not be freed.
    if (*string_ != protobuf_c_empty_string) std::free(*string_);
    TransformStringToCharPtrDeep(string_, value_);
  } else if (bytes_ != nullptr) {
    std::free(bytes_->data);
    // Cleared first because TransformStringToBytes leaves the target alone for an empty value, and
    // the field would keep a freed pointer.
    bytes_->data = nullptr;
    bytes_->len = 0;
    TransformStringToBytes(bytes_, value_);
  } else if (count_ != nullptr && bytes_list_ != nullptr) {
    if (*bytes_list_ != nullptr) {
      for (size_t i = 0; i < *count_; ++i) {
        std::free((*bytes_list_)[i].data);
        (*bytes_list_)[i] = ProtobufCBinaryData{0, nullptr};
      }
    }
    std::free(*bytes_list_);
    *bytes_list_ = nullptr;
    *count_ = 0;
    if (list_.empty()) return;
    *count_ = list_.size();
    *bytes_list_ = static_cast<ProtobufCBinaryData*>(std::malloc(list_.size() * sizeof(ProtobufCBinaryData)));
    for (size_t i = 0; i < list_.size(); ++i) {
      (*bytes_list_)[i] = ProtobufCBinaryData{0, nullptr};
      TransformStringToBytes(&(*bytes_list_)[i], list_[i]);
    }
  }
}

void ProtobufWrapper::TransformStringToCharPtrDeep(char** target, const std::string& value) {
  // One byte more for the terminator: "abc" takes 4 bytes, and an empty value still gets a block
  // of 1.
  char* copy = static_cast<char*>(std::malloc(value.size() + 1));
  std::memcpy(copy, value.data(), value.size());
  copy[value.size()] = '\0';
  *target = copy;
}

void ProtobufWrapper::TransformStringToBytes(ProtobufCBinaryData* target, const std::string& value) {
  if (value.empty()) return;
  target->len = value.size();
  target->data = static_cast<uint8_t*>(std::malloc(value.size()));
  std::memcpy(target->data, value.data(), value.size());
}

ProtobufWrapper* ProtobufBindings::Find(std::string_view name) {
  for (size_t i = 0; i < count_; ++i) {
    // Names compare exactly here, while FindProtobufField ignores case, so "Id" and "id" are bound
    // as separate wrappers.
    if (NameOf(i) == name) return &*slots_[i].wrapper;
  }
  if (overflow_.empty()) return nullptr;
  auto it = overflow_.find(name);
  return it == overflow_.end() ? nullptr : &it->second;
}

void ProtobufBindings::KeepOrder(size_t slot) {
  const std::string_view name = NameOf(slot);
  // Names nearly always differ in their first byte; the full comparison is the exception.
  auto after = [&name](std::string_view other) {
    if (!other.empty() && !name.empty() && other[0] != name[0]) {
      // Compared as unsigned to agree with string_view and the map's order, which PackAll relies
      // on when it merges the two.
      return static_cast<unsigned char>(other[0]) > static_cast<unsigned char>(name[0]);
    }
    return other > name;
  };
  // The entries before `slot` are already sorted, so one insertion step is enough. Only slot
  // numbers shift, so pointers to wrappers stay valid. Slots named b, d and then a turn order_
  // from 0, 1 into 2, 0, 1.
  size_t at = slot;
  while (at > 0 && after(NameOf(order_[at - 1]))) {
    order_[at] = order_[at - 1];
    --at;
  }
  order_[at] = static_cast<uint8_t>(slot);
}

void ProtobufBindings::PackAll() {
  auto spilled = overflow_.begin();
  for (size_t i = 0; i < count_; ++i) {
    const std::string_view name = NameOf(order_[i]);
    // Merges two sorted sequences: with a and c in slots and b in the map, the order is a, b, c.
    for (; spilled != overflow_.end() && std::string_view(spilled->first) < name; ++spilled) spilled->second.Pack();
    slots_[order_[i]].wrapper->Pack();
  }
  for (; spilled != overflow_.end(); ++spilled) spilled->second.Pack();
}

// Staged values that were not packed are dropped, and pointers from Find or Add become invalid.
// order_ needs no reset, since only its first count_ entries are read.
void ProtobufBindings::Clear() {
  for (size_t i = 0; i < count_; ++i) slots_[i].wrapper.reset();
  count_ = 0;
  if (!overflow_.empty()) overflow_.clear();
}

const ProtobufCFieldDescriptor* FindProtobufField(const ProtobufCMessage* message, std::string_view name,
                                                  bool repeated) {
  // The message is read at once, so it must not be null.
  const ProtobufCMessageDescriptor* descriptor = message->descriptor;
  for (unsigned i = 0; i < descriptor->n_fields; ++i) {
    const ProtobufCFieldDescriptor* field = &descriptor->fields[i];
    if ((field->label == PROTOBUF_C_LABEL_REPEATED) != repeated) continue;
    // Only string and bytes fields can match, so the cheap test goes first.
    if (field->type != PROTOBUF_C_TYPE_BYTES && field->type != PROTOBUF_C_TYPE_STRING) continue;
    size_t c = 0;
    while (c < name.size() && field->name[c] != '\0' && SameChar(field->name[c], name[c])) ++c;
    // Both ends are checked, so "id" does not match a field "idx", nor the other way round.
    if (c == name.size() && field->name[c] == '\0') return field;
  }
  return nullptr;
}

}  // namespace base
}  // namespace kelto
