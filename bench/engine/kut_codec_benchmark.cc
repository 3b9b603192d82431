// The transport's packet codec and erasure codec. References measured in the same run: raw AES-128-GCM seal and
// open of the same payloads (key schedule made once), the engine's symmetric interface alone, and ISA-L's erasure encoder and decoder at the same k, m and symbol size (a different
// matrix, printed for scale only).
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/engine/allocation_counter.h"
#include "engine/kut/base/data_reader.h"
#include "engine/kut/base/data_writer.h"
#include "engine/kut/base/packet_number_queue.h"
#include "engine/kut/base/rs_fec.h"
#include "engine/kut/crypto/crypto_utils.h"
#include "engine/kut/protocol/ack_frame.h"
#include "engine/kut/protocol/data_packet.h"
#include "engine/utils/crypto/rte_crypto.h"

using kelto::bench::g_allocations;

namespace kelto {
namespace kut {
namespace {

using Delta = time::Time::Delta;

// Times packet sealing, variable-length integers, packet number bookkeeping and erasure coding,
// with each function building its inputs before the loop so that setup stays out of the timing.
// The three sealing benchmarks share payload sizes, so their gaps show what each layer adds. Pairs
// supplies matching client and server keys to the packet one. The erasure benchmarks take their
// buffers from Symbols and their sizes from RsArgs, so their rows line up too.
struct Pairs {
  CrypterPair client;
  CrypterPair server;
  Pairs() {
    // Both calls use the same secret and labels and differ only in perspective, so that what the
    // client pair seals the server pair can open.
    CryptoUtils::DeriveKeys(std::string(32, 'k'), kAESG, "cn", "sn", "", "", kClient,
                            CryptoUtils::Diversification::Never(), &client, nullptr);
    CryptoUtils::DeriveKeys(std::string(32, 'k'), kAESG, "cn", "sn", "", "", kServer,
                            CryptoUtils::Diversification::Never(), &server, nullptr);
  }
};

void BM_DataPacketSealAndOpen(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count, and once per payload size; the keys are derived only on the first call.
  static Pairs pairs;
  size_t payload_size = static_cast<size_t>(state.range(0));
  std::string payload(payload_size, 'p');
  memory::MemSliceSpan payload_span(payload.data(), payload.size());
  DataPacket packet(1, 2048, &pairs.client);
  DataPacket parsed(&pairs.server);
  uint32_t pn = 0;
  // Read after the packets and payload exist, so allocs_per_packet leaves out their construction
  // and covers the loop.
  uint64_t allocations_before = g_allocations.load();
  for (auto _ : state) {
    packet.Clear();
    // The frame is moved into the packet below, so each iteration needs a new one; the payload
    // bytes are shared and not rebuilt.
    StreamFrame frame(3, 0);
    frame.set_payload(payload_span);
    packet.AddFrame(std::move(frame));
    memory::MemSliceSpan out;
    if (!packet.SerializeTo(&out, 0)) state.SkipWithError("seal failed");
    if (!parsed.SerializeFrom(out[0])) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(parsed.stream_frames().size());
    (void)++pn;
  }
  // A payload counts once although it is both sealed and opened: 1200 bytes per iteration for the
  // 1200 argument. The other two sealing benchmarks count the same way, which keeps the rates
  // comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload_size));
  state.counters["allocs_per_packet"] =
      static_cast<double>(g_allocations.load() - allocations_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DataPacketSealAndOpen)->Arg(100)->Arg(1200)->Arg(1452);

void BM_RawGcmSealAndOpen(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> key(16, 7), iv(12, 1), aad(4, 2), plain(size, 'p'), sealed(size + 12), opened(size);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // The key schedule is made once; each packet sets only its nonce.
  EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv.data());
    // A null output pointer marks these 4 bytes as associated data: authenticated, not encrypted.
    // They have to go in before the payload.
    EVP_EncryptUpdate(enc, nullptr, &len, aad.data(), 4);
    EVP_EncryptUpdate(enc, sealed.data(), &len, plain.data(), static_cast<int>(size));
    // GCM adds no bytes here, but the tag can only be read after this call. It is cut to 12 bytes
    // and stored right behind the ciphertext, hence the size + 12 buffer.
    EVP_EncryptFinal_ex(enc, sealed.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 12, sealed.data() + size);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv.data());
    EVP_DecryptUpdate(dec, nullptr, &len, aad.data(), 4);
    EVP_DecryptUpdate(dec, opened.data(), &len, sealed.data(), static_cast<int>(size));
    // The expected tag must be set before the final call, which compares it and returns 1 only on
    // a match.
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 12, sealed.data() + size);
    if (EVP_DecryptFinal_ex(dec, opened.data() + len, &len) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_RawGcmSealAndOpen)->Arg(100)->Arg(1200)->Arg(1452);

// The engine's symmetric interface alone, which the "AESG" crypters call: the cost below the packet code.
void BM_EngineGcmSealAndOpen(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> key(16, 7), iv(12, 1), aad(4, 2), plain(size, 'p'), sealed(size), opened(size), tag(12);
  rte_symmetric_key_t* handle = rte_symmetric_key_create_empty();
  rte_symmetric_key_import(handle, key.data(), key.size());
  rte_symmetric_t* cipher = rte_symmetric_create(3, handle);
  for (auto _ : state) {
    rte_symmetric_encrypt(cipher, plain.data(), size, iv.data(), 12, aad.data(), 4, sealed.data(), size, tag.data(), 12);
    // Success is judged by the returned length, which must equal the full payload size.
    if (rte_symmetric_decrypt(cipher, sealed.data(), size, iv.data(), 12, aad.data(), 4, opened.data(), size,
                              tag.data(), 12) != size) {
      state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(opened.data());
  }
  rte_symmetric_destroy(cipher);
  rte_symmetric_key_destroy(handle);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EngineGcmSealAndOpen)->Arg(100)->Arg(1200)->Arg(1452);

void BM_VarInt62Write(benchmark::State& state) {
  uint8_t buffer[8 * 64];
  uint64_t v = 1;
  for (auto _ : state) {
    DataWriter writer(sizeof(buffer), buffer);
    // The shift restarts at 60, so the values run from 1 to 1 << 59 and then 1, 2, 4, 8, mixing
    // short and long encodings. The buffer allows 8 bytes for each of the 64.
    for (int i = 0; i < 64; ++i) writer.WriteVarInt62((v << (i % 60)) & ((uint64_t{1} << 62) - 1));
    benchmark::DoNotOptimize(buffer);
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_VarInt62Write);

void BM_VarInt62Read(benchmark::State& state) {
  uint8_t buffer[8 * 64];
  DataWriter writer(sizeof(buffer), buffer);
  // Encoded once, outside the timing: 0, 1, 3, 7 and so on up to (1 << 59) - 1, then 0, 1, 3, 7
  // again. The reader is later limited to the bytes written here.
  for (int i = 0; i < 64; ++i) writer.WriteVarInt62((uint64_t{1} << (i % 60)) - 1);
  for (auto _ : state) {
    DataReader reader(buffer, writer.length());
    uint64_t v = 0;
    uint64_t sum = 0;
    for (int i = 0; i < 64; ++i) {
      reader.ReadVarInt62(&v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_VarInt62Read);

void BM_PacketNumberQueueAddInOrder(benchmark::State& state) {
  PacketNumberQueue queue;
  uint32_t p = 0;
  for (auto _ : state) {
    queue.Add(p);
    p = (p + 1) & 0xFFFFFF;
    // Empties the queue after every 65,536 numbers, which bounds its size. The 24-bit wrap from
    // 0xFFFFFF to 0 also meets this condition, so the queue never holds numbers from both sides of
    // the wrap.
    if ((p & 0xFFFF) == 0) queue.Clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketNumberQueueAddInOrder);

void BM_AckFrameEarlySerialize(benchmark::State& state) {
  PacketNumberQueue packets;
  for (uint32_t p = 1000; p < 1200; ++p) {
    // Leaves out 1000, 1050, 1100 and 1150, so the ack describes four runs of 49 numbers with
    // single gaps between them.
    if (p % 50 != 0) packets.Add(p);
  }
  AckFrame::ReceivedPacketTimes times;
  AckFrame::SerializedBytes out;
  for (auto _ : state) {
    AckFrame::EarlySerialize(packets, times, 0, 0, 5, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AckFrameEarlySerialize);

constexpr int kSymbol = 1000;

// k data symbols and m parity slots, with a pointer per symbol.
struct Symbols {
  std::vector<std::vector<uint8_t>> pieces;
  std::vector<uint8_t*> ptrs;
  Symbols(int k, int m) : pieces(k + m, std::vector<uint8_t>(kSymbol)) {
    for (int i = 0; i < k; ++i) {
      // The cast wraps at 256: symbol 8 starts at 248 and its byte 8 is 0. Parity slots stay zero
      // until an encoder fills them.
      for (int b = 0; b < kSymbol; ++b) pieces[i][b] = static_cast<uint8_t>(i * 31 + b);
    }
    // These pointers reach into the inner vectors, so pieces must not be resized while ptrs is in
    // use.
    for (auto& p : pieces) ptrs.push_back(p.data());
  }
};

void BM_RsEncode(benchmark::State& state) {
  int k = static_cast<int>(state.range(0));
  int m = static_cast<int>(state.range(1));
  RsFecInitTables();
  Symbols symbols(k, m);
  std::vector<uint8_t*>& ptrs = symbols.ptrs;
  for (auto _ : state) {
    rs_packet_encode3(ptrs.data(), kSymbol, k, m);
    benchmark::DoNotOptimize(ptrs[k][0]);
  }
  // Only data symbols count, whatever m is: k = 8 gives 8000 bytes per iteration.
  state.SetBytesProcessed(state.iterations() * k * kSymbol);
}

void BM_RsDecode(benchmark::State& state) {
  int k = static_cast<int>(state.range(0));
  int m = static_cast<int>(state.range(1));
  RsFecInitTables();
  Symbols symbols(k, m);
  std::vector<uint8_t*>& ptrs = symbols.ptrs;
  // The parity has to be valid before decoding, since the loop rebuilds data symbols from it.
  rs_packet_encode3(ptrs.data(), kSymbol, k, m);
  std::vector<int> erasures(k + m, 0);
  // Flags as many data symbols as the parity can replace, and never a parity slot: the first two
  // for k = 8, m = 2, and all four for k = 4, m = 4.
  for (int i = 0; i < m && i < k; ++i) erasures[i] = 1;
  for (auto _ : state) {
    if (rs_packet_decode3(ptrs.data(), kSymbol, k, m, erasures.data()) != 0) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(ptrs[0][0]);
  }
  state.SetBytesProcessed(state.iterations() * k * kSymbol);
}

void BM_IsalEncode(benchmark::State& state) {
  int k = static_cast<int>(state.range(0));
  int m = static_cast<int>(state.range(1));
  Symbols symbols(k, m);
  std::vector<uint8_t*>& ptrs = symbols.ptrs;
  std::vector<uint8_t> matrix((k + m) * k);
  std::vector<uint8_t> tables(32 * k * m);
  gf_gen_rs_matrix(matrix.data(), k + m, k);
  // The top k rows of the matrix are the identity, so the parity rows start at k * k. Each
  // coefficient expands to 32 table bytes: k = 8, m = 2 skips 64 matrix bytes and fills 512.
  ec_init_tables(k, m, matrix.data() + k * k, tables.data());
  for (auto _ : state) {
    ec_encode_data(kSymbol, k, m, tables.data(), ptrs.data(), ptrs.data() + k);
    benchmark::DoNotOptimize(ptrs[k][0]);
  }
  state.SetBytesProcessed(state.iterations() * k * kSymbol);
}

void RsArgs(benchmark::internal::Benchmark* b) {
  // Parity is a quarter of k but at least 1, except that k = 4 gets 4: (2,1), (4,4), (8,2),
  // (16,4), (32,8). The line below adds (4,2).
  for (int k : {2, 4, 8, 16, 32}) b->Args({k, k == 4 ? 4 : std::max(1, k / 4)});
  b->Args({4, 2});
}
BENCHMARK(BM_RsEncode)->Apply(RsArgs);
BENCHMARK(BM_RsDecode)->Apply(RsArgs);
BENCHMARK(BM_IsalEncode)->Apply(RsArgs);

}  // namespace
}  // namespace kut
}  // namespace kelto

BENCHMARK_MAIN();
