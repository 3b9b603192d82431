/*
 * Checks that a KeyValue picks its wire type from the C++ type of its constructor argument, and
 * that typed reads return what was stored under that type. Written values go through encode and
 * are compared byte for byte, so a changed field number or type code fails here. Received values
 * take the opposite path: raw bytes are parsed into a pb message, which is then wrapped. The
 * remaining tests cover debug text and copying.
 */
#include "protocol/keyvalue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quorvix {
namespace protocol {
namespace {

// Serializes the wrapped pb message. A failed serialization is reported against the running test,
// but the bytes are still returned, so the caller's comparison runs as well.
std::string encode(const KeyValue& kv) {
    std::string bytes;
    EXPECT_TRUE(kv.pb().SerializeToString(&bytes));
    return bytes;
}

TEST(KeyValueTest, TypedConstructorsWriteGoldenBytes) {
    // A string literal must be stored as a string (type 7, field 6). It would otherwise convert to
    // bool more readily than to std::string, and the bytes would match the bool case below.
    EXPECT_EQ(encode(KeyValue("k", "v")), std::string("\x0A\x01\x6B\x10\x07\x32\x01\x76", 8));
    EXPECT_EQ(encode(KeyValue("k", std::string("v"))),
              std::string("\x0A\x01\x6B\x10\x07\x32\x01\x76", 8));
    EXPECT_EQ(encode(KeyValue("k", true)), std::string("\x0A\x01k\x10\x01\x18\x01", 7));
    // False is still written, as 18 00. The explicit length 7 keeps that zero byte, where a plain
    // C string would stop before it.
    EXPECT_EQ(encode(KeyValue("k", false)), std::string("\x0A\x01k\x10\x01\x18\x00", 7));
    // int -1 is sign-extended: a ten-byte varint
    EXPECT_EQ(encode(KeyValue("k", -1)),
              std::string("\x0A\x01k\x10\x02\x18\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 16));
    // unsigned is zero-extended
    EXPECT_EQ(encode(KeyValue("k", 4294967295u)),
              std::string("\x0A\x01k\x10\x03\x18\xFF\xFF\xFF\xFF\x0F", 11));
    // 300 is 44 + 2 * 128, so its varint is AC 02, low group first.
    EXPECT_EQ(encode(KeyValue("k", 300LL)), std::string("\x0A\x01k\x10\x04\x18\xAC\x02", 8));
    EXPECT_EQ(encode(KeyValue("k", 1.0f)), std::string("\x0A\x01k\x10\x05\x25\x00\x00\x80\x3F", 10));
    EXPECT_EQ(encode(KeyValue("k", 1.0)),
              std::string("\x0A\x01k\x10\x06\x29\x00\x00\x00\x00\x00\x00\xF0\x3F", 14));
}

TEST(KeyValueTest, TypedReadsLookOnlyAtTheSetMember) {
    KeyValue u("k", 4294967295u);
    EXPECT_EQ(u.value<long long>(), 4294967295LL);
    // The integer kinds share one varint, and a narrower read keeps the low 32 bits: 4294967295 is
    // all ones, hence -1.
    EXPECT_EQ(u.value<int>(), -1);
    EXPECT_EQ(u.value<unsigned int>(), 4294967295u);
    EXPECT_TRUE(u.value<bool>());

    KeyValue m("k", -1);
    EXPECT_EQ(m.value<unsigned int>(), 4294967295u);
    EXPECT_EQ(m.value<long long>(), -1);

    KeyValue big("k", 4294967296LL);
    // The bool read tests the whole 64-bit value. 4294967296 has only bit 32 set, so it is true
    // here yet reads as int 0.
    EXPECT_TRUE(big.value<bool>());
    EXPECT_EQ(big.value<int>(), 0);

    KeyValue s("k", "12");
    // Text is not parsed as a number: "12" gives int 0.
    EXPECT_EQ(s.value<int>(), 0);
    EXPECT_FALSE(s.value<bool>());
    EXPECT_EQ(s.value<std::string>(), "12");

    KeyValue f("k", 2.5f);
    // Float and double are separate members with no conversion between them, so the wrong one
    // reads as zero.
    EXPECT_EQ(f.value<double>(), 0.0);
    EXPECT_EQ(f.value<float>(), 2.5f);
    EXPECT_EQ(f.value<std::string>(), "");

    KeyValue d("k", 2.5);
    EXPECT_EQ(d.value<float>(), 0.0f);
    EXPECT_EQ(d.value<double>(), 2.5);
}

TEST(KeyValueTest, SetValueTypeChangesOnlyTheType) {
    KeyValue kv("k", "{\"a\":1}");
    kv.setValueType(KeyValue::JSON_STRING);
    EXPECT_EQ(kv.valueType(), 8);
    EXPECT_EQ(kv.value<std::string>(), "{\"a\":1}");
}

TEST(KeyValueTest, ReceivedTypeAbsentOrOutOfRangeReadsMinusOne) {
    quorvix::pb::KeyValue raw;
    ASSERT_TRUE(raw.ParseFromString(std::string("\x0A\x01k\x32\x01v", 6)));
    EXPECT_EQ(KeyValue(raw).valueType(), -1);

    // type 9 is not in the enum: kept as unknown and written again after the known fields
    ASSERT_TRUE(raw.ParseFromString(std::string("\x0A\x01k\x10\x09\x32\x01v", 8)));
    KeyValue kv(raw);
    EXPECT_EQ(kv.valueType(), -1);
    EXPECT_EQ(kv.value<std::string>(), "v");
    // The unknown type moves from the middle to the end: 10 09 now follows 32 01 76.
    EXPECT_EQ(encode(kv), std::string("\x0A\x01k\x32\x01v\x10\x09", 8));

    ASSERT_TRUE(raw.ParseFromString(std::string("\x0A\x01k\x10\x08\x32\x01v", 8)));
    KeyValue json(raw);
    EXPECT_EQ(json.valueType(), KeyValue::JSON_STRING);
    EXPECT_EQ(json.value<std::string>(), "v");
}

TEST(KeyValueTest, DebugText) {
    KeyValue s("color", "red");
    EXPECT_EQ(s.toString(), "{ key : color, type : 7, value : red }");
    EXPECT_EQ(s.toString(), "{ key : color, type : 7, value : red }");  // renders again
    EXPECT_EQ(KeyValue("n", -3).toString(), "{ key : n, type : 2, value : -3 }");
    EXPECT_EQ(KeyValue("f", 0.5f).toString(), "{ key : f, type : 5, value : 0.5 }");
    EXPECT_EQ(KeyValue("d", 1e20).toString(), "{ key : d, type : 6, value : 1e+20 }");
    // With no field set, nothing is printed between the two spaces.
    EXPECT_EQ(KeyValue(quorvix::pb::KeyValue()).toString(), "{  }");
}

TEST(KeyValueTest, CopiesAreIndependent) {
    KeyValue a("k", 1);
    KeyValue b(a);
    KeyValue c("x", "y");
    c = a;
    a.setValueType(KeyValue::LLINT);
    EXPECT_EQ(b.valueType(), KeyValue::INT);
    EXPECT_EQ(c.valueType(), KeyValue::INT);
    EXPECT_EQ(c.key(), "k");
    // The caller owns the pointer clone returns, so it goes straight into a unique_ptr.
    std::unique_ptr<quorvix::pb::KeyValue> clone(c.clone());
    EXPECT_EQ(clone->varint_value(), 1);
}

}  // namespace
}  // namespace protocol
}  // namespace quorvix
