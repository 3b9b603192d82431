/*
 * Checks that files are packed one after another into a gzip bundle, each behind a banner naming
 * its path. A bundle has to be created before files or raw bytes can be added, and it is complete
 * once closeGZFile or the destructor has run; the cases then unpack it with zlib and compare the
 * whole text.
 */
#include "src/utils/qxfilecompressor.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quorvix {
namespace {

std::string banner(const std::string& path) { return "\n\n<<<<<<<<<<File: " + path + " >>>>>>>>>>\n\n"; }

class QXFileCompressorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this buffer, so it has to be a modifiable array.
    char pattern[] = "/tmp/qxfilecompressor_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static std::string gunzip(const std::string& path) {
    gzFile gz = gzopen(path.c_str(), "rb");
    if (!gz) return "<cannot open>";
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(gz, buf, sizeof(buf))) > 0) out.append(buf, n);
    gzclose(gz);
    return out;
  }

  std::string dir_;
};

TEST_F(QXFileCompressorTest, BundleHoldsBannerAndBytesOfEachFileInOrder) {
  std::string big(25000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);  // three read chunks
  const std::string a = write("a.log", "first\nfile");
  const std::string b = write("b.log", big);
  const std::string empty = write("empty.log", "");
  const std::string bundle = dir_ + "/log.gz";

  QXFileCompressor compressor;
  ASSERT_TRUE(compressor.createGZFile(bundle));
  EXPECT_TRUE(compressor.addFileToGZ(a));
  EXPECT_FALSE(compressor.addFileToGZ(dir_ + "/missing.log"));  // no banner either
  EXPECT_FALSE(compressor.addFileToGZ(dir_));                    // a directory is not a file
  EXPECT_TRUE(compressor.addFileToGZ(b));
  EXPECT_TRUE(compressor.addFileToGZ(empty));
  compressor.closeGZFile();
  compressor.closeGZFile();  // closing twice does nothing more

  // The two refused paths leave no trace, and the empty file still gets its banner with nothing
  // behind it.
  EXPECT_EQ(gunzip(bundle), banner(a) + "first\nfile" + banner(b) + big + banner(empty));
}

TEST_F(QXFileCompressorTest, WithoutBundleNonEmptyFilesAreNotAdded) {
  const std::string a = write("a.log", "data");
  QXFileCompressor compressor;
  EXPECT_FALSE(compressor.addFileToGZ(a));
  EXPECT_EQ(compressor.write("x", 1), 0ul);
  EXPECT_FALSE(compressor.createGZFile(dir_ + "/no/such/dir/log.gz"));
  // A failed create leaves the compressor without a bundle, so adding still fails.
  EXPECT_FALSE(compressor.addFileToGZ(a));
}

TEST_F(QXFileCompressorTest, RawWriteGoesIntoTheBundle) {
  const std::string bundle = dir_ + "/raw.gz";
  {
    QXFileCompressor compressor;
    ASSERT_TRUE(compressor.createGZFile(bundle));
    EXPECT_EQ(compressor.write("abc", 3), 3ul);
  }  // the destructor closes the bundle
  EXPECT_EQ(gunzip(bundle), "abc");
}

}  // namespace
}  // namespace quorvix
