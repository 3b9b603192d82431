/*
 * Turns a tree of KeyedArchive objects into bytes and back. data() puts down the magic once and
 * write() recurses through nested objects; fromData() hands the bytes to KeyedArchiveReader, whose
 * cursor only moves forward and which gives up the whole archive at the first malformed field.
 * Both directions keep to the key order of std::map, and the decode methods look a value up by key
 * and exact kind.
 */
#include "platform/keyed_archive.h"

#include <cstring>

namespace plat {

namespace {

// "QXKA", format 1, then the root object. An object is its class name, the number of entries and
// the entries in key order; an entry is its key, a one-byte kind and the value. Texts carry a
// 32-bit length, numbers are big-endian, doubles travel as their bits.
constexpr char kMagic[] = "QXKA\x01";
// Given by hand because the literal also carries a terminating zero, which is not written.
constexpr size_t kMagicSize = 5;
constexpr char kInt32 = 'i';
constexpr char kDouble = 'd';
constexpr char kBool = 'b';
constexpr char kString = 's';
constexpr char kObject = 'o';
// Deeper nesting than any model needs is refused rather than followed down the stack.
constexpr int kMaxDepth = 16;

// Highest byte first: 258 in 4 bytes shifts by 24, 16, 8 and 0 and gives 00 00 01 02.
void putUint(std::string& out, uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

void putText(std::string& out, const std::string& text) {
  putUint(out, text.size(), 4);
  out += text;
}

}  // namespace

// Borrows the bytes, so they must outlive the reader. pos_ never passes data_.size(), which keeps
// the subtractions in the bounds checks from wrapping.
class KeyedArchiveReader {
 public:
  explicit KeyedArchiveReader(const std::string& data) : data_(data) {}

  std::optional<KeyedArchive> root() {
    // Input shorter than the magic compares unequal too, so pos_ is set only when five bytes are
    // there.
    if (data_.compare(0, kMagicSize, kMagic, kMagicSize) != 0) return std::nullopt;
    pos_ = kMagicSize;
    std::optional<KeyedArchive> object = readObject(0);
    // Bytes left over after the root object make the archive invalid.
    if (!object || pos_ != data_.size()) return std::nullopt;
    return object;
  }

 private:
  bool readUint(uint64_t& value, int bytes) {
    if (data_.size() - pos_ < static_cast<size_t>(bytes)) return false;
    value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<unsigned char>(data_[pos_++]);
    return true;
  }

  bool readText(std::string& text) {
    uint64_t size = 0;
    // The claimed length is held against what remains before anything is copied, so a false length
    // cannot cause a huge allocation.
    if (!readUint(size, 4) || data_.size() - pos_ < size) return false;
    text.assign(data_, pos_, size);
    pos_ += size;
    return true;
  }

  std::optional<KeyedArchive> readObject(int depth) {
    std::string className;
    uint64_t count = 0;
    // The root is depth 0, so objects at depths 0 to 16 are read and one at 17 is refused.
    if (depth > kMaxDepth || !readText(className) || !readUint(count, 4)) return std::nullopt;
    KeyedArchive object(className);
    // Nothing is reserved from count; one that is too large ends at the first read past the data.
    for (uint64_t i = 0; i < count; ++i) {
      std::string key;
      uint64_t kind = 0;
      // Keys come in strictly rising order, so one object has one way to be written.
      if (!readText(key) || !readUint(kind, 1)) return std::nullopt;
      // After "b", both "a" and a second "b" are refused. The last map entry is the previous key,
      // because accepted keys only rise.
      if (!object.values_.empty() && key <= object.values_.rbegin()->first) return std::nullopt;
      uint64_t bits = 0;
      switch (static_cast<char>(kind)) {
        case kInt32:
          if (!readUint(bits, 4)) return std::nullopt;
          // Through uint32_t so that negative numbers return: ff ff ff ff becomes -1.
          object.values_[key] = static_cast<int32_t>(static_cast<uint32_t>(bits));
          break;
        case kDouble: {
          if (!readUint(bits, 8)) return std::nullopt;
          double value;
          std::memcpy(&value, &bits, sizeof value);
          object.values_[key] = value;
          break;
        }
        case kBool:
          if (!readUint(bits, 1) || bits > 1) return std::nullopt;
          object.values_[key] = bits == 1;
          break;
        case kString: {
          std::string text;
          if (!readText(text)) return std::nullopt;
          object.values_[key] = std::move(text);
          break;
        }
        case kObject: {
          std::optional<KeyedArchive> nested = readObject(depth + 1);
          if (!nested) return std::nullopt;
          // Held as shared const, so copying an archive shares its nested objects instead of
          // cloning them.
          object.values_[key] = std::make_shared<const KeyedArchive>(std::move(*nested));
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return object;
  }

  const std::string& data_;
  size_t pos_ = 0;
};

template <typename V>
const V* KeyedArchive::find(const std::string& key) const {
  auto it = values_.find(key);
  // get_if gives null for another kind, so an int32 stored under the key is not found as a double;
  // nothing is converted.
  return it == values_.end() ? nullptr : std::get_if<V>(&it->second);
}

int32_t KeyedArchive::decodeInt32(const std::string& key) const {
  const int32_t* value = find<int32_t>(key);
  return value ? *value : 0;
}

double KeyedArchive::decodeDouble(const std::string& key) const {
  const double* value = find<double>(key);
  return value ? *value : 0;
}

bool KeyedArchive::decodeBool(const std::string& key) const {
  const bool* value = find<bool>(key);
  return value && *value;
}

std::optional<std::string> KeyedArchive::decodeString(const std::string& key) const {
  const std::string* value = find<std::string>(key);
  if (!value) return std::nullopt;
  return *value;
}

const KeyedArchive* KeyedArchive::decodeObject(const std::string& key, const std::string& className) const {
  const auto* value = find<std::shared_ptr<const KeyedArchive>>(key);
  // The pointer is borrowed from this archive and is good only while the entry lives.
  return value && (*value)->className() == className ? value->get() : nullptr;
}

void KeyedArchive::write(std::string& out) const {
  putText(out, className_);
  putUint(out, values_.size(), 4);
  for (const auto& [key, value] : values_) {
    putText(out, key);
    if (const int32_t* number = std::get_if<int32_t>(&value)) {
      out += kInt32;
      putUint(out, static_cast<uint32_t>(*number), 4);
    } else if (const double* real = std::get_if<double>(&value)) {
      uint64_t bits;
      std::memcpy(&bits, real, sizeof bits);
      out += kDouble;
      putUint(out, bits, 8);
    } else if (const bool* flag = std::get_if<bool>(&value)) {
      out += kBool;
      out += static_cast<char>(*flag ? 1 : 0);
    } else if (const std::string* text = std::get_if<std::string>(&value)) {
      out += kString;
      putText(out, *text);
    } else {
      out += kObject;
      // No length goes before a nested object; the reader finds its end by its entry count.
      std::get<std::shared_ptr<const KeyedArchive>>(value)->write(out);
    }
  }
}

std::string KeyedArchive::data() const {
  std::string out(kMagic, kMagicSize);
  write(out);
  return out;
}

std::optional<KeyedArchive> KeyedArchive::fromData(const std::string& data) {
  return KeyedArchiveReader(data).root();
}

}  // namespace plat
