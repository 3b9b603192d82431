/*
 * Checks the payload text of Meta for one namespace after another. Each row of the table gives a
 * namespace, raw payload bytes and the expected text; the loop puts them into a schema record,
 * wraps it and asks for the text.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/meta.h"
#include "tests/protocol/wire_bytes.h"

namespace quorvix {
namespace protocol {
namespace {

using testwire::bytes;

// The base payload text decodes each body namespace with its wrapper.
TEST(MetaPayloadTextTest, BodiesAreDecodedByNamespace) {
    // In the STATISTIC row, 28 0A gives im_time 10, while field 7 with x does not appear in the
    // text.
    struct Case {
        pb::Meta::NameSpace ns;
        std::string payload;
        const char* text;
    } cases[] = {
        {pb::Meta::STATISTIC, bytes({0x08, 0x00, 0x28, 0x0A, 0x3A, 0x01, 0x78}),
         "{ operation : 0, im_time : 10 }"},
        {pb::Meta::CHAT, bytes({0x08, 0x01, 0x1A, 0x03, 0x12, 0x01, 0x62}), "{ chattype : CHAT, to : b }"},
        {pb::Meta::MUC, bytes({0x0A, 0x03, 0x12, 0x01, 0x67, 0x10, 0x29}),
         "{ muc_id : g, operation : DISABLE_GROUP }"},
        {pb::Meta::ROSTER, bytes({0x08, 0x09, 0x38, 0x01}),
         "{ operation : REMOTE_DECLINE, bi_direction : 1 }"},
        {pb::Meta::NOTIFY, "a, b }", "a, b }"},
        {pb::Meta::CONFERENCE, bytes({0x08, 0x01}), ""},
        // A damaged body shows what was read before the damage.
        {pb::Meta::CHAT, bytes({0x08, 0x01, 0x12, 0x03, 0x12, 0x01, 0x61, 0x22, 0x05, 0x08}),
         "{ chattype : CHAT, from : a }"},
        {pb::Meta::ROSTER, bytes({0x08, 0x03, 0x22, 0x09, 0x12}), "{ operation : REMOVE }"},
    };
    for (const Case& c : cases) {
        pb::Meta wire;
        wire.set_ns(c.ns);
        wire.set_payload(c.payload);
        Meta meta(wire);
        // The namespace is added to the failure message because the rows share this one line.
        EXPECT_EQ(c.text, meta.payloadToString()) << "namespace " << c.ns;
    }

    // The namespace alone yields an empty text when there is no payload.
    pb::Meta noPayload;
    noPayload.set_ns(pb::Meta::CHAT);
    EXPECT_EQ("", Meta(noPayload).payloadToString());
}

}  // namespace
}  // namespace protocol
}  // namespace quorvix
