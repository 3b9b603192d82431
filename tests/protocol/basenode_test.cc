/*
 * Checks a text builder whose calls append to one buffer: a property writes its name and " : ", a
 * value writes its text and ", ", and closing an object or array cuts the last separator before
 * the bracket. toString cuts the final separator too and empties the buffer, so a node can be used
 * again.
 */
#include "protocol/basenode.h"

#include <gtest/gtest.h>

namespace quorvix {
namespace protocol {
namespace {

TEST(BaseNodeTest, RendersObjectWithSeparatorsCut) {
    BaseNode node;
    node.startObj();
    node.setProperty("id");
    node.setValue(5);
    node.setProperty("ns");
    node.setValue("CHAT");
    node.endObj();
    EXPECT_EQ(node.toString(), "{ id : 5, ns : CHAT }");
}

// The buffer before closing is "{ k : , ". Cutting the separator leaves the space after the colon,
// and the brace brings its own.
TEST(BaseNodeTest, EmptyStringMemberLeavesTwoSpacesBeforeBrace) {
    BaseNode node;
    node.startObj();
    node.setProperty("k");
    node.setValue(std::string());
    node.endObj();
    EXPECT_EQ(node.toString(), "{ k :  }");
}

// With no member there is no separator to cut, so the opening and closing spaces meet.
TEST(BaseNodeTest, EmptyObjectAndArrayKeepTheirOpeningSpace) {
    BaseNode node;
    node.startObj();
    node.endObj();
    EXPECT_EQ(node.toString(), "{  }");
    node.startArray();
    node.endArray();
    EXPECT_EQ(node.toString(), "[  ]");
}

TEST(BaseNodeTest, NestedObjectAndArrayInsideObject) {
    BaseNode node;
    node.startObj();
    node.setProperty("setting");
    node.startObj();
    node.setProperty("name");
    node.setValue("x");
    node.setProperty("max_users");
    node.setValue(200u);
    node.endObj();
    node.setProperty("tos");
    node.startArray();
    node.setValue("a");
    node.setValue("b");
    node.endArray();
    node.endObj();
    EXPECT_EQ(node.toString(), "{ setting : { name : x, max_users : 200 }, tos : [ a, b ] }");
}

TEST(BaseNodeTest, ValueFormats) {
    BaseNode node;
    node.setValue(true);
    node.setValue(false);
    node.setValue(-9223372036854775807LL - 1);
    node.setValue(18446744073709551615ULL);
    // Widening 0.1f to double gives about 0.100000001, which six digits hide.
    node.setValue(0.1f);  // widened float keeps six significant digits
    node.setValue(1234567.0);
    node.setValue(1.5);
    EXPECT_EQ(node.toString(),
              "true, false, -9223372036854775808, 18446744073709551615, 0.1, 1.23457e+06, 1.5");
}

TEST(BaseNodeTest, ValuesAreWrittenVerbatimAndOnlyTheSeparatorIsCut) {
    BaseNode node;
    node.startObj();
    node.setProperty("v");
    node.setValue("a, \"b\" {c}\n");
    node.setProperty("w");
    // The buffer ends in "a,, " and the cut takes two characters, so the comma belonging to the
    // value stays.
    node.setValue("a,");
    node.endObj();
    EXPECT_EQ(node.toString(), "{ v : a, \"b\" {c}\n, w : a, }");
}

TEST(BaseNodeTest, ToStringEmptiesTheBuffer) {
    BaseNode node;
    node.setValue("x");
    EXPECT_EQ(node.toString(), "x");
    EXPECT_EQ(node.toString(), "");
}

TEST(BaseNodeTest, RemoveLastCommaNeedsThreeCharacters) {
    BaseNode node;
    node.setValue("");  // buffer is ", " only
    EXPECT_EQ(node.toString(), ", ");
}

}  // namespace
}  // namespace protocol
}  // namespace quorvix
