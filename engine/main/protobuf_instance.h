#pragma once

// Name-keyed access to the string, bytes and repeated string/bytes fields of one protobuf-c message. A field is
// bound to a staged value on first use; packing writes every staged value back first. Other fields stay as loaded.

#include <protobuf-c/protobuf-c.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelto {
namespace base {

// One field bound to a staged text (or list of texts), filled with the field's value when bound.
class ProtobufWrapper {
 public:
  ProtobufWrapper(ProtobufCMessage* message, const ProtobufCFieldDescriptor* field);
  // Writes the staged value back as newly allocated copies, freeing the old storage.
  void Pack();

  std::string value;
  std::vector<std::string> values;

 private:
  ProtobufCMessage* message_;
  const ProtobufCFieldDescriptor* field_;
};

class ProtobufInstance {
 public:
  explicit ProtobufInstance(const ProtobufCMessageDescriptor* descriptor);
  virtual ~ProtobufInstance();
  ProtobufInstance(const ProtobufInstance&) = delete;
  ProtobufInstance& operator=(const ProtobufInstance&) = delete;

  // The packed message after writing back every staged value; "" when it packs to nothing.
  virtual void PackInstance(std::string& out);
  // The staged text of the first singular string or bytes field named by the key (ASCII case ignored), or null.
  virtual std::string* getString(const std::string& key);
  // The same for repeated string or bytes fields.
  std::vector<std::string>* getStringList(const std::string& key);
  // Forgets every binding; "" gives a fresh message, bytes that do not parse give no message.
  void UnpackInstance(const std::string& bytes);
  void reset();
  bool has_message() const { return message_ != nullptr; }

 private:
  const ProtobufCFieldDescriptor* FindField(const std::string& key, bool repeated) const;
  ProtobufWrapper* Bind(const std::string& key, bool repeated);
  void FreeMessage();

  const ProtobufCMessageDescriptor* descriptor_;
  ProtobufCMessage* message_ = nullptr;
  std::map<std::string, std::unique_ptr<ProtobufWrapper>> wrappers_;
};

}  // namespace base
}  // namespace kelto
