/*
 * Checks the C++ wrappers that the delegate builds over a C table of function pointers. One test
 * gives it no usable table and expects fallback objects with fixed results; the others install a
 * recording table and compare the calls that reach it. The recorder's callbacks get back to their
 * state from the address of the C struct they are handed, so that struct must sit inside a
 * RecordingTable.
 */
#include "engine/transport/transport_delegate_interop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace kelto {
namespace transport {
namespace {

TEST(TransportDelegateInteropTest, NullTableGivesWorkingFallbacks) {
  // Covers both a missing table and a present one whose entries are all null; the same fallback
  // results are expected from each.
  for (rte_facility_delegate_t* table : {static_cast<rte_facility_delegate_t*>(nullptr), new rte_facility_delegate_t{}}) {
    TransportDelegateInteropImpl delegate(table);
    int fired = 0;
    auto timer = delegate.CreateTimer([&fired] { ++fired; }, 1, true);
    timer->Stop();
    timer->Start();
    auto udp = delegate.CreateUdpServer({});
    EXPECT_FALSE(udp->bind(AF_INET));
    EXPECT_FALSE(udp->binded());
    EXPECT_EQ(udp->get_socket_fd(), -1);
    EXPECT_EQ(udp->set_socket_buffer_size(10), -1);
    EXPECT_EQ(udp->local_ip(), "");
    auto tcp = delegate.CreateTcpClient("127.0.0.1", 1, {});
    EXPECT_FALSE(tcp->connect());
    EXPECT_EQ(tcp->send_buffer("x", 1), 0);
    auto socks = delegate.CreateSock5Client("127.0.0.1", 1);
    socks->SetWanIp("1.2.3.4");
    EXPECT_EQ(socks->GetWanIp(), "1.2.3.4");
    // Two calls must return the same string object, not merely equal text, because the getter
    // hands out a reference.
    EXPECT_EQ(&socks->GetWanIp(), &socks->GetWanIp());
    delegate.GetLogger()->Write(kLogInfo, "%s", "nothing");
    EXPECT_EQ(delegate.GetSdkVersion(), "");
    EXPECT_EQ(delegate.GetAppId(), "");
    EXPECT_EQ(delegate.GetInstallId(), "");
    EXPECT_EQ(delegate.GetAreaName(), "");
    EXPECT_EQ(delegate.GetNetworkType(), 1);
    EXPECT_EQ(delegate.GetSocketError(), -1);
    EXPECT_FALSE(delegate.IsCryptoEnabled());
    EXPECT_EQ(fired, 0);
    delete table;
  }
}

// A host table that records the calls made on its timers and UDP objects.
struct RecordingTable {
  // Must stay the first member: Of() casts a pointer to this table straight to the enclosing
  // RecordingTable.
  rte_facility_delegate_t table{};
  std::vector<std::string> calls;
  // Callback and user pointer arrive separately, the first at create and the second at start, and
  // a test needs both to fire the timer by hand.
  void (*on_timer)(rte_tp_timer_t*, void*) = nullptr;
  void* timer_user = nullptr;
  rte_tp_timer_t timer{};
  rte_tp_udp_t udp{};
  int proxies_alive = 0;

  static RecordingTable* Of(rte_facility_delegate_t* t) { return reinterpret_cast<RecordingTable*>(t); }

