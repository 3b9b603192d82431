/*
 * Checks Provision in both directions: setters fill a protobuf record that is encoded or rendered
 * as text, and byte strings given to the constructor are decoded into such a record. Beside the
 * record sits a status wrapper that decoding creates and assignment does not carry over. Byte
 * literals are passed with explicit lengths because some contain zero bytes, which would otherwise
 * end the string.
 */
#include "protocol/provision.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvix {
namespace protocol {
namespace {

TEST(ProvisionTest, RequestEncodesInFieldOrder) {
    Provision p;
    p.setActionVersion("v2.0");
    p.setPassword("p");
    p.setIsManualLogin(true);
    p.setEncryptType(ENCRYPT_AES_128_CBC);
    p.setCompressType(Provision::COMPRESS_ZLIB);
    p.setVersion("3.9.4");
    p.setOsType(Provision::OS_IOS);
    // Fields come out by number, not in the order the setters ran. os_type 0 (08 00) is written
    // because it was set, and action_version is field 17, whose tag 17 << 3 | 2 = 138 takes two
    // bytes, 8A 01. The literal is split before 3.9.4 because the 3 would otherwise be read as
    // another hex digit of the length byte.
    EXPECT_EQ(p.serialize2String(), std::string("\x08\x00"
                                                "\x12\x05" "3.9.4"
                                                "\x28\x01"
                                                "\x30\x01"
                                                "\x50\x01"
                                                "\x5A\x01p"
                                                "\x8A\x01\x04v2.0",
                                                25));
    EXPECT_EQ(Provision().serialize2String(), "");
}

TEST(ProvisionTest, TextMasksCredentialsAndRenamesIds) {
    Provision p;
    p.setOsType(Provision::OS_OTHER);
    p.setVersion("3.9.4");
    p.setNetworkType(Provision::NETWORK_WIFI);
    p.setAppSign("sig");
    p.setCompressType(Provision::COMPRESS_ZLIB);
    p.setEncryptType(ENCRYPT_AES_256_CBC);
    p.setEncryptKey("secret-key");
    p.setDeviceUuid("uuid");
    p.setIsManualLogin(false);
    p.setDeviceName("phone");
    p.setResource("res");
    p.setPassword("secret-pw");
    p.setAuth("secret-token");
    p.setAppId("app");
    p.setServiceId("svc");
    p.setActionVersion("v2.0");
    const std::string text = p.toString();
    // Compress types are rendered by name but encrypt types by number.
    EXPECT_EQ(text,
              "{ os_type : 16, version : 3.9.4, network_type : 1, app_sign : sig, "
              "compress_type : [ COMPRESS_ZLIB ], encrypt_type : [ 2 ], encrypt_key : ***, "
              "device_uuid : uuid, is_manual_login : false, device_name : phone, resource : res, "
              "password : ***, auth : ***, appId : app, serviceId : svc, action_version : v2.0 }");
    // The key, password and token set above all contain the word secret, so one search covers the
    // three.
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(p.toString(), text);  // renders the same twice
    EXPECT_EQ(Provision().toString(), "{  }");
}

TEST(ProvisionTest, ReplyWithStatusAndTwoCompressTypes) {
    // compress_type ZLIB, NONE (unpacked), resource "r", status {OK, "ok"}
    Provision reply(std::string("\x28\x01\x28\x00"
                                "\x42\x05\x08\x00\x12\x01x"
                                "\x6A\x01r",
                                14));
    // The getter returns the first list entry; the text below shows the whole list.
    EXPECT_EQ(reply.compressType(), Provision::COMPRESS_ZLIB);
    EXPECT_EQ(reply.resource(), "r");
    ASSERT_NE(reply.status(), nullptr);
    EXPECT_EQ(reply.status()->statusCode(), 0u);
    EXPECT_EQ(reply.toString(),
              "{ compress_type : [ COMPRESS_ZLIB, COMPRESS_NONE ], "
              "status : { error_code : 0, reason : x }, resource : r }");

    // The setter replaces the list instead of appending, so two entries become one.
    reply.setCompressType(Provision::COMPRESS_NONE);
    EXPECT_EQ(reply.pb().compress_type_size(), 1);
    EXPECT_EQ(reply.compressType(), Provision::COMPRESS_NONE);
}

TEST(ProvisionTest, EmptyListsReadAsNone) {
    Provision p;
    EXPECT_EQ(p.compressType(), Provision::COMPRESS_NONE);
    EXPECT_EQ(p.encryptType(), ENCRYPT_NONE);
    EXPECT_EQ(p.status(), nullptr);
    // An unset password is left out, not masked, so a *** in the text means a value was present.
    EXPECT_EQ(p.toString().find("password"), std::string::npos);
}

TEST(ProvisionTest, OutOfRangeCompressTypeGoesToUnknownFields) {
    // unpacked 7: list stays empty, the value is written back after the known fields
    Provision unpacked(std::string("\x28\x07\x6A\x01r", 5));
    EXPECT_EQ(unpacked.pb().compress_type_size(), 0);
    EXPECT_EQ(unpacked.compressType(), Provision::COMPRESS_NONE);
    EXPECT_EQ(unpacked.serialize2String(), std::string("\x6A\x01r\x28\x07", 5));
    EXPECT_EQ(unpacked.status(), nullptr);
    EXPECT_EQ(unpacked.toString(), "{ resource : r }");

    // packed run [1, 7, 0]: the valid elements fill the list; this protobuf
    // keeps the 7 as an unknown varint rather than dropping it
    Provision packed(std::string("\x2A\x03\x01\x07\x00", 5));
    ASSERT_EQ(packed.pb().compress_type_size(), 2);
    EXPECT_EQ(packed.pb().compress_type(0), quorvix::pb::Provision::COMPRESS_ZLIB);
    EXPECT_EQ(packed.pb().compress_type(1), quorvix::pb::Provision::COMPRESS_NONE);
    // The packed run is written back unpacked, with a 28 tag for each element and the unknown 7
    // moved behind the known values: 5 bytes in, 6 bytes out.
    EXPECT_EQ(packed.serialize2String(), std::string("\x28\x01\x28\x00\x28\x07", 6));
}

TEST(ProvisionTest, OsTypeValidSet) {
    quorvix::pb::Provision raw;
    // 0x10 is 16. The valid values skip 5 to 15, so a check against the largest member alone would
    // accept too much.
    ASSERT_TRUE(raw.ParseFromString(std::string("\x08\x10", 2)));
    EXPECT_EQ(raw.os_type(), quorvix::pb::Provision::OS_OTHER);
    for (int v = 5; v <= 15; ++v) EXPECT_FALSE(quorvix::pb::Provision::OsType_IsValid(v)) << v;

    Provision p;
    p.setOsType(static_cast<Provision::OsType>(7));  // ignored: not a member
    // The other enum setters also ignore values outside their sets, which is why the record stays
    // empty.
    p.setCompressType(static_cast<Provision::CompressType>(9));
    p.setEncryptType(static_cast<EncryptType>(3));
    p.setNetworkType(static_cast<Provision::NetworkType>(6));
    EXPECT_EQ(p.serialize2String(), "");
}

TEST(ProvisionTest, DamagedReplyKeepsWhatWasRead) {
    // resource, then a status whose declared length runs past the end
    Provision reply(std::string("\x6A\x01r\x42\x08\x08\x05", 7));
    // The status declares 8 bytes but 2 follow. The constructor returns no result, so a non-null
    // status() does not prove that the reply was complete.
    EXPECT_EQ(reply.resource(), "r");
    ASSERT_NE(reply.status(), nullptr);  // begun, so present
    // Each FF byte says that another follows, so the input ends before even the first tag is read.
    Provision garbage(std::string("\xFF\xFF\xFF", 3));
    EXPECT_EQ(garbage.status(), nullptr);
    EXPECT_EQ(garbage.toString(), "{  }");
}

TEST(ProvisionTest, AssignmentCopiesTheRecordButNotTheStatus) {
    Provision reply(std::string("\x42\x02\x08\x02\x6A\x01r", 7));
    ASSERT_NE(reply.status(), nullptr);
    Provision own;
    own = reply;
    EXPECT_EQ(own.resource(), "r");
    // After the copy the two views differ: pb() still has the status while status() is null. Null
    // here does not mean that the reply had none.
    EXPECT_TRUE(own.pb().has_status());
    EXPECT_EQ(own.status(), nullptr);
    // Through this reference, source and target are the same object; the record must survive being
    // assigned to itself.
    const auto& same = own;
    own = same;
    EXPECT_EQ(own.resource(), "r");
}

}  // namespace
}  // namespace protocol
}  // namespace quorvix
