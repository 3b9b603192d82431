#include "src/only_push/qxattributevalue.h"

#include <gtest/gtest.h>

namespace quorvix {
namespace {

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
    EXPECT_EQ("1.0", json(QXAttributeValue(1.0)));

    std::vector<std::string> list{"a", "b"};
    QXAttributeValue l;
    l.setValue(list);
    EXPECT_EQ("[\"a\",\"b\"]", json(l));
    EXPECT_FALSE(QXAttributeValue().write(nullptr));
}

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
    EXPECT_EQ(4294967295u, QXAttributeValue("-1").value<unsigned int>());
    EXPECT_EQ("42", QXAttributeValue(42).value<std::string>());

    QXAttributeValue v(5);
    v.setValue<std::string>("text");
    EXPECT_TRUE(v.is<std::string>());
    EXPECT_EQ("\"text\"", json(v));
}

}  // namespace
}  // namespace quorvix
