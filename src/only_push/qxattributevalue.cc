/*
 * Turns typed values into text and back for QXAttributeValue. setValue() records a tag and renders
 * the value through a stream; value() parses that text as whatever type is asked for without
 * looking at the tag, and is() looks at the tag alone. String lists are the exception, kept in
 * mList instead of as text. The private readers near the end parse the same text for the JSON
 * writing in the header.
 */
#include "src/only_push/qxattributevalue.h"

#include <locale>
#include <sstream>

namespace quorvix {

namespace {

// The classic locale makes the text independent of the process's global locale: 1234567 is stored
// as "1234567" without grouping marks, so fromText() can read it back. A bool becomes "1" or "0",
// as boolalpha is off.
template <typename T>
std::string toText(const T& value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

// Formatted stream input: leading blanks skipped, out-of-range values clamp,
// nothing readable gives 0.
template <typename T>
T fromText(const std::string& text) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    // The target type sets the limits: the text "70000" gives 32767 when read as a 16-bit short
    // and 70000 when read as int.
    T value{};
    in >> value;
    return value;
}

// Yields the first non-blank character itself, not a number: "65" gives '6'. Like the
// specializations below, it has to be declared before the first call that would instantiate the
// general template for its type.
template <>
char fromText<char>(const std::string& text) {
    std::istringstream in(text);
    char c = 0;
    in >> c;
    return in ? c : 0;
}

// Where char is signed, the cast brings a byte above 127 back to its unsigned value, for example
// -56 to 200.
template <>
unsigned char fromText<unsigned char>(const std::string& text) {
    return static_cast<unsigned char>(fromText<char>(text));
}

template <>
bool fromText<bool>(const std::string& text) {
    // Any integer other than 0 counts as true; clamping keeps large values non-zero.
    return fromText<long long>(text) != 0;
}

}  // namespace

// For one scalar kind, generates the three members that pair a C++ type with its tag. After
// setValue(7) on an int, is<int>() is true and is<double>() false, yet value<double>() still gives
// 7 because only the text is read.
#define QX_ATTRIBUTE_SCALAR(TYPE, TAG)                                   \
    template <>                                                          \
    void QXAttributeValue::setValue<TYPE>(const TYPE& value) {           \
        mType = TAG;                                                     \
        mValue = toText(value);                                          \
    }                                                                    \
    template <>                                                          \
    TYPE QXAttributeValue::value<TYPE>() const {                         \
        return fromText<TYPE>(mValue);                                   \
    }                                                                    \
    template <>                                                          \
    bool QXAttributeValue::is<TYPE>() const {                            \
        return mType == TAG;                                             \
    }

QX_ATTRIBUTE_SCALAR(bool, BOOL)
QX_ATTRIBUTE_SCALAR(char, CHAR)
QX_ATTRIBUTE_SCALAR(unsigned char, UCHAR)
QX_ATTRIBUTE_SCALAR(short, SHORT)
QX_ATTRIBUTE_SCALAR(unsigned short, USHORT)
QX_ATTRIBUTE_SCALAR(int, INT)
QX_ATTRIBUTE_SCALAR(unsigned int, UINT)
QX_ATTRIBUTE_SCALAR(long long, INT64)
QX_ATTRIBUTE_SCALAR(unsigned long long, UINT64)
QX_ATTRIBUTE_SCALAR(float, FLOAT)
QX_ATTRIBUTE_SCALAR(double, DOUBLE)

#undef QX_ATTRIBUTE_SCALAR

template <>
void QXAttributeValue::setValue<std::string>(const std::string& value) {
    mType = STRING;
    mValue = value;
}

template <>
std::string QXAttributeValue::value<std::string>() const {
    return mValue;
}

template <>
bool QXAttributeValue::is<std::string>() const {
    return mType == STRING;
}

// The text is emptied along with the change of tag, so reading a list as a number gives 0 and not
// the scalar held before.
template <>
void QXAttributeValue::setValue<std::vector<std::string>>(const std::vector<std::string>& value) {
    mType = STRING_LIST;
    mValue.clear();
    if (&value != &mList) mList = value;
}

template <>
std::vector<std::string> QXAttributeValue::value<std::vector<std::string>>() const {
    return mList;
}

template <>
bool QXAttributeValue::is<std::vector<std::string>>() const {
    return mType == STRING_LIST;
}

template <>
void QXAttributeValue::setValue<QXJsonString>(const QXJsonString& value) {
    mType = JSON_STRING;
    mValue = value.get();
}

// Wraps the stored text as it is; nothing checks that it is valid JSON or that the tag is
// JSON_STRING.
template <>
QXJsonString QXAttributeValue::value<QXJsonString>() const {
    return QXJsonString(mValue);
}

template <>
bool QXAttributeValue::is<QXJsonString>() const {
    return mType == JSON_STRING;
}

// Without this overload a char* argument would match the setValue template better than the const
// char* version, with a T that has no specialization. The cast selects the const char* version
// below.
void QXAttributeValue::setValue(char* value) { setValue(static_cast<const char*>(value)); }

void QXAttributeValue::setValue(const char* value) {
    mType = STRING;
    // A std::string must not be built from a null pointer. Null ends up as a text without
    // characters under the STRING tag, which is distinct from NULLTYPE.
    mValue = value ? value : "";
}

QXAttributeValue::QXAttributeValue(bool value) { setValue(value); }
QXAttributeValue::QXAttributeValue(char value) { setValue(value); }
QXAttributeValue::QXAttributeValue(unsigned char value) { setValue(value); }
QXAttributeValue::QXAttributeValue(short value) { setValue(value); }
QXAttributeValue::QXAttributeValue(unsigned short value) { setValue(value); }
QXAttributeValue::QXAttributeValue(int value) { setValue(value); }
QXAttributeValue::QXAttributeValue(unsigned int value) { setValue(value); }
QXAttributeValue::QXAttributeValue(long long value) { setValue(value); }
QXAttributeValue::QXAttributeValue(unsigned long long value) { setValue(value); }
QXAttributeValue::QXAttributeValue(float value) { setValue(value); }
QXAttributeValue::QXAttributeValue(double value) { setValue(value); }
QXAttributeValue::QXAttributeValue(const std::string& value) { setValue(value); }
// Without this constructor a string literal would pick the bool one, because pointer to bool is a
// built-in conversion and ranks above the one to std::string.
QXAttributeValue::QXAttributeValue(const char* value) { setValue(value); }
QXAttributeValue::QXAttributeValue(const QXJsonString& value) { setValue(value); }
QXAttributeValue::QXAttributeValue(const std::vector<std::string>& value) { setValue(value); }

// Reading into a narrower type clamps and does not wrap: the text "5000000000" gives 2147483647
// here and its full value through asInt64().
int32_t QXAttributeValue::asInt() const { return fromText<int32_t>(mValue); }
uint32_t QXAttributeValue::asUInt() const { return fromText<uint32_t>(mValue); }
int64_t QXAttributeValue::asInt64() const { return fromText<long long>(mValue); }
uint64_t QXAttributeValue::asUInt64() const { return fromText<unsigned long long>(mValue); }
double QXAttributeValue::asDouble() const { return fromText<double>(mValue); }
bool QXAttributeValue::asBool() const { return fromText<bool>(mValue); }

// writeTo() asks this for FLOAT and DOUBLE and writes a JSON null when it is false. A text too
// large for a double, such as "1e999", also counts as not finite.
bool QXAttributeValue::isFiniteNumber() const {
    // Stream input cannot read "nan" or "inf" back, so look at the text itself.
    return std::isfinite(std::strtod(mValue.c_str(), nullptr));
}

bool QXAttributeValue::bind(void* statement, int32_t) const { return statement != nullptr; }

// The void pointer carries no type, so the cast relies on the caller passing exactly a Writer over
// a StringBuffer; other writer types have to go through writeTo().
bool QXAttributeValue::write(void* writer) const {
    if (writer == nullptr) return false;
    return writeTo(*static_cast<rapidjson::Writer<rapidjson::StringBuffer>*>(writer));
}

}  // namespace quorvix
