/*
 * Checks the Meta envelope: how ids are generated, which bytes its fields encode to, and how its
 * text is put together. Most tests build a Meta through its setters or from literal bytes and
 * compare getters, bytes or text. Id generation shares state across the whole process, so its
 * first value is checked in a separate process and its uniqueness with several threads. The text
 * of a payload depends on the namespace stored beside it, so those tests set both.
 */
#include "protocol/meta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/generated/messagebody.pb.h"
#include "protocol/messagebody.h"
#include "tests/protocol/wire_bytes.h"

namespace quorvix {
namespace protocol {
namespace {

using testwire::B;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed parse is
// reported, and the caller still gets the record as far as it was read.
quorvix::pb::Meta parse(const std::string& bytes) {
    quorvix::pb::Meta raw;
    EXPECT_TRUE(raw.ParseFromString(bytes));
    return raw;
}

// Runs in a fresh process (threadsafe death tests re-execute the binary), so
// this really is the first id of the run.
TEST(MetaIdTest, FirstIdIsCounterOneAndIdsStepBy256) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const uint64_t first = Meta::generateId();
            const uint64_t second = Meta::generateId();
            const bool ok = (first >> 8) == 1 && second - first == 256 &&
                            (first & 0xFF) == (second & 0xFF);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MetaIdTest, IdsAreUniqueAcrossThreads) {
    std::vector<uint64_t> ids[4];
    std::vector<std::thread> threads;
    for (auto& list : ids) {
        // Each thread appends to its own vector, so the id generator is what the threads share.
        // The vectors are read after the joins.
        threads.emplace_back([&list] {
            for (int i = 0; i < 1000; ++i) list.push_back(Meta::generateId());
        });
    }
    for (auto& t : threads) t.join();
    std::vector<uint64_t> all;
    for (auto& list : ids) all.insert(all.end(), list.begin(), list.end());
    // Sorting puts equal ids next to each other, so adjacent_find detects a duplicate from
    // different threads.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i] & 0xFF, all[0] & 0xFF);
}

TEST(MetaTest, NewMetaHasNamespaceAndFreshIdOnly) {
    Meta meta(Meta::CHAT);
    EXPECT_EQ(meta.nameSpace(), Meta::CHAT);
    EXPECT_NE(meta.metaId(), 0u);
    quorvix::pb::Meta expected;
    expected.set_id(meta.metaId());
    expected.set_ns(quorvix::pb::Meta::CHAT);
    EXPECT_EQ(meta.serialize2String(), expected.SerializeAsString());
}

TEST(MetaTest, FieldsEncodeInNumberOrder) {
    // The extra parentheses keep this from being read as a function declaration.
    Meta meta((quorvix::pb::Meta()));
    meta.setMeta("{}");
    meta.setRouteType(Meta::ROUTE_ONLINE);
    meta.setPayload("p");
    meta.setTo(JID("b"));
    meta.setFrom(JID("a"));
    meta.setMetaId(5);
    // The setters ran from the highest field number down, yet the bytes go from id to meta. The
    // literals are split before a and b because those letters are hex digits and would be absorbed
    // by the escape.
    EXPECT_EQ(meta.serialize2String(),
              B("\x08\x05\x12\x03\x12\x01" "a\x1A\x03\x12\x01" "b\x32\x01p\x38\x01\x4A\x02{}"));
    EXPECT_EQ(meta.from().full(), "a");
    EXPECT_EQ(meta.to().full(), "b");
    EXPECT_EQ(meta.routeType(), Meta::ROUTE_ONLINE);
    meta.setRouteType(static_cast<Meta::RouteType>(2));  // ignored
    EXPECT_EQ(meta.routeType(), Meta::ROUTE_ONLINE);
    meta.clearPayload();
    EXPECT_FALSE(meta.pb().has_payload());
    EXPECT_EQ(meta.payload(), "");
    std::unique_ptr<quorvix::pb::Meta> clone(meta.clone());
    EXPECT_EQ(clone->id(), 5u);
}

TEST(MetaTest, AbsentFieldsReadAsDefaults) {
    Meta meta((quorvix::pb::Meta()));
    // An absent namespace reads as -1, while an absent id or timestamp reads as 0.
    EXPECT_EQ(meta.nameSpace(), -1);
    EXPECT_EQ(meta.metaId(), 0u);
    EXPECT_EQ(meta.timestamp(), 0u);
    EXPECT_EQ(meta.from().full(), "");
    EXPECT_EQ(meta.to().full(), "");
    EXPECT_EQ(meta.toString(), "{  }");
}

TEST(MetaTest, TextShowsEveryPresentField) {
    // id 7, from u@d, to v, timestamp 9, ns NOTIFY, payload "hi, there", routetype 1, meta
    Meta meta(parse(B("\x08\x07\x12\x06\x12\x01u\x1A\x01" "d\x1A\x03\x12\x01v\x20\x09"
                      "\x28\x05\x32\x09hi, there\x38\x01\x4A\x0f{\"is_online\":1}")));
    // The payload is inserted without quoting, so its comma looks like a field separator; the text
    // is for reading, not for parsing back.
    EXPECT_EQ(meta.toString(),
              "{ id : 7, from : u@d, to : v, timestamp : 9, ns : NOTIFY, payload : hi, there, "
              "routeType : 1, meta : {\"is_online\":1} }");
    EXPECT_EQ(meta.timestamp(), 9u);
}

TEST(MetaTest, PayloadTextByNamespace) {
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {B("\x28\x06\x32\x02q!"), "{ ns : QUERY, payload : q! }"},
        {B("\x28\x04\x32\x02xy"), "{ ns : CONFERENCE, payload :  }"},
        {B("\x32\x02xy"), "{ payload :  }"},  // no namespace: no decoder
        {B("\x28\x05"), "{ ns : NOTIFY }"},   // no payload: no key
    };
    // A payload that cannot be rendered still prints its key with an empty value, whereas an
    // absent payload prints no key.
    for (const auto& c : cases) {
        Meta meta(parse(c.bytes));
        EXPECT_EQ(meta.toString(), c.text);
    }
}

TEST(MetaTest, ChatPayloadIsRenderedAsItsBody) {
    quorvix::pb::MessageBody raw;
    raw.mutable_from()->set_name("a");
    raw.mutable_to()->set_name("b");
    const std::string bytes = raw.SerializeAsString();
    MessageBody body;
    // The expected text comes from MessageBody itself, so this test stays valid if the format of a
    // body changes.
    ASSERT_TRUE(body.parseFromString(bytes));
    const std::string bodyText = body.toString();
    ASSERT_FALSE(bodyText.empty());

    Meta meta(Meta::CHAT);
    meta.setPayload(bytes);
    EXPECT_EQ(meta.payloadToString(), bodyText);
    EXPECT_NE(meta.toString().find("payload : " + bodyText + " }"), std::string::npos);
}

TEST(MetaTest, UnknownNamespaceAndFieldEightSurvive) {
    // ns 9 is not a namespace: stored as unknown, getter reads STATISTIC
    Meta unknownNs(parse(B("\x08\x01\x28\x09")));
    EXPECT_EQ(unknownNs.nameSpace(), -1);
    // The schema getter falls back to its default for an absent enum, so it cannot reveal that the
    // namespace was unknown; the wrapper's -1 can.
    EXPECT_EQ(unknownNs.pb().ns(), quorvix::pb::Meta::STATISTIC);
    EXPECT_EQ(unknownNs.serialize2String(), B("\x08\x01\x28\x09"));

    // field 8 is unused: kept and written after field 9
    Meta withEight(parse(B("\x08\x01\x40\x03\x4A\x01m")));
    EXPECT_EQ(withEight.serialize2String(), B("\x08\x01\x4A\x01m\x40\x03"));
}

}  // namespace
}  // namespace protocol
}  // namespace quorvix
