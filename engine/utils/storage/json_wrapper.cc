/*
 * Wraps cJSON trees in a handle that either owns its node or only borrows it. Parsing, assigning
 * and the type setters drop the old tree and leave an owned one, while child and sibling access
 * returns borrowed views that are valid only as long as the tree they point into. Lookups accept
 * an empty wrapper and answer null or the default. The json functions at the end offer the same
 * operations on raw nodes and wrappers.
 */
#include "engine/utils/storage/json_wrapper.h"

namespace kelto {
namespace commons {
namespace cjson {

JsonWrapper::JsonWrapper(const char* text) { parse(text); }

JsonWrapper::JsonWrapper(const std::string& text) { parse(text.c_str()); }

// The copy is deep and owned even when the source only borrows its node.
JsonWrapper::JsonWrapper(const JsonWrapper& other) : node_(other.duplicate()), owner_(true) {}

JsonWrapper& JsonWrapper::operator=(const JsonWrapper& other) {
  // The duplicate is made before assign drops the old tree, so the source may be a view into that
  // tree.
  if (this != &other) assign(other.duplicate());
  return *this;
}

JsonWrapper::JsonWrapper(JsonWrapper&& other) noexcept : node_(other.node_), owner_(other.owner_) {
  other.node_ = nullptr;
  other.owner_ = false;
}

JsonWrapper& JsonWrapper::operator=(JsonWrapper&& other) noexcept {
  if (this != &other) {
    drop();
    node_ = other.node_;
    owner_ = other.owner_;
    other.node_ = nullptr;
    other.owner_ = false;
  }
  return *this;
}

JsonWrapper::~JsonWrapper() { drop(); }

void JsonWrapper::drop() {
  // A borrowed node is only forgotten; the tree's owner deletes it.
  if (owner_ && node_) cJSON_Delete(node_);
  node_ = nullptr;
}

void JsonWrapper::parse(const char* text) {
  drop();
  // Set even when parsing fails, so a wrapper that was borrowing becomes an empty owner.
  owner_ = true;
  if (text && *text) node_ = cJSON_Parse(text);
}

cJSON* JsonWrapper::duplicate() const { return node_ ? cJSON_Duplicate(node_, 1) : nullptr; }

void JsonWrapper::assign(cJSON* node) {
  drop();
  node_ = node;
  owner_ = true;
}

cJSON* JsonWrapper::release() {
  if (!owner_) return nullptr;
  cJSON* node = node_;
  node_ = nullptr;
  owner_ = false;
  return node;
}

void JsonWrapper::setObjectType() { assign(cJSON_CreateObject()); }
void JsonWrapper::setArrayType() { assign(cJSON_CreateArray()); }

cJSON* JsonWrapper::findNode(const char* key) const {
  if (!key || !*key || !node_) return nullptr;
  // cJSON matches names here without regard to case, so "Id" also finds "id".
  return cJSON_GetObjectItem(node_, key);
}

cJSON* JsonWrapper::findNode(const char* key, int type) const {
  cJSON* node = findNode(key);
  // The low byte holds the kind and higher bits hold cJSON's flags, so the mask lets a flagged
  // node match. True and false are separate kinds.
  return node && (node->type & 0xFF) == type ? node : nullptr;
}

cJSON* JsonWrapper::findNode(int index) const { return node_ ? cJSON_GetArrayItem(node_, index) : nullptr; }

// With getNext this walks a container: start at the child and step on until isValid is false.
JsonWrapper JsonWrapper::getChild() const { return JsonWrapper(node_ ? node_->child : nullptr, false); }
JsonWrapper JsonWrapper::getNext() const { return JsonWrapper(node_ ? node_->next : nullptr, false); }

cJSON* JsonWrapper::detachItemFromObject(const char* key) {
  if (!node_ || !key) return nullptr;
  return cJSON_DetachItemFromObject(node_, key);
}

bool JsonWrapper::eraseNode(const char* key) {
  cJSON* node = detachItemFromObject(key);
  if (!node) return false;
  cJSON_Delete(node);
  return true;
}

// On false the node still belongs to the caller.
bool JsonWrapper::addItemToArray(cJSON* node) {
  if (!node_ || !node) return false;
  cJSON_AddItemToArray(node_, node);
  return true;
}

bool JsonWrapper::addItemToObject(const char* key, cJSON* node) {
  if (!node_ || !node || !key) return false;
  // Appends without looking for the key, so an existing member of that name stays and is found
  // first; setObjectValue replaces instead.
  cJSON_AddItemToObject(node_, key, node);
  return true;
}

// Counts children, so an object gives its number of members.
int JsonWrapper::getArraySize() const { return node_ ? cJSON_GetArraySize(node_) : 0; }

const char* JsonWrapper::getName() const { return node_ ? node_->string : nullptr; }

int JsonWrapper::getIntValue(const char* key, int default_value) const {
  cJSON* node = findNode(key);
  // A fraction is cut off: a parsed 3.7 reads as 3.
  return node && cJSON_IsNumber(node) ? node->valueint : default_value;
}

const char* JsonWrapper::getStringValue(const char* key, const char* default_value) const {
  cJSON* node = findNode(key);
  // The text belongs to the tree and lasts only as long as the node does.
  return node && cJSON_IsString(node) ? node->valuestring : default_value;
}

const char* JsonWrapper::getStringValue(int index, const char* default_value) const {
  cJSON* node = findNode(index);
  return node ? node->valuestring : default_value;
}

const char* JsonWrapper::getStringValue(const char* default_value) const {
  return node_ && cJSON_IsString(node_) ? node_->valuestring : default_value;
}

bool JsonWrapper::isString() const { return node_ && cJSON_IsString(node_); }
bool JsonWrapper::isObject() const { return node_ && cJSON_IsObject(node_); }
bool JsonWrapper::isArray() const { return node_ && cJSON_IsArray(node_); }
bool JsonWrapper::isString(int index) const {
  cJSON* node = findNode(index);
  return node && cJSON_IsString(node);
}
bool JsonWrapper::isObject(int index) const {
  cJSON* node = findNode(index);
  return node && cJSON_IsObject(node);
}

void JsonWrapper::setIntValue(int value) {
  // Changing a number in place keeps its name and links, so a borrowed member updates the tree it
  // sits in. Any other kind is replaced by a new, separate node, and a tree that was borrowed from
  // stays as it was.
  if (node_ && cJSON_IsNumber(node_)) {
    node_->valueint = value;
    // Both fields must agree: getIntValue reads valueint, while cJSON prints from valuedouble.
    node_->valuedouble = value;
  } else {
    assign(cJSON_CreateNumber(value));
  }
}

void JsonWrapper::setUIntValue(unsigned value) { setDoubleValue(value); }

void JsonWrapper::setDoubleValue(double value) {
  if (node_ && cJSON_IsNumber(node_)) {
    node_->valuedouble = value;
    node_->valueint = static_cast<int>(value);
  } else {
    assign(cJSON_CreateNumber(value));
  }
}

void JsonWrapper::setBooleanValue(bool value) {
  if (node_ && cJSON_IsBool(node_)) {
    // Only the kind byte changes. The flags above it tell cJSON_Delete what it may free: 0x202,
    // true with a constant key, becomes 0x201 for false.
    node_->type = (node_->type & ~0xFF) | (value ? cJSON_True : cJSON_False);
  } else {
    assign(cJSON_CreateBool(value));
  }
}

// The new node is created before the old tree is dropped, so value may point into that tree.
void JsonWrapper::setStringValue(const char* value) { assign(cJSON_CreateString(value ? value : "")); }

void JsonWrapper::setObjectValue(const char* key, const JsonWrapper& other) { setObjectValue(key, other.node_); }

void JsonWrapper::setObjectValue(const char* key, const cJSON* node) {
  if (!key || !node || !node_) return;
  // Copying first leaves the caller's node untouched and lets a tree be stored inside itself
  // without a cycle.
  cJSON* copy = cJSON_Duplicate(node, 1);
  if (!copy) return;
  if (cJSON_GetObjectItem(node_, key)) {
    cJSON_ReplaceItemInObject(node_, key, copy);
  } else {
    cJSON_AddItemToObject(node_, key, copy);
  }
}

std::string JsonWrapper::toString(bool formatted) const {
  if (!node_) return "";
  // Raw text has no quotes or escapes, so this result is not JSON that parse could read back.
  if (cJSON_IsString(node_)) return node_->valuestring ? node_->valuestring : "";
  char* text = formatted ? cJSON_Print(node_) : cJSON_PrintUnformatted(node_);
  if (!text) return "";
  std::string out(text);
  // cJSON allocated the buffer, so it is released through cJSON as well.
  cJSON_free(text);
  return out;
}

}  // namespace cjson

namespace json {

bool get_string(const cJSON* node, std::string& out) {
  if (!node || !cJSON_IsString(node) || !node->valuestring) return false;
  out = node->valuestring;
  return true;
}

int get_array_size(const cJSON* node) { return node ? cJSON_GetArraySize(node) : 0; }

cJSON* get_array_item(const cJSON* node, int index) { return node ? cJSON_GetArrayItem(node, index) : nullptr; }

void set_string(cjson::JsonWrapper& wrapper, const std::string& text) { wrapper.setStringValue(text.c_str()); }

// Makes a new node each time, unlike setIntValue, so a tree the wrapper borrowed from is not
// changed.
void set_int(cjson::JsonWrapper& wrapper, int value) { wrapper.assign(cJSON_CreateNumber(value)); }

void copy(const cJSON* node, cjson::JsonWrapper& wrapper) {
  // Duplicated before the old tree is dropped, so the node may lie inside it; a null node empties
  // the wrapper.
  wrapper.assign(node ? cJSON_Duplicate(node, 1) : nullptr);
}

bool from_string(cjson::JsonWrapper& wrapper, const std::string& text) {
  wrapper.parse(text.c_str());
  // The text null parses to a real node, so it counts as valid.
  return wrapper.isValid();
}

}  // namespace json
}  // namespace commons
}  // namespace kelto
