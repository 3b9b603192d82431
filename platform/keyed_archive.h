#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace plat {

// One object's values under text keys, tagged with the object's class name; objects nest. It
// turns into bytes and back, so a model object can be kept on disk and read again.
//
// A model type T takes part with `static constexpr const char* kClassName`,
// `void encodeWithCoder(KeyedArchive&) const` and
// `static std::shared_ptr<T> initWithCoder(const KeyedArchive&)`.
class KeyedArchive {
 public:
  explicit KeyedArchive(std::string className) : className_(std::move(className)) {}

  const std::string& className() const { return className_; }

  void encodeInt32(const std::string& key, int32_t value) { values_[key] = value; }
  void encodeDouble(const std::string& key, double value) { values_[key] = value; }
  void encodeBool(const std::string& key, bool value) { values_[key] = value; }
  void encodeString(const std::string& key, const std::string& value) { values_[key] = value; }
  void encodeObject(const std::string& key, const KeyedArchive& object) {
    values_[key] = std::make_shared<const KeyedArchive>(object);
  }

  // 0, false or none when the key is missing or holds another kind of value.
  int32_t decodeInt32(const std::string& key) const;
  double decodeDouble(const std::string& key) const;
  bool decodeBool(const std::string& key) const;
  std::optional<std::string> decodeString(const std::string& key) const;
  // The nested object, when the key holds one of that class.
  const KeyedArchive* decodeObject(const std::string& key, const std::string& className) const;

  std::string data() const;
  // None for bytes that are not exactly one archive.
  static std::optional<KeyedArchive> fromData(const std::string& data);

  // A null object encodes nothing, so it decodes as null.
  template <typename T>
  void encodeObject(const std::string& key, const std::shared_ptr<T>& object) {
    if (!object) return;
    KeyedArchive nested(T::kClassName);
    object->encodeWithCoder(nested);
    encodeObject(key, nested);
  }

  template <typename T>
  std::shared_ptr<T> decodeObject(const std::string& key) const {
    const KeyedArchive* nested = decodeObject(key, T::kClassName);
    return nested ? T::initWithCoder(*nested) : nullptr;
  }

  template <typename T>
  static std::string archivedDataWithRootObject(const T& object) {
    KeyedArchive root(T::kClassName);
    object.encodeWithCoder(root);
    return root.data();
  }

  // Null for unreadable bytes or an archive of another class.
  template <typename T>
  static std::shared_ptr<T> unarchiveObjectWithData(const std::string& data) {
    std::optional<KeyedArchive> root = fromData(data);
    if (!root || root->className() != T::kClassName) return nullptr;
    return T::initWithCoder(*root);
  }

 private:
  using Value = std::variant<int32_t, double, bool, std::string, std::shared_ptr<const KeyedArchive>>;

  template <typename V>
  const V* find(const std::string& key) const;
  void write(std::string& out) const;
  friend class KeyedArchiveReader;

  std::string className_;
  std::map<std::string, Value> values_;
};

}  // namespace plat
