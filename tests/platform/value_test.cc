/*
 * Checks how a Value is read from JSON, written back, and turned into an integer by way of its
 * description text. The tests are tables whose rows hold an input and the result wanted from it.
 */
#include "platform/value.h"

#include <gtest/gtest.h>

namespace plat {
namespace {

// The type code shows which number kind survived: 18446744073709551615 exceeds the signed 64-bit
// range and stays unsigned as 'Q'. Object keys come back sorted, "a" before "b".
TEST(ValueTest, JsonReadsFragmentsAndKeepsNumberKinds) {
  struct Case {
    const char* json;
    char type;          // objCType, 0 for no number
    const char* again;  // toJSON of what was read
  } cases[] = {
      {"null", 0, "null"},
      {"\"text\"", 0, "\"text\""},
      {"true", 'c', "true"},
      {"-5", 'q', "-5"},
      {"18446744073709551615", 'Q', "18446744073709551615"},
      {"1.5", 'd', "1.5"},
      {"{\"b\":[1,\"x\"],\"a\":{}}", 0, "{\"a\":{},\"b\":[1,\"x\"]}"},
  };
  for (const Case& c : cases) {
    std::optional<Value> v = Value::fromJSON(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(c.type, v->objCType()) << c.json;
    EXPECT_EQ(c.again, v->toJSON()) << c.json;
  }
  // The last two are well-formed brackets and quotes around bad text: bytes that are not UTF-8,
  // and a low surrogate without its partner.
  for (const char* bad : {"", "{", "{\"a\":}", "nul", "[1,]", "\"h\xff\xfe:\"", "[\"\\uDDDD\"]"}) {
    EXPECT_FALSE(Value::fromJSON(bad)) << bad;
  }
}

TEST(ValueTest, TextsAndNumbersReadAsIntegersTheWayFormattedTextDoes) {
  struct Case {
    Value value;
    int64_t integer;
  } cases[] = {
      {Value("2"), 2},
      {Value("  -7 apples"), -7},
      {Value("abc"), 0},
      {Value(""), 0},
      {Value("99999999999999999999"), INT64_MAX},
      {Value::number(int32_t{5}), 5},
      {Value::number(2.9), 2},
      {Value::boolean(true), 1},
      {Value(Value::Array{}), 0},
  };
  // Parsing takes leading digits and stops, so 2.9 gives 2; a text beyond the range is clamped to
  // INT64_MAX.
  for (const Case& c : cases) {
    EXPECT_EQ(c.integer, Value::integerValueOfText(c.value.description())) << c.value.toJSON();
  }
  EXPECT_EQ("5", Value::number(int32_t{5}).description());
  EXPECT_EQ("text", Value("text").description());
  EXPECT_EQ(nullptr, Value("text").find("k"));
  Value d;
  d.set("k", Value("v"));
  EXPECT_EQ("{\"k\":\"v\"}", d.toJSON());
}

}  // namespace
}  // namespace plat
