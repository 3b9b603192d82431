// Feed-to-dispatch cost of the frame parser beside plain protobuf parsing of the
// same payloads, and the per-frame cost when many tiny frames arrive in one read.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "protocol/compression.h"
#include "protocol/generated/msync.pb.h"
#include "protocol/logsink.h"
#include "protocol/msync.h"
#include "protocol/parser.h"
#include "tests/protocol/frame_test_hooks.h"

namespace quorvix {
namespace protocol {
namespace {

// Times the path from raw reads to handler calls, with two protobuf-only loops beside it for
// comparison. syncPage builds a payload and frameOf wraps it in an envelope and a frame, both
// before timing starts. BM_FeedSyncPages repeats that frame into a stream, cuts it into kChunk
// reads and passes them to one Parser, which reports to a CountingHandler. The hook used to write
// a frame must also be given to feed, or the frame cannot be read back. One frame or page counts
// as one item, so the rates can be compared.
constexpr size_t kChunk = 8192;
constexpr size_t kStreamBytes = 256 * 1024;

// Alternatives tested with ==, not bits to combine: a value of 3 would select neither hook.
enum Hooks { kNoHooks = 0, kZlib = 1, kCrypto = 2 };

// The overrides for the other commands stay empty so that dispatch, not handler work, fills the
// measured time.
class CountingHandler : public CommandHandler {
public:
    void handleSync(const SyncDL& sync) override { metas += sync.metaSize(); }
    void handleUnread(const UnreadDL&) override {}
    void handleNotice(const Notice&) override {}
    void handleProvision(const Provision&) override {}
    void handleParseFailure(ConnectionError) override { ++failures; }
    void handleDebugString(const std::string&) override {}
    size_t metas = 0;
    size_t failures = 0;
};

// A sync answer of roughly `bytes` bytes: chat metas of a queue.
std::string syncPage(size_t bytes) {
    quorvix::pb::CommSyncDL page;
    page.mutable_status()->set_error_code(quorvix::pb::Status::OK);
    page.mutable_queue()->set_app_key("org#app");
    page.mutable_queue()->set_name("alice");
    page.mutable_queue()->set_domain("chat.example");
    page.set_next_key(42);
    uint64_t id = 1;
    // The size is taken again after each added meta, so the page ends at or just above `bytes`, by
    // less than one meta.
    while (page.ByteSizeLong() < bytes) {
        quorvix::pb::Meta* meta = page.add_metas();
        // The increment happens here, so the later lines see the next number: the first meta has
        // id 1 << 8 = 256, but timestamp 1700000000002 and a payload of 48 times 'c'.
        meta->set_id(id++ << 8);
        meta->mutable_from()->set_name("bob");
        meta->mutable_to()->set_name("alice");
        meta->set_timestamp(1700000000000ull + id);
        meta->set_ns(quorvix::pb::Meta::CHAT);
        meta->set_payload(std::string(48, static_cast<char>('a' + id % 26)));
    }
    return page.SerializeAsString();
}

std::string frameOf(const std::string& payload, int hooks, CompressionZlib& zlib, testhooks::XorCrypto& crypto) {
    quorvix::pb::MSync envelope;
    envelope.set_version(quorvix::pb::MSync::MSYNC_V1);
    envelope.set_command(quorvix::pb::MSync::SYNC);
    envelope.set_payload(payload);
    MSync writer(envelope.SerializeAsString());
    // The settings on the writer and the helpers passed to serialize2String follow the same tests
    // on `hooks`; change them together.
    writer.setCompressAlgorithm(hooks == kZlib ? 1 : 0);
    writer.setEncryptType(hooks == kCrypto ? ENCRYPT_AES_128_CBC : ENCRYPT_NONE);
    return writer.serialize2String(hooks == kZlib ? &zlib : nullptr, hooks == kCrypto ? &crypto : nullptr);
}

void BM_FeedSyncPages(benchmark::State& state) {
    const size_t pageBytes = static_cast<size_t>(state.range(0));
    const int hooks = static_cast<int>(state.range(1));
    CompressionZlib zlib;
    testhooks::XorCrypto crypto;
    // Must come before frameOf, because this same object encrypts the frame there and is handed to
    // feed for reading it.
    crypto.initSymmetricEncrypt(1);
    const std::string frame = frameOf(syncPage(pageBytes), hooks, zlib, crypto);
    // A frame of 1000 bytes gives 262144 / 1000 = 262 copies; one larger than kStreamBytes still
    // gives 1.
    const size_t frames = std::max<size_t>(1, kStreamBytes / frame.size());
    std::string stream;
    for (size_t i = 0; i < frames; ++i) {
        stream += frame;
    }
    std::vector<std::string> chunks;
    // The cuts ignore frame borders, so a frame can be split over two feed calls. The stream holds
    // whole frames only, so each pass over the chunks starts at the first byte of a frame and the
    // one parser can serve all iterations.
    for (size_t at = 0; at < stream.size(); at += kChunk) {
        chunks.push_back(stream.substr(at, kChunk));
    }

    CountingHandler handler;
    LogSink sink;  // nobody listens: no debug text is built
    Parser parser(&handler, sink);
    for (auto _ : state) {
        for (const auto& chunk : chunks) {
            parser.feed(chunk, hooks == kZlib ? &zlib : nullptr, hooks == kCrypto ? &crypto : nullptr);
        }
    }
    // Without this check, a run whose frames were rejected would still report a rate.
    if (handler.failures != 0) {
        state.SkipWithError("frames failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_FeedSyncPages)
    ->ArgNames({"page", "hooks"})
    ->ArgsProduct({{256, 1024, 16384}, {kNoHooks, kZlib, kCrypto}});

// The floor: protobuf-lite parsing of the same sync pages, nothing else.
void BM_RawParseSyncPages(benchmark::State& state) {
    const std::string page = syncPage(static_cast<size_t>(state.range(0)));
    // The added 12 brings the divisor nearer to the size of a frame, so a pass holds about as many
    // pages as the framed runs. The byte rate below counts the page alone.
    const size_t frames = std::max<size_t>(1, kStreamBytes / (page.size() + 12));
    size_t metas = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < frames; ++i) {
            // A new message for each page keeps its allocation and destruction in the measured
            // time, unlike the reused messages further down.
            quorvix::pb::CommSyncDL parsed;
            parsed.ParseFromString(page);
            metas += static_cast<size_t>(parsed.metas_size());
        }
    }
    benchmark::DoNotOptimize(metas);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames * page.size()));
}
BENCHMARK(BM_RawParseSyncPages)->ArgName("page")->Arg(256)->Arg(1024)->Arg(16384);

// The reference for the parser without hooks: protobuf-lite parsing of the same whole frames
// (envelope, then the page inside it) into one envelope and one page message that are cleared
// and parsed again, as a reader that reuses its messages does.
void BM_ReusedMessageParseSyncFrames(benchmark::State& state) {
    CompressionZlib zlib;
    testhooks::XorCrypto crypto;
    // Has to be kNoHooks: the loop reads the frame's bytes directly as protobuf. It also means
    // that the crypto object is not used and needs no setup.
    const std::string frame = frameOf(syncPage(static_cast<size_t>(state.range(0))), kNoHooks, zlib, crypto);
    const size_t frames = std::max<size_t>(1, kStreamBytes / frame.size());
    quorvix::pb::MSync envelope;
    quorvix::pb::CommSyncDL page;
    size_t metas = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < frames; ++i) {
            envelope.Clear();
            // Skips the four length bytes in front of the envelope.
            envelope.ParseFromArray(frame.data() + 4, static_cast<int>(frame.size() - 4));
            page.Clear();
            page.ParseFromString(envelope.payload());
            metas += static_cast<size_t>(page.metas_size());
        }
    }
    benchmark::DoNotOptimize(metas);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames * frame.size()));
}
BENCHMARK(BM_ReusedMessageParseSyncFrames)->ArgName("page")->Arg(256)->Arg(1024)->Arg(16384);

// Many tiny frames in one read: the time per frame must not grow with their number.
void BM_TinyFramesPerFeed(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    // The explicit length of 12 is needed because the literal begins with a zero byte, at which a
    // plain C string would end. Four bytes hold the length 8, and eight bytes of envelope follow.
    const std::string tiny("\x00\x00\x00\x08\x08\x00\x40\x00\x4A\x02\x28\x05", 12);  // SYNC, next_key 5
    std::string read;
    for (size_t i = 0; i < count; ++i) {
        read += tiny;
    }
    CountingHandler handler;
    LogSink sink;
    Parser parser(&handler, sink);
    for (auto _ : state) {
        parser.feed(read, nullptr, nullptr);
    }
    // Counting frames, not feed calls, makes the runs comparable: 1000 frames are 12000 bytes in
    // one call, yet the time per item should match that of a small read.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_TinyFramesPerFeed)->ArgName("frames")->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
}  // namespace protocol
}  // namespace quorvix

BENCHMARK_MAIN();
