#include "protocol/compression.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace quorvix {
namespace protocol {

namespace {

constexpr size_t kMaxChunk = UINT_MAX;  // zlib counts in uInt

}  // namespace

CompressionZlib::CompressionZlib() : kind_(1), maxDecompressedSize_(kDefaultMaxDecompressedSize) {}

bool CompressionZlib::init() { return true; }

void CompressionZlib::cleanup() {}

bool CompressionZlib::compress(const std::string& in, std::string& out) {
    if (in.empty() || in.size() > kMaxChunk) {
        return false;
    }
    std::string buffer(in.size(), '\0');
    uLongf length = static_cast<uLongf>(buffer.size());
    const int rc = ::compress2(reinterpret_cast<Bytef*>(&buffer[0]), &length,
                               reinterpret_cast<const Bytef*>(in.data()), static_cast<uLong>(in.size()),
                               Z_DEFAULT_COMPRESSION);
    if (rc != Z_OK) {
        return false;
    }
    buffer.resize(length);
    out.swap(buffer);
    return true;
}

// One streaming pass: the output grows as inflate fills it, up to the cap plus one
// byte, so reaching cap + 1 proves the payload is too big without a second pass.
bool CompressionZlib::decompress(const std::string& in, std::string& out) {
    if (in.empty()) {
        return false;
    }
    const size_t limit = maxDecompressedSize();
    const size_t hardCap = limit < SIZE_MAX ? limit + 1 : limit;

    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        return false;
    }

    std::string buffer;
    size_t initial = in.size() <= hardCap / 3 ? in.size() * 3 : hardCap;
    buffer.resize(std::max<size_t>(std::min<size_t>(initial, hardCap), 1));

    size_t fed = 0;
    size_t produced = 0;
    bool ok = false;
    for (;;) {
        if (stream.avail_in == 0 && fed < in.size()) {
            const size_t chunk = std::min(in.size() - fed, kMaxChunk);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
            stream.avail_in = static_cast<uInt>(chunk);
            fed += chunk;
        }
        if (produced == buffer.size()) {
            if (buffer.size() >= hardCap) {
                break;  // more than the cap
            }
            const size_t grown = buffer.size() <= hardCap / 2 ? buffer.size() * 2 : hardCap;
            buffer.resize(grown);
        }
        const size_t space = std::min(buffer.size() - produced, kMaxChunk);
        stream.next_out = reinterpret_cast<Bytef*>(&buffer[produced]);
        stream.avail_out = static_cast<uInt>(space);

        const int rc = inflate(&stream, Z_NO_FLUSH);
        produced += space - stream.avail_out;

        if (rc == Z_STREAM_END) {
            ok = produced <= limit;
            break;
        }
        if (rc == Z_OK) {
            continue;
        }
        if (rc == Z_BUF_ERROR && stream.avail_out == 0) {
            continue;  // needs more room
        }
        // Z_BUF_ERROR with room left means the input ran out: truncated stream.
        break;
    }
    inflateEnd(&stream);
    if (!ok) {
        return false;
    }
    buffer.resize(produced);
    out.swap(buffer);
    return true;
}

}  // namespace protocol
}  // namespace quorvix
