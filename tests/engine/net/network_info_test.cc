/*
 * Queries a fake host for its network state and checks the record that results. The fixture
 * supplies interfaces, route tables and resolver text; a test then assigns status, Wi-Fi or radio
 * and calls install() before it queries. The network type comes first, since it decides which
 * interfaces and gateways are read, and the usable address family in turn decides which name
 * servers are listed. The last test runs the change monitor over the same host.
 */
#include "engine/utils/net/network_info.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "testing/engine/fake_network_host.h"
#include "testing/engine/recording_log.h"

namespace kelto {
namespace commons {
namespace network {
namespace {

constexpr char kRouteHeader[] = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// A host on Wi-Fi "en0" beside a cellular interface, with routes and name servers of both families.
class NetworkInfoTest : public ::testing::Test {
 protected:
  NetworkInfoTest() {
    host_.add_interface("lo0", "127.0.0.1");
    host_.add_interface("en0", "192.168.1.20");
    host_.add_interface("en0", "2001:db8::20");
    host_.add_interface("en0", "192.168.1.20");
    host_.add_interface("pdp_ip0", "10.64.0.5");
    host_.add_interface("pdp_ip0", "fe80::5");
    // Gateways are hexadecimal with the lowest byte last, so 0101A8C0 reads 192.168.1.1. The first
    // en0 row has no gateway and the wlan0 row belongs to another interface, which leaves the
    // third row as the one to pick.
    host_.set_route(std::string(kRouteHeader) +
                    "en0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                    "wlan0\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                    "en0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
    // The first row is a route to a 64-bit prefix (hex 40) without a next hop; the second is the
    // default route, whose next hop is fe80::1.
    host_.set_ipv6_route(
        "20010db8000000000000000000000000 40 00000000000000000000000000000000 00 00000000000000000000000000000000 "
        "00000100 00000001 00000000 00000001 en0\n"
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
        "00000400 00000001 00000000 00000003 en0\n");
    host_.set_resolv_conf(
        "# comment\nnameserver 192.168.1.1\ngarbage line here\nnameserver\nnameserver 2001:4860::8888\n"
        "nameserver not-an-ip\nsearch example\nnameserver 8.8.8.8\n");
  }

  testing::ScopedRecordingLog log_;
  testing::FakeNetworkHost host_;
};

TEST_F(NetworkInfoTest, WifiHidesTheNamesAndReadsEnAddressesAndEn0Gateways) {
  host_.wifi = {true, true};
  host_.install();
  network_info_t info;
  // The query must leave a field it does not fill as the caller set it.
  info.spare = "kept";
  ASSERT_TRUE(get_network_info(info));
  EXPECT_EQ(info.type, kWifi);
  EXPECT_EQ(info.subtype, kSubNone);
  // Fixed texts stand in for the real network name and access point address.
  EXPECT_EQ(info.ssid, "Wi-Fi");
  EXPECT_EQ(info.bssid, "00:00:00:00:00:00");
  EXPECT_EQ(info.local_ipv4, "192.168.1.20");
  EXPECT_EQ(info.ipv6_candidates, std::vector<std::string>{"2001:db8::20"});
  EXPECT_EQ(info.local_ipv6, "2001:db8::20");
  EXPECT_EQ(info.ipv4_gateway, "192.168.1.1");
  EXPECT_EQ(info.ipv6_gateway, "fe80::1");
  // IPv4 is usable here, so the IPv6 server is left out; the other two keep their order in the
  // resolver text.
  EXPECT_EQ(info.dns_servers, (std::vector<std::string>{"192.168.1.1", "8.8.8.8"}));
  EXPECT_EQ(info.level, -1);
  EXPECT_EQ(info.spare, "kept");
  EXPECT_TRUE(info.ipv4_supported());
  EXPECT_FALSE(info.ipv6_only());
}

TEST_F(NetworkInfoTest, NotReachableWithABssidCountsAsWifi) {
  host_.status = kNotReachable;
  host_.wifi = {true, true};
  host_.install();
  network_info_t info;
  get_network_info(info);
  EXPECT_EQ(info.type, kWifi);
  // The same record is queried again, so the empty bssid below also shows that text from the
  // earlier Wi-Fi answer does not linger.
  host_.wifi = {false, true};
  host_.install();
  get_network_info(info);
  EXPECT_EQ(info.type, kDisconnected);
  EXPECT_EQ(info.bssid, "");
}

// On cellular the addresses come from pdp_ip0 instead of en0, and a link-local IPv6 address is
// accepted. The IPv4 gateway stays empty although the route table has one for en0.
TEST_F(NetworkInfoTest, LteReadsTheRadioAndTheOtherInterfaces) {
  host_.status = kReachableViaWwan;
  host_.radio = [] { return RadioTechnology::kLte; };
  host_.install();
  network_info_t info;
  get_network_info(info);
  EXPECT_EQ(info.type, k4G);
  EXPECT_EQ(info.subtype, kLte);
  EXPECT_EQ(info.local_ipv4, "10.64.0.5");
  EXPECT_EQ(info.ipv6_candidates, std::vector<std::string>{"fe80::5"});
  EXPECT_EQ(info.local_ipv6, "fe80::5");
  EXPECT_EQ(info.ipv4_gateway, "");
  EXPECT_EQ(info.ssid, "");
  EXPECT_TRUE(log_.recorder().contains("network radio: LTE"));
}

TEST_F(NetworkInfoTest, RadioTechnologiesMapToTypeAndSubtype) {
  struct Case {
    RadioTechnology technology;
    NetworkType type;
    int32_t subtype;
  } cases[] = {{RadioTechnology::kGprs, k2G, kGprs},         {RadioTechnology::kCdma1x, k2G, kCdma1x},
               {RadioTechnology::kEdge, k2G, kEdge},         {RadioTechnology::kWcdma, k3G, kWcdma},
               {RadioTechnology::kEvdoRev0, k3G, kEvdoRev0}, {RadioTechnology::kEvdoRevA, k3G, kEvdoRevA},
               {RadioTechnology::kHsdpa, k3G, kHsdpa},       {RadioTechnology::kHsupa, k3G, kHsupa},
               {RadioTechnology::kEvdoRevB, k3G, kEvdoRevB}, {RadioTechnology::kEhrpd, k3G, kEhrpd},
               {RadioTechnology::kLte, k4G, kLte},           {RadioTechnology::kNone, k3G, kSubNone}};
  host_.status = kReachableViaWwan;
  for (const auto& c : cases) {
    // Captures the case by value, so the stored function does not depend on the loop's reference.
    host_.radio = [c] { return c.technology; };
    host_.install();
    // A marker value: the comparison below passes only if the call writes the subtype itself, also
    // when the radio reports none.
    int32_t subtype = -5;
    EXPECT_EQ(status_to_network_type(kReachableViaWwan, subtype), c.type);
    EXPECT_EQ(subtype, c.subtype);
  }
  int32_t subtype = kSubNone;
  // A status of 7 matches none of the handled ones and must give a defined type.
  EXPECT_EQ(status_to_network_type(static_cast<KeltoNetworkStatus>(7), subtype), kNotDetermined);
}

TEST_F(NetworkInfoTest, ARadioThatDoesNotAnswerInTimeGivesThreeGAndAWarning) {
  struct Latch {
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
  };
  // Shared ownership, because the radio function may still be waiting on the latch after the query
  // has given up and the test body has ended.
  auto latch = std::make_shared<Latch>();
  host_.status = kReachableViaWwan;
  // The radio blocks until the latch opens, which happens after the query, so even this short
  // bound is sure to run out and the LTE answer is never used.
  host_.radio_bound_ms = 1;
  host_.radio = [latch] {
    std::unique_lock<std::mutex> lock(latch->mutex);
    latch->released.wait(lock, [&] { return latch->open; });
    return RadioTechnology::kLte;
  };
  host_.install();
  network_info_t info;
  get_network_info(info);
  EXPECT_EQ(info.type, k3G);
  EXPECT_EQ(info.subtype, kSubNone);
  EXPECT_TRUE(log_.recorder().contains("[sys-compat] get network type timeout, > 1ms"));
  {
    // Opens the latch so that the blocked radio function can return. The flag changes under the
    // mutex, so the waiter cannot miss it between its check and its sleep.
    std::lock_guard<std::mutex> lock(latch->mutex);
    latch->open = true;
  }
  latch->released.notify_all();
}

// On system version 6.1 the radio must not be asked at all: cellular counts as 3G without a
// subtype, although the radio would have said LTE.
TEST_F(NetworkInfoTest, OldSystemsSkipTheRadio) {
  host_.status = kReachableViaWwan;
  host_.system_version = 6.1;
  bool asked = false;
  host_.radio = [&asked] {
    asked = true;
    return RadioTechnology::kLte;
  };
  host_.install();
  int32_t subtype = kSubNone;
  EXPECT_EQ(status_to_network_type(kReachableViaWwan, subtype), k3G);
  EXPECT_EQ(subtype, kSubNone);
  EXPECT_FALSE(asked);
}

TEST_F(NetworkInfoTest, AnIpv6OnlyNetworkListsIpv6NameServers) {
  // A second host replaces the fixture's data for this test. Its one address is IPv6, so the IPv4
  // name server is dropped and the IPv6 one kept, the reverse of the Wi-Fi case.
  testing::FakeNetworkHost v6_host;
  v6_host.add_interface("en0", "2001:db8::9");
  v6_host.set_resolv_conf("nameserver 192.168.1.1\nnameserver 2001:4860::8888\n");
  network_info_t info;
  get_network_info(info);
  EXPECT_TRUE(info.ipv6_only());
  EXPECT_EQ(info.dns_servers, std::vector<std::string>{"2001:4860::8888"});
}

TEST(NetworkInfoRecord, Ipv4SupportFollowsTheAddressClass) {
  struct Case {
    const char* local;
    const char* gateway;
    bool supported;
  } cases[] = {{"192.168.1.4", "", false}, {"192.168.1.4", "192.168.1.1", true}, {"8.8.4.4", "", true},
               {"127.0.0.1", "1.1.1.1", false}, {"169.254.1.1", "1.1.1.1", false}, {"", "", false}};
  for (const auto& c : cases) {
    network_info_t info;
    info.local_ipv4 = c.local;
    info.ipv4_gateway = c.gateway;
    EXPECT_EQ(info.ipv4_supported(), c.supported) << c.local;
  }
}

TEST_F(NetworkInfoTest, LocalAddressesListEachUsableAddressOnce) {
  // An undetermined type applies no interface filter, so both interfaces are listed in host order;
  // loopback stays out. Wi-Fi keeps the en0 addresses and 4G the others.
  EXPECT_EQ(local_addresses(kNotDetermined),
            (std::vector<std::string>{"192.168.1.20", "2001:db8::20", "10.64.0.5", "fe80::5"}));
  EXPECT_EQ(local_addresses(kWifi), (std::vector<std::string>{"192.168.1.20", "2001:db8::20"}));
  EXPECT_EQ(local_addresses(k4G), (std::vector<std::string>{"10.64.0.5", "fe80::5"}));
  EXPECT_EQ(get_default_gateway_list(), (std::vector<std::string>{"192.168.1.1", "fe80::1"}));
  // Passing false selects the IPv6 servers.
  EXPECT_EQ(get_dns_list(false), std::vector<std::string>{"2001:4860::8888"});
}

TEST_F(NetworkInfoTest, TheMonitorDeliversAFreshSnapshotForEachChange) {
  NetworkMonitorIos monitor;
  std::vector<NetworkType> seen;
  monitor.startMonitor([&](network_info_t& info) { seen.push_back(info.type); });
  ASSERT_TRUE(host_.notifier_running());
  host_.fire_change();
  monitor.onApplicationActive();
  // Two triggers give two snapshots, although the type did not change: filtering out repeats is
  // left to the receiver. Starting the monitor delivers nothing by itself.
  EXPECT_EQ(seen, (std::vector<NetworkType>{kWifi, kWifi}));
  monitor.stopMonitor();
  EXPECT_FALSE(host_.notifier_running());
  network_info_t info;
  // A direct query does not depend on the notifier and still works after the stop.
  EXPECT_TRUE(monitor.getNetworkInfo(info));
  EXPECT_EQ(info.local_ipv4, "192.168.1.20");
}

}  // namespace
}  // namespace network
}  // namespace commons
}  // namespace kelto
