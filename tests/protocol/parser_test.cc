/*
 * Feeds hand-built byte strings to a Parser and checks what reaches the handler and the log. A
 * frame is a four-byte big-endian body length followed by a protobuf envelope, whose payload may
 * be compressed or encrypted. A good frame yields its debug text, when a log handler wants it, and
 * then the typed dispatch; a bad one yields a failure code and an error line, and the bytes behind
 * it are dropped. The recording handler keeps debug texts, dispatches and failures in one events
 * list, so comparing that list checks order as well as content.
 */
#include "protocol/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/compression.h"
#include "protocol/msync.h"
#include "tests/protocol/frame_test_hooks.h"
#include "tests/protocol/wire_bytes.h"

namespace quorvix {
namespace protocol {
namespace {

using testhooks::LogLine;
using testhooks::RecordingHandler;
using testhooks::RecordingLog;
using testhooks::XorCrypto;

using testwire::fromHex;

// NOTICE for queue "u": envelope 08 00 | 40 02 | 4A 05 (0A 03 (12 01 75)).
const std::string kNoticeFrame = fromHex("00 00 00 0B 08 00 40 02 4A 05 0A 03 12 01 75");
// UNREAD reply with status OK and no queues.
const std::string kUnreadFrame = fromHex("00 00 00 0A 08 00 40 01 4A 04 0A 02 08 00");
// SYNC reply with next_key 5.
const std::string kSyncFrame = fromHex("00 00 00 08 08 00 40 00 4A 02 28 05");
// PROVISION reply: auth "secret", encrypt_key "kk"; payload: encrypt_key "K", status OK,
// resource "r".
const std::string kProvisionFrame = fromHex(
    "00 00 00 1C 08 00 1A 06 73 65 63 72 65 74 40 03"
    " 4A 0A 3A 01 4B 42 02 08 00 6A 01 72 62 02 6B 6B");
// UNREAD reply whose payload (0A 02 08 00) is zlib-compressed, compress_algorimth 1.
const std::string kZlibUnreadFrame = fromHex(
    "00 00 00 15 08 00 20 01 40 01 4A 0D 78 9C E3 62 E2 60 00 00 00 42 00 15 12");

// Compared character for character, so key spellings and spaces must match the renderer exactly.
// The debug text lands in handler.events and does not show up in log.lines.
const char kNoticeDebug[] = "debug { verison : MSYNC_V1, command : NOTICE, payload : { queue : u } }";
const char kUnreadDebug[] = "debug { verison : MSYNC_V1, command : UNREAD, payload : { status : { error_code : 0 } } }";

class ParserTest : public testing::Test {
protected:
    // Registering at debug level is what makes the debug text appear in handler.events; tests that
    // skip it see dispatches alone.
    ParserTest() : parser(&handler, sink) { sink.registerLogHandler(kLogDebug, 0xffffff, &log); }

    // Picks out the error lines in their logged order, so a test can ignore info lines such as the
    // short-length check.
    std::vector<LogLine> errorLines() const {
        std::vector<LogLine> out;
        for (const auto& l : log.lines) {
            if (l.level == kLogError) {
                out.push_back(l);
            }
        }
        return out;
    }

