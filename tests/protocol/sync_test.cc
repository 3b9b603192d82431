/*
 * Checks the requests and replies of message sync and of the unread query, plus the per-queue
 * unread entry. Requests are built from queue, key and meta, then compared as exact bytes and as
 * text. Replies are decoded from bytes and read through getters, where an absent status is a null
 * pointer while other absent fields read as zero or empty. Bytes that break off part way leave the
 * fields already read in place.
 */
#include "protocol/sync.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/protocol/wire_bytes.h"

namespace quorvix {
namespace protocol {
namespace {

using testwire::B;

// With only the id set, a Meta encodes to 08 and the id, which keeps the nested bytes in the tests
// short.
quorvix::pb::Meta metaWithId(uint64_t id) {
    quorvix::pb::Meta raw;
    raw.set_id(id);
    return raw;
}

TEST(SyncULTest, QueuePullSendsKeyOnlyWhenNotZero) {
    // A key of zero is left out entirely, so the request holds just the queue; with key 5 the
    // bytes 10 05 come before it.
    EXPECT_EQ(SyncUL(JID("q"), 0).serialize2String(), B("\x1A\x03\x12\x01q"));
    EXPECT_EQ(SyncUL(JID("q"), 5).serialize2String(), B("\x10\x05\x1A\x03\x12\x01q"));
    SyncUL pull(JID("q"), 300);
    EXPECT_EQ(pull.toString(), "{ key : 300, queue : q }");
}

TEST(SyncULTest, RoamPullAlwaysCarriesRoamFlagAndConfig) {
    Meta meta(metaWithId(1));
    // Both zero keys are omitted, but the roam flag (20 01) and the config (32 04 08 00 10 00) are
    // written even when the config values are false and 0.
    EXPECT_EQ(SyncUL(meta, JID("q"), 0, 0, false, 0).serialize2String(),
              B("\x0A\x02\x08\x01\x1A\x03\x12\x01q\x20\x01\x32\x04\x08\x00\x10\x00"));
    // The arguments after the queue are the key, the last full roam key, the direction flag and
    // the pull number. Here they give 10 07, 28 09 and a config of 08 01 10 14, where 0x14 is 20.
    SyncUL roam(meta, JID("q"), 7, 9, true, 20);
    EXPECT_EQ(roam.serialize2String(),
              B("\x0A\x02\x08\x01\x10\x07\x1A\x03\x12\x01q\x20\x01\x28\x09\x32\x04\x08\x01\x10\x14"));
    EXPECT_EQ(roam.toString(),
              "{ meta : { id : 1 }, key : 7, queue : q, is_roam : true, last_full_roam_key : 9, "
              "roam_config : { is_positive : true, pull_number : 20 } }");
}

TEST(SyncULTest, UploadCarriesTheMetaOnly) {
    Meta meta(metaWithId(258));
    meta.setPayload("x");
    SyncUL upload(meta);
    // Id 258 takes two varint bytes, 82 02: 2 plus 2 times 128. That makes the nested meta six
    // bytes long, as the length after 0A says.
    EXPECT_EQ(upload.serialize2String(), B("\x0A\x06\x08\x82\x02\x32\x01x"));
    // The text shows that a payload is present but not its content.
    EXPECT_EQ(upload.toString(), "{ meta : { id : 258, payload :  } }");
}

TEST(SyncDLTest, ReadsEveryFieldAndKeepsMetaOrder) {
    const std::string bytes = B("\x0A\x02\x08\x00"      // status OK
                                "\x10\x0B"              // meta_id 11
                                "\x18\x0C"              // server_id 12
                                "\x22\x04\x08\x05\x28\x05"  // meta id 5 NOTIFY
                                "\x22\x06\x08\x05\x32\x02zz"  // meta id 5 again
                                "\x28\x63"              // next_key 99
                                "\x32\x03\x12\x01q"     // queue
                                "\x38\x01"              // is_last
                                "\x40\x2A"              // timestamp 42
                                "\x48\x00");            // is_roam false
    SyncDL sync(bytes);
    // status() returns a pointer that is null when the field is absent, so it is asserted before
    // being dereferenced.
    ASSERT_NE(sync.status(), nullptr);
    EXPECT_EQ(sync.status()->statusCode(), 0u);
    EXPECT_EQ(sync.metaId(), 11u);
    EXPECT_EQ(sync.serverId(), 12u);
    EXPECT_EQ(sync.nextKey(), 99u);
    EXPECT_TRUE(sync.isLast());
    EXPECT_FALSE(sync.isRoam());
    EXPECT_EQ(sync.queue().name(), "q");
    EXPECT_EQ(sync.serverTime(), 42u);
    ASSERT_EQ(sync.metaSize(), 2);
    // Both metas carry id 5. Duplicates are neither merged nor dropped, and they keep their wire
    // order, which the different payloads make visible.
    EXPECT_EQ(sync.meta(0).id(), 5u);
    EXPECT_EQ(sync.meta(1).id(), 5u);
    EXPECT_EQ(sync.meta(1).payload(), "zz");
    // The bytes come back identical because the input already lists its fields in number order.
    EXPECT_EQ(sync.serialize2String(), bytes);
    EXPECT_EQ(sync.toString(),
              "{ status : { error_code : 0 }, meta_id : 11, server_id : 12, "
              "metas : [ { id : 5, ns : NOTIFY }, { id : 5, payload :  } ], next_key : 99, "
              "queue : q, is_last : true, timestamp : 42, is_roam : false }");
}

TEST(SyncDLTest, EmptyAndBrokenReplies) {
    // The braces keep this a variable; with std::string() the line would declare a function.
    SyncDL empty(std::string{});
    EXPECT_EQ(empty.status(), nullptr);
    EXPECT_EQ(empty.metaSize(), 0);
    EXPECT_EQ(empty.nextKey(), 0u);
    // Unlike status, an absent queue still gives a JID that can be read, with an empty name.
    EXPECT_EQ(empty.queue().name(), "");
    EXPECT_EQ(empty.toString(), "{  }");

    // next_key then garbage: what was read stays
    SyncDL broken(B("\x28\x07\xFF\xFF"));
    // FF FF is a varint whose continuation bit is still set when the input ends, so decoding stops
    // after next_key.
    EXPECT_EQ(broken.nextKey(), 7u);
    EXPECT_EQ(broken.status(), nullptr);
    EXPECT_EQ(broken.toString(), "{ next_key : 7 }");

    // The letter t is 0x74, an end-group tag with no group open, so decoding stops at the first
    // byte. The text is then rendered only to show that the call returns; its content is not
    // compared.
    SyncDL text(std::string("this is not protobuf"));
    EXPECT_EQ(text.metaSize(), 0);
    (void)text.toString();
}

// Wrapping a single meta gives a reply whose list holds just that entry, with no status, so
// status() is null here as well.
TEST(SyncDLTest, FromOneMeta) {
    Meta meta(metaWithId(3));
    SyncDL sync(meta);
    EXPECT_EQ(sync.serialize2String(), B("\x22\x02\x08\x03"));
    EXPECT_EQ(sync.metaSize(), 1);
    EXPECT_EQ(sync.status(), nullptr);
}

TEST(UnreadTest, QueryIsEmpty) {
    UnreadUL query;
    EXPECT_EQ(query.serialize2String(), "");
    EXPECT_EQ(query.toString(), "{  }");
}

// The three entries cover a queue without a count, both members, and a count without a queue. An
// entry with a missing member still counts towards queueCount.
TEST(UnreadTest, ReplyWithEntriesAndStatus) {
    UnreadDL reply(B("\x0A\x02\x08\x00"
                     "\x12\x05\x0A\x03\x12\x01" "a"
                     "\x12\x07\x0A\x03\x12\x01" "b\x10\x02"
                     "\x12\x02\x10\x04"
                     "\x18\x09"));
    ASSERT_NE(reply.status(), nullptr);
    ASSERT_EQ(reply.queueCount(), 3);
    EXPECT_EQ(reply.queue(1).queue().name(), "b");
    EXPECT_EQ(reply.queue(1).n(), 2u);
    EXPECT_EQ(reply.serverTime(), 9u);
    // The text puts n before queue, although queue comes first on the wire; absent members are
    // skipped.
    EXPECT_EQ(reply.toString(),
              "{ status : { error_code : 0 }, unread : [ { queue : a }, { n : 2, queue : b }, "
              "{ n : 4 } ], timestamp : 9 }");
}

TEST(UnreadTest, ReplyWithoutStatus) {
    UnreadDL reply(B("\x12\x05\x0A\x03\x12\x01" "a"));
    EXPECT_EQ(reply.status(), nullptr);
    EXPECT_EQ(reply.toString(), "{ unread : [ { queue : a } ] }");
    // A reply with only a status is valid and has no unread entries; the text then omits the list
    // instead of showing empty brackets.
    UnreadDL ping(B("\x0A\x02\x08\x00"));
    EXPECT_EQ(ping.queueCount(), 0);
    EXPECT_EQ(ping.toString(), "{ status : { error_code : 0 } }");
}

TEST(MetaQueueTest, ReadsQueueAndCount) {
    quorvix::pb::MetaQueue raw;
    raw.mutable_queue()->set_name("q");
    raw.set_n(4);
    MetaQueue entry(raw);
    MetaQueue copy(entry);
    // The count and queue are read from the copy, so this also covers the copy constructor. The
    // clone below is a generated message that the caller must release.
    EXPECT_EQ(copy.queue().full(), "q");
    EXPECT_EQ(copy.number(), 4u);
    std::unique_ptr<quorvix::pb::MetaQueue> clone(entry.clone());
    EXPECT_EQ(clone->n(), 4u);
    EXPECT_EQ(MetaQueue(quorvix::pb::MetaQueue()).queue().full(), "");
}

}  // namespace
}  // namespace protocol
}  // namespace quorvix
