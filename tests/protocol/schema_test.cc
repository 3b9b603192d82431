// Wire behaviour of the generated message-sync records.
#include <gtest/gtest.h>

#include <string>

#include "protocol/generated/jid.pb.h"
#include "protocol/generated/keyvalue.pb.h"
#include "protocol/generated/msync.pb.h"
#include "tests/protocol/wire_bytes.h"

namespace quorvix {
namespace pb {
namespace {

using protocol::testwire::B;

// A failed parse is recorded by EXPECT_TRUE but does not stop the test, so the caller still
// receives the envelope with whatever was read.
MSync parseEnvelope(const std::string& bytes) {
    MSync envelope;
    EXPECT_TRUE(envelope.ParseFromString(bytes));
    return envelope;
}

// These assertions fail the build, not a test run, when a field number or enum range changes in
// the generated code. ARRAYSIZE is MAX plus one, so a Version_ARRAYSIZE of 2 means the highest
// version value is 1.
static_assert(MSync::kPayloadFieldNumber == 9, "payload is field 9");
static_assert(MSync::Command_MIN == 0 && MSync::Command_MAX == 3 && MSync::Command_ARRAYSIZE == 4, "");
static_assert(MSync::Version_ARRAYSIZE == 2, "");
static_assert(Meta::NameSpace_MAX == 6 && Meta::RouteType_ARRAYSIZE == 2, "");
static_assert(Status::ErrorCode_MAX == 20 && Status::ErrorCode_ARRAYSIZE == 21, "");
static_assert(Provision::OsType_MAX == 16 && Provision::OsType_ARRAYSIZE == 17, "");

// A tag byte is the field number times eight plus the wire type: 0x40 is field 8 as a varint, 0x4A
// is field 9 with a length. Fields here track presence, so a payload set to "" is still written,
// as 4A 00.
TEST(EnvelopeSchemaTest, PingEnvelopeGoldenBytes) {
    MSync ping;
    ping.set_version(MSync::MSYNC_V1);
    ping.set_command(MSync::UNREAD);
    ping.set_payload("");
    ping.add_encrypt_type(ENCRYPT_NONE);
    EXPECT_EQ(ping.SerializeAsString(), B("\x08\x00\x40\x01\x4A\x00\x58\x00"));
    // An explicit zero is written too, and its tag 0x20 (field 4) lands between version and
    // command although it was set last.
    ping.set_compress_algorimth(0);
    EXPECT_EQ(ping.SerializeAsString(), B("\x08\x00\x20\x00\x40\x01\x4A\x00\x58\x00"));
}

// The setters run out of order on purpose, to show that the output order comes from the field
// numbers 2, 3, 8, 9, 10, 11 and 12.
TEST(EnvelopeSchemaTest, FieldsGoInNumberOrder) {
    MSync envelope;
    envelope.set_encrypt_key("k");
    envelope.add_encrypt_type(ENCRYPT_AES_128_CBC);
    envelope.set_device_id(4);
    envelope.set_payload("p");
    envelope.set_command(MSync::PROVISION);
    envelope.set_auth("a");
    envelope.mutable_guid()->set_name("u");
    // The literal is split before the letter a because a hex escape takes as many hex digits as
    // follow; unsplit, \x01a would be read as the single byte 0x1A.
    EXPECT_EQ(envelope.SerializeAsString(),
              B("\x12\x03\x12\x01u\x1A\x01" "a\x40\x03\x4A\x01p\x50\x04\x58\x01\x62\x01k"));
    EXPECT_EQ(envelope.GetTypeName(), "quorvix.pb.MSync");
    EXPECT_EQ(CommSyncUL().GetTypeName(), "quorvix.pb.CommSyncUL");
}

// Zero bytes are a valid message. With no required field set, IsInitialized must still hold, or
// parsing an empty buffer would fail.
TEST(EnvelopeSchemaTest, EmptyEnvelope) {
    EXPECT_EQ(MSync().SerializeAsString(), "");
    MSync envelope = parseEnvelope("");
    EXPECT_FALSE(envelope.has_version());
    EXPECT_FALSE(envelope.has_command());
    EXPECT_FALSE(envelope.has_payload());
    EXPECT_EQ(envelope.encrypt_type_size(), 0);
    EXPECT_TRUE(envelope.IsInitialized());
}

TEST(EnvelopeSchemaTest, OutOfRangeEnumsBecomeUnknownFields) {
    // command 7 and version 2: both absent, both written back after the known fields
    MSync envelope = parseEnvelope(B("\x08\x02\x40\x07\x4A\x01p"));
    EXPECT_FALSE(envelope.has_command());
    // The getter falls back to the default, SYNC, so only has_command can tell an unknown command
    // from a real SYNC.
    EXPECT_EQ(envelope.command(), MSync::SYNC);
    EXPECT_FALSE(envelope.has_version());
    EXPECT_EQ(envelope.SerializeAsString(), B("\x4A\x01p\x08\x02\x40\x07"));

    // Version 1 is the highest accepted value, the near side of the limit that the value 2 crosses
    // above.
    MSync v2 = parseEnvelope(B("\x08\x01"));
    EXPECT_EQ(v2.version(), MSync::MSYNC_V2);
}

TEST(EnvelopeSchemaTest, EncryptTypePackedAndUnpacked) {
    // packed run (tag 90) fills the list
    MSync packed = parseEnvelope(B("\x5A\x02\x01\x02"));
    // Tag 90 is field 11 with a length: 5A 02 01 02 holds two elements in two bytes. The size is
    // asserted first because the indexed reads below need both elements to exist.
    ASSERT_EQ(packed.encrypt_type_size(), 2);
    EXPECT_EQ(packed.encrypt_type(0), ENCRYPT_AES_128_CBC);
    EXPECT_EQ(packed.encrypt_type(1), ENCRYPT_AES_256_CBC);
    EXPECT_EQ(packed.SerializeAsString(), B("\x58\x01\x58\x02"));  // written unpacked

    // an out-of-range element inside a packed run: this protobuf keeps it as an
    // unknown varint (tag 88) instead of dropping it
    MSync mixed = parseEnvelope(B("\x5A\x03\x01\x05\x00"));
    // The run holds 1, 5 and 0. The list closes up around the rejected 5, so index 1 holds the 0
    // that was third on the wire.
    ASSERT_EQ(mixed.encrypt_type_size(), 2);
    EXPECT_EQ(mixed.encrypt_type(0), ENCRYPT_AES_128_CBC);
    EXPECT_EQ(mixed.encrypt_type(1), ENCRYPT_NONE);
    // The rejected 5 is written after the known elements, so a round trip keeps the value but
    // loses its place in the list.
    EXPECT_EQ(mixed.SerializeAsString(), B("\x58\x01\x58\x00\x58\x05"));

    // unpacked out-of-range element goes to the unknown fields
    MSync unpacked = parseEnvelope(B("\x58\x05\x58\x01"));
    ASSERT_EQ(unpacked.encrypt_type_size(), 1);
    EXPECT_EQ(unpacked.encrypt_type(0), ENCRYPT_AES_128_CBC);
    EXPECT_EQ(unpacked.SerializeAsString(), B("\x58\x01\x58\x05"));
}

// A scalar that occurs twice is replaced, a nested message is merged member by member, and a
// repeated field grows. The second guid therefore adds its domain without erasing the name from
// the first.
TEST(EnvelopeSchemaTest, RepeatedOccurrences) {
    MSync envelope = parseEnvelope(B("\x40\x01\x40\x02"           // command: last wins
                                     "\x12\x03\x12\x01u"          // guid name
                                     "\x12\x03\x1A\x01" "d"       // guid domain: merged
                                     "\x58\x01\x58\x00"));        // encrypt_type appends
    EXPECT_EQ(envelope.command(), MSync::NOTICE);
    EXPECT_EQ(envelope.guid().name(), "u");
    EXPECT_EQ(envelope.guid().domain(), "d");
    EXPECT_EQ(envelope.encrypt_type_size(), 2);
}

// Field 13 with a length gives tag 106 (0x6A). Field 20 as a varint gives 160, which needs two
// bytes, A0 01. The output can equal the input only because the unknown fields already stand after
// the known command.
TEST(EnvelopeSchemaTest, NewerFieldsSurviveARoundTrip) {
    // field 13 (string) and field 20 (varint) from a newer peer
    const std::string bytes = B("\x40\x00\x6A\x02xy\xA0\x01\x07");
    MSync envelope = parseEnvelope(bytes);
    EXPECT_EQ(envelope.SerializeAsString(), bytes);
}

TEST(EnvelopeSchemaTest, NotProtobufFailsCleanly) {
    MSync envelope;
    // A varint has at most ten bytes, and 0xFF always announces another one, so eleven of them
    // never form a tag.
    EXPECT_FALSE(envelope.ParseFromString(B("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF")));
    // The length byte 0x10 promises 16 bytes of payload, but only five follow.
    EXPECT_FALSE(envelope.ParseFromString(B("\x4A\x10short")));
    EXPECT_FALSE(envelope.ParseFromString(B("\x07")));  // wire type 7 does not exist
}

// The setters run from field 9 down to field 1, the exact reverse of the expected bytes.
// Status::OK is zero, yet it is written as 08 00 inside the status because it was set explicitly.
TEST(PayloadSchemaTest, SyncReplyWireOrder) {
    CommSyncDL reply;
    reply.set_is_roam(true);
    reply.set_timestamp(8);
    reply.set_is_last(true);
    reply.mutable_queue()->set_name("q");
    reply.set_next_key(5);
    reply.add_metas()->set_id(1);
    reply.set_server_id(3);
    reply.set_meta_id(2);
    reply.mutable_status()->set_error_code(Status::OK);
    EXPECT_EQ(reply.SerializeAsString(),
              B("\x0A\x02\x08\x00\x10\x02\x18\x03\x22\x02\x08\x01\x28\x05\x32\x03\x12\x01q"
                "\x38\x01\x40\x08\x48\x01"));
    EXPECT_EQ(CommUnreadUL().SerializeAsString(), "");
}

// Namespace 9 lies above NameSpace_MAX, which is 6, so ns counts as absent. Field 8 comes out
// behind field 9, which shows that it is carried as an unknown field; a known one would be written
// first.
TEST(PayloadSchemaTest, MetaUnknownNamespaceAndFieldEight) {
    Meta meta;
    ASSERT_TRUE(meta.ParseFromString(B("\x28\x09\x40\x03\x4A\x01m")));
    EXPECT_FALSE(meta.has_ns());
    EXPECT_EQ(meta.ns(), Meta::STATISTIC);
    EXPECT_EQ(meta.SerializeAsString(), B("\x4A\x01m\x28\x09\x40\x03"));
}

// 0x15 is 21, one past the highest error code. The getter then reports OK, so code that skips
// has_error_code would take an unknown error for success.
TEST(PayloadSchemaTest, StatusOutOfRangeCode) {
    Status status;
    ASSERT_TRUE(status.ParseFromString(B("\x08\x15")));
    EXPECT_FALSE(status.has_error_code());
    EXPECT_EQ(status.error_code(), Status::OK);
    EXPECT_EQ(status.SerializeAsString(), B("\x08\x15"));
}

// Setting string_value clears varint_value, since members of a oneof share one slot; the varint
// getter then returns its default 0, not the 1 stored earlier.
TEST(PayloadSchemaTest, KeyValueOneofKeepsOneMember) {
    KeyValue kv;
    kv.set_varint_value(1);
    kv.set_string_value("s");
    EXPECT_EQ(kv.value_case(), KeyValue::kStringValue);
    EXPECT_EQ(kv.varint_value(), 0);
    EXPECT_EQ(kv.type(), KeyValue::BOOL);  // schema default, though absent
    EXPECT_FALSE(kv.has_type());
}

}  // namespace
}  // namespace pb
}  // namespace quorvix
