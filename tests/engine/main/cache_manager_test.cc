/*
 * Drives the cache manager through its install id, DNS lookups, flushing and document formats. A
 * lookup goes to getDnsAddress(), which answers from the cache, asks the fake host to query, or
 * does both; the host keeps each callback until the test calls Complete() to play the DNS answer
 * on the major worker. Cached addresses are filed under a key taken from the current network, so
 * tests change what is found by changing the network. Persistence is checked by building a second
 * CacheManager over the same host, and so over the same directory. The last tests pack and unpack
 * the documents without a manager.
 */
#include "engine/main/cache_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/main/network_monitor.h"
#include "engine/facilities/argus/cache_items.pb-c.h"
#include "engine/utils/mgnt/dns_parser_manager.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"
#include "engine/utils/tools/tools.h"
#include "testing/engine/fake_network_host.h"
#include "testing/engine/recording_log.h"

namespace kelto {
namespace base {
namespace {

using commons::network::network_info_t;

// The base context as the cache manager sees it: a data directory, a network monitor whose reports the test sets,
// and a DNS query that records each lookup for the test to answer.
class FakeCacheHost : public CacheManager::Host {
 public:
  explicit FakeCacheHost(std::string dir) : dir_(std::move(dir)) {}
  std::string cache_directory() const override { return dir_; }
  std::shared_ptr<NetworkMonitor> network_monitor() const override { return monitor; }
  // The manager is expected to ask with use_cache false, having looked in its own cache already.
  // Host names and callbacks are stored at the same index, which is what Complete() takes, and the
  // returned parser belongs to the caller.
  commons::dns_parser* queryDns(BaseWorker*, const std::string& host, CacheManager::GetDnsAddrCb&& callback,
                                bool use_cache) override {
    EXPECT_FALSE(use_cache);
    queries.push_back(host);
    pending.push_back(std::move(callback));
    return new commons::dns_parser(nullptr, static_cast<uint32_t>(queries.size()));
  }

  std::shared_ptr<NetworkMonitor> monitor;
  std::vector<std::string> queries;
  std::vector<CacheManager::GetDnsAddrCb> pending;

 private:
  std::string dir_;
};

struct Answer {
  int calls = 0;
  // No test completes a query with 99, so this value shows that the callback has not run.
  int code = 99;
  std::vector<std::string> addresses;
  CacheManager::GetDnsAddrCb Callback() {
    // The callback writes through this pointer, so the Answer has to stay alive until its query
    // has been completed.
    return [this](int result, const std::vector<std::string>& list) {
      ++calls;
      code = result;
      addresses = list;
    };
  }
};

class CacheManagerTest : public ::testing::Test {
 protected:
  // The order matters: the monitor is made on the major worker, then given a Wi-Fi network, and
  // only then is the manager built, so the first lookup already has a network to file its result
  // under.
  void SetUp() override {
    utils::InitializeUtils();
    major_ = utils::major_worker();
    OnMajor([&] { host_.monitor = std::make_shared<NetworkMonitor>(nullptr); });
    SetNetwork(commons::network::kWifi, "");
    manager_ = std::make_unique<CacheManager>(host_);
  }
  // The manager goes first because it reaches the monitor through the host; the monitor is then
  // dropped on the worker that created it.
  void TearDown() override {
    manager_.reset();
    OnMajor([&] { host_.monitor.reset(); });
  }
  // Blocks until the major worker has run the function, which is why callers can capture locals by
  // reference and read the results on the next line.
  template <typename Fn>
  void OnMajor(Fn fn) {
    major_->sync_call(KL_FROM_HERE, [&] {
      fn();
      return 0;
    });
  }
  void SetNetwork(commons::network::NetworkType type, const std::string& uuid) {
    network_info_t info;
    info.type = type;
    info.bssid = network_info_t::kBssidPlaceholder;
    info.spare = uuid;
    OnMajor([&] { host_.monitor->onNetworkChange(std::move(info)); });
  }
  // Takes ownership of the parser that getDnsAddress() returns. A null result means no query was
  // started because the cached entry was good enough by itself.
  std::unique_ptr<commons::dns_parser> Lookup(const std::string& host, Answer& answer) {
    return std::unique_ptr<commons::dns_parser>(manager_->getDnsAddress(host, answer.Callback(), nullptr));
  }
  void Complete(size_t index, int code, std::vector<std::string> addresses) {
    OnMajor([&] { host_.pending.at(index)(code, addresses); });
  }
  // Puts an entry straight into the DNS document under the fixture's Wi-Fi key. A negative
  // seconds_left makes an entry that has already expired.
  void Store(const std::string& host, int64_t seconds_left) {
    DnsItem item;
    item.expiry = static_cast<int64_t>(commons::now_seconds()) + seconds_left;
    item.addresses = {"10.0.0.1"};
    manager_->address_dns().Set(std::string(network_info_t::kBssidPlaceholder), host, item);
  }

