/*
 * Checks that a QXAttributeValue keeps a type tag next to a text form, and that the two are used
 * separately. Constructors and setValue() choose the tag, is<T>() compares it, value<T>() parses
 * the text whatever the tag, and write() uses the tag to choose the JSON form. The json() helper
 * in the first unnamed namespace also serves the second block, because both blocks are the same
 * namespace within one source file. Lists are the exception: they are held apart from the text,
 * which stays empty for them.
 */
#include "src/only_push/qxattributevalue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>

namespace quorvix {
namespace {

// A refused write is recorded as a test failure but does not stop the caller, which then compares
// whatever reached the buffer.
std::string json(const QXAttributeValue& v) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    EXPECT_TRUE(v.write(&writer));
    return buffer.GetString();
}

TEST(AttributeValueTest, KeepsTagAndTextAndWritesByTag) {
    QXAttributeValue b(true), i(-5), ll(3000000000LL), d(123.4567), s("ab"), none;
    EXPECT_TRUE(b.is<bool>());
    EXPECT_TRUE(i.is<int>());
    // is<T>() asks for the exact tag, not whether the number would fit: -5 made from an int is no
    // long long.
    EXPECT_FALSE(i.is<long long>());
    EXPECT_TRUE(ll.is<long long>());
    EXPECT_TRUE(d.is<double>());
    EXPECT_TRUE(s.is<std::string>());
    EXPECT_FALSE(none.is<std::string>());

    EXPECT_EQ("true", json(b));
    EXPECT_EQ("-5", json(i));
    EXPECT_EQ("3000000000", json(ll));
    EXPECT_EQ("123.457", json(d));  // six significant digits are kept
    EXPECT_EQ("\"ab\"", json(s));
    EXPECT_EQ("null", json(none));
    // A whole double keeps its decimal point, so a reader of the JSON can still tell it from an
    // int.
    EXPECT_EQ("1.0", json(QXAttributeValue(1.0)));

    std::vector<std::string> list{"a", "b"};
    QXAttributeValue l;
    l.setValue(list);
    EXPECT_EQ("[\"a\",\"b\"]", json(l));
    // A null writer is answered with false, not dereferenced.
    EXPECT_FALSE(QXAttributeValue().write(nullptr));
}

// Numbers are read from the leading digits: "12abc" gives 12, "abc" and empty text give 0, and
// 3000000000 is held at the int maximum. The bool follows from that number being non-zero.
TEST(AttributeValueTest, ReadsTextAsAnyType) {
    struct Case {
        std::string text;
        int asInt;
        bool asBool;
    } cases[] = {{"12abc", 12, true}, {"abc", 0, false}, {"3000000000", 2147483647, true}, {"0", 0, false},
                 {"", 0, false}};
    for (const Case& c : cases) {
        QXAttributeValue v(c.text);
        EXPECT_EQ(c.asInt, v.value<int>()) << c.text;
        EXPECT_EQ(c.asBool, v.value<bool>()) << c.text;
    }
    // A negative text wraps for unsigned types instead of being held at 0.
    EXPECT_EQ(4294967295u, QXAttributeValue("-1").value<unsigned int>());
    EXPECT_EQ("42", QXAttributeValue(42).value<std::string>());

    QXAttributeValue v(5);
    v.setValue<std::string>("text");
    EXPECT_TRUE(v.is<std::string>());
    EXPECT_EQ("\"text\"", json(v));
}

}  // namespace
}  // namespace quorvix

namespace quorvix {
namespace {

std::string text(const QXAttributeValue& v) { return v.value<std::string>(); }

TEST(AttributeValueTest, EveryKindKeepsItsTextAndWritesByTag) {
    struct Case {
        const char* name;
        QXAttributeValue value;
        std::string text;
        std::string json;
    } cases[] = {
        {"short", QXAttributeValue(static_cast<short>(-5)), "-5", "-5"},
        {"char A", QXAttributeValue('A'), "A", "0"},
        {"char 7", QXAttributeValue('7'), "7", "7"},
        {"uchar", QXAttributeValue(static_cast<unsigned char>('9')), "9", "9"},
        {"ushort", QXAttributeValue(static_cast<unsigned short>(65535)), "65535", "65535"},
        {"uint", QXAttributeValue(4294967295u), "4294967295", "4294967295"},
        {"ll", QXAttributeValue(-9223372036854775807LL - 1), "-9223372036854775808", "-9223372036854775808"},
        {"ull", QXAttributeValue(18446744073709551615ULL), "18446744073709551615", "18446744073709551615"},
        {"double", QXAttributeValue(123.4567), "123.457", "123.457"},
        {"big double", QXAttributeValue(1234567.0), "1.23457e+06", "1234570.0"},
        {"tiny double", QXAttributeValue(0.0000001), "1e-07", "1e-7"},
        {"float", QXAttributeValue(0.1f), "0.1", "0.1"},
        {"zero", QXAttributeValue(0.0), "0", "0.0"},
        {"nan", QXAttributeValue(std::nan("")), "nan", "null"},
        {"inf", QXAttributeValue(-HUGE_VAL), "-inf", "null"},
        {"false", QXAttributeValue(false), "0", "false"},
        {"nul", QXAttributeValue(std::string("ab\0cd", 5)), std::string("ab\0cd", 5), "\"ab\""},
        {"json", QXAttributeValue(QXJsonString("{\"k\":1}")), "{\"k\":1}", "\"{\\\"k\\\":1}\""},
        {"list", QXAttributeValue(std::vector<std::string>{"a", "b"}), "", "[\"a\",\"b\"]"},
        {"null", QXAttributeValue(), "", "null"},
    };
    // The text and the JSON can differ for one value. A char is written as the number its text
    // spells, so 'A' gives 0 and '7' gives 7. A double is rounded when stored: 1234567.0 becomes
    // the text 1.23457e+06, which is then written as 1234570.0. NaN and infinity have no JSON
    // number and become null. Text with a NUL inside keeps all five bytes but is written only up
    // to the NUL.
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, text(c.value)) << c.name;
        EXPECT_EQ(c.json, json(c.value)) << c.name;
    }

