// Costs of the kut stream layer on simulated time (no sockets): session goodput with 1 and 100 reliable streams
// beside the bare connection carrying the same bytes; write-loop turns and write-scheduler turns (fair bytes, fair
// packets) beside a plain deque; the send cache's add-and-ack beside a plain deque of the same frames; one Reed-Solomon
// group (k = m = 2, 1000 bytes) coded and rebuilt beside the bare codec on the same buffers; and the heap bytes one
// open stream holds beside those of one connection.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <deque>
#include <string>
#include <vector>

#include "engine/kut/base/rs_fec.h"
#include "engine/kut/stream/block_coding_scheme.h"
#include "tests/engine/kut_core/connection_test_support.h"
#include "tests/engine/kut_stream/session_test_support.h"

namespace kelto::kut {
namespace {

constexpr size_t kGoodputBytes = 4 << 20;

void BM_SessionGoodput(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const std::string chunk(kGoodputBytes / streams, 's');
  for (auto _ : state) {
    KutConfig config;
    config.congestion_control_limit = false;
    SimSessionPair pair(config);
    for (int i = 0; i < streams; ++i) {
      StreamInterface* stream = pair.client()->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0);
      stream->SendStreamData(Bytes(chunk.substr(0, std::min<size_t>(chunk.size(), stream->GetAvailableSendBuffer()))),
                             0, 4, 0);
    }
    size_t received = 0;
    for (int step = 0; step < 2000 && received < chunk.size() * streams; ++step) {
      pair.Run(Time::Delta::FromMilliseconds(10));
      received = 0;
      for (const auto& entry : pair.server_visitor.received) received += entry.second.size();
    }
    state.counters["received_bytes"] = static_cast<double>(received);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size() * streams));
}
BENCHMARK(BM_SessionGoodput)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

// The reference: the same bytes as 900-byte frames handed straight to the connection.
void BM_ReferenceConnectionGoodput(benchmark::State& state) {
  for (auto _ : state) {
    KutConfig config;
    config.congestion_control_limit = false;
    SimConnectionPair pair(false, true, &config);
    const uint32_t frames = kGoodputBytes / 900;
    pair.client_session().Queue(frames, 900);
    pair.client_session().SendPending();
    for (int step = 0; step < 2000 && pair.server_session().received.size() < frames; ++step) {
      pair.sim().AdvanceBy(Time::Delta::FromMilliseconds(10));
    }
    state.counters["received_frames"] = static_cast<double>(pair.server_session().received.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGoodputBytes));
}
BENCHMARK(BM_ReferenceConnectionGoodput)->Unit(benchmark::kMillisecond);

// The session's write loop handing 100 ready streams one turn each (streams with nothing to send, so the turn itself
// is measured); its reference is the scheduler's own pop and mark below.
void BM_SessionWriteLoopTurns(benchmark::State& state) {
  SimSessionPair pair;
  Session* session = pair.client();
  std::vector<uint16_t> ids;
  for (int i = 0; i < 100; ++i) {
    ids.push_back(session->CreateOutgoingStream(DefaultStreamFactory::kDatagram, {}, 0)->stream_id());
  }
  session->OnCanWrite(nullptr);
  for (auto _ : state) {
    for (uint16_t id : ids) session->MarkStreamReady(id, 0);
    session->OnCanWrite(nullptr);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ids.size()));
}
BENCHMARK(BM_SessionWriteLoopTurns);

