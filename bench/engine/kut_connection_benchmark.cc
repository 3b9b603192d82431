// Cost of the kut connection's packet paths in process (no sockets): one 1200-byte stream frame
// written, carried, received, acked and reported per iteration, clear and sealed with AES-128-GCM,
// beside raw AES-128-GCM sealing and opening of the same size as the reference, with the heap
// allocations each packet costs and the heap it leaves held (the sent-packet records a connection keeps for its
// link statistics' window); the cost of one ack frame with loss detection at a connection with 1,000 and
// 10,000 packets in flight; the cost of a received packet at a server whose record holds 10,000 to 1,000,000
// numbers, arriving in order (the reference), evens then odds, or shuffled, with the heap it keeps meanwhile (also for
// a million small packets, shuffled against in order), and of the record alone; the heap a server holds during and
// a minute after a feed of one or two million small shuffled packets from a peer that never acks, beside one that
// acks, under each congestion controller a configuration can select; the heap an idle connection holds, beside a
// loopback socket's receive buffer; and the goodput of two connections over loopback UDP, direct and through the
// lossy relay, beside raw loopback UDP.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/engine/sanitizer_build.h"
#include "testing/engine/loopback_sockets.h"
#include "testing/engine/lossy_relay.h"
#include "tests/engine/kut_core/connection_test_support.h"

// Heap accounting: every malloc-family allocation (operator new included, which allocates through malloc) is
// counted, and the live bytes are tracked.
namespace {
std::atomic<uint64_t> g_allocations{0};
std::atomic<int64_t> g_live_bytes{0};
}  // namespace

#if defined(KELTO_BENCH_ASAN)
// The sanitizer's allocator hooks (its runtime exports them; the compiler ships no header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* ptr);
namespace {
void CountMalloc(const volatile void*, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_live_bytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
}
void CountFree(const volatile void* ptr) {
  g_live_bytes.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(ptr)),
                         std::memory_order_relaxed);
}
const int g_hooks_installed = __sanitizer_install_malloc_and_free_hooks(CountMalloc, CountFree);
}  // namespace
#else
#include <execinfo.h>
#include <malloc.h>

// With KUT_ALLOC_STACKS set in the environment, each allocation of the measured phase writes its call stack to
// stderr (raw frames; resolve them with addr2line), so the sites left on the steady path can be found.
namespace {
std::atomic<bool> g_record_stacks{false};
thread_local bool t_in_record = false;
void RecordStack() {
  if (!g_record_stacks.load(std::memory_order_relaxed) || t_in_record) return;
  t_in_record = true;
  void* frames[24];
  int count = backtrace(frames, 24);
  static const char kMark[] = "== allocation\n";
  (void)!write(2, kMark, sizeof(kMark) - 1);
  backtrace_symbols_fd(frames, count, 2);
  t_in_record = false;
}
// backtrace() loads its unwinder on first use, which allocates: do that before anything is measured.
void WarmUnwinder() {
  void* frames[2];
  backtrace(frames, 2);
}
}  // namespace

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void __libc_free(void* ptr);

static void* Counted(void* ptr) {
  if (ptr != nullptr) {
    RecordStack();
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_live_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(ptr)), std::memory_order_relaxed);
  }
  return ptr;
}
void* malloc(size_t size) { return Counted(__libc_malloc(size)); }
void* calloc(size_t count, size_t size) { return Counted(__libc_calloc(count, size)); }
void* realloc(void* ptr, size_t size) {
  if (ptr != nullptr) g_live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(ptr)), std::memory_order_relaxed);
  return Counted(__libc_realloc(ptr, size));
}
void free(void* ptr) {
  if (ptr != nullptr) g_live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(ptr)), std::memory_order_relaxed);
  __libc_free(ptr);
}
}
#endif

namespace {
#if defined(KELTO_BENCH_ASAN)
void StartRecording() {}
void StopRecording() {}
#else
void StartRecording() {
  if (std::getenv("KUT_ALLOC_STACKS") == nullptr) return;
  WarmUnwinder();
  g_record_stacks.store(true);
}
void StopRecording() { g_record_stacks.store(false); }
#endif
}  // namespace

