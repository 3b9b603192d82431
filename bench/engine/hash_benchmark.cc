// CityHash64 and the socket-address hash against std::hash over the same bytes.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <string_view>

#include "engine/runtime/commons/socket_address.h"
#include "engine/utils/tools/city_hash.h"

namespace {

// Measures hash functions on inputs prepared before the timed loop. CityHash64 and std::hash run
// over equal strings of the same lengths and report bytes per second. The socket-address pair uses
// the same two addresses on both sides and reports time per hash only.
void BM_CityHash64(benchmark::State& state) {
  std::string data(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(kelto::base::CityHash64(data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_CityHash64)->Arg(18)->Arg(64)->Arg(1024);

void BM_StdHash(benchmark::State& state) {
  std::string data(static_cast<size_t>(state.range(0)), 'a');
  std::hash<std::string_view> hash;
  // The view wraps the string without copying it, so only the hashing is timed.
  for (auto _ : state) benchmark::DoNotOptimize(hash(std::string_view(data)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_StdHash)->Arg(18)->Arg(64)->Arg(1024);

void BM_SocketAddressHash(benchmark::State& state) {
  // The argument picks the address family: 0 gives the IPv4 address, 1 the IPv6 one.
  kelto::network::GeneralSocketAddress address(
      kelto::commons::ip::to_address(state.range(0) ? "2001:db8::1" : "10.0.0.1", 443));
  for (auto _ : state) benchmark::DoNotOptimize(address.GetHash());
}
BENCHMARK(BM_SocketAddressHash)->Arg(0)->Arg(1);

void BM_StdHashOfSocketAddressBytes(benchmark::State& state) {
  kelto::commons::ip::sockaddr_t raw = kelto::commons::ip::to_address(state.range(0) ? "2001:db8::1" : "10.0.0.1", 443);
  // Covers the whole sockaddr_t whatever the family, so both arguments hash the same number of
  // bytes.
  std::string_view bytes(reinterpret_cast<const char*>(&raw), sizeof(raw));
  std::hash<std::string_view> hash;
  for (auto _ : state) benchmark::DoNotOptimize(hash(bytes));
}
BENCHMARK(BM_StdHashOfSocketAddressBytes)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
