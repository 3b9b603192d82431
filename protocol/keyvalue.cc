/*
 * Wraps one heap-allocated protobuf message that holds a key, a declared type and at most one
 * value. The public value constructors go through the private one, which records key and type, and
 * then fill the matching value member. Typed reads check which member is set and fall back to
 * zero, false or an empty string on a mismatch. Bool and the integer types share the varint
 * member, so they can be read as one another; float, double and string each have their own.
 */
#include "protocol/keyvalue.h"

#include <cstdint>

namespace quorvix {
namespace protocol {

namespace {
using PbKeyValue = quorvix::pb::KeyValue;
}  // namespace

// Leaves the value member unset, so each delegating constructor must set one afterwards.
KeyValue::KeyValue(const std::string& key, ValueType type) : kv_(new PbKeyValue) {
    kv_->set_key(key);
    kv_->set_type(static_cast<PbKeyValue::ValueType>(type));
}

KeyValue::KeyValue(const PbKeyValue& kv) : kv_(new PbKeyValue(kv)) {}

KeyValue::KeyValue(const std::string& key, int value) : KeyValue(key, INT) {
    kv_->set_varint_value(static_cast<int64_t>(value));
}

KeyValue::KeyValue(const std::string& key, bool value) : KeyValue(key, BOOL) {
    kv_->set_varint_value(value ? 1 : 0);
}

// Widened without sign extension: 4000000000 is stored as 4000000000, not as a negative number.
KeyValue::KeyValue(const std::string& key, unsigned int value) : KeyValue(key, UINT) {
    kv_->set_varint_value(static_cast<int64_t>(static_cast<uint64_t>(value)));
}

KeyValue::KeyValue(const std::string& key, long long value) : KeyValue(key, LLINT) {
    kv_->set_varint_value(value);
}

KeyValue::KeyValue(const std::string& key, float value) : KeyValue(key, FLOAT) {
    kv_->set_float_value(value);
}

KeyValue::KeyValue(const std::string& key, double value) : KeyValue(key, DOUBLE) {
    kv_->set_double_value(value);
}

KeyValue::KeyValue(const std::string& key, const std::string& value) : KeyValue(key, STRING) {
    kv_->set_string_value(value);
}

// A null pointer is stored as an empty string, so the value member still counts as set.
KeyValue::KeyValue(const std::string& key, const char* value) : KeyValue(key, STRING) {
    kv_->set_string_value(value != nullptr ? value : "");
}

// Deep copy: each object deletes its own message, so sharing the pointer would free it twice.
KeyValue::KeyValue(const KeyValue& other) : BaseNode(other), kv_(new PbKeyValue(*other.kv_)) {}

KeyValue& KeyValue::operator=(const KeyValue& other) {
    if (this != &other) kv_->CopyFrom(*other.kv_);
    return *this;
}

KeyValue::~KeyValue() { delete kv_; }

const std::string& KeyValue::key() const { return kv_->key(); }

int KeyValue::valueType() const { return kv_->has_type() ? static_cast<int>(kv_->type()) : -1; }

// Changes only the declared type; the stored value is neither converted nor cleared.
void KeyValue::setValueType(ValueType type) {
    // An out-of-range type would go on the wire as garbage; keep the old one.
    if (!PbKeyValue::ValueType_IsValid(type)) return;
    kv_->set_type(static_cast<PbKeyValue::ValueType>(type));
}

template <>
bool KeyValue::value<bool>() const {
    return kv_->value_case() == PbKeyValue::kVarintValue && kv_->varint_value() != 0;
}

template <>
int KeyValue::value<int>() const {
    if (kv_->value_case() != PbKeyValue::kVarintValue) return 0;
    // Keeps the low 32 bits: a stored 4000000000 reads back as -294967296, and a stored -1 stays
    // -1.
    return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(kv_->varint_value())));
}

template <>
unsigned int KeyValue::value<unsigned int>() const {
    if (kv_->value_case() != PbKeyValue::kVarintValue) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(kv_->varint_value()));
}

template <>
long long KeyValue::value<long long>() const {
    return kv_->value_case() == PbKeyValue::kVarintValue ? kv_->varint_value() : 0;
}

template <>
float KeyValue::value<float>() const {
    // No conversion between float and double: a value stored as double reads as 0 here.
    return kv_->value_case() == PbKeyValue::kFloatValue ? kv_->float_value() : 0.0f;
}

template <>
double KeyValue::value<double>() const {
    return kv_->value_case() == PbKeyValue::kDoubleValue ? kv_->double_value() : 0.0;
}

template <>
std::string KeyValue::value<std::string>() const {
    return kv_->value_case() == PbKeyValue::kStringValue ? kv_->string_value() : std::string();
}

// The caller owns the returned copy and must delete it.
quorvix::pb::KeyValue* KeyValue::clone() const { return new PbKeyValue(*kv_); }

std::string KeyValue::toString() {
    startObj();
    if (kv_->has_key()) {
        setProperty("key");
        setValue(kv_->key());
    }
    if (kv_->has_type()) {
        setProperty("type");
        setValue(static_cast<long long>(kv_->type()));
    }
    switch (kv_->value_case()) {
        case PbKeyValue::kVarintValue:
            setProperty("value");
            setValue(static_cast<long long>(kv_->varint_value()));
            break;
        case PbKeyValue::kFloatValue:
            setProperty("value");
            // Widening exposes the float's rounding: 0.1f becomes roughly 0.100000001.
            setValue(static_cast<double>(kv_->float_value()));
            break;
        case PbKeyValue::kDoubleValue:
            setProperty("value");
            setValue(kv_->double_value());
            break;
        case PbKeyValue::kStringValue:
            setProperty("value");
            setValue(kv_->string_value());
            break;
        // With no value set, the object is closed without a "value" property.
        case PbKeyValue::VALUE_NOT_SET:
            break;
    }
    endObj();
    return BaseNode::toString();
}

}  // namespace protocol
}  // namespace quorvix
