/*
 * Pins path splitting and joining, and the small key-value file built next to them. The path tests
 * are tables of input and expected text. KeyValueFileTest checks return values and raw bytes: the
 * file is a flat run of key|value| pairs, each write rewrites it in key order, and writing an
 * empty value removes the key.
 */
#include "engine/utils/files/file_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/engine/recording_log.h"

namespace kelto {
namespace utils {
namespace {

struct PathCase {
  const char* input;
  const char* expected;
};

TEST(FilePath, DirName) {
  // Exactly two leading slashes are a root of their own, while three collapse to one: "//a" gives
  // "//" but "///" gives "/". Trailing slashes do not count as a component, so "/a/b/" gives "/a".
  const PathCase cases[] = {{"", "."},         {"a", "."},       {"/", "/"},         {"//", "//"},
                            {"///", "/"},      {"/a", "/"},      {"//a", "//"},      {"/a/b", "/a"},
                            {"/a/b/", "/a"},   {"a/b//", "a"},   {"a//b", "a"},      {"./a", "."}};
  for (const auto& c : cases) EXPECT_EQ(FilePath(StringPiece(c.input)).DirName().value(), c.expected) << c.input;
}

TEST(FilePath, BaseName) {
  const PathCase cases[] = {{"", ""},     {"a", "a"},       {"/", "/"},      {"//", "//"},
                            {"/a", "a"},  {"/a/b/", "b"},   {"a/b//", "b"},  {"/a/b", "b"}};
  for (const auto& c : cases) EXPECT_EQ(FilePath(StringPiece(c.input)).BaseName().value(), c.expected) << c.input;
}

TEST(FilePath, Append) {
  // A "." path is replaced by the component rather than kept as a prefix, and an empty component
  // only strips trailing slashes, as in "/a/" to "/a".
  struct Case {
    const char* path;
    const char* component;
    const char* expected;
  } cases[] = {{".", "x", "x"}, {".", "", "."},     {"/a/", "", "/a"},     {"/a//", "b", "/a/b"},
               {"", "b", "b"},  {"/", "b", "/b"},   {"a", "b/c", "a/b/c"}, {"//", "b", "//b"}};
  for (const auto& c : cases) {
    EXPECT_EQ(FilePath(StringPiece(c.path)).Append(StringPiece(c.component)).value(), c.expected) << c.path;
  }
}

TEST(FilePath, TextIsCutAtAnEmbeddedNul) {
  // The explicit length of 9 keeps the NUL and the two letters after it in the string; without it
  // the literal would end at "dir/na" and nothing would be cut.
  std::string text("dir/na\0me", 9);
  EXPECT_EQ(FilePath(StringPiece(text)).value(), "dir/na");
  EXPECT_EQ(FilePath(StringPiece("d")).Append(StringPiece(text)).value(), "d/dir/na");
}

class KeyValueFileTest : public ::testing::Test {
 protected:
  void SetUp() override { file_ = testing::make_temp_directory() + "/values"; }
  // The file sits directly inside the temporary directory, so its DirName is the directory to
  // remove.
  void TearDown() override { std::filesystem::remove_all(FilePath(StringPiece(file_)).DirName().value()); }
  std::string file_;
};

TEST_F(KeyValueFileTest, WriteSortsKeysAndSeparatesWithBars) {
  EXPECT_TRUE(WriteFile(file_, "zeta", "1"));
  EXPECT_TRUE(WriteFile(file_, "alpha", "two\nlines"));
  EXPECT_TRUE(WriteFile(file_, "mid", "3"));
  EXPECT_TRUE(WriteFile(file_, "zeta", "9"));
  // Keys come out sorted although zeta was written first, and the newline stays in the value
  // because only the bar separates fields.
  EXPECT_EQ(testing::read_whole_file(file_), "alpha|two\nlines|mid|3|zeta|9|");
  EXPECT_TRUE(WriteFile(file_, "mid", ""));
  EXPECT_EQ(testing::read_whole_file(file_), "alpha|two\nlines|zeta|9|");
  std::string value = "untouched";
  EXPECT_TRUE(ReadFile(file_, "zeta", value));
  EXPECT_EQ(value, "9");
  // A failed read leaves the output argument alone, so it still holds the "9" from the read
  // before.
  EXPECT_FALSE(ReadFile(file_, "mid", value));
  EXPECT_EQ(value, "9");
  EXPECT_FALSE(WriteFile(file_, "", "x"));
  EXPECT_FALSE(ReadFile(file_, "", value));
  EXPECT_FALSE(WriteFile("/nonexistent-dir/file", "k", "v"));
}

TEST_F(KeyValueFileTest, ALastValueWithoutItsBarStillReadsAndAKeyAloneIsIgnored) {
  std::ofstream(file_) << "a|1|b|2";
  std::string value;
  EXPECT_TRUE(ReadFile(file_, "b", value));
  EXPECT_EQ(value, "2");
  std::ofstream(file_) << "a|1|dangling";
  EXPECT_FALSE(ReadFile(file_, "dangling", value));
  // The rewrite keeps only complete pairs, so "a|1|dangling" loses its lone key when c is added.
  EXPECT_TRUE(WriteFile(file_, "c", "3"));
  EXPECT_EQ(testing::read_whole_file(file_), "a|1|c|3|");
  EXPECT_TRUE(FilePath::IsFileExist(file_));
  EXPECT_TRUE(RemoveFile(file_));
  EXPECT_FALSE(FilePath::IsFileExist(file_));
  // Removing a file that is already gone counts as success.
  EXPECT_TRUE(RemoveFile(file_));
  EXPECT_FALSE(FilePath::IsFileExist(""));
  EXPECT_FALSE(ReadFile(file_, "a", value));
}

}  // namespace
}  // namespace utils
}  // namespace kelto
