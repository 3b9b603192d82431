#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvix {
namespace protocol {

// Payload compression hook of the frame writer and parser.
class CompressionBase {
public:
    virtual ~CompressionBase() = default;
    virtual bool init() = 0;
    // Both replace `out` only on success.
    virtual bool compress(const std::string& in, std::string& out) = 0;
    virtual bool decompress(const std::string& in, std::string& out) = 0;
    virtual void cleanup() = 0;
};

// zlib stream format (header and checksum), default level. Stateless apart from the
// size cap, so one instance serves every thread.
class CompressionZlib : public CompressionBase {
public:
    static constexpr size_t kDefaultMaxDecompressedSize = 64u * 1024u * 1024u;

    CompressionZlib();

    bool init() override;
    // Fails unless the result fits in as many bytes as the input has: compressing
    // what zlib cannot shrink would only waste bytes on the wire.
    bool compress(const std::string& in, std::string& out) override;
    // Fails on corrupt or truncated input and on output beyond maxDecompressedSize().
    bool decompress(const std::string& in, std::string& out) override;
    void cleanup() override;

    int kind() const { return kind_; }

    // Upper bound of one decompressed payload; guards against decompression bombs.
    void setMaxDecompressedSize(size_t bytes) { maxDecompressedSize_.store(bytes); }
    size_t maxDecompressedSize() const { return maxDecompressedSize_.load(); }

private:
    int32_t kind_;
    std::atomic<size_t> maxDecompressedSize_;
};

}  // namespace protocol
}  // namespace quorvix
