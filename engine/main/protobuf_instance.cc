#include "engine/main/protobuf_instance.h"

#include <cctype>
#include <cstring>

namespace kelto {
namespace base {
namespace {

std::string CopyOf(const ProtobufCBinaryData& bytes) {
  if (bytes.len == 0 || bytes.data == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(bytes.data), bytes.len);
}

bool SameChar(char a, char b) {
  return a == b || std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
}

bool SameName(const char* a, size_t a_length, const char* b, size_t b_length) {
  if (a_length != b_length) return false;
  for (size_t i = 0; i < a_length; ++i) {
    if (!SameChar(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

ProtobufWrapper::ProtobufWrapper(size_t* count, char*** strings) : count_(count), strings_(strings) {
  if (count_ == nullptr || strings_ == nullptr || *count_ == 0 || *strings_ == nullptr) return;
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
  if (count_ != nullptr && strings_ != nullptr) {
    if (*strings_ != nullptr) {
      for (size_t i = 0; i < *count_; ++i) std::free((*strings_)[i]);
    }
    std::free(*strings_);
    *strings_ = nullptr;
    *count_ = 0;
    if (list_.empty()) return;
    *count_ = list_.size();
    *strings_ = static_cast<char**>(std::malloc(list_.size() * sizeof(char*)));
    for (size_t i = 0; i < list_.size(); ++i) TransformStringToCharPtrDeep(&(*strings_)[i], list_[i]);
  } else if (string_ != nullptr) {
    if (*string_ != protobuf_c_empty_string) std::free(*string_);
    TransformStringToCharPtrDeep(string_, value_);
  } else if (bytes_ != nullptr) {
    std::free(bytes_->data);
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

bool ProtobufNamesEqual(const std::string& a, const std::string& b) {
  return SameName(a.data(), a.size(), b.data(), b.size());
}

const ProtobufCFieldDescriptor* FindProtobufField(const ProtobufCMessage* message, const std::string& name,
                                                  bool repeated) {
  const ProtobufCMessageDescriptor* descriptor = message->descriptor;
  for (unsigned i = 0; i < descriptor->n_fields; ++i) {
    const ProtobufCFieldDescriptor* field = &descriptor->fields[i];
    if ((field->label == PROTOBUF_C_LABEL_REPEATED) != repeated) continue;
    if (!SameName(field->name, std::strlen(field->name), name.data(), name.size())) continue;
    if (field->type == PROTOBUF_C_TYPE_BYTES || field->type == PROTOBUF_C_TYPE_STRING) return field;
  }
  return nullptr;
}

}  // namespace base
}  // namespace kelto