void SchedulerTurns(benchmark::State& state, uint32_t type) {
  auto scheduler = WriteScheduler::Create(type);
  for (uint16_t id = 1; id <= 100; ++id) {
    scheduler->RegisterStream(id, 4);
    scheduler->MarkStreamReady(id, 0, false);
  }
  for (auto _ : state) {
    uint16_t id = scheduler->PopNextReadyStream();
    scheduler->MarkStreamReady(id, 1000, false);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_SchedulerFairBytes(benchmark::State& state) { SchedulerTurns(state, kFairBytes); }
void BM_SchedulerFairPackets(benchmark::State& state) { SchedulerTurns(state, kFairPackets); }
BENCHMARK(BM_SchedulerFairBytes);
BENCHMARK(BM_SchedulerFairPackets);

void BM_ReferenceDequeTurn(benchmark::State& state) {
  std::deque<uint16_t> queue;
  for (uint16_t id = 1; id <= 100; ++id) queue.push_back(id);
  for (auto _ : state) {
    uint16_t id = queue.front();
    queue.pop_front();
    queue.push_back(id);
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceDequeTurn);

void BM_StreamCacheAddAndAck(benchmark::State& state) {
  StreamCache cache(0xFFFF, nullptr, kOrderFirstQueue);
  const memory::MemSliceSpan payload = Bytes(std::string(1000, 'c'));
  const Time now = Time::FromMilliseconds(1000);
  uint32_t seq = 0;
  for (auto _ : state) {
    CachedFrame frame;
    frame.seq = seq;
    frame.payload_size = 1000;
    frame.payload.span = payload;
    cache.AddFrame(now, std::move(frame), false);
    cache.MarkAsFirstSent(seq);
    cache.MarkAsAcked(seq, now);
    seq = (seq + 1) & 0xFFFF;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StreamCacheAddAndAck);

void BM_ReferenceDequeOfFrames(benchmark::State& state) {
  std::deque<CachedFrame> frames;
  const memory::MemSliceSpan payload = Bytes(std::string(1000, 'c'));
  for (auto _ : state) {
    CachedFrame frame;
    frame.payload.span = payload;
    frames.push_back(std::move(frame));
    frames.pop_front();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceDequeOfFrames);

void BM_ReedSolomonGroupEncodeDecode(benchmark::State& state) {
  ReedSolomonFECScheme scheme;
  const Time now = Time::FromMilliseconds(1000);
  CodingBlock sent(1, 2, 2);
  sent.AppendSourceSymbol(MemSliceSpanWithCtx(Bytes(std::string(1000, 'a')), 0), now);
  sent.AppendSourceSymbol(MemSliceSpanWithCtx(Bytes(std::string(1000, 'b')), 0), now);
  for (auto _ : state) {
    std::vector<CodingFrame> repairs = scheme.Encode(sent);
    CodingBlock received(1);
    received.AddFrame(repairs[0], now);
    received.AddFrame(repairs[1], now);
    benchmark::DoNotOptimize(scheme.Decode(received));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReedSolomonGroupEncodeDecode);

// The reference: the bare codec coding and rebuilding the same padded 1002-byte symbols.
void BM_ReferenceRsCodec(benchmark::State& state) {
  RsFecInitTables();
  std::vector<std::vector<uint8_t>> pieces(4, std::vector<uint8_t>(1002, 7));
  std::vector<uint8_t*> pointers;
  for (auto& piece : pieces) pointers.push_back(piece.data());
  for (auto _ : state) {
    rs_packet_encode3(pointers.data(), 1002, 2, 2);
    int erasures[4] = {1, 1, 0, 0};
    rs_packet_decode3(pointers.data(), 1002, 2, 2, erasures);
    benchmark::DoNotOptimize(pointers[0][0]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceRsCodec);

// Heap bytes per open stream (100 reliable streams with one small send each) beside those of one connection.
void BM_MemoryPerStream(benchmark::State& state) {
  for (auto _ : state) {
    SimSessionPair pair;
    size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 100; ++i) {
      pair.client()->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0)->SendStreamData(Bytes("x"), 0, 4, 0);
    }
    size_t after = mallinfo2().uordblks;
    state.counters["bytes_per_stream"] = (after - before) / 100.0;
    size_t connection_before = mallinfo2().uordblks;
    SimConnectionPair* kept = new SimConnectionPair();
    state.counters["bytes_per_connection_pair_reference"] =
        static_cast<double>(mallinfo2().uordblks - connection_before);
    delete kept;
  }
}
BENCHMARK(BM_MemoryPerStream)->Iterations(1);

}  // namespace
}  // namespace kelto::kut

BENCHMARK_MAIN();
