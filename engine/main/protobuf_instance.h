#pragma once

// Owned access to one protobuf-c message: string, bytes and repeated string/bytes fields are found by name (ASCII
// case ignored), staged as owned strings and written back into the C structure when the message is packed.

#include <protobuf-c/protobuf-c.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

// The five generated functions of a message, in the order ProtobufInstance takes them.
#define KELTO_PROTOBUF_FUNCTIONS(prefix) \
  prefix##__init, prefix##__get_packed_size, prefix##__pack, prefix##__unpack, prefix##__free_unpacked

namespace kelto {
namespace base {

// One field of a C message bound to staged owned copies. The message must outlive the wrapper; the wrapper owns
// only its staged copies, and what Pack() writes belongs to the message (released by its free function).
class ProtobufWrapper {
 public:
  // A repeated string field; copies its current elements.
  ProtobufWrapper(size_t* count, char*** strings);
  // A string field; copies its current value.
  explicit ProtobufWrapper(char** string);
  // A bytes field; copies its current bytes.
  explicit ProtobufWrapper(ProtobufCBinaryData* bytes);
  // A repeated bytes field; copies each element's bytes.
  ProtobufWrapper(size_t* count, ProtobufCBinaryData** bytes_list);
  ProtobufWrapper(const ProtobufWrapper&) = delete;
  ProtobufWrapper& operator=(const ProtobufWrapper&) = delete;

  // Frees what the bound field holds and stores C-heap copies of the staged value or list.
  void Pack();

  static void TransformStringToCharPtrDeep(char** target, const std::string& value);
  // An empty value leaves the target untouched.
  static void TransformStringToBytes(ProtobufCBinaryData* target, const std::string& value);

  std::string& value() { return value_; }
  std::vector<std::string>& list() { return list_; }

 private:
  size_t* count_ = nullptr;
  char*** strings_ = nullptr;
  char** string_ = nullptr;
  ProtobufCBinaryData* bytes_ = nullptr;
  ProtobufCBinaryData** bytes_list_ = nullptr;
  std::vector<std::string> list_;
  std::string value_;
};

// The wrappers of one instance under the names they were bound with, packed in name order. The first kInline
// bindings with short names live inside the object, the rest on the heap; a wrapper stays where it is until Clear().
class ProtobufBindings {
 public:
  ProtobufBindings() = default;
  ~ProtobufBindings() { Clear(); }
  ProtobufBindings(const ProtobufBindings&) = delete;
  ProtobufBindings& operator=(const ProtobufBindings&) = delete;

  ProtobufWrapper* Find(std::string_view name);
  // Binds a new wrapper on the field(s); `name` must not be bound yet.
  template <typename... Field>
  ProtobufWrapper* Add(std::string_view name, Field*... field) {
    if (count_ < kInline && name.size() <= kInlineName) {
      Slot& slot = slots_[count_];
      std::memcpy(slot.name, name.data(), name.size());
      slot.length = name.size();
      slot.wrapper.emplace(field...);
      KeepOrder(count_++);
      return &*slot.wrapper;
    }
    return &overflow_.emplace(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(field...))
                .first->second;
  }
  void PackAll();
  void Clear();

 private:
  static constexpr size_t kInline = 12;
  static constexpr size_t kInlineName = 32;
  struct Slot {
    char name[kInlineName];
    size_t length = 0;
    std::optional<ProtobufWrapper> wrapper;
  };
  std::string_view NameOf(size_t slot) const { return std::string_view(slots_[slot].name, slots_[slot].length); }
  // Places the newest slot in the name order.
  void KeepOrder(size_t slot);

  std::array<Slot, kInline> slots_;
  std::array<uint8_t, kInline> order_{};  // slot numbers in name order
  size_t count_ = 0;
  std::map<std::string, ProtobufWrapper, std::less<>> overflow_;
};

class ProtobufInterface {
 public:
  // The packed size, 0 (and `out` untouched) when the message packs to nothing or there is none.
  virtual size_t PackInstance(std::string& out) = 0;
  // The staged value of the singular string or bytes field of that name, or null.
  virtual std::string* getString(const std::string& name) = 0;
  virtual ~ProtobufInterface() = default;
};

// The field lookup shared by every instance: the first field of that name (case ignored) whose label matches
// `repeated` and whose type is string or bytes; null when none.
const ProtobufCFieldDescriptor* FindProtobufField(const ProtobufCMessage* message, std::string_view name,
                                                  bool repeated);

template <typename T>
class ProtobufInstance : public ProtobufInterface {
 public:
  using InitFunction = void (*)(T*);
  using PackedSizeFunction = size_t (*)(const T*);
  using PackFunction = size_t (*)(const T*, uint8_t*);
  using UnpackFunction = T* (*)(ProtobufCAllocator*, size_t, const uint8_t*);
  using FreeFunction = void (*)(T*, ProtobufCAllocator*);

  ProtobufInstance(InitFunction init, PackedSizeFunction packed_size, PackFunction pack, UnpackFunction unpack,
                   FreeFunction free)
      : init_(init), packed_size_(packed_size), pack_(pack), unpack_(unpack), free_(free) {
    InitInstance();
  }
  ~ProtobufInstance() override {
    DeinitInstance();
    bindings_.Clear();
  }
  ProtobufInstance(const ProtobufInstance&) = delete;
  ProtobufInstance& operator=(const ProtobufInstance&) = delete;

