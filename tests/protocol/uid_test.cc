/*
 * Checks the address type that joins an app key, user name, domain and resource into text and
 * stores them in a generated message. Text output ignores empty parts, while the encoded form
 * depends on whether a field was marked present, so the two views can differ for the same object.
 * Copies must be deep and must carry unknown fields along.
 */
#include "protocol/uid.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quorvix {
namespace protocol {
namespace {

// The first four members are the input parts and the last two the expected texts. They are not in
// constructor-independent order: name comes before appKey, as in the JID constructor.
struct AddressCase {
    const char* name;
    const char* appKey;
    const char* domain;
    const char* resource;
    const char* bare;
    const char* full;
};

// An underscore appears only between a non-empty app key and name, and a slash only after a
// non-empty bare part, so a lone resource gives "r". The at sign depends on the domain alone,
// which is why a lone domain gives "@d".
TEST(JIDTest, BareAndFullDropSeparatorsOfEmptyParts) {
    const AddressCase cases[] = {
        {"u", "k#app", "d", "r", "k#app_u@d", "k#app_u@d/r"},
        {"", "k#app", "d", "", "k#app@d", "k#app@d"},
        {"", "", "", "r", "", "r"},
        {"u", "", "", "", "u", "u"},
        {"u", "", "d", "r", "u@d", "u@d/r"},
        {"", "", "d", "", "@d", "@d"},
        {"", "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        JID jid(c.name, c.appKey, c.domain, c.resource);
        EXPECT_EQ(jid.bare(), c.bare) << c.name << "|" << c.appKey << "|" << c.domain;
        EXPECT_EQ(jid.full(), c.full) << c.name << "|" << c.appKey << "|" << c.domain;
        EXPECT_EQ(jid.toString(), c.full);
    }
}

// The one-argument constructor does not split its text. The result looks like a full address, yet
// app key and resource stay absent, so code that needs the parts must pass them separately.
TEST(JIDTest, SingleTextGoesWholeIntoName) {
    JID jid("k#app_u/r");
    EXPECT_EQ(jid.userName(), "k#app_u/r");
    EXPECT_FALSE(jid.pb().has_app_key());
    EXPECT_FALSE(jid.pb().has_client_resource());
    EXPECT_EQ(jid.bare(), "k#app_u/r");
    EXPECT_EQ(jid.full(), "k#app_u/r");
}

TEST(JIDTest, EncodesOnlyPresentFields) {
    std::string bytes;
    ASSERT_TRUE(JID("u").pb().SerializeToString(&bytes));
    EXPECT_EQ(bytes, std::string("\x12\x01\x75", 3));

    // The constructor leaves an empty name unset, so nothing is written, in contrast to the
    // setters tested below.
    ASSERT_TRUE(JID("").pb().SerializeToString(&bytes));
    EXPECT_EQ(bytes, "");

    ASSERT_TRUE(JID("u", "k", "d", "r").pb().SerializeToString(&bytes));
    EXPECT_EQ(bytes, std::string("\x0A\x01k\x12\x01u\x1A\x01" "d\x22\x01r", 12));
}

TEST(JIDTest, SettersMarkFieldsPresentEvenWhenEmpty) {
    JID jid("");
    jid.setAppkey("");
    jid.setDomain("");
    std::string bytes;
    ASSERT_TRUE(jid.pb().SerializeToString(&bytes));
    // Each field set to "" is written as a tag and a zero length. The name was not set after
    // construction, so its tag 0x12 is missing.
    EXPECT_EQ(bytes, std::string("\x0A\x00\x1A\x00", 4));
    jid.setUserName("n");
    jid.setClientResource("r");
    // App key and domain are present but empty, and the text still drops their separators.
    EXPECT_EQ(jid.full(), "n/r");
}

TEST(JIDTest, CopiesAndAssignmentAreDeepAndKeepUnknownFields) {
    quorvix::pb::JID raw;
    // name "u" then an unknown field 7 (varint 5) from a newer peer
    ASSERT_TRUE(raw.ParseFromString(std::string("\x12\x01u\x38\x05", 5)));
    JID source(raw);
    JID copy(source);
    // The target starts with other parts filled in, so the assignment has to clear its app key,
    // domain and resource, not just overwrite the name.
    JID assigned("other", "k", "d", "r");
    assigned = source;
    // Changing the source after both copies were made would show up in them if they shared its
    // message.
    source.setUserName("changed");
    for (const JID* jid : {&copy, &assigned}) {
        EXPECT_EQ(jid->full(), "u");
        std::string bytes;
        ASSERT_TRUE(jid->pb().SerializeToString(&bytes));
        EXPECT_EQ(bytes, std::string("\x12\x01u\x38\x05", 5));
    }
    const auto& same = assigned;
    assigned = same;  // self-assignment changes nothing
    EXPECT_EQ(assigned.full(), "u");

    std::unique_ptr<quorvix::pb::JID> clone(copy.clone());
    // The clone must be a separate object, since the unique_ptr deletes it while copy still holds
    // its own message.
    EXPECT_NE(clone.get(), &copy.pb());
    EXPECT_EQ(clone->name(), "u");
}

}  // namespace
}  // namespace protocol
}  // namespace quorvix
