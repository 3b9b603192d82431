/*
 * Checks the MSync envelope, which wraps a payload and is written as a frame: a four-byte length
 * followed by the encoded record. Writing encrypts the payload first and compresses it second, and
 * it settles the compression mark according to what really happened. The tests compare whole
 * frames, unpack them in the opposite order, or feed them to the parser. Others cover received
 * envelopes that are broken or carry unknown values.
 */
#include "protocol/msync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/compression.h"
#include "protocol/parser.h"
#include "tests/protocol/frame_test_hooks.h"
#include "tests/protocol/wire_bytes.h"

namespace quorvix {
namespace protocol {
namespace {

using testhooks::RecordingHandler;
using testhooks::XorCrypto;

using testwire::fromHex;

// Strips the frame header and decodes the rest. The length is big-endian and does not count its
// own four bytes: 00 00 00 12 announces 18 bytes.
quorvix::pb::MSync envelopeOf(const std::string& frame) {
    quorvix::pb::MSync envelope;
    EXPECT_GE(frame.size(), 4u);
    const auto* p = reinterpret_cast<const unsigned char*>(frame.data());
    // The bytes are widened before shifting, since a byte shifted by 24 as a plain int could reach
    // the sign bit.
    const size_t length = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
    EXPECT_EQ(frame.size() - 4, length);
    EXPECT_TRUE(envelope.ParseFromString(frame.substr(4)));
    return envelope;
}

TEST(MSyncTest, UnreadQueryWithoutHooksIsTheKnownFrame) {
    MSync envelope(UnreadUL(), Provision::COMPRESS_NONE);
    envelope.setEncryptType(ENCRYPT_NONE);
    // Before writing, the compression mark is present with 0.
    EXPECT_EQ(fromHex("08 00 20 00 40 01 4A 00 58 00"), envelope.pb()->SerializeAsString());
    // Without a compressor the mark 20 00 is dropped, leaving eight bytes: version, command, an
    // empty payload and the encryption type.
    EXPECT_EQ(fromHex("00 00 00 08 08 00 40 01 4A 00 58 00"), envelope.serialize2String(nullptr, nullptr));
}

TEST(MSyncTest, PayloadThatDoesNotShrinkGoesOutWithoutCompressionMark) {
    CompressionZlib zlib;
    SyncUL pull(JID("abcdef"), 0);
    ASSERT_EQ(10u, pull.serialize2String().size());
    MSync envelope(pull, Provision::COMPRESS_ZLIB);
    envelope.setEncryptType(ENCRYPT_NONE);
    // The ten payload bytes go out unchanged, with no field 4. The length is 2 + 2 + 12 + 2 = 18,
    // or 12 in hex.
    EXPECT_EQ(fromHex("00 00 00 12 08 00 40 00 4A 0A 1A 08 12 06 61 62 63 64 65 66 58 00"),
              envelope.serialize2String(&zlib, nullptr));
    EXPECT_EQ(0, envelope.compressAlgorithm());
}

TEST(MSyncTest, PayloadIsEncryptedFirstThenCompressed) {
    CompressionZlib zlib;
    XorCrypto crypto;
    crypto.initSymmetricEncrypt(1);
    // 300 equal letters make the payload long and repetitive, so that compression has something to
    // gain.
    SyncUL pull(JID(std::string(300, 'a')), 7);
    const std::string plain = pull.serialize2String();

    MSync envelope(pull, Provision::COMPRESS_ZLIB);
    envelope.setEncryptType(ENCRYPT_AES_128_CBC);
    const quorvix::pb::MSync wire = envelopeOf(envelope.serialize2String(&zlib, &crypto));
    ASSERT_TRUE(wire.has_compress_algorimth());
    EXPECT_EQ(1u, wire.compress_algorimth());
    ASSERT_EQ(1, wire.encrypt_type_size());
    EXPECT_EQ(quorvix::pb::ENCRYPT_AES_128_CBC, wire.encrypt_type(0));
    std::string unpacked;
    ASSERT_TRUE(zlib.decompress(wire.payload(), unpacked));
    // Decompressing gives the encrypted bytes, not the plain ones, which proves the order. A
    // receiver has to decompress before it decrypts.
    EXPECT_EQ(crypto.symmetricEncrypt(plain), unpacked);
}

TEST(MSyncTest, EncryptionThatYieldsNothingLeavesThePayloadPlain) {
    // This object never gets the initSymmetricEncrypt call that the previous test makes, so
    // encryption has no result to offer.
    XorCrypto keyless;
    SyncUL pull(JID("abcdef"), 0);
    MSync envelope(pull, Provision::COMPRESS_NONE);
    envelope.setEncryptType(ENCRYPT_AES_256_CBC);
    const quorvix::pb::MSync wire = envelopeOf(envelope.serialize2String(nullptr, &keyless));
    EXPECT_EQ(pull.serialize2String(), wire.payload());
    // The mark still names the requested cipher although the payload is plain, so the mark alone
    // does not tell whether the bytes were encrypted.
    EXPECT_EQ(quorvix::pb::ENCRYPT_AES_256_CBC, wire.encrypt_type(0));
}

TEST(MSyncTest, ProvisionEnvelopeCarriesIdentityAndMasksSecretsInItsText) {
    Provision login;
    login.setResource("r");
    const JID me("u", "k#app", "d", "r");
    MSync envelope(login, me, "token-secret", Provision::COMPRESS_NONE);
    envelope.setEncryptType(ENCRYPT_AES_128_CBC);
    envelope.setEncryptKey("key-secret");
    EXPECT_EQ(uint32_t{quorvix::pb::MSync::PROVISION}, envelope.command());
    EXPECT_EQ(ENCRYPT_AES_128_CBC, envelope.encryptType());
    EXPECT_EQ(login.serialize2String(), envelope.payload());
    // The token and the key appear as asterisks, and the payload text is whatever the caller
    // passes in. The spellings verison and compress_algorimth are part of the expected output.
    EXPECT_EQ(
        "{ verison : MSYNC_V1, guid : k#app_u@d/r, auth : ***, compress_algorimth : 0, command : PROVISION, "
        "encrypt_type : [ 1 ], encrypt_key : ***, payload : P }",
        envelope.debugStringWithPayload("P"));

    // No auth when the given text is empty; no payload key for an empty payload text.
    MSync anonymous(login, me, "", Provision::COMPRESS_NONE);
    EXPECT_FALSE(anonymous.pb()->has_auth());
    EXPECT_EQ("{ verison : MSYNC_V1, guid : k#app_u@d/r, compress_algorimth : 0, command : PROVISION }",
              anonymous.debugStringWithPayload(""));
}

TEST(MSyncTest, ProvisionRoundTripsThroughWriterAndParserWithZlib) {
    CompressionZlib zlib;
    Provision login;
    login.setResource(std::string(200, 'r'));
    MSync envelope(login, JID("u"), "t", Provision::COMPRESS_ZLIB);
    envelope.setEncryptType(ENCRYPT_NONE);
    const std::string frame = envelope.serialize2String(&zlib, nullptr);
    EXPECT_EQ(1, envelope.compressAlgorithm());
    // The 200 repeated letters alone would exceed this limit, so a shorter frame shows that
    // compression took place.
    EXPECT_LT(frame.size(), 100u);

    RecordingHandler handler;
    LogSink sink;
    Parser parser(&handler, sink);
    parser.feed(frame, &zlib, nullptr);
    EXPECT_EQ((std::vector<std::string>{"provision resource=" + std::string(200, 'r')}), handler.events);
}

TEST(MSyncTest, EnvelopeThatDoesNotParseHasNoRecord) {
    MSync broken(fromHex("FF"));
    EXPECT_EQ(nullptr, broken.pb());
    // The all-ones value stands for a missing command; it is -1 seen as unsigned.
    EXPECT_EQ(0xFFFFFFFFu, broken.command());
    EXPECT_EQ(0, broken.compressAlgorithm());
    EXPECT_EQ(ENCRYPT_NONE, broken.encryptType());
    EXPECT_EQ("", broken.payload());
    // With no record behind the envelope, the setters must do nothing and the writer must return
    // an empty string.
    broken.setEncryptType(ENCRYPT_AES_128_CBC);
    broken.setAuth("a");
    EXPECT_EQ("", broken.serialize2String(nullptr, nullptr));
    EXPECT_EQ("", broken.debugStringWithPayload("x"));
}

TEST(MSyncTest, UnknownDataSurvivesARoundTrip) {
    // command 7 is outside the enum: kept as unknown, written after the known fields.
    MSync future(fromHex("08 00 40 07 4A 00"));
    ASSERT_NE(nullptr, future.pb());
    EXPECT_EQ(0xFFFFFFFFu, future.command());
    // Field 8 moves behind the payload because its value is now unknown data.
    EXPECT_EQ(fromHex("08 00 4A 00 40 07"), future.pb()->SerializeAsString());

    MSync newer(fromHex("08 00 40 01 4A 00 68 05"));  // field 13 from a newer peer
    EXPECT_EQ(1u, newer.command());
    EXPECT_EQ(fromHex("08 00 40 01 4A 00 68 05"), newer.pb()->SerializeAsString());

    // A packed encrypt_type run [1, 5]: 1 fills the list; the runtime keeps 5 as an
    // unknown varint of field 11 instead of dropping it.
    MSync packed(fromHex("40 00 5A 02 01 05"));
    ASSERT_EQ(1, packed.pb()->encrypt_type_size());
    EXPECT_EQ(ENCRYPT_AES_128_CBC, packed.encryptType());
    // The packed run is written back as separate elements, 58 01 and 58 05.
    EXPECT_EQ(fromHex("40 00 58 01 58 05"), packed.pb()->SerializeAsString());
}

TEST(MSyncTest, SetEncryptTypeLeavesExactlyOneElement) {
    // The received list holds 1 and 2, and the getter reports the first. Setting a type must
    // replace the list, because appending would leave the old first element in force.
    MSync received(fromHex("40 00 58 01 58 02"));
    EXPECT_EQ(ENCRYPT_AES_128_CBC, received.encryptType());
    received.setEncryptType(ENCRYPT_NONE);
    ASSERT_EQ(1, received.pb()->encrypt_type_size());
    EXPECT_EQ(quorvix::pb::ENCRYPT_NONE, received.pb()->encrypt_type(0));
    EXPECT_EQ("{ command : SYNC, encrypt_type : [ 0 ] }", received.debugStringWithPayload(""));
}

}  // namespace
}  // namespace protocol
}  // namespace quorvix
