/*
 * Checks zlib compression and decompression, above all that a failed call returns false and leaves
 * the output string as it was. The failing tests therefore preset the output to a marker and
 * compare it afterwards. Good streams, damaged streams and streams that would grow past the size
 * cap are covered.
 */
#include "protocol/compression.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvix {
namespace protocol {
namespace {

// zlib stream of "hello" at the default level.
const std::string kHelloZ("\x78\x9C\xCB\x48\xCD\xC9\xC9\x07\x00\x06\x2C\x02\x15", 13);

TEST(CompressionZlibTest, ShortTextDoesNotCompressAndLeavesOutputAlone) {
    CompressionZlib zlib;
    EXPECT_TRUE(zlib.init());
    std::string out = "untouched";
    EXPECT_FALSE(zlib.compress("0123456789", out));
    EXPECT_EQ("untouched", out);
    EXPECT_FALSE(zlib.compress("", out));
    EXPECT_EQ("untouched", out);
}

TEST(CompressionZlibTest, DecompressesAKnownStream) {
    CompressionZlib zlib;
    std::string out;
    ASSERT_TRUE(zlib.decompress(kHelloZ, out));
    EXPECT_EQ("hello", out);
}

TEST(CompressionZlibTest, RoundTripOfAPayloadThatExpandsManyTimes) {
    CompressionZlib zlib;
    std::string plain;
    // Each piece is 27 characters, so the text has 10800, and it repeats every seven pieces. That
    // makes the tenfold ratio below easy to reach.
    for (int i = 0; i < 400; ++i) {
        plain += "meta " + std::to_string(i % 7) + " of queue k#app_u@d; ";
    }
    std::string packed;
    ASSERT_TRUE(zlib.compress(plain, packed));
    EXPECT_EQ('\x78', packed[0]);  // zlib header
    ASSERT_GE(plain.size(), packed.size() * 10);
    // The old content must be replaced, not appended to.
    std::string out = "old";
    ASSERT_TRUE(zlib.decompress(packed, out));
    EXPECT_EQ(plain, out);
}

TEST(CompressionZlibTest, BadStreamsFailAndLeaveOutputAlone) {
    std::string corrupt = kHelloZ;
    // Index 4 lies past the two-byte zlib header, inside the compressed data. The last byte,
    // flipped further down, belongs to the four-byte checksum, so there the data itself still
    // unpacks.
    corrupt[4] ^= 0x55;
    std::string badChecksum = kHelloZ;
    badChecksum.back() ^= 0x01;
    const std::vector<std::string> cases = {
        "",                                   // nothing
        kHelloZ.substr(0, kHelloZ.size() - 3),  // truncated inside the checksum
        kHelloZ.substr(0, 5),                 // truncated inside the data
        kHelloZ.substr(0, 1),                 // half a header
        corrupt,
        badChecksum,
        "not zlib at all",
    };
    CompressionZlib zlib;
    for (const auto& in : cases) {
        std::string out = "untouched";
        EXPECT_FALSE(zlib.decompress(in, out)) << testing::PrintToString(in);
        EXPECT_EQ("untouched", out);
    }
}

TEST(CompressionZlibTest, DecompressedSizeIsCapped) {
    CompressionZlib zlib;
    EXPECT_EQ(64u * 1024u * 1024u, zlib.maxDecompressedSize());

    // A cap of 1 MiB replaces the default of 64 MiB to keep the buffers small. The cap is
    // inclusive: 1048576 bytes unpack and 1048577 fail.
    const size_t cap = 1 << 20;
    zlib.setMaxDecompressedSize(cap);
    std::string exact(cap, '\0');
    std::string over(cap + 1, '\0');
    std::string packedExact;
    std::string packedOver;
    ASSERT_TRUE(zlib.compress(exact, packedExact));
    ASSERT_TRUE(zlib.compress(over, packedOver));

    std::string out;
    ASSERT_TRUE(zlib.decompress(packedExact, out));
    EXPECT_EQ(exact, out);
    out = "untouched";
    EXPECT_FALSE(zlib.decompress(packedOver, out));  // a bomb relative to the cap
    EXPECT_EQ("untouched", out);
}

}  // namespace
}  // namespace protocol
}  // namespace quorvix
