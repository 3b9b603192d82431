#pragma once

#include <cjson/cJSON.h>

#include <string>

namespace kelto {
namespace commons {
namespace cjson {

// An owning (or borrowing) handle over one cJSON tree. Not locked: one thread at a time.
class JsonWrapper {
 public:
  JsonWrapper() = default;
  explicit JsonWrapper(const char* text);
  explicit JsonWrapper(const std::string& text);
  JsonWrapper(cJSON* node, bool owner) : node_(node), owner_(owner) {}
  JsonWrapper(const JsonWrapper& other);
  JsonWrapper& operator=(const JsonWrapper& other);
  JsonWrapper(JsonWrapper&& other) noexcept;
  JsonWrapper& operator=(JsonWrapper&& other) noexcept;
  ~JsonWrapper();

  // Drops the tree; a non-empty valid text becomes the new owned tree, anything else leaves it empty.
  void parse(const char* text);
  // A deep copy the caller owns, or null.
  cJSON* duplicate() const;
  // Takes ownership of the node.
  void assign(cJSON* node);
  // Gives up an owned tree to the caller; a borrowed node is kept and null is returned.
  cJSON* release();
  bool isValid() const { return node_ != nullptr; }
  cJSON* node() const { return node_; }

  void setObjectType();
  void setArrayType();

  cJSON* findNode(const char* key) const;
  cJSON* findNode(const char* key, int type) const;
  cJSON* findNode(int index) const;
  JsonWrapper getChild() const;
  JsonWrapper getNext() const;
  // Detached member, owned by the caller, or null.
  cJSON* detachItemFromObject(const char* key);
  bool eraseNode(const char* key);
  bool addItemToArray(cJSON* node);
  bool addItemToObject(const char* key, cJSON* node);
  int getArraySize() const;
  const char* getName() const;

  int getIntValue(const char* key, int default_value) const;
  const char* getStringValue(const char* key, const char* default_value) const;
  const char* getStringValue(int index, const char* default_value) const;
  const char* getStringValue(const char* default_value) const;
  bool isString() const;
  bool isObject() const;
  bool isArray() const;
  bool isString(int index) const;
  bool isObject(int index) const;

  void setIntValue(int value);
  void setUIntValue(unsigned value);
  void setDoubleValue(double value);
  void setBooleanValue(bool value);
  void setStringValue(const char* value);
  void setObjectValue(const char* key, const JsonWrapper& other);
  void setObjectValue(const char* key, const cJSON* node);

  // A string node gives its raw text; other nodes their JSON text; "" when empty.
  std::string toString(bool formatted) const;

 private:
  void drop();

  cJSON* node_ = nullptr;
  bool owner_ = true;
};

}  // namespace cjson

namespace json {

// The node's text when it is a JSON string.
bool get_string(const cJSON* node, std::string& out);
int get_array_size(const cJSON* node);
cJSON* get_array_item(const cJSON* node, int index);
// Makes the wrapper a JSON string / number.
void set_string(cjson::JsonWrapper& wrapper, const std::string& text);
void set_int(cjson::JsonWrapper& wrapper, int value);
// Makes the wrapper a deep copy of the node.
void copy(const cJSON* node, cjson::JsonWrapper& wrapper);
// Parses text into the wrapper; false (and an empty wrapper) for malformed text.
bool from_string(cjson::JsonWrapper& wrapper, const std::string& text);

}  // namespace json
}  // namespace commons
}  // namespace kelto
