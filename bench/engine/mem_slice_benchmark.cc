// What a data block costs now that a large one's pages come from the system and go back with it (a small one, such as
// a packet's, is a heap room): a block made from a client read's or a packet's bytes and released, against the same
// bytes copied into and out of a heap block (the reference). A burst keeps many blocks alive at once, so the second
// pair holds 256 of them before letting go, as a stalled upload's queue does. The last makes and releases a relay's
// blocks, of reads of two sizes, on a thread whose kept rooms a closed burst's kut rings (16 KiB each) took:
// faults_per_block counts the pages faulted in per block (fresh pages for each block fault in whole).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/runtime/commons/mem_slice.h"
#include "engine/runtime/commons/page_buffer.h"

namespace {

using kelto::memory::MemBuf;

constexpr int kHeld = 256;

void BM_PagedBlockFromRead(benchmark::State& state) {
  const std::string read(static_cast<size_t>(state.range(0)), 'u');
  for (auto _ : state) {
    MemBuf* block = MemBuf::Create(read.data(), static_cast<uint32_t>(read.size()));
    benchmark::DoNotOptimize(block);
    block->Release();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * read.size()));
}
BENCHMARK(BM_PagedBlockFromRead)->Arg(1452)->Arg(20 << 10)->Arg(32 << 10)->Arg(64 << 10);

void BM_HeapBlockFromRead(benchmark::State& state) {
  const std::string read(static_cast<size_t>(state.range(0)), 'u');
  for (auto _ : state) {
    void* block = std::malloc(read.size() + 8);
    std::memcpy(static_cast<char*>(block) + 8, read.data(), read.size());
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * read.size()));
}
BENCHMARK(BM_HeapBlockFromRead)->Arg(1452)->Arg(20 << 10)->Arg(32 << 10)->Arg(64 << 10);

void BM_PagedBlocksHeldThenFreed(benchmark::State& state) {
  const std::string read(static_cast<size_t>(state.range(0)), 'u');
  std::vector<MemBuf*> held(kHeld);
  for (auto _ : state) {
    for (MemBuf*& block : held) block = MemBuf::Create(read.data(), static_cast<uint32_t>(read.size()));
    for (MemBuf* block : held) block->Release();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHeld * read.size()));
}
BENCHMARK(BM_PagedBlocksHeldThenFreed)->Arg(1452)->Arg(20 << 10)->Arg(32 << 10)->Arg(64 << 10);

void BM_HeapBlocksHeldThenFreed(benchmark::State& state) {
  const std::string read(static_cast<size_t>(state.range(0)), 'u');
  std::vector<void*> held(kHeld);
  for (auto _ : state) {
    for (void*& block : held) {
      block = std::malloc(read.size() + 8);
      std::memcpy(static_cast<char*>(block) + 8, read.data(), read.size());
      benchmark::DoNotOptimize(block);
    }
    for (void* block : held) std::free(block);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHeld * read.size()));
}
BENCHMARK(BM_HeapBlocksHeldThenFreed)->Arg(1452)->Arg(20 << 10)->Arg(32 << 10)->Arg(64 << 10);

long ThreadFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

void BM_PagedBlocksBesideKeptRings(benchmark::State& state) {
  const std::string read(static_cast<size_t>(state.range(0)), 'u');
  const uint32_t sizes[] = {static_cast<uint32_t>(read.size()), static_cast<uint32_t>(read.size() * 7 / 8)};
  std::vector<void*> rings;
  for (size_t i = 0; i < kelto::memory::kKeptRooms; ++i) rings.push_back(kelto::memory::AllocateRoom(16 << 10));
  for (void* ring : rings) kelto::memory::FreeRoom(ring);
  const long faults = ThreadFaults();
  size_t n = 0;
  for (auto _ : state) {
    MemBuf* block = MemBuf::Create(read.data(), sizes[n++ % 2]);
    benchmark::DoNotOptimize(block);
    block->Release();
  }
  state.counters["faults_per_block"] =
      static_cast<double>(ThreadFaults() - faults) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * read.size()));
}
BENCHMARK(BM_PagedBlocksBesideKeptRings)->Arg(32 << 10)->Arg(64 << 10);

}  // namespace

BENCHMARK_MAIN();
