/*
 * Implements Value and its passage to and from JSON through rapidjson. Reading parses the text,
 * checks the decoded strings, then copies the tree recursively into Values; writing walks a Value
 * the same way into a string buffer. A number lives in bits_ or in real_ and its type letter says
 * which, so conversions and output depend on that letter. Conversions to int64_t clamp
 * out-of-range reals and texts instead of overflowing.
 */
#include "platform/value.h"

#include <cctype>
#include <climits>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "platform/utf8.h"

namespace plat {

namespace {

bool isReal(char type) { return type == 'f' || type == 'd'; }

// False when a text or key, escapes decoded, is not UTF-8 (a lone surrogate escape, say).
bool wellFormed(const rapidjson::Value& v) {
  if (v.IsString()) return isValidUtf8(std::string(v.GetString(), v.GetStringLength()));
  if (v.IsArray()) {
    for (const auto& item : v.GetArray()) {
      if (!wellFormed(item)) return false;
    }
  }
  if (v.IsObject()) {
    for (const auto& member : v.GetObject()) {
      if (!wellFormed(member.name) || !wellFormed(member.value)) return false;
    }
  }
  return true;
}

Value fromRapid(const rapidjson::Value& v) {
  if (v.IsBool()) return Value::boolean(v.GetBool());
  // The signed test comes first, so 5 becomes 'q' and only integers above LLONG_MAX become 'Q';
  // whatever is left is a double. The original width is not in the JSON: an 'i' number written and
  // read back is a 'q'.
  if (v.IsInt64()) return Value::number(static_cast<int64_t>(v.GetInt64()));
  if (v.IsUint64()) return Value::number(static_cast<uint64_t>(v.GetUint64()));
  if (v.IsNumber()) return Value::number(v.GetDouble());
  if (v.IsString()) return Value(std::string(v.GetString(), v.GetStringLength()));
  if (v.IsArray()) {
    Value::Array items;
    for (const auto& item : v.GetArray()) items.push_back(fromRapid(item));
    return Value(std::move(items));
  }
  if (v.IsObject()) {
    Value::Dictionary entries;
    for (const auto& member : v.GetObject()) {
      // Assignment through the map means the last of several equal keys wins.
      entries[std::string(member.name.GetString(), member.name.GetStringLength())] = fromRapid(member.value);
    }
    return Value(std::move(entries));
  }
  return Value();
}

void write(const Value& value, rapidjson::Writer<rapidjson::StringBuffer>& out) {
  switch (value.kind()) {
    case Value::Kind::Null: out.Null(); return;
    case Value::Kind::String:
      // The explicit size keeps texts with embedded zero bytes whole.
      out.String(value.string().data(), static_cast<rapidjson::SizeType>(value.string().size()));
      return;
    case Value::Kind::Array:
      out.StartArray();
      for (const Value& item : value.array()) write(item, out);
      out.EndArray();
      return;
    case Value::Kind::Dictionary:
      out.StartObject();
      for (const auto& entry : value.dictionary()) {
        out.Key(entry.first.data(), static_cast<rapidjson::SizeType>(entry.first.size()));
        write(entry.second, out);
      }
      out.EndObject();
      return;
    case Value::Kind::Number:
      // Must precede the integer cases: a boolean also has the letter 'c' and would otherwise come
      // out as 1 or 0.
      if (value.isBoolean()) {
        out.Bool(value.boolValue());
      } else if (value.objCType() == 'Q') {
        out.Uint64(value.unsignedLongLongValue());
      } else if (isReal(value.objCType())) {
        // JSON has no NaN or infinity.
        if (!out.Double(value.doubleValue())) out.Null();
      } else {
        out.Int64(value.longLongValue());
      }
      return;
  }
}

}  // namespace

// The other factories build on this one; real_ stays 0 for integers, as bits_ does for reals,
// which lets equality compare both fields.
Value Value::integer(char type, int64_t bits) {
  Value v;
  v.kind_ = Kind::Number;
  v.type_ = type;
  v.bits_ = bits;
  return v;
}

Value Value::boolean(bool value) {
  Value v = integer('c', value ? 1 : 0);
  v.boolean_ = true;
  return v;
}

Value Value::number(float value) {
  Value v = integer('f', 0);
  v.real_ = value;
  return v;
}

Value Value::number(double value) {
  Value v = integer('d', 0);
  v.real_ = value;
  return v;
}

int64_t Value::longLongValue() const {
  if (kind_ == Kind::String) return integerValueOfText(text_);
  if (kind_ != Kind::Number) return 0;
  if (!isReal(type_)) return bits_;
  // Only NaN differs from itself; casting it to an integer would be undefined.
  if (real_ != real_) return 0;
  // As a double this literal rounds up to 2^63, so every value that passes both bounds fits the
  // cast below.
  if (real_ >= 9223372036854775807.0) return LLONG_MAX;
  if (real_ <= -9223372036854775808.0) return LLONG_MIN;
  return static_cast<int64_t>(real_);
}

uint64_t Value::unsignedLongLongValue() const {
  // Positive reals skip the signed path, which would clip 1e19 to LLONG_MAX. Negative ones take it
  // and wrap: -1.0 gives ULLONG_MAX.
  if (kind_ == Kind::Number && isReal(type_) && real_ > 0) {
    return real_ >= 18446744073709551615.0 ? ULLONG_MAX : static_cast<uint64_t>(real_);
  }
  return static_cast<uint64_t>(longLongValue());
}

double Value::doubleValue() const {
  if (kind_ == Kind::Number) {
    if (isReal(type_)) return real_;
    // 'Q' bits are read back as unsigned; the largest uint64_t would otherwise become -1.
    return type_ == 'Q' ? static_cast<double>(static_cast<uint64_t>(bits_)) : static_cast<double>(bits_);
  }
  return static_cast<double>(longLongValue());
}

const Value* Value::find(const std::string& key) const {
  if (kind_ != Kind::Dictionary) return nullptr;
  auto it = dictionary_.find(key);
  // The pointer refers into this value's own map, so it dangles once that entry or the whole value
  // goes away.
  return it == dictionary_.end() ? nullptr : &it->second;
}

void Value::set(const std::string& key, Value value) {
  // Whatever the value held before is dropped here.
  if (kind_ != Kind::Dictionary) *this = Value(Dictionary());
  dictionary_[key] = std::move(value);
}

std::string Value::description() const {
  if (kind_ == Kind::String) return text_;
  // Differs from toJSON(), which writes true or false.
  if (kind_ == Kind::Number && isBoolean()) return boolValue() ? "1" : "0";
  return toJSON();
}

int64_t Value::integerValueOfText(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  uint64_t magnitude = 0;
  bool clipped = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    // Tests before multiplying, so magnitude never wraps: at 1844674407370955161 a next digit of 5
    // still fits exactly, 6 clips.
    if (magnitude > (ULLONG_MAX - digit) / 10) {
      clipped = true;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    // Negating while unsigned lets 2^63, which has no positive int64_t, become LLONG_MIN without
    // signed overflow.
    return clipped || magnitude > 9223372036854775808ull ? LLONG_MIN : static_cast<int64_t>(0 - magnitude);
  }
  return clipped || magnitude > static_cast<uint64_t>(LLONG_MAX) ? LLONG_MAX : static_cast<int64_t>(magnitude);
}

std::optional<Value> Value::fromJSON(const std::string& text) {
  rapidjson::Document document;
  // Texts must be UTF-8, as the platform's JSON reader demands.
  document.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
  if (document.HasParseError() || !wellFormed(document)) return std::nullopt;
  return fromRapid(document);
}

std::string Value::toJSON() const {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  write(*this, writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

bool Value::operator==(const Value& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::Null: return true;
    case Kind::String: return text_ == other.text_;
    case Kind::Array: return array_ == other.array_;
    case Kind::Dictionary: return dictionary_ == other.dictionary_;
    case Kind::Number:
      // The type counts, not just the amount: an 'i' 1 differs from a 'q' 1, and true differs from
      // a plain 'c' 1.
      return type_ == other.type_ && boolean_ == other.boolean_ && bits_ == other.bits_ && real_ == other.real_;
  }
  return false;
}

}  // namespace plat