    // Declaration order matters: parser is built from handler and sink, so both must come before
    // it, and since members are destroyed in reverse, parser goes before them.
    RecordingHandler handler;
    RecordingLog log;
    LogSink sink;
    Parser parser;
    CompressionZlib zlib;
};

TEST_F(ParserTest, TwoFramesInOneFeedAreDispatchedInOrderAfterTheirDebugText) {
    EXPECT_FALSE(parser.feed(kNoticeFrame + kUnreadFrame, &zlib, nullptr));
    EXPECT_EQ((std::vector<std::string>{kNoticeDebug, "notice u", kUnreadDebug, "unread queues=0 status=yes"}),
              handler.events);
    EXPECT_TRUE(errorLines().empty());
    // Both frames were complete, so the single feed had to drain them; true here would mean a
    // whole frame was left in the buffer.
    EXPECT_FALSE(parser.isEnough());
}

// A SYNC frame of `metas` metas, and its whole debug text as rendered without a cap. The
// optional ids before the metas shift where a cut falls.
struct BigSync {
    // An id of 0 leaves its field out of the record, so it adds nothing to the text.
    BigSync(int metas, uint64_t metaId = 0, uint64_t serverId = 0) {
        quorvix::pb::CommSyncDL dl;
        if (metaId != 0) dl.set_meta_id(metaId);
        if (serverId != 0) dl.set_server_id(serverId);
        for (int i = 0; i < metas; ++i) {
            auto* meta = dl.add_metas();
            // Ids start at 7 digits and reach 8 from i = 1137 (1000000 + 1137 * 7919 = 10003903),
            // so entries differ in width within one text.
            meta->set_id(1000000 + static_cast<uint64_t>(i) * 7919);
            meta->set_ns(quorvix::pb::Meta::CHAT);
        }
        dl.set_next_key(5);
        quorvix::pb::MSync envelope;
        envelope.set_version(quorvix::pb::MSync::MSYNC_V1);
        envelope.set_command(quorvix::pb::MSync::SYNC);
        envelope.set_payload(dl.SerializeAsString());
        const std::string body = envelope.SerializeAsString();
        const uint32_t n = static_cast<uint32_t>(body.size());
        // The length prefix, most significant byte first; each cast keeps the low eight bits of
        // the shifted value. A body of 300 bytes would give 00 00 01 2C.
        frame = std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                            static_cast<char>(n)} + body;
        SyncDL sync(dl.SerializeAsString());
        wholeText = MSync(body).debugStringWithPayload(sync.toString());
    }
    std::string frame;
    std::string wholeText;
};

TEST_F(ParserTest, AFrameDebugTextPastTheCapKeepsItsFirst16KiBAndCountsTheRest) {
    // Ids of 1 to 19 digits, with and without a second id, move the cut across values, names
    // and separators; the last case ends just past the cap.
    struct Case {
        int metas;
        uint64_t metaId;
        uint64_t serverId;
    };
    std::vector<Case> cases;
    // Nineteen powers of ten, from 1 to 10^18. The loop ends when id reaches 10^19, which still
    // fits in uint64_t, so the multiplication does not wrap.
    for (uint64_t id = 1; id < 10000000000000000000ull; id *= 10) {
        cases.push_back({3000, id, 0});
        cases.push_back({3000, id, 7});
    }
    cases.push_back({565, 0, 0});
    for (const Case& c : cases) {
        handler.events.clear();
        const BigSync big(c.metas, c.metaId, c.serverId);
        // Also guards the subtraction below: with a text shorter than the cap the unsigned byte
        // count would wrap.
        ASSERT_GT(big.wholeText.size(), 16384u);
        parser.feed(big.frame, nullptr, nullptr);
        ASSERT_EQ(2u, handler.events.size());
        // The count covers what was cut off, not the total: a text of 16400 bytes shows its first
        // 16384 and then " ... (16 bytes omitted)".
        EXPECT_EQ("debug " + big.wholeText.substr(0, 16384) + " ... (" +
                      std::to_string(big.wholeText.size() - 16384) + " bytes omitted)",
                  handler.events[0])
            << c.metas << " " << c.metaId << " " << c.serverId;
        EXPECT_EQ("sync next_key=5", handler.events[1]);
    }
}

TEST_F(ParserTest, AFrameDebugTextUpToTheCapIsWhole) {
    const BigSync big(20);
    ASSERT_LT(big.wholeText.size(), 16384u);
    parser.feed(big.frame, nullptr, nullptr);
    EXPECT_EQ((std::vector<std::string>{"debug " + big.wholeText, "sync next_key=5"}), handler.events);
}

TEST_F(ParserTest, BytesOneAtATimeWaitForTheLastByteAndLogOneShortCheckPerFrame) {
    const std::string frame = kNoticeFrame;
    // Logged when the fourth byte completes the prefix: 4 bytes are held and a body of 11 (00 00
    // 00 0B) is expected. The single bytes that follow must not repeat it.
    const LogLine waiting{kLogInfo, kLogAreaClient, "Parser::isEnough() current length: 4 expect lenght: 11"};
    // The second round shows that the check is logged again for a new frame. The log is not
    // cleared in between, so it holds one line in round 1 and two in round 2.
    for (int round = 1; round <= 2; ++round) {
        for (size_t i = 0; i + 1 < frame.size(); ++i) {
            parser.feed(frame.substr(i, 1), nullptr, nullptr);
            EXPECT_TRUE(handler.events.empty()) << "after byte " << i;
        }
        EXPECT_EQ(std::vector<LogLine>(static_cast<size_t>(round), waiting), log.lines);
        parser.feed(frame.substr(frame.size() - 1), nullptr, nullptr);
        EXPECT_EQ((std::vector<std::string>{kNoticeDebug, "notice u"}), handler.events);
        handler.events.clear();
    }
    EXPECT_EQ(2u, log.lines.size());  // nothing left to wait for
}

TEST_F(ParserTest, EveryCommandReachesItsHandlerAndSecretsAreMasked) {
    // The envelope's encrypt_key follows the payload on the wire but is rendered before it.
    // Masking has to work at both levels: auth and encrypt_key in the envelope, and the payload's
    // own encrypt_key.
    parser.feed(kSyncFrame + kProvisionFrame + kZlibUnreadFrame, &zlib, nullptr);
    EXPECT_EQ((std::vector<std::string>{
                  "debug { verison : MSYNC_V1, command : SYNC, payload : { next_key : 5 } }",
                  "sync next_key=5",
                  "debug { verison : MSYNC_V1, auth : ***, command : PROVISION, encrypt_key : ***, "
                  "payload : { encrypt_key : ***, status : { error_code : 0 }, resource : r } }",
                  "provision resource=r",
                  "debug { verison : MSYNC_V1, compress_algorimth : 1, command : UNREAD, "
                  "payload : { status : { error_code : 0 } } }",
                  "unread queues=0 status=yes",
              }),
              handler.events);
}

// One rejected input: code is the number the handler gets with the failure, line is the whole
// error text, and name labels the assertion output.
struct BadFrame {
    const char* name;
    std::string frame;
    int code;
    const char* line;
};

TEST_F(ParserTest, BadFramesFailWithTheirCodeAndLogLine) {
    // Different kinds of damage share code 1 and one log line. For example, 40 07 carries a
    // command number outside the enum, while the zlib cases have a readable envelope around a
    // stream that does not inflate.
    const std::vector<BadFrame> cases = {
        {"empty envelope", fromHex("00 00 00 00"), 1, "Parse: decompress fail"},
        {"not protobuf", fromHex("00 00 00 02 FF FF"), 1, "Parse: decompress fail"},
        {"truncated field", fromHex("00 00 00 03 4A 05 0A"), 1, "Parse: decompress fail"},
        {"no command", fromHex("00 00 00 04 08 00 4A 00"), 1, "Parse: decompress fail"},
        {"command out of range", fromHex("00 00 00 04 08 00 40 07"), 1, "Parse: decompress fail"},
        {"corrupt zlib", fromHex("00 00 00 0A 20 01 40 01 4A 04 78 9C FF FF"), 1, "Parse: decompress fail"},
        {"truncated zlib", fromHex("00 00 00 0E 20 01 40 01 4A 08 78 9C E3 62 E2 60 00 00"), 1,
         "Parse: decompress fail"},
    };
    for (const auto& c : cases) {
        // A fresh handler, log and parser for each case keep the counts below exact. The log asks
        // for debug text, yet none may appear, because a frame is rendered only after it has been
        // decoded.
        RecordingHandler h;
        RecordingLog l;
        LogSink s;
        s.registerLogHandler(kLogDebug, 0xffffff, &l);
        Parser p(&h, s);
        p.feed(c.frame + kNoticeFrame, &zlib, nullptr);
        // The failure ends the link: the notice behind it is not handled.
        EXPECT_EQ((std::vector<std::string>{"failure " + std::to_string(c.code)}), h.events) << c.name;
        ASSERT_EQ(1u, l.lines.size()) << c.name;
        EXPECT_EQ((LogLine{kLogError, kLogAreaClient, c.line}), l.lines[0]) << c.name;
        // A complete notice was fed behind the bad frame, so true here would mean its bytes had
        // been kept.
        EXPECT_FALSE(p.isEnough()) << c.name;
    }
}

TEST_F(ParserTest, CompressedFrameWithoutHookIsADecompressFailure) {
    // With no decompressor passed in, the payload must not be dispatched in its compressed form.
    parser.feed(kZlibUnreadFrame, nullptr, nullptr);
    EXPECT_EQ((std::vector<std::string>{"failure 1"}), handler.events);
}

TEST_F(ParserTest, FrameAboveTheLengthCapFailsAtOnceAndDropsTheBuffer) {
    EXPECT_EQ(16u * 1024u * 1024u, parser.maxFrameLength());
    parser.setMaxFrameLength(10);
    // Declares 11 bytes, one over the cap: fails on the prefix alone.
    parser.feed(kNoticeFrame.substr(0, 6), nullptr, nullptr);
    EXPECT_EQ((std::vector<std::string>{"failure 1"}), handler.events);
    EXPECT_EQ((std::vector<LogLine>{{kLogError, kLogAreaClient, "Parse: frame length 11 over limit 10"}}),
              errorLines());

    // The dropped bytes do not haunt the next link.
    handler.events.clear();
    // The 11-byte notice would fail again under a limit of 10, so the default has to be back
    // first. Had the 6 earlier bytes been kept, they would be read as the start of this frame.
    parser.setMaxFrameLength(Parser::kDefaultMaxFrameLength);
    parser.feed(kNoticeFrame, nullptr, nullptr);
    EXPECT_EQ((std::vector<std::string>{kNoticeDebug, "notice u"}), handler.events);

    // The biggest declared length fails without waiting for (or allocating) 4 GiB.
    handler.events.clear();
    // The prefix must be read as unsigned: as a signed 32-bit number FF FF FF FF is -1, which
    // would pass a plain upper-limit check.
    parser.feed(fromHex("FF FF FF FF 08"), nullptr, nullptr);
    EXPECT_EQ((std::vector<std::string>{"failure 1"}), handler.events);
}

TEST_F(ParserTest, ProvisionIsNeverDecryptedOtherCommandsAre) {
    XorCrypto crypto;
    crypto.initSymmetricEncrypt(1);
    // SYNC payload 28 05 encrypted: marker, then each byte xor 5A.
    const std::string encryptedSync = fromHex("00 00 00 09 08 00 40 00 4A 03 C3 72 5F");
    parser.feed(kProvisionFrame + encryptedSync, nullptr, &crypto);
    // One recorded input means the plain PROVISION payload went past the crypto object. The other
    // is the SYNC payload: 28 xor 5A is 72 and 05 xor 5A is 5F, behind the C3 marker.
    EXPECT_EQ((std::vector<std::string>{fromHex("C3 72 5F")}), crypto.decryptInputs);
    ASSERT_EQ(4u, handler.events.size());
    EXPECT_EQ("provision resource=r", handler.events[1]);
    EXPECT_EQ("sync next_key=5", handler.events[3]);
}

TEST_F(ParserTest, DecryptFailureStopsTheLinkWithoutDispatch) {
    XorCrypto crypto;
    crypto.initSymmetricEncrypt(1);
    parser.feed(kSyncFrame + kNoticeFrame, nullptr, &crypto);  // plain bytes do not decrypt
    // Neither debug text nor notice is listed: decryption comes before rendering and dispatch, and
    // the second frame is dropped along with the first.
    EXPECT_EQ((std::vector<std::string>{"failure 21"}), handler.events);
    EXPECT_EQ((std::vector<LogLine>{{kLogError, kLogAreaClient, "Parse: decrypt fail"}}), errorLines());
}

TEST_F(ParserTest, EmptyPayloadIsOnlyADecryptFailureWhenAKeyIsSet) {
    const std::string emptyUnread = fromHex("00 00 00 06 08 00 40 01 4A 00");
    XorCrypto crypto;
    // No key is set yet, so the empty payload is simply an UNREAD record without fields, and it is
    // dispatched with its status absent.
    parser.feed(emptyUnread, nullptr, &crypto);
    ASSERT_EQ(2u, handler.events.size());
    EXPECT_EQ("unread queues=0 status=no", handler.events[1]);

    handler.events.clear();
    // From here on the payload must decrypt, and zero bytes do not, so the same frame now ends in
    // a failure.
    crypto.initSymmetricEncrypt(1);
    parser.feed(emptyUnread, nullptr, &crypto);
    EXPECT_EQ((std::vector<std::string>{"failure 21"}), handler.events);
}

TEST_F(ParserTest, PayloadThatIsNotItsRecordIsStillDispatched) {
    // The envelope is intact, so FF FF in the payload gives an empty notice instead of a failure.
    // Handlers must therefore cope with records whose fields are missing.
    parser.feed(fromHex("00 00 00 08 08 00 40 02 4A 02 FF FF"), nullptr, nullptr);
    EXPECT_EQ((std::vector<std::string>{"debug { verison : MSYNC_V1, command : NOTICE, payload : {  } }", "notice "}),
              handler.events);
}

// A handler that ends the link (and so empties the parser) inside a dispatch.
class DisconnectingHandler : public RecordingHandler {
public:
    // Set after construction, because the Parser needs the handler's address first. It must be set
    // before a notice is dispatched, since handleNotice() dereferences it.
    Parser* parser = nullptr;
    void handleNotice(const Notice& notice) override {
        // Records first, so the notice that triggers the cleanup still shows in events.
        RecordingHandler::handleNotice(notice);
        parser->cleanup();
    }
};

TEST(ParserStopTest, CleanupInsideADispatchStopsTheLoop) {
    DisconnectingHandler handler;
    LogSink sink;
    Parser parser(&handler, sink);
    handler.parser = &parser;
    // The unread and sync frames are already fed when the notice handler calls cleanup(). The loop
    // must see that the buffer was emptied, or both would still be dispatched.
    parser.feed(kNoticeFrame + kUnreadFrame + kSyncFrame, nullptr, nullptr);
    EXPECT_EQ((std::vector<std::string>{"notice u"}), handler.events);
    // The parser is usable again on the next link.
    parser.feed(kSyncFrame, nullptr, nullptr);
    EXPECT_EQ((std::vector<std::string>{"notice u", "sync next_key=5"}), handler.events);
}

TEST(ParserQuietTest, NoDebugTextWhenNoLogHandlerWantsIt) {
    RecordingHandler handler;
    RecordingLog log;
    LogSink sink;
    sink.registerLogHandler(kLogInfo, 0xffffff, &log);  // info and up only
    Parser parser(&handler, sink);
    parser.feed(kNoticeFrame, nullptr, nullptr);
    EXPECT_EQ((std::vector<std::string>{"notice u"}), handler.events);

    // Level and area both have to match. The parser's own lines use kLogAreaClient, so asking for
    // debug lines of kLogAreaConnection must not cause any rendering.
    sink.registerLogHandler(kLogDebug, kLogAreaConnection, &log);  // debug, but another area
    parser.feed(kNoticeFrame, nullptr, nullptr);
    EXPECT_EQ((std::vector<std::string>{"notice u", "notice u"}), handler.events);
}

TEST(ParserNoHandlerTest, FramesAreConsumedSilently) {
    RecordingLog log;
    LogSink sink;
    sink.registerLogHandler(kLogDebug, 0xffffff, &log);
    Parser parser(nullptr, sink);
    // With a handler the empty envelope gives failure 1 and an error line. With nullptr neither is
    // reported, and the log stays empty for the good frames too.
    parser.feed(fromHex("00 00 00 00") + kNoticeFrame + kSyncFrame, nullptr, nullptr);
    EXPECT_FALSE(parser.isEnough());
    EXPECT_TRUE(log.lines.empty());
}

}  // namespace
}  // namespace protocol
}  // namespace quorvix
