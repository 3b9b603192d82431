/*
 * Pins the byte format of KeyedArchive and how strictly it is read back. One fixed archive in hex
 * serves in both directions: encoding must produce exactly those bytes, and decoding them must
 * give the values back. Further tests send edge values and a nested object through data() and
 * fromData(), then ask for keys with the wrong kind or class. The last test feeds damaged variants
 * of the same bytes to fromData(), which must return no archive for them. The hex helpers keep the
 * bytes readable in the source and in failure messages.
 */
#include "platform/keyed_archive.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace plat {
namespace {

// The loop variable is unsigned so that bytes from 0x80 up do not become negative indexes: 0xfe
// gives 15 and 14, hence "fe".
std::string hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

// Reads two digits per byte. The bound i + 1 < size drops a lone last digit and also gives an
// empty result for empty text, where size - 1 would wrap.
std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

// "QXKA" 01, class "T" with two entries in key order: "a" int32 -2, "b" bool true.
const char kSmallArchive[] =
    "51584b4101"          // "QXKA", format 1
    "0000000154"          // class name: length 1, "T"
    "00000002"            // two entries
    "0000000161" "69" "fffffffe"  // "a", 'i', -2
    "0000000162" "62" "01";       // "b", 'b', true

TEST(KeyedArchiveTest, ValuesGoOutInKeyOrderAsTaggedBigEndianBytes) {
  KeyedArchive archive("T");
  // "b" goes in before "a", so the expected bytes can match only if the archive orders entries by
  // key and not by insertion.
  archive.encodeBool("b", true);
  archive.encodeInt32("a", -2);
  EXPECT_EQ(kSmallArchive, hex(archive.data()));

  std::optional<KeyedArchive> back = KeyedArchive::fromData(unhex(kSmallArchive));
  ASSERT_TRUE(back);
  EXPECT_EQ("T", back->className());
  EXPECT_EQ(-2, back->decodeInt32("a"));
  EXPECT_TRUE(back->decodeBool("b"));
}

TEST(KeyedArchiveTest, EveryKindRoundTripsExactlyAndNestedObjectsKeepTheirClass) {
  KeyedArchive inner("Inner");
  inner.encodeInt32("n", std::numeric_limits<int32_t>::min());
  KeyedArchive outer("Outer");
  outer.encodeDouble("tiny", std::numeric_limits<double>::denorm_min());
  outer.encodeDouble("tenth", 0.1);
  outer.encodeDouble("negZero", -0.0);
  outer.encodeDouble("inf", std::numeric_limits<double>::infinity());
  // The explicit length 6 keeps the zero byte and what follows it; built from the literal alone,
  // the string would end after "a".
  outer.encodeString("text", std::string("a\0b/..", 6));
  outer.encodeString("empty", "");
  outer.encodeBool("off", false);
  outer.encodeObject("inner", inner);

  std::optional<KeyedArchive> back = KeyedArchive::fromData(outer.data());
  ASSERT_TRUE(back);
  EXPECT_EQ(std::numeric_limits<double>::denorm_min(), back->decodeDouble("tiny"));
  EXPECT_EQ(0.1, back->decodeDouble("tenth"));
  // -0.0 == 0.0 holds, so only the sign bit shows that the negative zero survived.
  EXPECT_TRUE(std::signbit(back->decodeDouble("negZero")));
  EXPECT_EQ(std::numeric_limits<double>::infinity(), back->decodeDouble("inf"));
  EXPECT_EQ(std::string("a\0b/..", 6), back->decodeString("text").value_or("?"));
  // The "?" fallback tells a stored empty string from a missing one.
  EXPECT_EQ("", back->decodeString("empty").value_or("?"));
  EXPECT_FALSE(back->decodeBool("off"));
  const KeyedArchive* nested = back->decodeObject("inner", "Inner");
  ASSERT_NE(nullptr, nested);
  EXPECT_EQ(std::numeric_limits<int32_t>::min(), nested->decodeInt32("n"));
  EXPECT_EQ(nullptr, back->decodeObject("inner", "Other"));

  // A missing key or another kind reads as the empty value.
  EXPECT_EQ(0, back->decodeInt32("text"));
  EXPECT_EQ(0.0, back->decodeDouble("missing"));
  EXPECT_FALSE(back->decodeBool("tenth"));
  EXPECT_FALSE(back->decodeString("inner"));
  EXPECT_EQ(nullptr, back->decodeObject("text", "Inner"));
}

TEST(KeyedArchiveTest, BytesThatAreNotExactlyOneArchiveAreRefused) {
  const std::string good = unhex(kSmallArchive);
  // The whole archive is 31 bytes, so this tries the prefixes of 0 to 30 bytes.
  for (size_t size = 0; size < good.size(); ++size) {
    EXPECT_FALSE(KeyedArchive::fromData(good.substr(0, size))) << "cut at " << size;
  }
  // Nested objects carry no magic of their own: after the kind byte 6f comes directly the next
  // class name and entry count. Seventeen rounds put the innermost object 17 levels below the
  // root.
  std::string deep;
  // Each level: class "", one entry, key "x", kind object; the last object is empty.
  for (int i = 0; i < 17; ++i) deep += "00000000" "00000001" "0000000178" "6f";
  deep += "00000000" "00000000";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"trailing byte", good + "x"},
      {"other magic", unhex("51584b4102" "0000000154" "00000000")},
      {"unknown kind", unhex("51584b4101" "0000000154" "00000001" "0000000161" "71" "00")},
      {"bool of 2", unhex("51584b4101" "0000000154" "00000001" "0000000161" "62" "02")},
      {"key twice", unhex("51584b4101" "0000000154" "00000002" "0000000161" "6200" "0000000161" "6201")},
      {"keys out of order", unhex("51584b4101" "0000000154" "00000002" "0000000162" "6200" "0000000161" "6201")},
      {"text longer than the data", unhex("51584b4101" "ffffffff54")},
      {"more entries than the data", unhex("51584b4101" "0000000154" "ffffffff")},
      {"nested too deep", unhex("51584b4101" + deep)},
  };
  for (const Case& c : cases) EXPECT_FALSE(KeyedArchive::fromData(c.bytes)) << c.name;

  // Sixteen levels below the root still read.
  std::string allowed;
  // One level fewer than the refused case, so the two together fix the depth limit at exactly 16.
  for (int i = 0; i < 16; ++i) allowed += "00000000" "00000001" "0000000178" "6f";
  allowed += "00000000" "00000000";
  EXPECT_TRUE(KeyedArchive::fromData(unhex("51584b4101" + allowed)));
}

}  // namespace
}  // namespace plat
