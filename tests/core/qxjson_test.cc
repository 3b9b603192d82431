/*
 * Checks the depth limit of parseJson: 512 open brackets are accepted under kMaxJsonNesting and
 * 513 are not, brackets within strings do not count, and a limit of 0 accepts 100000 levels.
 */
#include "src/utils/qxjson.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvix {
namespace {

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(QXJsonTest, NestingIsLimitedOutsideStringsOnly) {
  struct Case {
    std::string text;
    size_t maxNesting;
    bool parses;
  } cases[] = {
      {nested(512), kMaxJsonNesting, true},
      {nested(513), kMaxJsonNesting, false},
      {"{\"a\":\"" + std::string(600, '[') + "\"}", kMaxJsonNesting, true},  // brackets inside a string
      {"{\"a\":\"\\\"" + std::string(600, '{') + "\"}", kMaxJsonNesting, true},  // after an escaped quote
      {nested(100000), 0, true},                                               // any depth, no recursion
      {nested(100000), kMaxJsonNesting, false},
      {"{\"a\":1", kMaxJsonNesting, false},
      {"", kMaxJsonNesting, false},
  };
  for (const Case& c : cases) {
    rapidjson::Document doc;
    // The message shows the first 40 characters, since a text here can be 200000 bytes long.
    EXPECT_EQ(c.parses, parseJson(doc, c.text, c.maxNesting)) << c.text.substr(0, 40);
    if (!c.parses) {
      // A failed parse must not leave a half-built object behind.
      EXPECT_FALSE(doc.IsObject());
    }
  }
}

}  // namespace
}  // namespace quorvix