  RecordingTable() {
    // The lambdas capture nothing, since only then do they convert to plain C function pointers;
    // each finds its recorder from its first argument.
    table.timer_create = [](rte_facility_delegate_t* t, void (*cb)(rte_tp_timer_t*, void*), unsigned int ms, int rep) {
      auto* self = Of(t);
      self->on_timer = cb;
      self->calls.push_back("create " + std::to_string(ms) + " " + std::to_string(rep));
      return &self->timer;
    };
    timer.start = [](rte_tp_timer_t* tm, void* user) {
      // The timer is not the first member, so its offset is subtracted to reach the start of the
      // recorder.
      auto* self = reinterpret_cast<RecordingTable*>(reinterpret_cast<char*>(tm) - offsetof(RecordingTable, timer));
      self->timer_user = user;
      self->calls.push_back("start");
    };
    timer.stop = [](rte_tp_timer_t* tm) {
      auto* self = reinterpret_cast<RecordingTable*>(reinterpret_cast<char*>(tm) - offsetof(RecordingTable, timer));
      self->calls.push_back("stop");
    };
    table.udp_create = [](rte_facility_delegate_t* t, auto, auto, void*) { return &Of(t)->udp; };
    udp.bind_device = [](rte_tp_udp_t* u, int family, const char* device) {
      auto* self = reinterpret_cast<RecordingTable*>(reinterpret_cast<char*>(u) - offsetof(RecordingTable, udp));
      self->calls.push_back("bind_device " + std::to_string(family) + " " + device);
      return 1;
    };
    udp.set_proxy_server = [](rte_tp_udp_t* u, const rte_tp_sock5_client_t* c) {
      auto* self = reinterpret_cast<RecordingTable*>(reinterpret_cast<char*>(u) - offsetof(RecordingTable, udp));
      // Reads the address through the C client during the call, which shows that the wrapper
      // exposes the C++ proxy's GetWanIp to the host.
      self->calls.push_back(std::string("proxy ") + c->get_wan_ip(c));
      return 1;
    };
  }
};

TEST(TransportDelegateInteropTest, TimerRunsFromCreationAndRestartsThroughTheTable) {
  RecordingTable host;
  TransportDelegateInteropImpl delegate(&host.table);
  int fired = 0;
  auto timer = delegate.CreateTimer([&fired] { ++fired; }, 250, true);
  ASSERT_NE(host.on_timer, nullptr);
  // Fires the timer as a host would. It works before any explicit Start because creation has
  // already started the timer and supplied the user pointer.
  host.on_timer(&host.timer, host.timer_user);
  EXPECT_EQ(fired, 1);
  timer->Start();
  timer->Stop();
  timer->Start();
  // Four calls, not five: the Start on a timer already running adds nothing, while the one after
  // Stop reaches the table.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"create 250 1", "start", "stop", "start"}));
}

// A proxy with a fixed address that counts its live instances through a counter owned by the test,
// which must outlive it.
struct FixedWan : Sock5ClientInterface {
  explicit FixedWan(std::string ip, int* alive) : ip_(std::move(ip)), alive_(alive) { ++*alive_; }
  ~FixedWan() override { --*alive_; }
  const std::string& GetWanIp() override { return ip_; }
  void SetWanIp(const std::string&) override {}
  unsigned int GetConnectionId() override { return 0; }
  void SetConnectionId(unsigned int) override {}
  void StartIgnoreLastTs() override {}
  void StopIgnoreLastTs() override {}
  const std::string& GetLocalIp() override { return ip_; }
  unsigned short GetLocalPort() override { return 0; }
  uint64_t LastTransportSendTs() const override { return 0; }
  void* GetImpl() const override { return nullptr; }
  std::string ip_;
  int* alive_;
};

TEST(TransportDelegateInteropTest, UdpWrapperKeepsOnlyTheLastProxyAndPassesFamilyBeforeDevice) {
  RecordingTable host;
  TransportDelegateInteropImpl delegate(&host.table);
  int alive = 0;
  {
    auto udp = delegate.CreateUdpServer({});
    EXPECT_TRUE(udp->bind_device("eth0", AF_INET6));
    // The temporary shared_ptr leaves the wrapper as the only owner, so the counter shows exactly
    // which proxies it still holds.
    EXPECT_TRUE(udp->set_proxy_server(std::make_shared<FixedWan>("1.1.1.1", &alive)));
    EXPECT_TRUE(udp->set_proxy_server(std::make_shared<FixedWan>("2.2.2.2", &alive)));
    // Setting the second proxy released the first: the count went 1, 2, then back to 1.
    EXPECT_EQ(alive, 1);
  }
  EXPECT_EQ(alive, 0);
  // The wrapper takes the device first and the table takes the family first, so swapped arguments
  // would show up in this text.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"bind_device " + std::to_string(AF_INET6) + " eth0",
                                                  "proxy 1.1.1.1", "proxy 2.2.2.2"}));
}

}  // namespace
}  // namespace transport
}  // namespace kelto
