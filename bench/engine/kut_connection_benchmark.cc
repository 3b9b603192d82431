// Cost of the kut connection's packet paths on simulated time (no sockets): one 1200-byte stream
// frame written, carried, received, acked and reported per iteration, beside raw AES-128-GCM sealing
// of the same size as the reference; and the cost of one ack frame with loss detection over 1,000
// and 10,000 packets in flight.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "engine/kut/core/congestion_control/adaptive_sequence_loss_algorithm.h"
#include "engine/kut/network/packet_streams.h"
#include "engine/kut/network/rtt_stats.h"
#include "tests/engine/kut_core/connection_test_support.h"

namespace kelto::kut {
namespace {

constexpr uint32_t kFrameBytes = 1200 - 26;

void BM_ClearPacketRoundTrip(benchmark::State& state) {
  KutConfig config;
  config.congestion_control_limit = false;
  SimConnectionPair pair(false, true, &config);
  StreamFrame frame = testing::TestSession::MakeFrame(3, 0, kFrameBytes);
  for (auto _ : state) {
    pair.client()->SendStreamData(frame);
    pair.sim().AdvanceBy(Time::Delta::FromMicroseconds(100));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["received"] = static_cast<double>(pair.server_session().received_payloads.size());
}
BENCHMARK(BM_ClearPacketRoundTrip);

// The reference: sealing the same bytes with AES-128-GCM, as a sealed packet needs.
void BM_ReferenceAesGcmSeal(benchmark::State& state) {
  unsigned char key[16] = {1}, iv[12] = {2}, tag[16];
  std::vector<unsigned char> in(1200, 7), out(1200 + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceAesGcmSeal);

// One ack frame acknowledging the oldest in-flight packet, then loss detection over the rest.
void BM_AckWithLossDetection(benchmark::State& state) {
  const uint32_t in_flight = static_cast<uint32_t>(state.range(0));
  testing::SimScheduler clock(Time::FromMilliseconds(1000));
  RttStats rtt;
  rtt.UpdateRtt(Time::Delta::FromMilliseconds(50), Time::Delta::Zero(), Time::FromMilliseconds(1));
  Time::Delta max_delay = Time::Delta::FromSeconds(3);
  AdaptiveSequenceLossAlgorithm detector(&clock, max_delay);
  OutgoingPacketStream stream(Time::FromMilliseconds(1), 1200);
  std::string payload(kFrameBytes, 'x');
  uint32_t next = 0, oldest = 0;
  auto send = [&] {
    DataPacket* packet = stream.GetNextDataPacket();
    *packet = DataPacket(next++, 1200, nullptr);
    StreamFrame frame(3, 0);
    frame.set_payload(memory::MemSliceSpan(payload.data(), payload.size()));
    packet->AddFrame(std::move(frame));
    stream.OnPacketSent(packet, clock.Now(), 0);
  };
  for (uint32_t i = 0; i < in_flight; ++i) send();
  for (auto _ : state) {
    stream.MarkAsAcked(oldest++, clock.Now(), Time::Delta::Zero(), Time::Delta(-1));
    stream.AdjustStartInflightIndex();
    benchmark::DoNotOptimize(
        detector.DetectLostPackets(stream, clock.Now(), rtt, stream.largest_acked(), Time::Delta(-1)));
    stream.PopPacket();
    send();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AckWithLossDetection)->Arg(1000)->Arg(10000);

}  // namespace
}  // namespace kelto::kut

BENCHMARK_MAIN();
