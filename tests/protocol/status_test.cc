/*
 * Checks the read-only view of a received status: code, reason and redirect list. Raw bytes are
 * parsed into the generated message first, then wrapped, and the getters must give fixed fallbacks
 * for whatever is absent. Copying, assigning and cloning must leave the objects independent of
 * each other.
 */
#include "protocol/status.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quorvix {
namespace protocol {
namespace {

// Bytes holding zeros must arrive as a std::string built with an explicit length, since a plain
// literal would end at the first zero.
quorvix::pb::Status parse(const std::string& bytes) {
    quorvix::pb::Status raw;
    EXPECT_TRUE(raw.ParseFromString(bytes));
    return raw;
}

// REDIRECT, reason "go", entries {h1:5222} and {port 80}
const std::string kRedirect("\x08\x05\x12\x02go"
                            "\x1A\x07\x0A\x02h1\x10\xE6\x28"
                            "\x1A\x02\x10\x50",
                            19);

TEST(StatusTest, ReadsCodeReasonAndRedirects) {
    Status status(parse(kRedirect));
    EXPECT_EQ(status.statusCode(), 5u);
    EXPECT_EQ(status.reason(), "go");
    ASSERT_EQ(status.redirectInfoSize(), 2);
    EXPECT_EQ(status.redirectInfo(0).host, "h1");
    // The port is the varint E6 28: 102 from the low seven bits plus 40 times 128 gives 5222.
    EXPECT_EQ(status.redirectInfo(0).port, 5222);
    // An entry without a host reads as an empty string, and the text leaves that member out
    // instead of printing it blank.
    EXPECT_EQ(status.redirectInfo(1).host, "");
    EXPECT_EQ(status.redirectInfo(1).port, 80);
    EXPECT_EQ(status.toString(),
              "{ error_code : 5, reason : go, redirect_info : [ { host : h1, port : 5222 }, "
              "{ port : 80 } ] }");
}

TEST(StatusTest, RedirectIndexOutsideTheListIsEmpty) {
    Status status(parse(kRedirect));
    // The list has two entries, so 2 is the first index past the end. Such an index gives an empty
    // host and port -1, and does not reach the generated accessor's bounds.
    for (int i : {-1, 2, 1000}) {
        Status::RedirectInfo info = status.redirectInfo(i);
        EXPECT_EQ(info.host, "") << i;
        EXPECT_EQ(info.port, -1) << i;
    }
    // The extra parentheses matter: without them the line would declare a function named empty.
    Status empty((quorvix::pb::Status()));
    EXPECT_EQ(empty.redirectInfoSize(), 0);
    EXPECT_EQ(empty.redirectInfo(0).port, -1);
    EXPECT_EQ(empty.redirectInfo(-1).port, -1);
}

TEST(StatusTest, AbsentOrOutOfRangeCodeReadsAllOnes) {
    EXPECT_EQ(Status(quorvix::pb::Status()).statusCode(), 0xFFFFFFFFu);

    // error_code 21 is outside the enum: the generated getter says OK, the
    // wrapper says absent, and the value survives a re-serialisation.
    quorvix::pb::Status raw = parse(std::string("\x08\x15\x12\x01x", 5));
    EXPECT_FALSE(raw.has_error_code());
    EXPECT_EQ(raw.error_code(), quorvix::pb::Status::OK);
    Status status(raw);
    EXPECT_EQ(status.statusCode(), 0xFFFFFFFFu);
    EXPECT_EQ(status.toString(), "{ reason : x }");
    std::string bytes;
    ASSERT_TRUE(status.pb().SerializeToString(&bytes));
    // The unknown code now follows the reason, because unknown fields are written after the known
    // ones.
    EXPECT_EQ(bytes, std::string("\x12\x01x\x08\x15", 5));

    // Code 0 is a real OK and must stay distinct from the all-ones value for an absent code; 20 is
    // the highest code in the enum.
    EXPECT_EQ(Status(parse(std::string("\x08\x00", 2))).statusCode(), 0u);
    EXPECT_EQ(Status(parse(std::string("\x08\x14", 2))).statusCode(), 20u);
}

TEST(StatusTest, CopiesAreIndependent) {
    Status a(parse(kRedirect));
    Status b(a);
    Status c((quorvix::pb::Status()));
    c = a;
    // The caller owns what clone returns, hence the unique_ptr. Clearing the clone's redirects
    // must leave the source and both copies with two entries.
    std::unique_ptr<quorvix::pb::Status> clone(a.clone());
    clone->clear_redirect_info();
    EXPECT_EQ(b.redirectInfoSize(), 2);
    EXPECT_EQ(c.redirectInfoSize(), 2);
    EXPECT_EQ(a.redirectInfoSize(), 2);
}

}  // namespace
}  // namespace protocol
}  // namespace quorvix
