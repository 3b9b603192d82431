/*
 * Checks the runtime's string type and the helpers around it: storage, encoding, comparing,
 * splitting, UUIDs and random text. An rte_string_t must be initialised first and released last,
 * which the Str wrapper ties to a scope. The expected values pin edge cases such as the size at
 * which text leaves the inline buffer and what happens to malformed escapes.
 */
#include "engine/runtime/rte_string.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/runtime/rte_list.h"

namespace {

// text may point into inline_storage of the same object, so a copied Str would refer to the first
// one's buffer; the tests keep each where it was made.
struct Str {
  Str() { rte_string_init(&s); }
  ~Str() { rte_string_deinit(&s); }
  std::string text() const { return s.text; }
  rte_string_t s;
};

TEST(RteStringTest, TwoHundredFiftyFiveCharactersStayInlineAndTheNextMovesToTheHeap) {
  Str inline_text;
  rte_string_set(&inline_text.s, "%s", std::string(255, 'a').c_str());
  EXPECT_EQ(inline_text.s.inline_storage, inline_text.s.text);
  EXPECT_EQ(255u, inline_text.s.length);

  Str heap_text;
  rte_string_set(&heap_text.s, "%s", std::string(256, 'b').c_str());
  EXPECT_NE(heap_text.s.inline_storage, heap_text.s.text);
  // 513 bytes: 256 plus the 257 that the 256 characters and their terminator need.
  EXPECT_EQ(256u + 257u, heap_text.s.capacity);
  EXPECT_EQ(std::string(256, 'b'), heap_text.text());

  rte_string_set(&heap_text.s, "%d-%s", 7, "short");
  EXPECT_EQ("7-short", heap_text.text());
  rte_string_prepend(&heap_text.s, "<%s>", "p");
  EXPECT_EQ("<p>7-short", heap_text.text());
}

TEST(RteStringTest, EncodersFollowTheirCharacterRules) {
  struct Case {
    const char* name;
    std::string input;
    void (*encode)(const char*, size_t, rte_string_t*);
    std::string expected;
  } cases[] = {
      {"space encoded, tilde kept", "a b~", rte_c_string_uri_encode, "a%20b~"},
      {"high byte encoded in upper case", "\xC3", rte_c_string_uri_encode, "%C3"},
      {"bad escape copied, good one decoded", "%4g%41", rte_c_string_uri_decode, "%4gA"},
      {"trailing percent copied", "a%4", rte_c_string_uri_decode, "a%4"},
      {"plus unchanged", "a+b%2b", rte_c_string_uri_decode, "a+b+"},
  };
  for (const Case& c : cases) {
    Str out;
    c.encode(c.input.data(), c.input.size(), &out.s);
    EXPECT_EQ(c.expected, out.text()) << c.name;
  }
  Str escaped;
  // Tab and quote get short escapes, 0x0b becomes a four-digit u escape, the backslash is doubled
  // and the byte C3 passes unchanged.
  rte_c_string_escaped("\t\"\x0b\\\xC3", &escaped.s);
  EXPECT_EQ("\\t\\\"\\u000b\\\\\xC3", escaped.text());
}

TEST(RteStringTest, ComparisonsAndSplitting) {
  EXPECT_FALSE(rte_c_string_is_equal_case_insensitive("abc", "ABCD"));
  EXPECT_TRUE(rte_c_string_is_equal_case_insensitive("abc", "ABC"));
  // Smaller means earlier in character order: "ab" ends before "abc" does, while "abd" is decided
  // by its third character.
  EXPECT_TRUE(rte_c_string_is_equal_or_smaller("ab", "abc"));
  EXPECT_FALSE(rte_c_string_is_equal_or_smaller("abd", "abc"));
  EXPECT_TRUE(rte_c_string_is_equal_or_smaller("abc", "abc"));
  EXPECT_EQ(2, rte_c_string_index_of("abcd", "cd"));
  EXPECT_EQ(-1, rte_c_string_index_of("abcd", "x"));

  rte_list_t parts;
  rte_list_init(&parts);
  // Either character separates and empty pieces are dropped, which leaves a, bc and d.
  rte_c_string_split(",a,,bc;d,", ",;", &parts);
  ASSERT_EQ(3u, rte_list_size(&parts));
  EXPECT_STREQ("bc", rte_str_listnode_get(rte_list_front(&parts)->next)->text);
  rte_list_clear(&parts);
}

TEST(RteStringTest, UuidRoundTripsWithVersionAndVariantDigits) {
  Str text;
  ASSERT_TRUE(rte_uuid4_gen_string(&text.s));
  ASSERT_EQ(36u, text.s.length);
  // In the 8-4-4-4-12 layout the version digit is at 8+1+4+1 = 14 and the variant digit at 14+4+1
  // = 19.
  EXPECT_EQ('4', text.s.text[14]);
  EXPECT_NE(nullptr, strchr("89ab", text.s.text[19]));
  rte_uuid4_t parsed;
  ASSERT_TRUE(rte_uuid4_from_string(&parsed, &text.s));
  Str again;
  rte_uuid4_to_string(&parsed, &again.s);
  EXPECT_EQ(text.text(), again.text());
  rte_string_to_upper(&text.s);
  rte_uuid4_t upper;
  ASSERT_TRUE(rte_uuid4_from_string(&upper, &text.s));
  EXPECT_TRUE(rte_uuid4_is_equal(&parsed, &upper));
}

TEST(RteStringTest, RandomHexStringWritesAnEvenNumberOfDigits) {
  char buffer[6];
  memset(buffer, 'x', sizeof(buffer));
  // Digits come in pairs and the terminator needs a byte: 6 bytes leave 5, so 4 digits are
  // written, while 7 bytes hold 6.
  ASSERT_EQ(0, rte_random_hex_string(buffer, sizeof(buffer)));
  EXPECT_EQ(4u, strlen(buffer));
  EXPECT_EQ(0, buffer[5]);
  EXPECT_EQ(4u, strspn(buffer, "0123456789ABCDEF"));
  char odd[7];
  ASSERT_EQ(0, rte_random_hex_string(odd, sizeof(odd)));
  EXPECT_EQ(6u, strlen(odd));
  EXPECT_EQ(-1, rte_random_hex_string(odd, 0));
  // An empty range gives 0, not its bound 5. Otherwise the upper bound is excluded, so a draw from
  // -3 to 3 must stay below 3.
  EXPECT_EQ(0, rte_random_int(5, 5));
  int r = rte_random_int(-3, 3);
  EXPECT_TRUE(r >= -3 && r < 3);
  char printable[32];
  ASSERT_EQ(0, rte_random_string(printable, sizeof(printable)));
  EXPECT_EQ(31u, strlen(printable));
  EXPECT_EQ(nullptr, strchr(printable, '%'));
}

}  // namespace
