/*
 * Feeds network reports to a NetworkMonitor and checks which signals come out, with what values
 * and on which thread. The fixture builds and destroys the monitor on the major worker. Reports
 * arrive either from a separate thread or from a fake host, and the worker is drained before
 * results are read. The signals are kept as text lines, so one comparison covers values and order
 * together. A last test covers the masking of texts for the log.
 */
#include "engine/main/network_monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"
#include "engine/utils/thread/thread_control_block.h"
#include "testing/engine/fake_network_host.h"
#include "testing/engine/recording_log.h"

namespace kelto {
namespace base {
namespace {

using commons::network::network_info_t;

// Records every signal emission as text, with the thread it ran on.
class SignalRecorder : public has_slots<thread::st> {
 public:
  void Attach(NetworkMonitor& monitor) {
    monitor.network_changed.connect(this, [this](bool flag, int from, int to) {
      events.push_back("changed " + std::to_string(flag) + " " + std::to_string(from) + " " + std::to_string(to) +
                       " " + utils::CurrentThreadName());
    });
    monitor.dns_servers_changed.connect(this, [this](std::vector<std::string> servers, bool v6only) {
      std::string text = "dns";
      for (const auto& server : servers) text += " " + server;
      events.push_back(text + (v6only ? " v6only" : ""));
    });
  }
  // Filled while the major worker runs and read by the test thread without a lock, so read it only
  // after a sync_call or wait_for_all has returned.
  std::vector<std::string> events;
};

// Sets a gateway because a private IPv4 address without one does not count as usable; this is why
// these reports give "dns" lines without the v6only suffix.
network_info_t Report(commons::network::NetworkType type, const std::string& ipv4) {
  network_info_t info;
  info.type = type;
  info.local_ipv4 = ipv4;
  info.ipv4_gateway = "192.168.1.1";
  info.dns_servers = {"192.168.1.1"};
  return info;
}

class NetworkMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::InitializeUtils();
    major_ = utils::major_worker();
    // The synchronous call makes sure the recorder is connected before the test body can push a
    // report.
    OnMajor([&] {
      monitor_ = std::make_shared<NetworkMonitor>(nullptr);
      recorder_.Attach(*monitor_);
    });
  }
  void TearDown() override {
    // Does nothing when the test body has already released the monitor.
    OnMajor([&] { monitor_.reset(); });
  }
  template <typename Fn>
  void OnMajor(Fn fn) {
    major_->sync_call(KL_FROM_HERE, [&] {
      fn();
      return 0;
    });
  }
  // Pushes the report from a thread of its own, as the platform does, and waits until the major worker ran it.
  void Push(network_info_t info) {
    std::thread platform([&] { monitor_->onAsyncNetworkChange(info); });
    // Joining first guarantees the report is queued before the wait below starts; otherwise the
    // wait could end with nothing to run.
    platform.join();
    major_->wait_for_all(KL_FROM_HERE);
  }

  kelto::testing::FakeNetworkHost host_;
  std::shared_ptr<BaseWorker> major_;
  std::shared_ptr<NetworkMonitor> monitor_;
  SignalRecorder recorder_;
};

TEST_F(NetworkMonitorTest, TypeChangesAreLoggedAndSignalledOnTheMajorWorkerAndOtherReportsStoredSilently) {
  kelto::testing::ScopedRecordingLog log;
  Push(Report(commons::network::kWifi, "192.168.1.20"));
  // Same type, new address: the stored record changes but no event follows, so the four events
  // below come from the first and third reports.
  Push(Report(commons::network::kWifi, "192.168.1.21"));
  EXPECT_EQ("192.168.1.21", monitor_->network_info().local_ipv4);
  Push(Report(commons::network::k4G, "10.1.2.3"));
  EXPECT_EQ((std::vector<std::string>{"changed 0 -1 2 KlMajor", "dns 192.168.1.1", "changed 0 2 5 KlMajor",
                                      "dns 192.168.1.1"}),
            recorder_.events);
  EXPECT_TRUE(log.recorder().contains(
      "[network]: 'NETWORK_UNKOWN' -> 'WIFI' ipv4/v6 '192.******.20'/'' gw '192.******.1'/'' subtype 0 level -1 "
      "ssid '****' bssid '****' rssi 0 asu 0"));
  EXPECT_EQ(std::string("NETWORK_UNKOWN"), network_type_to_string(6));
  EXPECT_EQ(std::string("LAN"), network_type_to_string(1));
}

TEST_F(NetworkMonitorTest, PrivateIpv4WithoutGatewayAndAGlobalIpv6IsIpv6Only) {
  network_info_t info;
  info.type = commons::network::kWifi;
  info.local_ipv4 = "192.168.1.20";
  info.local_ipv6 = "2001:db8::20";
  info.dns_servers = {"2001:db8::53"};
  Push(info);
  EXPECT_EQ((std::vector<std::string>{"changed 0 -1 2 KlMajor", "dns 2001:db8::53 v6only"}), recorder_.events);
}

TEST_F(NetworkMonitorTest, ReportQueuedJustBeforeTheMonitorGoesIsIgnored) {
  OnMajor([&] {
    network_info_t info = Report(commons::network::kWifi, "192.168.1.20");
    // Called on the major worker itself, so the queued report cannot run until this lambda
    // returns, and by then the monitor is gone.
    monitor_->onAsyncNetworkChange(info);
    EXPECT_NE(nullptr, NetworkMonitor::current_ipv6_prefix());
    monitor_.reset();
  });
  major_->wait_for_all(KL_FROM_HERE);
  EXPECT_TRUE(recorder_.events.empty());
  EXPECT_EQ(nullptr, NetworkMonitor::current_ipv6_prefix());
}

TEST_F(NetworkMonitorTest, PlatformChangesAndTheStartQueryReachTheMonitor) {
  host_.add_interface("en0", "192.168.7.7");
  OnMajor([&] { monitor_->updateNetworkInfo(); });
  EXPECT_EQ("192.168.7.7", monitor_->network_info().local_ipv4);
  host_.status = commons::network::kNotReachable;
  host_.install();
  host_.fire_change();
  major_->wait_for_all(KL_FROM_HERE);
  EXPECT_EQ(commons::network::kDisconnected, monitor_->network_info().type);
  ASSERT_EQ(4u, recorder_.events.size());
  // Events 0 and 1 belong to the start query; index 2 is the change from Wi-Fi (2) to disconnected
  // (0).
  EXPECT_EQ("changed 0 2 0 KlMajor", recorder_.events[2]);
}

TEST(DesensitizeTest, ShortTextsAreAllStarsAndLongerKeepTheirEnds) {
  EXPECT_EQ("****", desensitize(""));
  EXPECT_EQ("****", desensitize("ab"));
  EXPECT_EQ("a****c", desensitize("abc"));
  // Five characters still give four stars, so the masked text does not reveal the length.
  EXPECT_EQ("W****i", desensitize("Wi-Fi"));
}

}  // namespace
}  // namespace base
}  // namespace kelto