namespace kelto::kut {
namespace {

constexpr uint32_t kFrameBytes = 1200 - 26;

// A session that only counts what it receives and what is acked, so that it allocates nothing per frame.
class CountingSession : public testing::TestSession {
 public:
  void OnStreamFrameReceived(const StreamFrame&) override { ++frames; }
  void OnFrameAckedInBulk(uint16_t, const StreamFrameList& acked, const Time::Delta&, Time) override {
    acked_frames += acked.size();
  }
  size_t frames = 0;
};

// Two connections joined in process: each datagram a connection writes is queued and handed to the other
// connection once the writing call has returned; alarms and timers run on a libevent loop. The link allocates
// nothing per datagram, so the allocations counted are the connections' own.
class InProcessPair {
 public:
  InProcessPair(uint32_t aead, const KutConfig* config) {
    addresses_[0] = testing::SimNetwork::Address("10.0.0.1", 5000);
    addresses_[1] = testing::SimNetwork::Address("10.0.0.2", 6000);
    for (auto& queue : queues_) queue.reserve(256);
    pending_.reserve(256);
    connections_[0] = Make(kClient, 100, 200, 0, aead, config);
    connections_[1] = Make(kServer, 200, 100, 1, aead, config);
  }
  ~InProcessPair() {
    for (Connection* connection : connections_) connection->Release();
  }

  Connection* client() { return connections_[0]; }
  CountingSession& server_session() { return sessions_[1]; }

  // Hands the queued datagrams over in both directions until none is left, then runs the alarms that are due.
  void Deliver() {
    while (!queues_[0].empty() || !queues_[1].empty()) {
      for (int side = 0; side < 2; ++side) {
        pending_.swap(queues_[side]);
        for (const memory::MemSliceSpan& datagram : pending_) {
          connections_[1 - side]->OnPacketReceived(addresses_[1 - side], addresses_[side], Received(datagram));
        }
        pending_.clear();
      }
    }
    event_base_loop(platform_.base(), EVLOOP_NONBLOCK);
  }

 private:
  // The datagram as one received buffer. Like a platform's receive buffer, the block is used again once the
  // receiving connection has let go of it.
  memory::MemSlice Received(const memory::MemSliceSpan& datagram) {
    if (datagram.size() == 1) return datagram[0];
    uint32_t length = datagram.length();
    if (receive_.block() == nullptr || receive_.block()->ref_count() != 1 || receive_.block()->capacity() < length) {
      receive_ = memory::MemSlice(memory::MemBuf::Create(length < 2048 ? 2048 : length));
    }
    uint32_t offset = 0;
    for (const memory::MemSlice& slice : datagram) {
      std::memcpy(receive_.block()->data() + offset, slice.data(), slice.length());
      offset += slice.length();
    }
    return memory::MemSlice(receive_.block(), length);
  }

  Connection* Make(Perspective perspective, uint32_t self, uint32_t peer, int side, uint32_t aead,
                   const KutConfig* config) {
    Connection::InitialInfo info;
    info.self_initial_packet_number = self;
    info.peer_initial_packet_number = peer;
    info.perspective = perspective;
    info.keep_statistics = true;
    auto writer = std::make_unique<QueueWriter>(&queues_[side], addresses_[side], addresses_[1 - side]);
    std::unique_ptr<CrypterPair> crypters = aead != 0 ? DerivedCrypters(perspective, aead) : nullptr;
    Connection* connection = Connection::Create(&platform_, info, std::move(writer), std::move(crypters),
                                                &sessions_[side], &sessions_[side], config);
    sessions_[side].Attach(connection);
    return connection;
  }