  // Null after unpacking malformed bytes. Number fields are written here directly.
  T* message() const { return message_; }

  void InitInstance() {
    if (message_ != nullptr) DeinitInstance();
    message_ = static_cast<T*>(std::malloc(sizeof(T)));
    init_(message_);
  }
  void DeinitInstance() {
    if (message_ != nullptr) free_(message_, nullptr);
    message_ = nullptr;
  }

  size_t PackInstance(std::string& out) override {
    PrePack("");
    if (message_ == nullptr) return 0;
    size_t size = packed_size_(message_);
    if (size == 0) return 0;
    out.resize(size);
    pack_(message_, reinterpret_cast<uint8_t*>(&out[0]));
    return size;
  }
  // Writes back the field bound under `name`, or every bound field (in name order) for "".
  void PrePack(const std::string& name) {
    if (name.empty()) {
      bindings_.PackAll();
    } else if (ProtobufWrapper* bound = bindings_.Find(name)) {
      bound->Pack();
    }
  }

  std::string* getString(const std::string& name) override {
    return static_cast<const ProtobufInstance*>(this)->getString(name);
  }
  std::string* getString(const std::string& name) const { return StagedByName(name); }
  std::string* getString(const std::string& name, char** field) const { return StagedValue(name, field); }
  std::string* getString(const std::string& name, ProtobufCBinaryData* field) const {
    return StagedValue(name, field);
  }
  void BindString(const std::string& name, char** field) const { Bind(name, field); }
  void BindString(const std::string& name, ProtobufCBinaryData* field) const { Bind(name, field); }

  std::vector<std::string>* getStringList(const std::string& name) const {
    if (message_ == nullptr || name.empty()) return nullptr;
    const ProtobufCFieldDescriptor* field = FindProtobufField(Base(), name, true);
    if (field == nullptr) return nullptr;
    size_t* count = At<size_t>(field->quantifier_offset);
    if (field->type == PROTOBUF_C_TYPE_BYTES) {
      return getStringList(name, count, At<ProtobufCBinaryData*>(field->offset));
    }
    return getStringList(name, count, At<char**>(field->offset));
  }
  std::vector<std::string>* getStringList(const std::string& name, size_t* count, char*** strings) const {
    return StagedList(name, count, strings);
  }
  std::vector<std::string>* getStringList(const std::string& name, size_t* count,
                                          ProtobufCBinaryData** bytes_list) const {
    return StagedList(name, count, bytes_list);
  }
  void BindStringList(const std::string& name, size_t* count, char*** strings) const { Bind(name, count, strings); }
  void BindStringList(const std::string& name, size_t* count, ProtobufCBinaryData** bytes_list) const {
    Bind(name, count, bytes_list);
  }

  ProtobufWrapper* getWrapper(const std::string& name) const { return bindings_.Find(name); }

  // False when no string or bytes field has that name; the value reaches the message at the next pack. The name is
  // looked up as given, so a literal key builds no string.
  bool setString(std::string_view name, const std::string& value) {
    std::string* staged = StagedByName(name);
    if (staged == nullptr) return false;
    *staged = value;
    return true;
  }

  // "" gives a fresh default message; bytes that do not parse leave no message.
  void UnpackInstance(const std::string& bytes) {
    bindings_.Clear();
    if (bytes.empty()) {
      InitInstance();
      return;
    }
    DeinitInstance();
    message_ = unpack_(nullptr, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  }
  void reset() {
    InitInstance();
    bindings_.Clear();
  }

 private:
  const ProtobufCMessage* Base() const { return reinterpret_cast<const ProtobufCMessage*>(message_); }
  template <typename F>
  F* At(unsigned offset) const {
    return reinterpret_cast<F*>(reinterpret_cast<char*>(message_) + offset);
  }

  // The staged value of the singular string or bytes field of that name, bound on first use.
  std::string* StagedByName(std::string_view name) const {
    if (message_ == nullptr || name.empty()) return nullptr;
    const ProtobufCFieldDescriptor* field = FindProtobufField(Base(), name, false);
    if (field == nullptr) return nullptr;
    if (field->type == PROTOBUF_C_TYPE_BYTES) return StagedValue(name, At<ProtobufCBinaryData>(field->offset));
    return StagedValue(name, At<char*>(field->offset));
  }

  // The wrapper bound under `name`; when there is none and every field pointer is given, one bound on them.
  template <typename... Field>
  ProtobufWrapper* Bind(std::string_view name, Field*... field) const {
    if (name.empty()) return nullptr;
    if (ProtobufWrapper* bound = bindings_.Find(name)) return bound;
    const bool missing = ((field == nullptr) || ...);
    if (missing) return nullptr;
    return bindings_.Add(name, field...);
  }
  template <typename Field>
  std::string* StagedValue(std::string_view name, Field* field) const {
    ProtobufWrapper* bound = Bind(name, field);
    return bound == nullptr ? nullptr : &bound->value();
  }
  template <typename Count, typename Array>
  std::vector<std::string>* StagedList(const std::string& name, Count* count, Array* array) const {
    ProtobufWrapper* bound = Bind(name, count, array);
    return bound == nullptr ? nullptr : &bound->list();
  }

  InitFunction init_;
  PackedSizeFunction packed_size_;
  PackFunction pack_;
  UnpackFunction unpack_;
  FreeFunction free_;
  T* message_ = nullptr;
  mutable ProtobufBindings bindings_;
};

}  // namespace base
}  // namespace kelto
