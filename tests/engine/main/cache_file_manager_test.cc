/*
 * Exercises how a cache payload gets onto disk and back: encode() puts a 24-byte header before it,
 * flushToFile() stores it, and loadFromFile() returns the payload only if the header still matches
 * the file. A missing file and a damaged one both load as empty text, so the tests read the
 * recorded log to tell them apart. Damage is made by rewriting the file directly, past the
 * manager.
 */
#include "engine/main/cache_file_manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "testing/engine/recording_log.h"

namespace kelto {
namespace base {
namespace {

void WriteRaw(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class CacheFileManagerTest : public ::testing::Test {
 protected:
  kelto::testing::ScopedRecordingLog log_;
  std::string dir_ = kelto::testing::make_temp_directory();
  CacheFileManager files_{dir_ + "/"};
};

TEST(CacheFileHeaderTest, ChecksumCoversTheHeaderButItsOwnFieldAndAddsAnOddLastByteAlone) {
  CacheFileHeader header(CacheFileHeader::CalcMagicNum("KCFM"), 1);
  // The checksum is the sum of the 16-bit little-endian words with its own field left out: 0x434B
  // + 0x4D46 + 0x0001 + 0x0018 = 0x90AA. The length counts the header too, so an empty payload
  // gives 24.
  std::string empty = header.encode("");
  // "KCFM", version 1, length 24, checksum 0x90AA.
  EXPECT_EQ(std::string("KCFM\x01\0\0\0\x18\0\0\0\0\0\0\0\xAA\x90\0\0\0\0\0\0", 24), empty);
  std::string abc = header.encode("abc");
  // With three payload bytes the length is 27 and the header words add up to 0x90AD; "ab" then
  // adds 0x6261 and the lone "c" adds 0x63, giving 0xF371, which is 62321.
  EXPECT_EQ(62321u, CacheFileHeader::CalcCheckSum(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()));
  EXPECT_EQ("abc", header.decode(abc));
  EXPECT_EQ(0u, CacheFileHeader::CalcMagicNum(nullptr));
}

TEST_F(CacheFileManagerTest, WrittenFilesReadBackAndAnEmptyPayloadIsATwentyFourByteFile) {
  ASSERT_TRUE(files_.flushToFile(kCacheDns, std::string("\x01\x02odd", 5)));
  EXPECT_EQ(std::string("\x01\x02odd", 5), files_.loadFromFile(kCacheDns));
  EXPECT_EQ(dir_ + "/keltodns.dat", files_.pathOf(kCacheDns));
  // A trailing slash on the directory makes no difference to the path.
  EXPECT_EQ(CacheFileManager(dir_).pathOf(kCacheDns), files_.pathOf(kCacheDns));
  ASSERT_TRUE(files_.flushToFile(kCacheGeneral, ""));
  EXPECT_EQ(24, std::ifstream(files_.pathOf(kCacheGeneral), std::ios::binary | std::ios::ate).tellg());
  EXPECT_EQ("", files_.loadFromFile(kCacheGeneral));
  EXPECT_TRUE(log_.recorder().texts(commons::kLogError).empty());
}

TEST_F(CacheFileManagerTest, MissingFileLoadsEmptyWithOnlyADebugLine) {
  EXPECT_EQ("", files_.loadFromFile(kCacheReport));
  EXPECT_TRUE(log_.recorder().texts(commons::kLogError).empty());
  ASSERT_EQ(1u, log_.recorder().texts(commons::kLogDebug).size());
  EXPECT_EQ(0u, log_.recorder().texts(commons::kLogDebug)[0].find("[CFM]: open cache file " + dir_ +
                                                                   "/keltoreport.dat for read failed"));
}

TEST_F(CacheFileManagerTest, DamagedFilesLoadAsEmptyWithTheDecodeLine) {
  ASSERT_TRUE(files_.flushToFile(kCacheGeneral, "install"));
  std::string good;
  {
    std::ifstream in(files_.pathOf(kCacheGeneral), std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The good file has 31 bytes, 24 of header and 7 of payload. Flipping the low bit of byte 9
  // raises the stored length from 31 to 287. Byte 20 lies in the upper half of the eight checksum
  // bytes, so the comparison has to cover all of them.
  struct Case {
    const char* name;
    std::function<std::string(std::string)> damage;
  } cases[] = {
      {"23 bytes", [](std::string s) { return s.substr(0, 23); }},
      {"magic of another type", [](std::string s) { return s.replace(0, 4, "KRFM"); }},
      {"version 2", [](std::string s) { s[4] = 2; return s; }},
      {"truncated", [](std::string s) { return s.substr(0, s.size() - 1); }},
      {"extended", [](std::string s) { return s + "x"; }},
      {"flipped payload bit", [](std::string s) { s[26] ^= 0x10; return s; }},
      {"flipped length bit", [](std::string s) { s[9] ^= 0x01; return s; }},
      {"flipped checksum bit", [](std::string s) { s[20] ^= 0x01; return s; }},
  };
  for (const Case& c : cases) {
    log_.recorder().clear();
    WriteRaw(files_.pathOf(kCacheGeneral), c.damage(good));
    EXPECT_EQ("", files_.loadFromFile(kCacheGeneral)) << c.name;
    EXPECT_TRUE(log_.recorder().contains("[CFM]: failed to check file header in decode()")) << c.name;
  }
}

TEST_F(CacheFileManagerTest, CrashBeforeTheRenameLeavesTheOldFileWhole) {
  ASSERT_TRUE(files_.flushToFile(kCacheGeneral, "old id"));
  // Returning false from the hook stops the write just before the rename, so the new bytes never
  // take the place of the old file.
  files_.set_before_rename([] { return false; });
  EXPECT_FALSE(files_.flushToFile(kCacheGeneral, "new id"));
  files_.set_before_rename(nullptr);
  EXPECT_EQ("old id", files_.loadFromFile(kCacheGeneral));
  ASSERT_TRUE(files_.flushToFile(kCacheGeneral, "new id"));
  EXPECT_EQ("new id", files_.loadFromFile(kCacheGeneral));
}

TEST_F(CacheFileManagerTest, TypeThreeIsRefusedByBothOperations) {
  EXPECT_FALSE(files_.flushToFile(kCacheAll, "x"));
  EXPECT_EQ("", files_.loadFromFile(kCacheAll));
  EXPECT_EQ((std::vector<std::string>{"[CFM]: invalid cache type in flushToFile()", "[CFM]: invalid cache type in load()"}),
            log_.recorder().texts(commons::kLogError));
}

TEST_F(CacheFileManagerTest, UnwritableDirectoryFailsTheWrite) {
  CacheFileManager nowhere(dir_ + "/missing/deeper");
  EXPECT_FALSE(nowhere.flushToFile(kCacheReport, "x"));
}

}  // namespace
}  // namespace base
}  // namespace kelto