  testing::TestPlatform platform_;
  NetworkAddress addresses_[2];
  std::vector<memory::MemSliceSpan> queues_[2];
  std::vector<memory::MemSliceSpan> pending_;
  memory::MemSlice receive_;
  CountingSession sessions_[2];
  Connection* connections_[2] = {nullptr, nullptr};
};

// One 1200-byte packet per iteration: sealed (or not) and written with any piggybacked ack, then read, opened and
// acked. The allocations are counted after a warm-up of three seconds, in steady state; a fixed count of
// iterations keeps the benchmark to one run, so that the warm-up is paid once.
void PacketRoundTrip(benchmark::State& state, uint32_t aead) {
  KutConfig config;
  config.congestion_control_limit = false;
  InProcessPair pair(aead, &config);
  StreamFrame frame = testing::TestSession::MakeFrame(3, 0, kFrameBytes);
  auto one_packet = [&] {
    pair.client()->SendStreamData(frame);
    pair.Deliver();
  };
  // What a connection keeps for its windows (sent records, the link statistics' series, the incoming queues, the
  // datagram pool) grows with the traffic until its 1 s link statistics window is full, and again when a side
  // turns to low-power mode (after a second) and widens its window to 1.5 s. Three seconds of traffic get past
  // both, so the count below is the steady path's own.
  auto warm_until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int i = 0; i < 2000 || std::chrono::steady_clock::now() < warm_until; ++i) one_packet();
  size_t received = pair.server_session().frames;
  uint64_t allocations = g_allocations.load();
  int64_t live = g_live_bytes.load();
  StartRecording();
  for (auto _ : state) one_packet();
  StopRecording();
  allocations = g_allocations.load() - allocations;
  live = g_live_bytes.load() - live;
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_packet"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.counters["heap_growth_per_packet"] = static_cast<double>(live) / static_cast<double>(state.iterations());
  state.counters["received"] =
      static_cast<double>(pair.server_session().frames - received) / static_cast<double>(state.iterations());
}

void BM_ClearPacketRoundTrip(benchmark::State& state) { PacketRoundTrip(state, 0); }
BENCHMARK(BM_ClearPacketRoundTrip)->Iterations(300000);

void BM_SealedPacketRoundTrip(benchmark::State& state) { PacketRoundTrip(state, kAESG); }
BENCHMARK(BM_SealedPacketRoundTrip)->Iterations(300000);

// The reference: sealing the same bytes with AES-128-GCM, as a sealed packet needs.
void BM_ReferenceAesGcmSeal(benchmark::State& state) {
  unsigned char key[16] = {1}, iv[12] = {2}, tag[16];
  std::vector<unsigned char> in(1200, 7), out(1200 + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint64_t allocations = g_allocations.load();
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(out.data());
  }
  allocations = g_allocations.load() - allocations;
  EVP_CIPHER_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_packet"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReferenceAesGcmSeal);

// The reference: opening (and checking the tag of) the same bytes.
void BM_ReferenceAesGcmOpen(benchmark::State& state) {
  unsigned char key[16] = {1}, iv[12] = {2}, tag[16];
  std::vector<unsigned char> plain(1200, 7), sealed(1200), out(1200);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, iv);
  EVP_EncryptUpdate(ctx, sealed.data(), &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  bool ok = true;
  for (auto _ : state) {
    EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, iv);
    EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(sealed.size()));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
    ok &= EVP_DecryptFinal_ex(ctx, out.data() + len, &len) == 1;
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) state.SkipWithError("tag check failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceAesGcmOpen);

// An ack-only packet reaching a connection with 1,000 or 10,000 packets in flight: it acknowledges the oldest one,
// and loss detection runs over the rest. Half the packets are acknowledged per connection, one per ack frame.
void BM_AckFrameWithPacketsInFlight(benchmark::State& state) {
  const uint32_t in_flight = static_cast<uint32_t>(state.range(0));
  const uint32_t acks = in_flight / 2;
  constexpr uint32_t kFirstSent = 100, kFirstReceived = 200;
  const NetworkAddress local = testing::SimNetwork::Address("10.0.0.1", 5000);
  const NetworkAddress remote = testing::SimNetwork::Address("10.0.0.2", 6000);
  std::vector<memory::MemSlice> ack_packets;
  for (uint32_t i = 0; i < acks; ++i) {
    PacketNumberQueue packets;
    packets.Add(PacketNumber(kFirstSent + i));
    AckBytes ack;
    AckFrame::EarlySerialize(packets, AckFrame::ReceivedPacketTimes(), 0, 0, 0, &ack);
    uint32_t words[2] = {((kFirstReceived + i) << 8) | 0x01, 1u << 24};
    std::string bytes(reinterpret_cast<const char*>(words), sizeof(words));
    bytes.append(ack.begin(), ack.end());
    ack_packets.push_back(memory::MemSliceSpan(bytes.data(), bytes.size()).ToSingleBlock()[0]);
  }
  KutConfig config;
  config.congestion_control_limit = false;
  StreamFrame frame = testing::TestSession::MakeFrame(3, 0, kFrameBytes);
  uint64_t processed = 0;
  for (auto _ : state) {
    testing::TestPlatform platform;
    CountingSession session;
    std::vector<memory::MemSliceSpan> sent;
    sent.reserve(in_flight);
    Connection::InitialInfo info;
    info.self_initial_packet_number = kFirstSent;
    info.peer_initial_packet_number = kFirstReceived;
    info.keep_statistics = true;
    Connection* connection = Connection::Create(&platform, info, std::make_unique<QueueWriter>(&sent, local, remote),
                                                nullptr, &session, &session, &config);
    for (uint32_t i = 0; i < in_flight; ++i) connection->SendStreamData(frame);
    if (sent.size() != in_flight) state.SkipWithError("not every packet went out");
    auto start = std::chrono::steady_clock::now();
    for (const memory::MemSlice& packet : ack_packets) connection->OnPacketReceived(local, remote, packet);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (session.acked_frames != acks) state.SkipWithError("not every ack was taken");
    processed += acks;
    connection->Release();
  }
  state.SetItemsProcessed(static_cast<int64_t>(processed));
}
BENCHMARK(BM_AckFrameWithPacketsInFlight)->Arg(1000)->Arg(10000)->UseManualTime()->Iterations(20);

// Packet numbers in the orders a server may meet them, for a record holding `count` numbers: in order, all even
// then all odd, and shuffled.
enum ReceiveOrder { kInOrder = 0, kEvensThenOdds = 1, kShuffled = 2 };

std::vector<uint32_t> ReceiveNumbers(ReceiveOrder order, uint32_t first, uint32_t count) {
  std::vector<uint32_t> numbers;
  numbers.reserve(count);
  if (order == kEvensThenOdds) {
    for (uint32_t parity = 0; parity < 2; ++parity) {
      for (uint32_t i = parity; i < count; i += 2) numbers.push_back(first + i);
    }
  } else {
    for (uint32_t i = 0; i < count; ++i) numbers.push_back(first + i);
  }
  if (order == kShuffled) std::shuffle(numbers.begin(), numbers.end(), std::mt19937(17));
  return numbers;
}

// A server connection fed sealed packets of one stream frame on simulated time, `spacing` apart, until its record
// holds `count` numbers (all within the in-flight age and the acceptance window), in the order of the first
// argument; the acks it writes are dropped. The cost per packet received (items per second) is that of the whole
// receive path: record, reordering tracker, ack collector and the acks it writes. In order is the reference. The
// packets are sealed in batches outside the timed part. After each batch of 10,000 the heap the connection gained
// (held_MB, and per packet) and the sent records it holds are read; the most of each is reported.
void ServerReceive(benchmark::State& state, uint32_t payload_bytes, Time::Delta spacing) {
  const auto order = static_cast<ReceiveOrder>(state.range(0));
  const auto count = static_cast<uint32_t>(state.range(1));
  constexpr uint32_t kFirstReceived = 100;
  constexpr uint32_t kBatch = 10000;
  const NetworkAddress local = testing::SimNetwork::Address("10.0.0.2", 6000);
  const NetworkAddress remote = testing::SimNetwork::Address("10.0.0.1", 5000);
  const std::vector<uint32_t> numbers = ReceiveNumbers(order, kFirstReceived, count);
  std::unique_ptr<CrypterPair> sealer = DerivedCrypters(kClient, kAESG);
  const std::string payload(payload_bytes, 'r');
  std::vector<memory::MemSlice> batch;
  batch.reserve(kBatch);
  KutConfig config;
  config.congestion_control_limit = false;
  uint64_t received = 0;
  uint64_t acks = 0;
  int64_t most_held = 0;
  size_t most_records = 0;
  bool all_held = true;
  for (auto _ : state) {
    testing::SimScheduler sim(Time::FromMilliseconds(1000));
    testing::SimPlatform platform(&sim);
    CountingSession session;
    std::vector<memory::MemSliceSpan> written;
    written.reserve(kBatch);
    Connection::InitialInfo info;
    info.self_initial_packet_number = 200;
    info.peer_initial_packet_number = kFirstReceived;
    info.perspective = kServer;
    info.keep_statistics = true;
    const int64_t before = g_live_bytes.load();
    Connection* server =
        Connection::Create(&platform, info, std::make_unique<QueueWriter>(&written, local, remote),
                           DerivedCrypters(kServer, kAESG), &session, &session, &config);
    double seconds = 0;
    for (uint32_t at = 0; at < count; at += kBatch) {
      for (uint32_t i = at; i < std::min(count, at + kBatch); ++i) {
        batch.push_back(SealedStreamPacket(sealer.get(), numbers[i], 3, payload));
      }
      auto start = std::chrono::steady_clock::now();
      for (const memory::MemSlice& datagram : batch) {
        received += server->OnPacketReceived(local, remote, datagram) ? 1 : 0;
        sim.AdvanceBy(spacing);
      }
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      acks += written.size();
      written.clear();
      batch.clear();
      most_held = std::max(most_held, g_live_bytes.load() - before);
      most_records = std::max(most_records, server->outgoing_stream().records().size());
    }
    state.SetIterationTime(seconds);
    all_held &= server->incoming_stream().HasReceived(numbers.front()) &&
                server->incoming_stream().HasReceived(numbers.back()) && session.frames == count;
    server->Release();
  }
  if (!all_held) state.SkipWithError("not every packet was taken and held");
  state.SetItemsProcessed(static_cast<int64_t>(received));
  state.counters["acks_per_packet"] = static_cast<double>(acks) / static_cast<double>(received);
  state.counters["held_MB"] = static_cast<double>(most_held) / 1e6;
  state.counters["held_per_packet"] = static_cast<double>(most_held) / static_cast<double>(count);
  state.counters["sent_records"] = static_cast<double>(most_records);
}

// 1,200-byte packets one microsecond apart.
void BM_ServerReceiveOrder(benchmark::State& state) {
  ServerReceive(state, kFrameBytes, Time::Delta::FromMicroseconds(1));
}
BENCHMARK(BM_ServerReceiveOrder)
    ->ArgsProduct({{kInOrder, kEvensThenOdds, kShuffled}, {10000, 100000, 1000000}})
    ->ArgNames({"order", "held"})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Packets of 30 payload bytes two microseconds apart: a million in two seconds, each drawing an ack when shuffled.
void BM_ServerReceiveSmallPackets(benchmark::State& state) {
  ServerReceive(state, 30, Time::Delta::FromMicroseconds(2));
}
BENCHMARK(BM_ServerReceiveSmallPackets)
    ->ArgsProduct({{kInOrder, kShuffled}, {1000000}})
    ->ArgNames({"order", "held"})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A server that sent one stream frame is fed a million or two packets of 30 payload bytes, each million in its own
// shuffled order, two microseconds apart on simulated time, by a peer that acks the server's packets with something
// to retransmit in its next packet (the reference) or by one that never acks, so that the probe timeout keeps sending
// probes among the acks the shuffled packets draw. Every congestion controller a configuration can select is run for
// a million packets; the default one (BBRv1) and the engine's own (KeltoCC) also for two. Reported: the most heap the
// server gained during the feed (held_MB, read every thousand packets), what it still holds a minute of simulated time
// after the feed (held_after_60s_MB), the most probe timeouts in a row, and the datagrams it wrote per packet.
void BM_ServerHeapByPeerAcks(benchmark::State& state) {
  constexpr uint32_t kShuffledTogether = 1000000;
  const auto count = static_cast<uint32_t>(state.range(1));
  std::vector<uint32_t> numbers;
  numbers.reserve(count);
  std::mt19937 random(17);
  for (uint32_t at = 0; at < count; at += kShuffledTogether) {
    const auto from = static_cast<std::ptrdiff_t>(numbers.size());
    for (uint32_t i = at; i < std::min(count, at + kShuffledTogether); ++i) numbers.push_back(100 + i);
    std::shuffle(numbers.begin() + from, numbers.end(), random);
  }
  Feed how;
  how.server_frame = true;
  how.peer_acks = state.range(0) != 0;
  how.idle = Time::Delta::FromSeconds(60);
  how.congestion_control = static_cast<CongestionControlType>(state.range(2));
  ServerFeed feed;
  for (auto _ : state) {
    feed = FeedServer(numbers, how, [] { return static_cast<size_t>(std::max<int64_t>(g_live_bytes.load(), 0)); });
  }
  if (feed.received != count) state.SkipWithError("not every packet was taken");
  state.counters["held_MB"] = static_cast<double>(feed.most_heap) / 1e6;
  state.counters["held_after_60s_MB"] = static_cast<double>(feed.heap_after_idle) / 1e6;
  state.counters["probe_timeouts"] = static_cast<double>(feed.most_probe_timeouts);
  state.counters["written_per_packet"] = static_cast<double>(feed.written) / static_cast<double>(count);
}
void ServerHeapByPeerAcksArgs(benchmark::internal::Benchmark* b) {
  for (int64_t cc = kCubicBytes; cc <= kCopa; ++cc) {
    for (int64_t peer_acks : {1, 0}) b->Args({peer_acks, 1000000, cc});
  }
  for (int64_t cc : {kBBRv1, kKeltoCC}) {
    for (int64_t peer_acks : {1, 0}) b->Args({peer_acks, 2000000, cc});
  }
}
BENCHMARK(BM_ServerHeapByPeerAcks)
    ->Apply(ServerHeapByPeerAcksArgs)
    ->ArgNames({"peer_acks", "packets", "cc"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The record of received numbers alone, fed the same orders: a duplicate check and a record per number, one
// microsecond apart, and the ageing a statistics tick runs every thousand numbers (nothing is old enough to go).
void BM_ReceivedNumberRecordOrder(benchmark::State& state) {
  const auto order = static_cast<ReceiveOrder>(state.range(0));
  const auto count = static_cast<uint32_t>(state.range(1));
  const std::vector<uint32_t> numbers = ReceiveNumbers(order, 100, count);
  uint64_t taken = 0;
  for (auto _ : state) {
    IncomingPacketStream record{PacketNumber(100)};
    Time now = Time::FromMilliseconds(1000);
    for (uint32_t i = 0; i < count; ++i) {
      if (record.IsValidPktNoToBeReceived(numbers[i]) == IncomingPacketStream::kValid) {
        record.OnPacketReceived(numbers[i], now);
        ++taken;
      }
      now = now + Time::Delta::FromMicroseconds(1);
      if (i % 1000 == 999) record.EraseExpiredPackets(now, Time::Delta::FromSeconds(3));
    }
    benchmark::DoNotOptimize(record.largest_received());
  }
  if (taken != uint64_t{count} * state.iterations()) state.SkipWithError("not every number was taken");
  state.SetItemsProcessed(static_cast<int64_t>(taken));
}
BENCHMARK(BM_ReceivedNumberRecordOrder)
    ->ArgsProduct({{kInOrder, kEvensThenOdds, kShuffled}, {10000, 100000, 1000000}})
    ->ArgNames({"order", "held"})
    ->Unit(benchmark::kMillisecond);

// The heap one idle connection holds: created, then left alone for 5 s of simulated time (low power, timers). What
// it wrote meanwhile (keep-alive pings) is dropped before counting.
void BM_IdleConnectionMemory(benchmark::State& state) {
  testing::SimScheduler sim(Time::FromMilliseconds(1000));
  testing::SimPlatform platform(&sim);
  const NetworkAddress local = testing::SimNetwork::Address("10.0.0.1", 5000);
  const NetworkAddress remote = testing::SimNetwork::Address("10.0.0.2", 6000);
  std::vector<memory::MemSliceSpan> written;
  written.reserve(256);
  CountingSession session;
  int64_t held = 0;
  for (auto _ : state) {
    int64_t before = g_live_bytes.load();
    Connection::InitialInfo info;
    info.self_initial_packet_number = 1;
    info.peer_initial_packet_number = 1;
    info.keep_statistics = true;
    Connection* connection =
        Connection::Create(&platform, info, std::make_unique<QueueWriter>(&written, local, remote),
                           DerivedCrypters(kClient, kAESG), &session, &session, nullptr);
    sim.AdvanceBy(Time::Delta::FromSeconds(5));
    written.clear();
    held = g_live_bytes.load() - before;
    state.PauseTiming();
    connection->Release();
    sim.AdvanceBy(Time::Delta::FromSeconds(1));
    state.ResumeTiming();
  }
  state.counters["bytes_per_connection"] = static_cast<double>(held);
  state.counters["object_bytes"] = static_cast<double>(sizeof(Connection));
}
BENCHMARK(BM_IdleConnectionMemory)->Iterations(20);

// The reference: the kernel's receive buffer of one loopback UDP socket.
void BM_ReferenceUdpSocketReceiveBuffer(benchmark::State& state) {
  int buffer = 0;
  for (auto _ : state) {
    uint16_t port = 0;
    int fd = testing::bind_loopback(&port);
    socklen_t length = sizeof(buffer);
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, &length);
    close(fd);
  }
  state.counters["bytes_per_socket"] = static_cast<double>(buffer);
}
BENCHMARK(BM_ReferenceUdpSocketReceiveBuffer)->Iterations(20);

constexpr uint32_t kGoodputFrames = 10000;
constexpr uint32_t kGoodputFrameBytes = 1000;

// One transfer of 10 MB of stream frames from client to server over loopback UDP; argument: the relay's
// loss in permille, -1 for no relay.
void BM_LoopbackGoodput(benchmark::State& state) {
  const int64_t loss_permille = state.range(0);
  uint64_t bytes = 0;
  bool complete = true;
  for (auto _ : state) {
    testing::TestPlatform platform;
    UdpEndpoint server(&platform), client(&platform);
    std::unique_ptr<testing::LossyRelay> relay;
    uint16_t server_port = client.network().port(), client_port = server.network().port();
    if (loss_permille >= 0) {
      testing::LossyRelay::Options options;
      options.up.loss = options.down.loss = static_cast<double>(loss_permille) / 1000;
      relay = std::make_unique<testing::LossyRelay>(server.network().port(), options);
      relay->Start();
      server_port = relay->server_facing_port();
      client_port = relay->port();
    }
    server.Open(kServer, 200, 100, server_port, false, nullptr, kAESG);
    client.Open(kClient, 100, 200, client_port, false, nullptr, kAESG);
    auto start = std::chrono::steady_clock::now();
    client.session().Queue(kGoodputFrames, kGoodputFrameBytes);
    client.session().SendPending();
    complete &= platform.RunUntil([&] { return server.session().received.size() == kGoodputFrames; }, 60000);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    bytes += uint64_t{kGoodputFrames} * kGoodputFrameBytes;
  }
  if (!complete) state.SkipWithError("transfer did not complete");
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["Mbit"] = benchmark::Counter(static_cast<double>(bytes) * 8 / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoopbackGoodput)->Arg(-1)->Arg(10)->Arg(50)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// The reference: the same bytes as raw 1000-byte datagrams between two loopback sockets on one thread.
void BM_ReferenceLoopbackUdp(benchmark::State& state) {
  uint16_t port = 0;
  int receiver = testing::bind_loopback(&port);
  int sender = testing::bind_loopback(nullptr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<char> datagram(kGoodputFrameBytes, 'u'), in(2048);
  uint64_t bytes = 0;
  for (auto _ : state) {
    uint32_t received = 0;
    while (received < kGoodputFrames) {
      for (int i = 0; i < 32; ++i) {
        sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      }
      while (recv(receiver, in.data(), in.size(), MSG_DONTWAIT) > 0) ++received;
    }
    bytes += uint64_t{received} * kGoodputFrameBytes;
  }
  close(sender);
  close(receiver);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["Mbit"] = benchmark::Counter(static_cast<double>(bytes) * 8 / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReferenceLoopbackUdp)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelto::kut

BENCHMARK_MAIN();
