#pragma once

// Owned access to one protobuf-c message: string, bytes and repeated string/bytes fields are found by name (ASCII
// case ignored), staged as owned strings and written back into the C structure when the message is packed.

#include <protobuf-c/protobuf-c.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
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
const ProtobufCFieldDescriptor* FindProtobufField(const ProtobufCMessage* message, const std::string& name,
                                                  bool repeated);
bool ProtobufNamesEqual(const std::string& a, const std::string& b);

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
    bindings_.clear();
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
    if (!name.empty()) {
      auto it = bindings_.find(name);
      if (it != bindings_.end()) it->second.Pack();
      return;
    }
    for (auto& binding : bindings_) binding.second.Pack();
  }

  std::string* getString(const std::string& name) override {
    return static_cast<const ProtobufInstance*>(this)->getString(name);
  }
  std::string* getString(const std::string& name) const {
    if (message_ == nullptr || name.empty()) return nullptr;
    const ProtobufCFieldDescriptor* field = FindProtobufField(Base(), name, false);
    if (field == nullptr) return nullptr;
    if (field->type == PROTOBUF_C_TYPE_BYTES) return getString(name, At<ProtobufCBinaryData>(field->offset));
    return getString(name, At<char*>(field->offset));
  }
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

  ProtobufWrapper* getWrapper(const std::string& name) const {
    auto it = bindings_.find(name);
    return it == bindings_.end() ? nullptr : &it->second;
  }

  // False when no string or bytes field has that name; the value reaches the message at the next pack.
  bool setString(const std::string& name, const std::string& value) {
    std::string* staged = static_cast<ProtobufInterface*>(this)->getString(name);
    if (staged == nullptr) return false;
    *staged = value;
    return true;
  }

  // "" gives a fresh default message; bytes that do not parse leave no message.
  void UnpackInstance(const std::string& bytes) {
    bindings_.clear();
    if (bytes.empty()) {
      InitInstance();
      return;
    }
    DeinitInstance();
    message_ = unpack_(nullptr, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  }
  void reset() {
    InitInstance();
    bindings_.clear();
  }

  static bool caseInSensStringCompare(const std::string& a, const std::string& b) { return ProtobufNamesEqual(a, b); }

 private:
  const ProtobufCMessage* Base() const { return reinterpret_cast<const ProtobufCMessage*>(message_); }
  template <typename F>
  F* At(unsigned offset) const {
    return reinterpret_cast<F*>(reinterpret_cast<char*>(message_) + offset);
  }

  template <typename... Field>
  ProtobufWrapper* Bind(const std::string& name, Field... field) const {
    if (name.empty()) return nullptr;
    auto it = bindings_.find(name);
    if (it != bindings_.end()) return nullptr;
    return &bindings_.emplace(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(field...))
                .first->second;
  }
  template <typename Field>
  std::string* StagedValue(const std::string& name, Field* field) const {
    if (name.empty()) return nullptr;
    if (ProtobufWrapper* bound = getWrapper(name)) return &bound->value();
    if (field == nullptr) return nullptr;
    return &Bind(name, field)->value();
  }
  template <typename Array>
  std::vector<std::string>* StagedList(const std::string& name, size_t* count, Array* array) const {
    if (name.empty()) return nullptr;
    if (ProtobufWrapper* bound = getWrapper(name)) return &bound->list();
    if (count == nullptr || array == nullptr) return nullptr;
    return &Bind(name, count, array)->list();
  }

  InitFunction init_;
  PackedSizeFunction packed_size_;
  PackFunction pack_;
  UnpackFunction unpack_;
  FreeFunction free_;
  T* message_ = nullptr;
  mutable std::map<std::string, ProtobufWrapper> bindings_;
};

}  // namespace base
}  // namespace kelto
