// Packing and reading an access-point request with 1, 16 and 63 bodies of 1 KiB (63 is the most that fits the
// 65535-byte message), beside a memcpy of the same bytes: the cost per body should stay flat.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/facilities/impl/ap/access_point_messages.h"

namespace {

using kelto::access_point::protocol::GenericRequest;

GenericRequest Request(int bodies) {
  GenericRequest request;
  request.sid = "sid";
  request.key = "key";
  for (int i = 0; i < bodies; ++i) request.bodies.push_back({31, std::string(1024, static_cast<char>('a' + i % 26))});
  return request;
}

void BM_PackAndUnpackRequest(benchmark::State& state) {
  GenericRequest request = Request(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    kelto::commons::packer p;
    request.pack(p);
    kelto::commons::unpacker u(p.data(), p.length());
    GenericRequest read;
    read.unmarshall(u);
    benchmark::DoNotOptimize(read.bodies.data());
    bytes = p.length();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["per_body"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate |
                                                                                      benchmark::Counter::kInvert);
}
BENCHMARK(BM_PackAndUnpackRequest)->Arg(1)->Arg(16)->Arg(63);

// Reference: copying the same bytes twice (out and back in).
void BM_MemcpyReference(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0)) * 1030 + 40;
  std::vector<char> a(size, 'x'), b(size), c(size);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), size);
    std::memcpy(c.data(), b.data(), size);
    benchmark::DoNotOptimize(c.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["per_body"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate |
                                                                                      benchmark::Counter::kInvert);
}
BENCHMARK(BM_MemcpyReference)->Arg(1)->Arg(16)->Arg(63);

}  // namespace

BENCHMARK_MAIN();
