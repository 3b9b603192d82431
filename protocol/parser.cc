/*
 * Turns a received byte stream into handler calls. feed() appends to buffer_, and parse() walks it
 * by moving offset_, giving each complete frame to handleFrame(), which decodes the envelope,
 * decompresses, decrypts and calls the handler method for the command. Failures go through fail(),
 * which empties the buffer and reports a code. Handlers may re-enter the parser, so a frame is
 * consumed before its handler runs, generation_ shows the outer loop that cleanup() ran, and
 * depth_ decides whether envelope_ and sync_ can be reused.
 */
#include "protocol/parser.h"

#include <memory>

#include "protocol/msync.h"
#include "protocol/notice.h"
#include "protocol/provision.h"
#include "protocol/sync.h"

namespace quorvix {
namespace protocol {

namespace {

const char kDecompressFail[] = "Parse: decompress fail";
const char kDecryptFail[] = "Parse: decrypt fail";
// Received-frame debug text past this many bytes is only counted, never built.
constexpr size_t kDebugTextCap = 16384;

}  // namespace

Parser::Parser(CommandHandler* handler, LogSink& logSink) : handler_(handler), logSink_(logSink) {}

Parser::~Parser() = default;

bool Parser::feed(const std::string& data, CompressionBase* compression, CryptoHandler* crypto) {
    buffer_.append(data);
    return parse(compression, crypto);
}

// Needs four unread bytes, which callers check first. Reading them as unsigned char keeps values
// from 0x80 up from being sign-extended; 00 00 01 02 gives 258.
uint32_t Parser::declaredLength() const {
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

bool Parser::isEnough() {
    const size_t size = available();
    if (size < 4) {
        return false;
    }
    const uint32_t length = declaredLength();
    // Subtracting from size cannot underflow after the check above, while length + 4 could wrap in
    // 32 bits. For length 10, 14 bytes are enough and 13 are not.
    if (length <= size - 4) {
        return true;
    }
    // Once per frame: a large frame arrives in thousands of reads.
    if (!waitLogged_ && logSink_.wants(kLogInfo, kLogAreaClient)) {
        waitLogged_ = true;
        logSink_.log(kLogInfo, kLogAreaClient,
                     "Parser::isEnough() current length: " + std::to_string(size) +
                         " expect lenght: " + std::to_string(length));
    }
    return false;
}

void Parser::cleanup() {
    buffer_.clear();
    offset_ = 0;
    waitLogged_ = false;
    ++generation_;
}

// Moves the unread tail to the front, so a batch of small frames shifts the remaining bytes once
// rather than once per frame.
void Parser::compact() {
    if (offset_ == 0) {
        return;
    }
    if (offset_ >= buffer_.size()) {
        buffer_.clear();
    } else {
        buffer_.erase(0, offset_);
    }
    offset_ = 0;
}

bool Parser::parse(CompressionBase* compression, CryptoHandler* crypto) {
    // Compared after each frame, because a handler that calls cleanup() still lets handleFrame()
    // return kNext.
    const uint64_t generation = generation_;
    for (;;) {
        // Checked before isEnough(), so an oversized frame is refused from its four length bytes
        // instead of being waited for. A length equal to the limit passes.
        if (available() >= 4 && declaredLength() > maxFrameLength_) {
            const uint32_t length = declaredLength();
            // The stream cannot be resynchronised: drop everything.
            cleanup();
            // With a null handler fail() returns at once, so the buffer has to be dropped before
            // this call.
            fail(kConnIoError, "Parse: frame length " + std::to_string(length) + " over limit " +
                                   std::to_string(maxFrameLength_));
            return false;
        }
        if (!isEnough()) {
            break;
        }
        const Outcome outcome = handleFrame(declaredLength(), compression, crypto);
        if (outcome == Outcome::kStop || generation_ != generation) {
            return false;  // the link is gone; what was buffered belongs to it
        }
    }
    // A partial frame stays in the buffer and is completed by a later feed().
    compact();
    return false;
}

// Without a handler a bad frame is just skipped: handleFrame() has already consumed it, so the
// loop can go on.
Parser::Outcome Parser::fail(ConnectionError code, const std::string& line) {
    if (handler_ == nullptr) {
        return Outcome::kNext;
    }
    // Cleaning up before the callback means that bytes the handler feeds from inside it are not
    // wiped afterwards.
    cleanup();
    logSink_.log(kLogError, kLogAreaClient, line);
    handler_->handleParseFailure(code);
    return Outcome::kStop;
}

Parser::Outcome Parser::handleFrame(uint32_t length, CompressionBase* compression, CryptoHandler* crypto) {
    // The destructor takes the count back on every return path. The outermost call sees depth 1; a
    // handler that feeds again makes it 2.
    struct Depth {
        int& depth;
        explicit Depth(int& d) : depth(++d) {}
        ~Depth() { --depth; }
    } depth(depth_);
    const bool nested = depth_ > 1;
    // The outer call may still be using envelope_, and its payload through `out`, so a nested call
    // must not parse over it.
    std::unique_ptr<MSync> ownEnvelope;
    if (nested) ownEnvelope = std::make_unique<MSync>();
    MSync& envelope = nested ? *ownEnvelope : envelope_;
    envelope.reparse(buffer_.data() + offset_ + 4, length);
    // Consumed before any handler call, so a handler may clean up or feed again.
    offset_ += 4 + static_cast<size_t>(length);
    waitLogged_ = false;

    if (envelope.pb() == nullptr || !envelope.pb()->has_command()) {
        return fail(kConnIoError, kDecompressFail);
    }
    const uint32_t command = envelope.command();

    static const std::string kEmpty;
    std::string decompressed;
    // Points at the payload's current form and moves on after each stage without a copy. The
    // strings it can point to are declared at this level so that they outlive the dispatch below.
    const std::string* out = &kEmpty;
    const int algorithm = envelope.compressAlgorithm();
    if (algorithm > 0) {
        if (compression == nullptr || !compression->decompress(envelope.payload(), decompressed)) {
            return fail(kConnIoError, kDecompressFail);
        }
        out = &decompressed;
    } else if (algorithm == 0) {
        out = &envelope.payload();
    }

    // Provision replies are never encrypted. Without a key there is nothing to undo,
    // and an empty payload is just empty.
    std::string decrypted;
    if (crypto != nullptr && command != quorvix::pb::MSync::PROVISION && crypto->hasSymmetricKey()) {
        decrypted = crypto->symmetricDecrypt(*out);
        if (decrypted.empty()) {
            return fail(kConnEncryptionFailed, kDecryptFail);
        }
        out = &decrypted;
    }

    if (handler_ == nullptr) {
        return Outcome::kNext;
    }
    const bool debug = logSink_.wants(kLogDebug, kLogAreaClient);
    // Shows the unit inside its envelope when debugging, then hands it over.
    auto deliver = [&](auto& unit, auto handle) {
        if (debug) {
            unit.setTextCap(kDebugTextCap);
            const std::string payload = unit.toString();
            unit.setTextCap(0);
            envelope.setTextCap(kDebugTextCap);
            std::string text = envelope.debugStringWithPayload(payload, unit.omittedBytes());
            if (envelope.omittedBytes() > 0) {
                text += " ... (" + std::to_string(envelope.omittedBytes()) + " bytes omitted)";
            }
            handler_->handleDebugString(text);
        }
        (handler_->*handle)(unit);
    };
    // Each unit is destroyed or parsed over once this call is done, so a handler must not keep a
    // pointer to it.
    switch (command) {
        case quorvix::pb::MSync::SYNC: {
            std::unique_ptr<SyncDL> ownSync;
            if (nested) ownSync = std::make_unique<SyncDL>();
            SyncDL& sync = nested ? *ownSync : sync_;
            sync.reparse(*out);
            deliver(sync, &CommandHandler::handleSync);
            break;
        }
        case quorvix::pb::MSync::UNREAD: {
            UnreadDL unread(*out);
            deliver(unread, &CommandHandler::handleUnread);
            break;
        }
        case quorvix::pb::MSync::NOTICE: {
            Notice notice(*out);
            deliver(notice, &CommandHandler::handleNotice);
            break;
        }
        case quorvix::pb::MSync::PROVISION: {
            Provision provision(*out);
            deliver(provision, &CommandHandler::handleProvision);
            break;
        }
        // An unknown command is no error: the frame is dropped and the link goes on.
        default:
            break;
    }
    return Outcome::kNext;
}

}  // namespace protocol
}  // namespace quorvix
