// The cache file checksum against a plain 16-bit word summing loop over the same buffer, and the DNS cache-hit
// decision (with its hop onto the major worker) against a bare synchronous call to that worker.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/main/cache_file_manager.h"
#include "engine/main/cache_manager.h"
#include "engine/main/network_monitor.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"
#include "engine/utils/tools/tools.h"
#include "testing/engine/recording_log.h"

namespace {

// Holds two pairs of measurements. The first runs a plain summing loop and the cache file checksum
// over identical 64 KiB images and reports bytes per second. The second times an empty synchronous
// call to the major worker, then a DNS lookup answered from an entry stored beforehand, so the gap
// between them is the cost of the lookup itself. The lookup needs a host with a network monitor in
// place before the manager is built.
constexpr size_t kImageSize = 64 * 1024;

std::vector<uint8_t> Image() {
  std::vector<uint8_t> image(kImageSize);
  // 131 is odd, so the low byte runs through all 256 values before repeating: 0, 131, 6 (262 -
  // 256), 137 and so on.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 131);
  return image;
}

void BM_PlainWordSum(benchmark::State& state) {
  std::vector<uint8_t> image = Image();
  for (auto _ : state) {
    uint64_t sum = 0;
    // Joins two bytes with the lower one first: the image's opening bytes 0 and 131 give 131 << 8
    // = 33536. Testing i + 1 keeps the second read inside the buffer.
    for (size_t i = 0; i + 1 < image.size(); i += 2) sum += image[i] | (image[i + 1] << 8);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_PlainWordSum);

void BM_CacheChecksum(benchmark::State& state) {
  std::vector<uint8_t> image = Image();
  for (auto _ : state) {
    benchmark::DoNotOptimize(kelto::base::CacheFileHeader::CalcCheckSum(image.data(), image.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_CacheChecksum);

// The cache manager's view of a context: one Wi-Fi network, no queries.
class BenchHost : public kelto::base::CacheManager::Host {
 public:
  explicit BenchHost(std::string dir) : dir_(std::move(dir)) {}
  std::string cache_directory() const override { return dir_; }
  std::shared_ptr<kelto::base::NetworkMonitor> network_monitor() const override { return monitor; }
  // Drops the callback without running it, so a lookup that came here would get no answer through
  // it.
  kelto::commons::dns_parser* queryDns(kelto::base::BaseWorker*, const std::string&,
                                       kelto::base::CacheManager::GetDnsAddrCb&&, bool) override {
    return nullptr;
  }
  // Null until the benchmark fills it in on the major worker, after the host is constructed.
  std::shared_ptr<kelto::base::NetworkMonitor> monitor;

 private:
  std::string dir_;
};

void BM_SyncCallRoundTrip(benchmark::State& state) {
  kelto::utils::InitializeUtils();
  std::shared_ptr<kelto::base::BaseWorker> major = kelto::utils::major_worker();
  for (auto _ : state) benchmark::DoNotOptimize(major->sync_call(KL_FROM_HERE, [] { return 0; }));
}
BENCHMARK(BM_SyncCallRoundTrip);

void BM_GetDnsAddressHit(benchmark::State& state) {
  kelto::utils::InitializeUtils();
  std::shared_ptr<kelto::base::BaseWorker> major = kelto::utils::major_worker();
  BenchHost host(kelto::testing::make_temp_directory());
  major->sync_call(KL_FROM_HERE, [&] {
    host.monitor = std::make_shared<kelto::base::NetworkMonitor>(nullptr);
    kelto::commons::network::network_info_t wifi;
    wifi.type = kelto::commons::network::kWifi;
    // The DNS entry below is stored under this same BSSID; with a different one the lookup would
    // not match the current network.
    wifi.bssid = kelto::commons::network::network_info_t::kBssidPlaceholder;
    host.monitor->onNetworkChange(std::move(wifi));
    return 0;
  });
  {
    // The enclosing block destroys the manager before the monitor is reset and before the host
    // goes out of scope.
    kelto::base::CacheManager manager(host);
    kelto::base::DnsItem item;
    // Expiry is in seconds, one day ahead, so the entry stays valid throughout the run.
    item.expiry = static_cast<int64_t>(kelto::commons::now_seconds()) + 86400;
    item.addresses = {"10.0.0.1"};
    manager.address_dns().Set(std::string(kelto::commons::network::network_info_t::kBssidPlaceholder),
                              std::string("edge.test"), item);
    size_t answers = 0;
    for (auto _ : state) {
      manager.getDnsAddress("edge.test", [&](int, const std::vector<std::string>&) { ++answers; }, nullptr);
    }
    benchmark::DoNotOptimize(answers);
  }
  // Releases the host's reference on the worker where the monitor was created.
  major->sync_call(KL_FROM_HERE, [&] {
    host.monitor.reset();
    return 0;
  });
}
BENCHMARK(BM_GetDnsAddressHit);

}  // namespace

BENCHMARK_MAIN();