    const QXAttributeValue s(static_cast<short>(-5));
    EXPECT_TRUE(s.is<short>());
    EXPECT_FALSE(s.is<unsigned short>());
    EXPECT_FALSE(s.is<int>());
    EXPECT_EQ('A', QXAttributeValue('A').value<char>());
    // The digits lost on construction do not come back: the double is parsed from the six-digit
    // text.
    EXPECT_EQ(123.457, QXAttributeValue(123.4567).value<double>());
    // JSON text has a tag of its own, although write() emits it as a quoted, escaped string like
    // plain text.
    EXPECT_TRUE(QXAttributeValue(QXJsonString("[]")).is<QXJsonString>());
    EXPECT_FALSE(QXAttributeValue(QXJsonString("[]")).is<std::string>());
    EXPECT_EQ("[]", QXAttributeValue(QXJsonString("[]")).value<QXJsonString>().get());

    const QXAttributeValue none;
    EXPECT_FALSE(none.is<bool>() || none.is<char>() || none.is<unsigned char>() || none.is<short>() ||
                 none.is<unsigned short>() || none.is<int>() || none.is<unsigned int>() || none.is<long long>() ||
                 none.is<unsigned long long>() || none.is<float>() || none.is<double>() ||
                 none.is<std::string>() || none.is<std::vector<std::string>>() || none.is<QXJsonString>());
}

TEST(AttributeValueTest, ReadingClampsAndStopsAtTheFirstNonDigit) {
    // Leading blanks are skipped and the sign is accepted, so " -7" is true, while "yes" holds no
    // number and is false.
    for (auto [in, expected] : {std::pair<const char*, bool>{"0", false}, {"1", true}, {"2", true}, {"yes", false},
                                {" -7", true}, {"", false}}) {
        EXPECT_EQ(expected, QXAttributeValue(in).value<bool>()) << in;
    }
    EXPECT_EQ(32767, QXAttributeValue("40000").value<short>());
    EXPECT_EQ(-32768, QXAttributeValue("-40000").value<short>());
    // Both unsigned reads end at 65535 by different routes: -1 wraps round, whereas 70000 is
    // clamped, since wrapping would have given 4464.
    EXPECT_EQ(65535, QXAttributeValue("-1").value<unsigned short>());
    EXPECT_EQ(65535, QXAttributeValue("70000").value<unsigned short>());
    EXPECT_EQ(18446744073709551615ULL, QXAttributeValue("-1").value<unsigned long long>());
    EXPECT_EQ(9223372036854775807LL, QXAttributeValue("99999999999999999999").value<long long>());
    EXPECT_EQ(1.5e3, QXAttributeValue("1.5e3xyz").value<double>());
    // Reading a char skips blanks and takes the first character left; with nothing left it is 0.
    EXPECT_EQ('x', QXAttributeValue("  xy").value<char>());
    EXPECT_EQ(0, QXAttributeValue("").value<char>());
}

TEST(AttributeValueTest, SetValueChangesKindAndKeepsTheList) {
    QXAttributeValue v(std::vector<std::string>{"a", "b"});
    // Setting a scalar changes tag and text but leaves the old list in place, so it can still be
    // read back and set again below.
    v.setValue<int>(5);
    EXPECT_TRUE(v.is<int>());
    EXPECT_EQ("5", text(v));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), v.value<std::vector<std::string>>());

    v.setValue(v.value<std::vector<std::string>>());
    // Setting a list empties the text, so the earlier "5" is gone.
    EXPECT_EQ("", text(v));
    const std::vector<std::string>& same = std::vector<std::string>{"c"};
    v.setValue(same);
    EXPECT_EQ("[\"c\"]", json(v));

    // A writable char array and a string literal must both end up with the string tag.
    char mutableText[] = "m";
    v.setValue(mutableText);
    EXPECT_TRUE(v.is<std::string>());
    v.setValue("c");
    EXPECT_EQ("\"c\"", json(v));
    v.setValue(QXJsonString("{}"));
    EXPECT_EQ("\"{}\"", json(v));

    // Self-assignment has to leave both the tag and the text as they were.
    QXAttributeValue copy(v);
    QXAttributeValue& self = copy;
    copy = self;
    EXPECT_TRUE(copy.is<QXJsonString>());
    EXPECT_EQ("{}", text(copy));
    EXPECT_FALSE(copy.bind(nullptr, 1));
    EXPECT_TRUE(copy.bind(&copy, 1));
}

}  // namespace
}  // namespace quorvix
