#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/commandhandler.h"
#include "protocol/compression.h"
#include "protocol/cryptohandler.h"
#include "protocol/logsink.h"
#include "protocol/msync.h"
#include "protocol/sync.h"

namespace quorvix {
namespace protocol {

// Cuts received bytes into frames (4-byte big-endian length, one envelope), undoes
// compression and encryption and dispatches each payload by command. One thread at
// a time; no lock.
class Parser {
public:
    static constexpr size_t kDefaultMaxFrameLength = 16u * 1024u * 1024u;

    // The handler may be null; neither it nor the sink is owned.
    Parser(CommandHandler* handler, LogSink& logSink);
    virtual ~Parser();

    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // Appends the bytes and parses; returns what parse() returns.
    bool feed(const std::string& data, CompressionBase* compression, CryptoHandler* crypto);
    // Handles every complete frame in the buffer; false once none is left. Stops early,
    // dropping the buffer, when a frame failed (the handler ends the link) or when
    // cleanup() ran from inside a handler call.
    bool parse(CompressionBase* compression, CryptoHandler* crypto);
    // True when the buffer holds one complete frame. The first short check of a frame is logged.
    bool isEnough();
    void cleanup();

    // A declared length above this fails the frame with code 1 before any of it is
    // buffered.
    void setMaxFrameLength(size_t bytes) { maxFrameLength_ = bytes; }
    size_t maxFrameLength() const { return maxFrameLength_; }

private:
    enum class Outcome { kNext, kStop };

    size_t available() const { return buffer_.size() - offset_; }
    uint32_t declaredLength() const;
    Outcome handleFrame(uint32_t length, CompressionBase* compression, CryptoHandler* crypto);
    Outcome fail(ConnectionError code, const std::string& line);
    void compact();

    CommandHandler* handler_;
    LogSink& logSink_;
    std::string buffer_;
    size_t offset_ = 0;  // bytes at the front already handled; erased once per parse
    uint64_t generation_ = 0;  // bumped by cleanup()
    bool waitLogged_ = false;  // the frame at the front has had its short-check line
    size_t maxFrameLength_ = kDefaultMaxFrameLength;
    // Parsed into again for every frame, so a frame costs no allocation for them. A handler that
    // feeds again from inside its call gets records of its own (depth_ above 1).
    MSync envelope_;
    SyncDL sync_;
    int depth_ = 0;
};

}  // namespace protocol
}  // namespace quorvix
