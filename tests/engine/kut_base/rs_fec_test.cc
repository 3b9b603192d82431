/*
 * Checks the erasure code that splits a string into k equal data pieces and adds m parity pieces,
 * so that k pieces of the k + m bring the data back. RsFecEncode makes the pieces, and RsFecDecode
 * takes those at hand keyed by piece index, so an index has to match the position the encoder gave
 * it.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/kut/base/rs_fec.h"
#include "testing/engine/kut_log_capture.h"

namespace kelto {
namespace kut {
namespace {

std::vector<std::string> Parity(const std::string& data, size_t k, size_t m) {
  std::vector<std::string> pieces = RsFecEncode(data, k, m);
  // Skips the k data pieces, so the encoder must have accepted k and m: an empty result would put
  // begin() + k out of range.
  return std::vector<std::string>(pieces.begin() + static_cast<std::ptrdiff_t>(k), pieces.end());
}

TEST(RsFecTest, ParityFollowsTheGeneratorPolynomial) {
  EXPECT_EQ(Parity(std::string("\x80", 1), 1, 1), std::vector<std::string>{std::string("\x1D", 1)});
  // The first byte is the lowest coefficient: (2x^3 + x^2) mod (x^2 + 6x + 8) in the field of
  // 0x11D leaves 0x3E x + 0x68, again written lowest first.
  EXPECT_EQ(Parity(std::string("\x01\x02", 2), 2, 2), (std::vector<std::string>{"\x68", "\x3E"}));
  EXPECT_EQ(Parity(std::string("\x01\x02\x03", 3), 3, 2), (std::vector<std::string>{"\x55", "\xB6"}));
}

TEST(RsFecTest, EveryChoiceOfThreeOutOfFivePiecesRebuildsTheData) {
  std::string data(300, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  std::vector<std::string> pieces = RsFecEncode(data, 3, 2);
  ASSERT_EQ(pieces.size(), 5u);
  int choices = 0;
  for (int mask = 0; mask < 32; ++mask) {
    if (__builtin_popcount(mask) != 3) continue;
    ++choices;
    std::map<uint8_t, std::string> present;
    for (uint8_t i = 0; i < 5; ++i) {
      if (mask & (1 << i)) present[i] = pieces[i];
    }
    std::string rebuilt = RsFecDecode(present, 3, 2);
    // Five slots of 100 bytes: the parity is rebuilt too, and the data is the first 300.
    ASSERT_EQ(rebuilt.size(), 500u) << mask;
    EXPECT_EQ(rebuilt.substr(0, 300), data) << mask;
  }
  EXPECT_EQ(choices, 10);
}

TEST(RsFecTest, EncodePadsTheLastPieceAndDecodeReturnsAllSlots) {
  std::vector<std::string> pieces = RsFecEncode("0123456789", 4, 2);
  ASSERT_EQ(pieces.size(), 6u);
  EXPECT_EQ(pieces[0], "012");
  EXPECT_EQ(pieces[2], "678");
  // Ten bytes in four pieces round up to three each, which leaves two zeros of padding.
  EXPECT_EQ(pieces[3], std::string("9\0\0", 3));
  std::map<uint8_t, std::string> all;
  std::string joined;
  for (uint8_t i = 0; i < 6; ++i) {
    all[i] = pieces[i];
    joined += pieces[i];
  }
  EXPECT_EQ(RsFecDecode(all, 4, 2), joined);
  EXPECT_TRUE(RsFecEncode("abc", 200, 55).empty());
}

TEST(RsFecTest, RefusalsAndTheirLogLines) {
  std::vector<std::string> pieces = RsFecEncode("abcdef", 3, 2);
  testing::ScopedLogCapture log;
  EXPECT_EQ(RsFecDecode({{0, pieces[0]}, {4, pieces[4]}}, 3, 2), "");
  EXPECT_TRUE(log.lines().empty());
  // Indexes past k + m are ignored, leaving three pieces missing.
  EXPECT_EQ(RsFecDecode({{0, pieces[0]}, {4, pieces[4]}, {9, "zz"}}, 3, 2), "");
  // With a third entry the count reaches k, and the refusal now leaves a line.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], std::make_pair(1, std::string("rs decode fail")));
  // Pieces of unequal length cannot be aligned.
  EXPECT_EQ(RsFecDecode({{0, pieces[0]}, {1, "xyz"}, {3, pieces[3]}}, 3, 2), "");

  uint8_t a[2] = {1, 2};
  uint8_t b[2] = {0, 0};
  uint8_t* ptrs[2] = {a, b};
  int erasures[2] = {1, 1};
  EXPECT_EQ(rs_packet_decode3(ptrs, 2, 2, 0, erasures), 0);
  // 250 + 5 comes to 255, refused like 200 + 55 above; ptrs has two entries, so no packet may be
  // touched first.
  EXPECT_EQ(rs_packet_encode3(ptrs, 2, 250, 5), -1);
}

}  // namespace
}  // namespace kut
}  // namespace kelto
