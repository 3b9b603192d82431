// Feeds arbitrary bytes to the frame parser in arbitrary splits, with and without the
// compression and crypto hooks.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/compression.h"
#include "protocol/logsink.h"
#include "protocol/parser.h"
#include "tests/protocol/frame_test_hooks.h"

namespace {

using quorvix::protocol::LogHandler;
using quorvix::protocol::LogLevel;
using quorvix::protocol::LogArea;

class DiscardLog : public LogHandler {
public:
    void handleLog(LogLevel, LogArea, const std::string& message) override { bytes += message.size(); }
    size_t bytes = 0;
};

// Ends the link the way the protocol client does: the parser is emptied.
class Handler : public quorvix::protocol::testhooks::RecordingHandler {
public:
    // Set after the parser is built, because the parser's constructor takes the handler's address
    // first. It must be set before the first feed, since the failure callback uses it without a
    // null check.
    quorvix::protocol::Parser* parser = nullptr;
    void handleParseFailure(quorvix::protocol::ConnectionError reason) override {
        RecordingHandler::handleParseFailure(reason);
        parser->cleanup();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    // Each bit switches one option on its own: 0x13 passes both hooks and no handler, and leaves
    // the crypto hook without its key setup.
    const uint8_t flags = input.ConsumeIntegral<uint8_t>();

    quorvix::protocol::CompressionZlib zlib;
    // Caps the output at 1 MiB, so a small compressed payload cannot expand without limit.
    zlib.setMaxDecompressedSize(1 << 20);
    quorvix::protocol::testhooks::XorCrypto crypto;
    if (flags & 4) {
        crypto.initSymmetricEncrypt(1);
    }
    DiscardLog log;
    quorvix::protocol::LogSink sink;
    if (flags & 8) {
        sink.registerLogHandler(quorvix::protocol::kLogDebug, 0xffffff, &log);
    }
    Handler handler;
    quorvix::protocol::Parser parser((flags & 16) ? nullptr : &handler, sink);
    handler.parser = &parser;
    parser.setMaxFrameLength(1 << 20);

    while (input.remaining_bytes() > 0) {
        // A chunk of 0 feeds an empty string, yet the loop still ends: picking the size itself
        // uses up an input byte.
        const size_t chunk = input.ConsumeIntegralInRange<size_t>(0, 64);
        const std::string bytes = input.ConsumeBytesAsString(chunk);
        parser.feed(bytes, (flags & 1) ? &zlib : nullptr, (flags & 2) ? &crypto : nullptr);
        // Keeps recorded events from piling up over a long input. The check runs between feeds, so
        // one feed may pass 64.
        if (handler.events.size() > 64) {
            handler.events.clear();
        }
    }
    return 0;
}