  kelto::testing::ScopedRecordingLog log_;
  kelto::testing::FakeNetworkHost network_;
  std::string dir_ = kelto::testing::make_temp_directory();
  FakeCacheHost host_{dir_};
  std::shared_ptr<BaseWorker> major_;
  std::unique_ptr<CacheManager> manager_;
};

TEST_F(CacheManagerTest, InstallIdIsMadeOnceAndReadBackAfterARestart) {
  std::string id = manager_->getInstallId();
  ASSERT_EQ(32u, id.size());
  EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789ABCDEF"));
  EXPECT_EQ(id, manager_->getInstallId());
  EXPECT_TRUE(manager_->initialize());
  EXPECT_TRUE(manager_->initialize());
  // The flush has to come first: the next line builds the new manager before the assignment
  // destroys the old one, so the id must already be on file.
  manager_->flush(kCacheAll);
  manager_ = std::make_unique<CacheManager>(host_);
  EXPECT_EQ(id, manager_->getInstallId());
}

TEST_F(CacheManagerTest, ExpiredEntryQueriesOnceAndTheResultReplacesItOnFile) {
  Store("edge.test", -1);
  Answer answer;
  auto parser = Lookup("edge.test", answer);
  ASSERT_NE(nullptr, parser);
  EXPECT_EQ((std::vector<std::string>{"edge.test"}), host_.queries);
  // An expired address is not handed out while the query runs; the caller hears nothing until it
  // completes.
  EXPECT_EQ(0, answer.calls);
  // The expiry is stamped on the wall clock, which may pass a second boundary on a loaded machine.
  const int64_t before = static_cast<int64_t>(commons::now_seconds());
  Complete(0, 0, {"10.9.9.9"});
  const int64_t after = static_cast<int64_t>(commons::now_seconds());
  EXPECT_EQ(1, answer.calls);
  EXPECT_EQ((std::vector<std::string>{"10.9.9.9"}), answer.addresses);
  EXPECT_FALSE(manager_->address_dns().dirty());  // flushed at once

  CacheManager reloaded(host_);
  DnsItem item = reloaded.address_dns().Get(std::string(network_info_t::kBssidPlaceholder), std::string("edge.test"));
  EXPECT_EQ((std::list<std::string>{"10.9.9.9"}), item.addresses);
  // A stored result lives for one day, 86400 seconds. The stamp was taken between the two clock
  // readings, so the expiry must lie between those readings plus a day.
  EXPECT_GE(item.expiry, before + 86400);
  EXPECT_LE(item.expiry, after + 86400);
}

TEST_F(CacheManagerTest, FreshEntryAnswersAtOnceAndANearlyStaleOneAlsoRefreshesSilently) {
  // Of a full life of 24 hours, 13 hours left still counts as fresh, while 11 hours left is old
  // enough to start a refresh. The point where this changes lies between the two.
  Store("fresh.test", 13 * 3600);
  Store("stale.test", 11 * 3600);
  Answer fresh;
  EXPECT_EQ(nullptr, Lookup("fresh.test", fresh));
  EXPECT_EQ(1, fresh.calls);
  EXPECT_TRUE(host_.queries.empty());

  Answer stale;
  auto parser = Lookup("stale.test", stale);
  ASSERT_NE(nullptr, parser);
  EXPECT_EQ(1, stale.calls);
  EXPECT_EQ((std::vector<std::string>{"10.0.0.1"}), stale.addresses);
  // Index 0 is the refresh for stale.test, since the fresh lookup made no query. Its result
  // updates the cache but must not call the caller a second time.
  Complete(0, 0, {"10.2.2.2"});
  EXPECT_EQ(1, stale.calls);
  EXPECT_EQ((std::list<std::string>{"10.2.2.2"}),
            manager_->address_dns().Get(std::string(network_info_t::kBssidPlaceholder), std::string("stale.test"))
                .addresses);
}

TEST_F(CacheManagerTest, EmptyResultIsPassedOnButNotCached) {
  Answer answer;
  auto parser = Lookup("none.test", answer);
  Complete(0, -1, {});
  EXPECT_EQ(-1, answer.code);
  EXPECT_TRUE(manager_->address_dns().Get(std::string(network_info_t::kBssidPlaceholder), std::string("none.test"))
                  .addresses.empty());
  EXPECT_FALSE(manager_->address_dns().dirty());
}

TEST_F(CacheManagerTest, WithoutALocalKeyAResultIsKeptInMemoryUnderTheNetworkUuidOnly) {
  // A disconnected network gives no local key, so the result is filed under the uuid. The second
  // lookup finds it there without a query, yet a flush of everything still writes no DNS file.
  SetNetwork(commons::network::kDisconnected, "net-uuid");
  Answer first;
  auto parser = Lookup("uuid.test", first);
  Complete(0, 0, {"10.3.3.3"});
  Answer second;
  EXPECT_EQ(nullptr, Lookup("uuid.test", second));
  EXPECT_EQ((std::vector<std::string>{"10.3.3.3"}), second.addresses);
  EXPECT_EQ(1u, host_.queries.size());
  manager_->flush(kCacheAll);
  struct stat info;
  EXPECT_NE(0, stat((dir_ + "/keltodns.dat").c_str(), &info));

  SetNetwork(commons::network::kWifi, "");
  // With an empty uuid as well there is no key at all, so the address kept under "net-uuid" cannot
  // be found and a second query goes out.
  SetNetwork(commons::network::kDisconnected, "");
  Answer third;
  auto again = Lookup("uuid.test", third);
  Complete(1, 0, {"10.3.3.3"});
  EXPECT_EQ(2u, host_.queries.size());
}

TEST_F(CacheManagerTest, FlushOfAnUnknownTypeWritesNothingAndTypeThreeOnlyDirtyDocuments) {
  manager_->getInstallId();
  // The new install id is waiting to be saved at this point, so if type 4 were treated like "all"
  // the file checked below would exist.
  manager_->flush(4);
  EXPECT_TRUE(log_.recorder().contains("[CM]: unexpected cache type in flush()"));
  struct stat info;
  EXPECT_NE(0, stat((dir_ + "/keltosdk.dat").c_str(), &info));
  manager_->flush(kCacheAll);
  EXPECT_EQ(0, stat((dir_ + "/keltosdk.dat").c_str(), &info));
  EXPECT_NE(0, stat((dir_ + "/keltoreport.dat").c_str(), &info));
  EXPECT_NE(0, stat((dir_ + "/keltodns.dat").c_str(), &info));
}

TEST_F(CacheManagerTest, OutstandingQueryStillAnswersAfterTheManagerGoesButCachesNothing) {
  Answer answer;
  auto parser = Lookup("late.test", answer);
  // The query's callback outlives the manager here. It still has to reach the caller, but it must
  // not touch the destroyed manager or leave anything on file for the next one.
  manager_.reset();
  Complete(0, 0, {"10.4.4.4"});
  EXPECT_EQ(1, answer.calls);
  CacheManager reloaded(host_);
  EXPECT_TRUE(reloaded.address_dns().Get(std::string(network_info_t::kBssidPlaceholder), std::string("late.test"))
                  .addresses.empty());
}

TEST(CacheDocumentsTest, ReportElementsWithAnotherUriOrEmptyAreSkippedAndTheRestRoundTrips) {
  ReportCacheItem kept;
  kept.key = 5;
  kept.bytes = "report";
  kept.values[3] = 9;
  commons::packer p;
  kept.pack(p);
  std::string good(p.data(), p.length());
  std::string other = good;
  // Changes the uri inside the packed bytes, giving an element of the right size but of another
  // kind.
  other[4] = 8;

  Io__Kelto__Pb__Cache__ReportCacheDocument message = IO__KELTO__PB__CACHE__REPORT_CACHE_DOCUMENT__INIT;
  ProtobufCBinaryData elements[3] = {{0, nullptr},
                                     {other.size(), reinterpret_cast<uint8_t*>(&other[0])},
                                     {good.size(), reinterpret_cast<uint8_t*>(&good[0])}};
  message.n_reportcachelist = 3;
  message.reportcachelist = elements;
  // The generated pack function is given no buffer size, so the string must first be sized with
  // get_packed_size. The elements point into the local strings above, which have to live until
  // packing is done.
  std::string payload(io__kelto__pb__cache__report_cache_document__get_packed_size(&message), '\0');
  io__kelto__pb__cache__report_cache_document__pack(&message, reinterpret_cast<uint8_t*>(&payload[0]));

  ReportCacheDocument document;
  document.Unpack(payload);
  ASSERT_EQ(1u, document.items().size());
  EXPECT_EQ("report", document.items().at(5).bytes);
  EXPECT_EQ(9u, document.items().at(5).values[3]);
  ReportCacheDocument again;
  again.Unpack(document.Pack());
  EXPECT_EQ(1u, again.items().size());
}

TEST(CacheDocumentsTest, DnsDocumentRoundTripsRejectsShortPayloadsAndStaysWithinTheLimit) {
  DnsCacheDocument document;
  DnsItem item;
  item.expiry = 100;
  item.addresses = {"10.0.0.1", "2001:db8::1"};
  EXPECT_TRUE(document.Set("net", "a.test", item));
  // Set() reports whether the document changed, so storing an equal item again returns false, as
  // does an empty network key.
  EXPECT_FALSE(document.Set("net", "a.test", item));
  EXPECT_FALSE(document.Set("", "a.test", item));
  std::string payload = document.Pack();
  DnsCacheDocument loaded;
  loaded.Unpack(payload);
  EXPECT_EQ(item, loaded.Get("net", "a.test"));
  // The document already holds the entry from the full payload. A payload one byte short must
  // clear it, not leave the old content in place.
  loaded.Unpack(payload.substr(0, payload.size() - 1));
  EXPECT_TRUE(loaded.networks().empty());

  DnsCacheDocument big;
  // Sixty networks with 100 addresses each come to 58,400 characters of address text, enough to
  // pass the limit. The expiry rises from 1000 to 1059, which makes network-0 the first to expire.
  // Pack() drops networks from the document itself, so big is checked after packing.
  for (int n = 0; n < 60; ++n) {
    DnsItem entry;
    entry.expiry = 1000 + n;
    for (int a = 0; a < 100; ++a) entry.addresses.push_back("10.0." + std::to_string(n) + "." + std::to_string(a));
    big.Set("network-" + std::to_string(n), "host.test", entry);
  }
  std::string packed = big.Pack();
  EXPECT_LE(packed.size(), DnsCacheDocument::kMaxPacked);
  EXPECT_FALSE(packed.empty());
  EXPECT_EQ(0u, big.networks().count("network-0"));  // the oldest network went first
  EXPECT_EQ(1u, big.networks().count("network-59"));
  DnsCacheDocument reread;
  reread.Unpack(packed);
  EXPECT_EQ(big.networks().size(), reread.networks().size());
}

}  // namespace
}  // namespace base
}  // namespace kelto
