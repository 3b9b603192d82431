/*
 * Declares a key/value attribute that owns its protobuf message and offers typed construction and
 * typed reads. The constructor overload chosen by the argument's C++ type fixes both the declared
 * type and the value member that is filled. Reads go through explicit specializations of one
 * template, while clone() and pb() hand the message on as a copy or as a reference.
 */
#pragma once

#include <string>

#include "protocol/basenode.h"
#include "protocol/generated/keyvalue.pb.h"

namespace quorvix {
namespace protocol {

// One named, typed attribute. Typed reads look only at which value member is
// set, never at the declared type.
class KeyValue : public BaseNode {
public:
    enum ValueType {
        BOOL = quorvix::pb::KeyValue::BOOL,
        INT = quorvix::pb::KeyValue::INT,
        UINT = quorvix::pb::KeyValue::UINT,
        LLINT = quorvix::pb::KeyValue::LLINT,
        FLOAT = quorvix::pb::KeyValue::FLOAT,
        DOUBLE = quorvix::pb::KeyValue::DOUBLE,
        STRING = quorvix::pb::KeyValue::STRING,
        JSON_STRING = quorvix::pb::KeyValue::JSON_STRING,
    };

    explicit KeyValue(const quorvix::pb::KeyValue& kv);
    KeyValue(const std::string& key, int value);
    KeyValue(const std::string& key, bool value);
    KeyValue(const std::string& key, unsigned int value);
    KeyValue(const std::string& key, long long value);
    KeyValue(const std::string& key, float value);
    KeyValue(const std::string& key, double value);
    KeyValue(const std::string& key, const std::string& value);
    // Without this overload a string literal would pick the bool constructor, since pointer to
    // bool is a standard conversion and std::string needs a user-defined one.
    KeyValue(const std::string& key, const char* value);
    KeyValue(const KeyValue& other);
    KeyValue& operator=(const KeyValue& other);
    ~KeyValue() override;

    const std::string& key() const;
    // The declared type, or -1 when the field is absent.
    int valueType() const;
    void setValueType(ValueType type);

    template <typename T>
    T value() const;

    quorvix::pb::KeyValue* clone() const;
    // The reference stays valid only while this object lives.
    const quorvix::pb::KeyValue& pb() const { return *kv_; }

    std::string toString() override;

private:
    KeyValue(const std::string& key, ValueType type);

    quorvix::pb::KeyValue* kv_;
};

// Declared here so that callers use the definitions in the source file; the template has no
// general body, so another T fails to link.
template <> bool KeyValue::value<bool>() const;
template <> int KeyValue::value<int>() const;
template <> unsigned int KeyValue::value<unsigned int>() const;
template <> long long KeyValue::value<long long>() const;
template <> float KeyValue::value<float>() const;
template <> double KeyValue::value<double>() const;
template <> std::string KeyValue::value<std::string>() const;

}  // namespace protocol
}  // namespace quorvix
