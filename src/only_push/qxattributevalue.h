#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "src/only_push/qxjsonstring.h"

namespace quorvix {

// A typed value kept as text: the tag says what it holds, the text is the value's
// stream form, and reads convert the text to whatever type is asked for.
class QXAttributeValue {
public:
    enum QXValueType : int32_t {
        BOOL = 0,
        CHAR = 1,
        UCHAR = 2,
        SHORT = 3,
        USHORT = 4,
        INT = 5,
        UINT = 6,
        INT64 = 7,
        UINT64 = 8,
        FLOAT = 9,
        DOUBLE = 10,
        STRING = 11,
        STRING_LIST = 12,
        JSON_STRING = 13,
        NULLTYPE = 14,
    };

    QXAttributeValue() = default;
    QXAttributeValue(bool value);
    QXAttributeValue(char value);
    QXAttributeValue(unsigned char value);
    QXAttributeValue(short value);
    QXAttributeValue(unsigned short value);
    QXAttributeValue(int value);
    QXAttributeValue(unsigned int value);
    QXAttributeValue(long long value);
    QXAttributeValue(unsigned long long value);
    QXAttributeValue(float value);
    QXAttributeValue(double value);
    QXAttributeValue(const std::string& value);
    QXAttributeValue(const char* value);
    QXAttributeValue(const QXJsonString& value);
    QXAttributeValue(const std::vector<std::string>& value);
    QXAttributeValue(const QXAttributeValue& other) = default;
    QXAttributeValue& operator=(const QXAttributeValue& other) = default;

    // Replaces tag and text; T is one of the kinds listed in the .cc.
    template <typename T>
    void setValue(const T& value);
    // C strings (never null) are kept as the string kind.
    void setValue(char* value);
    void setValue(const char* value);

    // The stored text read as T, whatever the tag.
    template <typename T>
    T value() const;

    template <typename T>
    bool is() const;

    // Writes the value as one JSON value into a rapidjson
    // Writer<StringBuffer> behind the handle. False for a null handle or an unknown tag.
    bool write(void* writer) const;

    // The same for any rapidjson writer type (a PrettyWriter keeps its layout).
    template <typename Writer>
    bool writeTo(Writer& writer) const;

    // Storage hook; there is no storage, so nothing is bound.
    bool bind(void* statement, int32_t index) const;

private:
    std::string mValue;
    QXValueType mType = NULLTYPE;
    std::vector<std::string> mList;

    int32_t asInt() const;
    uint32_t asUInt() const;
    int64_t asInt64() const;
    uint64_t asUInt64() const;
    double asDouble() const;
    bool asBool() const;
    // False for a stored NaN or infinity, which JSON cannot hold.
    bool isFiniteNumber() const;
};

// The kinds a value can hold; each has its specializations in the .cc.
#define QX_ATTRIBUTE_KIND(TYPE)                                  \
    template <>                                                  \
    void QXAttributeValue::setValue<TYPE>(const TYPE& value);    \
    template <>                                                  \
    TYPE QXAttributeValue::value<TYPE>() const;                  \
    template <>                                                  \
    bool QXAttributeValue::is<TYPE>() const;
QX_ATTRIBUTE_KIND(bool)
QX_ATTRIBUTE_KIND(char)
QX_ATTRIBUTE_KIND(unsigned char)
QX_ATTRIBUTE_KIND(short)
QX_ATTRIBUTE_KIND(unsigned short)
QX_ATTRIBUTE_KIND(int)
QX_ATTRIBUTE_KIND(unsigned int)
QX_ATTRIBUTE_KIND(long long)
QX_ATTRIBUTE_KIND(unsigned long long)
QX_ATTRIBUTE_KIND(float)
QX_ATTRIBUTE_KIND(double)
QX_ATTRIBUTE_KIND(std::string)
QX_ATTRIBUTE_KIND(std::vector<std::string>)
QX_ATTRIBUTE_KIND(QXJsonString)
#undef QX_ATTRIBUTE_KIND

template <typename Writer>
bool QXAttributeValue::writeTo(Writer& writer) const {
    // Texts stop at their first NUL, as a C string would.
    auto cstr = [](const std::string& s) { return s.c_str(); };
    switch (mType) {
        case BOOL: writer.Bool(asBool()); return true;
        case CHAR:
        case UCHAR:
        case SHORT:
        case USHORT:
        case INT: writer.Int(asInt()); return true;
        case UINT: writer.Uint(asUInt()); return true;
        case INT64: writer.Int64(asInt64()); return true;
        case UINT64: writer.Uint64(asUInt64()); return true;
        case FLOAT:
        case DOUBLE:
            if (isFiniteNumber()) {
                writer.Double(asDouble());
            } else {
                writer.Null();
            }
            return true;
        case STRING:
        case JSON_STRING: writer.String(cstr(mValue)); return true;
        case STRING_LIST:
            writer.StartArray();
            for (const std::string& item : mList) writer.String(cstr(item));
            writer.EndArray();
            return true;
        case NULLTYPE: writer.Null(); return true;
    }
    return false;
}

}  // namespace quorvix
