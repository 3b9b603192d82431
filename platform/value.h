#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace plat {

// The platform's property-list objects: null, numbers that remember the type they were made
// from, texts, arrays and dictionaries. Values are copied, never shared.
class Value {
 public:
  enum class Kind { Null, Number, String, Array, Dictionary };
  using Array = std::vector<Value>;
  using Dictionary = std::map<std::string, Value>;

  Value() = default;
  Value(const char* text) : kind_(Kind::String), text_(text) {}
  Value(std::string text) : kind_(Kind::String), text_(std::move(text)) {}
  Value(Array items) : kind_(Kind::Array), array_(std::move(items)) {}
  Value(Dictionary entries) : kind_(Kind::Dictionary), dictionary_(std::move(entries)) {}

  // A boolean is a char number ('c') holding 0 or 1 that JSON writes as true or false.
  static Value boolean(bool value);
  // The type letter follows the argument's type: c s i q, C S I Q, f d.
  static Value number(int8_t value) { return integer('c', value); }
  static Value number(int16_t value) { return integer('s', value); }
  static Value number(int32_t value) { return integer('i', value); }
  static Value number(int64_t value) { return integer('q', value); }
  static Value number(uint8_t value) { return integer('C', value); }
  static Value number(uint16_t value) { return integer('S', value); }
  static Value number(uint32_t value) { return integer('I', value); }
  static Value number(uint64_t value) { return integer('Q', static_cast<int64_t>(value)); }
  static Value number(float value);
  static Value number(double value);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isNumber() const { return kind_ == Kind::Number; }
  bool isString() const { return kind_ == Kind::String; }
  bool isArray() const { return kind_ == Kind::Array; }
  bool isDictionary() const { return kind_ == Kind::Dictionary; }
  bool isBoolean() const { return kind_ == Kind::Number && boolean_; }

  // The number's type letter; 0 for anything else.
  char objCType() const { return kind_ == Kind::Number ? type_ : 0; }
  // Numbers convert; a text gives its leading decimal number; anything else 0.
  int64_t longLongValue() const;
  uint64_t unsignedLongLongValue() const;
  int32_t intValue() const { return static_cast<int32_t>(longLongValue()); }
  double doubleValue() const;
  bool boolValue() const { return longLongValue() != 0 || doubleValue() != 0; }

  // Texts for a text, "" for anything else.
  const std::string& string() const { return text_; }
  const Array& array() const { return array_; }
  const Dictionary& dictionary() const { return dictionary_; }
  // The entry of a dictionary; null for a missing key or a value that is no dictionary.
  const Value* find(const std::string& key) const;
  // Makes the value a dictionary when it is not one.
  void set(const std::string& key, Value value);

  // What "%@" prints: a text as it is, a number in decimal, anything else as JSON.
  std::string description() const;
  // Leading white space, a sign and decimal digits of the text; 0 when there are none.
  static int64_t integerValueOfText(const std::string& text);

  // Any JSON value, top-level fragments included; none when the text is not JSON or not UTF-8.
  static std::optional<Value> fromJSON(const std::string& text);
  // Compact JSON text.
  std::string toJSON() const;

  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }

 private:
  static Value integer(char type, int64_t bits);

  Kind kind_ = Kind::Null;
  char type_ = 0;
  bool boolean_ = false;
  int64_t bits_ = 0;   // integer types; 'Q' keeps the same bits
  double real_ = 0;    // 'f' and 'd'
  std::string text_;
  Array array_;
  Dictionary dictionary_;
};

}  // namespace plat
