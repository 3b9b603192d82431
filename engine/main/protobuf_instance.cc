#include "engine/main/protobuf_instance.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace kelto {
namespace base {
namespace {

template <typename T>
T& Member(ProtobufCMessage* message, unsigned offset) {
  return *reinterpret_cast<T*>(reinterpret_cast<char*>(message) + offset);
}

bool SameIgnoringCase(const char* a, const std::string& b) {
  size_t length = std::strlen(a);
  if (length != b.size()) return false;
  for (size_t i = 0; i < length; ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

char* CopyText(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

ProtobufCBinaryData CopyBytes(const std::string& bytes) {
  ProtobufCBinaryData data = {bytes.size(), nullptr};
  if (!bytes.empty()) {
    data.data = static_cast<uint8_t*>(std::malloc(bytes.size()));
    std::memcpy(data.data, bytes.data(), bytes.size());
  }
  return data;
}

void FreeText(const ProtobufCFieldDescriptor* field, char* text) {
  if (text != nullptr && text != protobuf_c_empty_string && text != field->default_value) std::free(text);
}

}  // namespace

ProtobufWrapper::ProtobufWrapper(ProtobufCMessage* message, const ProtobufCFieldDescriptor* field)
    : message_(message), field_(field) {
  bool text = field_->type == PROTOBUF_C_TYPE_STRING;
  if (field_->label == PROTOBUF_C_LABEL_REPEATED) {
    size_t count = Member<size_t>(message_, field_->quantifier_offset);
    for (size_t i = 0; i < count; ++i) {
      if (text) {
        const char* item = Member<char**>(message_, field_->offset)[i];
        values.emplace_back(item == nullptr ? "" : item);
      } else {
        const ProtobufCBinaryData& item = Member<ProtobufCBinaryData*>(message_, field_->offset)[i];
        values.emplace_back(reinterpret_cast<const char*>(item.data), item.len);
      }
    }
  } else if (text) {
    const char* item = Member<char*>(message_, field_->offset);
    value = item == nullptr ? "" : item;
  } else {
    const ProtobufCBinaryData& item = Member<ProtobufCBinaryData>(message_, field_->offset);
    value.assign(reinterpret_cast<const char*>(item.data), item.len);
  }
}

void ProtobufWrapper::Pack() {
  bool text = field_->type == PROTOBUF_C_TYPE_STRING;
  if (field_->label == PROTOBUF_C_LABEL_REPEATED) {
    size_t& count = Member<size_t>(message_, field_->quantifier_offset);
    if (text) {
      char**& items = Member<char**>(message_, field_->offset);
      for (size_t i = 0; i < count; ++i) FreeText(field_, items[i]);
      std::free(items);
      items = values.empty() ? nullptr : static_cast<char**>(std::malloc(values.size() * sizeof(char*)));
      for (size_t i = 0; i < values.size(); ++i) items[i] = CopyText(values[i]);
    } else {
      ProtobufCBinaryData*& items = Member<ProtobufCBinaryData*>(message_, field_->offset);
      for (size_t i = 0; i < count; ++i) std::free(items[i].data);
      std::free(items);
      items = values.empty() ? nullptr
                             : static_cast<ProtobufCBinaryData*>(std::malloc(values.size() * sizeof(ProtobufCBinaryData)));
      for (size_t i = 0; i < values.size(); ++i) items[i] = CopyBytes(values[i]);
    }
    count = values.size();
  } else if (text) {
    char*& item = Member<char*>(message_, field_->offset);
    FreeText(field_, item);
    item = CopyText(value);
  } else {
    ProtobufCBinaryData& item = Member<ProtobufCBinaryData>(message_, field_->offset);
    std::free(item.data);
    item = CopyBytes(value);
  }
}

ProtobufInstance::ProtobufInstance(const ProtobufCMessageDescriptor* descriptor) : descriptor_(descriptor) { reset(); }

ProtobufInstance::~ProtobufInstance() {
  wrappers_.clear();
  FreeMessage();
}

void ProtobufInstance::FreeMessage() {
  if (message_ != nullptr) protobuf_c_message_free_unpacked(message_, nullptr);
  message_ = nullptr;
}

void ProtobufInstance::reset() {
  wrappers_.clear();
  FreeMessage();
  message_ = static_cast<ProtobufCMessage*>(std::calloc(1, descriptor_->sizeof_message));
  protobuf_c_message_init(descriptor_, message_);
}

void ProtobufInstance::UnpackInstance(const std::string& bytes) {
  if (bytes.empty()) {
    reset();
    return;
  }
  wrappers_.clear();
  FreeMessage();
  message_ = protobuf_c_message_unpack(descriptor_, nullptr, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
}

void ProtobufInstance::PackInstance(std::string& out) {
  out.clear();
  if (message_ == nullptr) return;
  for (auto& entry : wrappers_) entry.second->Pack();
  size_t size = protobuf_c_message_get_packed_size(message_);
  if (size == 0) return;
  out.resize(size);
  protobuf_c_message_pack(message_, reinterpret_cast<uint8_t*>(&out[0]));
}

const ProtobufCFieldDescriptor* ProtobufInstance::FindField(const std::string& key, bool repeated) const {
  for (unsigned i = 0; i < descriptor_->n_fields; ++i) {
    const ProtobufCFieldDescriptor* field = &descriptor_->fields[i];
    if ((field->label == PROTOBUF_C_LABEL_REPEATED) != repeated) continue;
    if (field->type != PROTOBUF_C_TYPE_STRING && field->type != PROTOBUF_C_TYPE_BYTES) continue;
    if (SameIgnoringCase(field->name, key)) return field;
  }
  return nullptr;
}

ProtobufWrapper* ProtobufInstance::Bind(const std::string& key, bool repeated) {
  if (key.empty() || message_ == nullptr) return nullptr;
  auto it = wrappers_.find(key);
  if (it != wrappers_.end()) return it->second.get();
  const ProtobufCFieldDescriptor* field = FindField(key, repeated);
  if (field == nullptr) return nullptr;
  auto wrapper = std::make_unique<ProtobufWrapper>(message_, field);
  ProtobufWrapper* bound = wrapper.get();
  wrappers_[key] = std::move(wrapper);
  return bound;
}

std::string* ProtobufInstance::getString(const std::string& key) {
  ProtobufWrapper* wrapper = Bind(key, false);
  return wrapper == nullptr ? nullptr : &wrapper->value;
}

std::vector<std::string>* ProtobufInstance::getStringList(const std::string& key) {
  ProtobufWrapper* wrapper = Bind(key, true);
  return wrapper == nullptr ? nullptr : &wrapper->values;
}

}  // namespace base
}  // namespace kelto
