/*
 * Checks how a proxy configuration becomes a running proxy and how transports then use it. The
 * factory tests turn configurations into managers or into selector calls, the manager tests drive
 * one manager by hand, and the controller tests run the path from configuration to login against
 * local peers. Recording doubles append to a shared string log, so one comparison covers both
 * which calls came and in what order. In the controller tests a configuration only prepares a
 * manager; creating a transport starts it, and the event loop must then run before a TCP login can
 * finish.
 */
#include "engine/transport/proxy_controller.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/commons/packet.h"
#include "engine/transport/network_transport_helper.h"
#include "engine/transport/proxy_managers.h"
#include "engine/transport/proxy_protocol.h"
#include "engine/transport/transport_delegate_interop.h"
#include "engine/transport/udp_link_allocator.h"
#include "testing/engine/tcp_proxy_peer.h"
#include "testing/engine/udp_peers.h"
#include "tests/engine/transport/transport_test_support.h"

namespace kelto {
namespace transport {
namespace {

using commons::ip::sockaddr_t;
using testsupport::HostLogHas;

// The comma depends on the text built so far, not on the position, so {"a", "b"} gives "a,b" but a
// leading empty entry leaves no trace. An empty list gives "", which is why some expected log
// lines end in a space, such as "tls ips ".
std::string Join(const std::list<std::string>& list) {
  std::string text;
  for (auto& entry : list) text += (text.empty() ? "" : ",") + entry;
  return text;
}

// A port never prints as empty text, so here the separator is exact: {7, 8} gives "7,8".
std::string Join(const std::list<uint16_t>& list) {
  std::string text;
  for (auto port : list) text += (text.empty() ? "" : ",") + std::to_string(port);
  return text;
}

// Writes every call it gets into one shared log, so orders across objects can be asserted.
class RecordingSelector : public IProxySelector {
 public:
  // The log is borrowed, so it must be declared before whatever owns the selector and outlive it.
  explicit RecordingSelector(std::vector<std::string>* log) : log_(log) {}
  // The observer is dropped, so this selector never reports a result. A test that needs a
  // connection has to call the manager's OnConnected itself.
  void SetObserver(IProxySelectorObserver*) override {}
  void InitializeApDomainList(const std::list<std::string>& l) override { log_->push_back("domains " + Join(l)); }
  void InitializeApTlsDomainList(const std::list<std::string>& l) override {
    log_->push_back("tls domains " + Join(l));
  }
  void InitializeApDefaultIpList(const std::list<std::string>& l) override { log_->push_back("ips " + Join(l)); }
  void InitializeApTlsDefaultIpList(const std::list<std::string>& l) override {
    log_->push_back("tls ips " + Join(l));
  }
  void InitializeApDefaultPorts(const std::list<uint16_t>& p) override { log_->push_back("ports " + Join(p)); }
  void InitializeApKutDefaultPorts(const std::list<uint16_t>& p) override { log_->push_back("kut ports " + Join(p)); }
  void InitializeApTlsDefaultPorts(const std::list<uint16_t>& p) override { log_->push_back("tls ports " + Join(p)); }
  void SetSpecificApList(const std::list<std::string>& l, uint16_t port) override {
    log_->push_back("ap list " + Join(l) + " port " + std::to_string(port));
  }
  void SetSpecificProxyServers(const std::list<sockaddr_t>& servers) override {
    std::list<std::string> texts;
    for (auto& server : servers) texts.push_back(commons::ip::to_string(server));
    log_->push_back("servers " + Join(texts));
  }
  // Only the sid is logged. It identifies the request, so a repeated "select s1" shows that the
  // same request was used again.
  void SelectProxyServer(const std::string&, const std::string&, uint32_t, const std::string& sid, bool) override {
    log_->push_back("select " + sid);
  }
  void Stop() override { log_->push_back("stop"); }

 private:
  std::vector<std::string>* log_;
};

// One object serves as both observer and visitor, so what either role hears lands in the same log.
// Sharing that log with RecordingSelector lets a test see whether a selection came before or after
// a notification.
class RecordingObserver : public IProxyManagerObserver, public IProxyManagerVisitor {
 public:
  explicit RecordingObserver(std::vector<std::string>* log) : log_(log) {}
  void OnTcpProxyReady(IProxyManager*, std::shared_ptr<ProxyClientTcp>) override { log_->push_back("tcp ready"); }
  // A null client gets its own text, so an expected "udp ready" also proves that a client was
  // handed over.
  void OnUdpProxyReady(IProxyManager*, std::shared_ptr<Sock5ClientInterface> socks5) override {
    log_->push_back(socks5 ? "udp ready" : "udp ready without client");
  }
  void OnProxyStopped() override { log_->push_back("stopped"); }
  void OnProxyInterrupted(IProxyManager*) override { log_->push_back("interrupted"); }

 private:
  std::vector<std::string>* log_;
};

// Keeps connection results and errors in order of arrival, but not data. OnData returns the full
// length, so everything counts as consumed.
class NullObserver : public INetworkTransportObserver {
 public:
  void OnConnect(INetworkTransport*, bool connected) override { events.push_back(connected ? "connect" : "failed"); }
  void OnError(INetworkTransport*, TransportErrorType error) override {
    events.push_back("error " + std::to_string(error));
  }
  int OnData(INetworkTransport*, const char*, size_t len) override { return static_cast<int>(len); }
  std::vector<std::string> events;
};

// Every callback raises the same counter, so calls == 0 shows that the listener was not called in
// any way. OnAccept gives no observer for a new peer.
class CountingListener : public INetworkTransportServerListener {
 public:
  void OnListeningPort(uint16_t) override { ++calls; }
  INetworkTransportObserver* OnAccept(const sockaddr_t&, const char*, size_t) override {
    ++calls;
    return nullptr;
  }
  void OnAccepted(NetworkTransportPtr, const std::string&) override { ++calls; }
  int calls = 0;
};

// Fields not set here keep the defaults of ProxyConfiguration; tests that need the access point
// lists or proxy_only set them on the returned copy.
ProxyConfiguration Config(ProxyType type, std::list<std::string> servers, uint16_t port, ProxyEnv env = 0) {
  ProxyConfiguration config;
  config.type = type;
  config.servers = std::move(servers);
  config.port = port;
  config.env = env;
  return config;
}

// A v4 UUID in its 36-character lowercase text form.
bool IsUuid4(const std::string& text) {
  // The size test must come first: it guards the reads at 14 and 19. Index 14 holds the version
  // digit. Index 19 holds the variant, whose top two bits are binary 10, which leaves 8, 9, a or
  // b.
  if (text.size() != 36 || text[14] != '4' || std::string("89ab").find(text[19]) == std::string::npos) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast is needed because std::isdigit is undefined for negative char values. Uppercase hex
    // digits fail on purpose, as only a to f are accepted.
    const bool hex = std::isdigit(static_cast<unsigned char>(text[i])) || (text[i] >= 'a' && text[i] <= 'f');
    if (dash ? text[i] != '-' : !hex) return false;
  }
  return true;
}

// Records the helper's two signals from the moment of construction, so the lists also hold what
// the first configuration call raises. The tests compare whole lists, which makes an extra signal
// a failure too.
class ProxyControllerTest : public ::testing::Test {
 protected:
  ProxyControllerTest() {
    helper_.connection_changed.connect(&slots_, [this](int reason) { reasons_.push_back(reason); });
    // Stored as "from -> to server". When a proxy stops, the server is empty and the text ends in
    // a space, as in "3 -> 0 ".
    helper_.proxy_changed.connect(&slots_, [this](int from, int to, const std::string& server) {
      changes_.push_back(std::to_string(from) + " -> " + std::to_string(to) + " " + server);
    });
  }

  ProxyController& controller() { return *helper_.Controller(); }
  bool Run(const std::function<bool()>& done) { return facility_.RunUntil(done); }
  // Creating a transport is what starts a configured proxy.
  void CreateOne() {
    // The transport itself is of no interest, so it is destroyed at once; the proxy it started
    // goes on without it.
    INetworkTransport* t = helper_.CreateUdpTransport(&observer_, true, nullptr, true);
    if (t) t->Destroy();
  }
  // The sids of the logins the peer got, in order.
  std::vector<std::string> Sids(const testing::TcpProxyPeer& peer) {
    std::vector<std::string> sids;
    for (auto& frame : peer.frames()) {
      // Every frame is decoded as a join request, whatever it really is. The result counts only if
      // decoding succeeded and the uri matches, so other messages are skipped.
      commons::unpacker u(frame.data(), frame.size());
      proxy::protocol::PJoinReq join;
      join.unmarshall(u);
      uint16_t uri = 0;
      // The uri follows the 2-byte length and the 2-byte server type, hence offset 4. memcpy
      // avoids an unaligned read, but it takes the bytes in host order, so this relies on a
      // little-endian host.
      std::memcpy(&uri, frame.data() + 4, 2);
      if (!u.failed() && uri == proxy::protocol::PJoinReq::kUri) sids.push_back(join.sid);
    }
    return sids;
  }

  // Members are destroyed in reverse order of declaration, so the facility outlives the delegate
  // made from its table and the helper built on that delegate. Keep this order when adding
  // members.
  testsupport::FacilityFixture facility_;
  std::shared_ptr<TransportDelegateInteropImpl> delegate_ =
      std::make_shared<TransportDelegateInteropImpl>(facility_.table());
  NetworkTransportHelper helper_{delegate_};
  // Disconnects the recorders before the helper goes.
  has_slots<thread::st> slots_;
  NullObserver observer_;
  std::vector<int> reasons_;
  std::vector<std::string> changes_;
  // Millisecond clock for the idle check, read through the lambda given to SetClock. It moves only
  // when a test assigns it, which makes the limit exact to one millisecond.
  uint64_t now_ = 50000;
};

// Runs each configuration through the factory and compares the type of the resulting manager. No
// event loop runs and nothing is started, so the test covers creation alone.
TEST(ProxyFactoryTest, ConfigurationsMakeTheirManagerOrNone) {
  testsupport::FacilityFixture facility;
  NetworkTransportHelper helper(std::make_shared<TransportDelegateInteropImpl>(facility.table()));
  std::vector<std::string> log;
  RecordingObserver observer(&log);
  // Has neither servers nor a port of its own, so a manager can only come from the tls access
  // point lists. The row "tls without any access point" is the same configuration with those lists
  // empty.
  ProxyConfiguration tls_family = Config(13, {}, 0);
  tls_family.ap.tls.domains = {"ap.example"};
  tls_family.ap.tls.tls_default_ports = {443};
  // Neighbouring rows differ in one condition, so a failure points at the rule that broke. The
  // relay, for example, needs a server, a port and a numeric address, and has one row lacking
  // each. In the rows with a nonzero env the type grows by 10000: 4 becomes 10004 and 5 becomes
  // 10005.
  struct Case {
    const char* name;
    ProxyConfiguration config;
    int64_t transport_type;  // -1: no manager
  } cases[] = {
      {"relay without servers", Config(0, {}, 9000), -1},
      {"relay without port", Config(0, {"127.0.0.1"}, 0), -1},
      {"relay named by domain", Config(0, {"relay.example"}, 9000), -1},
      {"relay", Config(0, {"127.0.0.1"}, 9000), 2},
      {"none", Config(4, {"127.0.0.1"}, 9000), -1},
      {"unknown type", Config(7, {"127.0.0.1"}, 9000), -1},
      {"above the table", Config(17, {"127.0.0.1"}, 9000), -1},
      {"udp proxy servers", Config(3, {"10.0.0.1"}, 1), 1},
      {"udp proxy domains without ports", Config(1, {"ap.example"}, 0), -1},
      {"tcp proxy servers", Config(12, {"proxy.example", "10.1.1.1"}, 443), 3},
      {"tcp proxy servers all names", Config(12, {"proxy.example"}, 443), -1},
      {"tcp access points without ports", Config(11, {"10.0.0.2"}, 0), -1},
      {"tls proxy servers", Config(15, {"10.0.0.1"}, 1), 4},
      {"tls proxy servers other env", Config(15, {"10.0.0.1"}, 1, 1), 10004},
      {"tls without any access point", Config(13, {}, 0), -1},
      {"tls from its family", tls_family, 4},
      {"automatic", Config(16, {"ap.example"}, 443), 5},
      {"automatic other env", Config(16, {"ap.example"}, 443, 2), 10005},
  };
  for (auto& c : cases) {
    auto manager = ProxyFactory::CreateProxyManager(&helper, c.config, &observer);
    // The signed 64-bit cast keeps -1 free to mean "no manager" beside real type values.
    EXPECT_EQ(manager ? static_cast<int64_t>(manager->TransportType()) : -1, c.transport_type) << c.name;
  }
  // Type 12 with a numeric address and a port is enough for a manager in the table above, so here
  // the null observer alone is the reason for refusal.
  EXPECT_EQ(ProxyFactory::CreateProxyManager(&helper, Config(12, {"10.1.1.1"}, 443), nullptr), nullptr);
  // Creating managers must not notify anyone; reports belong to a started proxy.
  EXPECT_TRUE(log.empty());
}

TEST(ProxyFactoryTest, SelectorsTakeOnlyTheListsTheTypeAsksFor) {
  std::vector<std::string> log;
  RecordingSelector selector(&log);
  ApDefaultConfig family;
  // Each family value differs from the values in the configurations, so every log entry shows
  // which source it came from.
  family.domains = {"d.example"};
  family.default_ips = {"10.9.9.9"};
  family.default_ports = {7};
  family.tls_default_ports = {8};

  EXPECT_TRUE(ProxyFactory::SetSpecificProxyServers(Config(12, {"proxy.example", "10.1.1.1"}, 443), &selector));
  EXPECT_EQ(log, std::vector<std::string>{"servers 10.1.1.1:443"});

  log.clear();
  // The configuration's own servers replace the family domains in both domain lists, and port 8000
  // replaces all three port lists. The default addresses still come from the family.
  EXPECT_TRUE(ProxyFactory::InitializeApDomains(Config(10, {"ap1.example", "ap2.example"}, 8000), &selector, family));
  EXPECT_EQ(log, (std::vector<std::string>{"domains ap1.example,ap2.example", "tls domains ap1.example,ap2.example",
                                           "ips 10.9.9.9", "tls ips ", "ports 8000", "kut ports 8000",
                                           "tls ports 8000"}));

  log.clear();
  // With no servers and port 0 the family fills in: d.example, then ports 7 and 8. Lists the
  // family leaves empty are still passed on, as empty lists.
  EXPECT_TRUE(ProxyFactory::InitializeApDomains(Config(10, {}, 0), &selector, family));
  EXPECT_EQ(log, (std::vector<std::string>{"domains d.example", "tls domains ", "ips 10.9.9.9", "tls ips ", "ports 7",
                                           "kut ports ", "tls ports 8"}));

  log.clear();
  // The port lists are set before the access points, and port 0 is handed on unchanged while the
  // family supplies 7 and 8.
  EXPECT_TRUE(ProxyFactory::SetSpecificApIps(Config(11, {"10.0.0.2"}, 0), &selector, family));
  EXPECT_EQ(log, (std::vector<std::string>{"ports 7", "kut ports ", "tls ports 8", "ap list 10.0.0.2 port 0"}));

  log.clear();
  // Four refusals: no servers, no domain in either source, port 0, and a null selector. The empty
  // log afterwards shows that each is decided before the selector is touched, so a refusal leaves
  // nothing half set.
  EXPECT_FALSE(ProxyFactory::SetSpecificApIps(Config(11, {}, 80), &selector, family));
  EXPECT_FALSE(ProxyFactory::InitializeApDomains(Config(10, {}, 0), &selector, ApDefaultConfig()));
  EXPECT_FALSE(ProxyFactory::SetSpecificProxyServers(Config(12, {"10.1.1.1"}, 0), &selector));
  EXPECT_FALSE(ProxyFactory::InitializeApDomains(Config(10, {"a"}, 1), nullptr, family));
  EXPECT_TRUE(log.empty());
}

TEST(ProxyManagerTest, ALostTcpProxyIsSelectedAgainBeforeTheVisitorHearsAndAStopKeepsTheRequest) {
  testsupport::FacilityFixture facility;
  NetworkTransportHelper helper(std::make_shared<TransportDelegateInteropImpl>(facility.table()));
  std::vector<std::string> log;
  RecordingObserver observer(&log);
  // The manager owns the selector, which writes to the log declared above it. The log is therefore
  // still alive when the manager is destroyed.
  ProxyManagerTcp manager(&observer, false, std::make_unique<RecordingSelector>(&log), &helper, 0);
  manager.RegisterProxyVisitor(&observer);
  manager.RestartProxy();  // nothing requested yet: nothing selected, nobody told
  ProxyRequest request;
  request.sid = "s1";
  manager.StartProxy(request);
  // Stands in for the report of a real client, since the recording selector never produces one.
  // There is thus no client object in this test, which the last step depends on.
  manager.OnConnected();
  EXPECT_TRUE(manager.idle_check_running());
  manager.OnDisconnected();
  EXPECT_FALSE(manager.idle_check_running());
  manager.StopProxy();
  // Takes no request, so the "s1" it selects can only be the one kept from StartProxy across the
  // stop.
  manager.RestartProxy();
  // Read in call order: the start selects s1, the connection reports ready, the loss selects s1
  // and only then reports the interruption. After the stop, the restart selects s1 once more and
  // again reports last.
  EXPECT_EQ(log, (std::vector<std::string>{"stop", "select s1", "tcp ready", "select s1", "interrupted", "stop",
                                           "stop", "select s1", "interrupted"}));
  // Without a client the idle check discards its timer at once.
  manager.OnConnected();
  manager.SetAutoStopIntervalInMs(10000);
  manager.OnCheckStopProxy();
  EXPECT_FALSE(manager.idle_check_running());
}

TEST(ProxyManagerTest, TheRelayIsReadyInsideStartAndShowsItsAddressWhileRunning) {
  testsupport::FacilityFixture facility;
  NetworkTransportHelper helper(std::make_shared<TransportDelegateInteropImpl>(facility.table()));
  std::vector<std::string> log;
  RecordingObserver observer(&log);
  ProxyManagerUdpRelay relay(&observer, commons::ip::to_address("127.0.0.1", 9000), &helper);
  EXPECT_FALSE(relay.IsReady());
  EXPECT_EQ(relay.SelectedServer(), nullptr);
  // The event loop is not run in this test, so the "udp ready" expected next must be logged before
  // StartProxy returns.
  relay.StartProxy(ProxyRequest());
  EXPECT_EQ(log, std::vector<std::string>{"udp ready"});
  EXPECT_TRUE(relay.IsReady());
  // An assertion rather than an expectation, because the next line dereferences the pointer.
  ASSERT_NE(relay.SelectedServer(), nullptr);
  EXPECT_EQ(commons::ip::to_string(*relay.SelectedServer()), "127.0.0.1:9000");
  relay.StopProxy();
  EXPECT_EQ(relay.SelectedServer(), nullptr);
}

TEST_F(ProxyControllerTest, TheProxyStartsOnCreationStopsWhenIdleAndLogsInAgainUnderANewSid) {
  testing::TcpProxyPeer peer;
  const ProxyConfiguration config = Config(12, {"127.0.0.1"}, peer.port());
  controller().SetProxyConfiguration(config);
  IProxyManager* manager = controller().manager();
  ASSERT_NE(manager, nullptr);
  ProxyConfiguration other_ap = config;
  other_ap.ap.tcp.domains = {"ap.example"};
  controller().SetProxyConfiguration(config);
  // Differs from the held configuration only in its access point lists. For a manager built from
  // given servers this counts as no change, so the same manager object must remain.
  controller().SetProxyConfiguration(other_ap);
  EXPECT_EQ(controller().manager(), manager);
  // The clock, the client and the idle check are reached through the concrete TCP manager, not
  // through IProxyManager.
  auto* tcp = dynamic_cast<ProxyManagerTcp*>(manager);
  ASSERT_NE(tcp, nullptr);
  tcp->SetClock([this] { return now_; });
  int passes = 0;
  // Lets the loop run until the condition has been asked six times, which gives an unwanted
  // connection the chance to show up. Without it, the zero accepted connections would prove
  // little.
  Run([&] { return ++passes > 5; });
  EXPECT_EQ(peer.accepted(), 0);
  // One entry after three configuration calls: the two repeats raised no signal.
  EXPECT_EQ(reasons_, std::vector<int>{11});

  CreateOne();
  ASSERT_TRUE(Run([&] { return helper_.GetProxyType() == 3; }));
  const std::string server = "127.0.0.1:" + std::to_string(peer.port());
  EXPECT_EQ(changes_, std::vector<std::string>{"0 -> 3 " + server});
  EXPECT_TRUE(HostLogHas("[pc] proxy changed from 0 -> 3, server: " +
                         commons::ip::to_desensitize_string(commons::ip::to_address("127.0.0.1", peer.port()))));
  // The second 11 comes with the proxy becoming ready.
  EXPECT_EQ(reasons_, (std::vector<int>{11, 11}));
  // A repeated ready report changes nothing but is still announced.
  tcp->OnConnected();
  EXPECT_EQ(reasons_, (std::vector<int>{11, 11, 11}));
  EXPECT_EQ(changes_.size(), 1u);

  // Quiet for exactly the interval keeps the proxy; one millisecond more stops it.
  const uint64_t last = tcp->client()->LastTransportSendTs();
  now_ = last + 10000;
  tcp->OnCheckStopProxy();
  EXPECT_EQ(helper_.GetProxyType(), 3);
  now_ = last + 10001;
  tcp->OnCheckStopProxy();
  EXPECT_EQ(helper_.GetProxyType(), 0);
  EXPECT_EQ(changes_.back(), "3 -> 0 ");
  // Stopping also drops the client, so the next start has to open a new connection and log in
  // again.
  EXPECT_EQ(tcp->client(), nullptr);

  CreateOne();
  // Waits for the second login frame as well as the type, because both sids are read right after.
  ASSERT_TRUE(Run([&] { return helper_.GetProxyType() == 3 && Sids(peer).size() == 2; }));
  auto sids = Sids(peer);
  EXPECT_TRUE(IsUuid4(sids[0])) << sids[0];
  EXPECT_TRUE(IsUuid4(sids[1])) << sids[1];
  // Each start makes its own sid, unlike a reconnect within one start, which keeps it.
  EXPECT_NE(sids[0], sids[1]);
  EXPECT_EQ(peer.accepted(), 2);
}

TEST_F(ProxyControllerTest, ARefusedLoginIsAnInterruptionAndTheProxyIsSelectedAgainOnANewConnection) {
  testing::TcpProxyPeer peer(testing::TcpProxyScript::refusing_login(5));
  controller().SetProxyConfiguration(Config(12, {"127.0.0.1"}, peer.port()));
  CreateOne();
  // The refused client is dropped inside the dispatch of its own answer.
  ASSERT_TRUE(Run([&] { return peer.accepted() >= 3 && Sids(peer).size() >= 3; }));
  // A refused login never counts as ready, so the proxy type stays 0 although connections keep
  // coming.
  EXPECT_EQ(helper_.GetProxyType(), 0);
  // The first reason comes from setting the configuration, the second from the first refusal.
  // Later entries depend on how many attempts fit into the run, so they are not compared.
  EXPECT_EQ(reasons_[0], 11);
  EXPECT_EQ(reasons_[1], 2);
  auto sids = Sids(peer);
  EXPECT_EQ(sids[0], sids[2]);  // one start, one sid, however often it reconnects
}

TEST_F(ProxyControllerTest, TransportsCreatedWhileTheTcpProxyIsUpRunThroughIt) {
  testing::TcpProxyPeer peer;
  testing::UdpEchoPeer echo;
  controller().SetProxyConfiguration(Config(12, {"127.0.0.1"}, peer.port()));
  CreateOne();
  ASSERT_TRUE(Run([&] { return helper_.GetProxyType() == 3; }));

  INetworkTransport* udp = helper_.CreateUdpTransport(&observer_, false, nullptr, true);
  ASSERT_NE(udp, nullptr);
  EXPECT_EQ(udp->Type(), kTransportUdpTcpProxy);
  CountingListener listener;
  // A listening UDP transport takes the same route as a connecting one and has the same type.
  INetworkTransport* listening = helper_.CreateUdpServerTransport(&observer_, &listener);
  ASSERT_NE(listening, nullptr);
  EXPECT_EQ(listening->Type(), kTransportUdpTcpProxy);
  INetworkTransport* tcp = helper_.CreateTcpTransport(&observer_, false, false, nullptr, {});
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->Type(), kTransportTcpTcpProxy);
  // Direct requests stay direct.
  INetworkTransport* direct = helper_.CreateTcpTransport(&observer_, true, false, nullptr, {});
  EXPECT_EQ(direct->Type(), kTransportTcp);

  ASSERT_TRUE(udp->Connect(commons::ip::to_address("127.0.0.1", echo.port())));
  ASSERT_TRUE(Run([&] { return !observer_.events.empty(); }));
  // The transports share one observer, but only udp was told to connect, so the single event is
  // its own.
  EXPECT_EQ(observer_.events, std::vector<std::string>{"connect"});
  EXPECT_EQ(listener.calls, 0);
  // The transports are raw pointers handed to the test, and Destroy is how they are given back. It
  // runs while the helper and the observers still exist.
  for (auto* t : {udp, listening, tcp, direct}) t->Destroy();
}

TEST_F(ProxyControllerTest, AUdpProxyInUseSendsTcpDirectEvenWhenOnlyProxiesAreAllowed) {
  testing::UdpProxyPeer relay;
  ProxyConfiguration config = Config(0, {"127.0.0.1"}, relay.port());
  config.proxy_only = true;
  controller().SetProxyConfiguration(config);
  // No proxy is up and a direct connection is not allowed, so the result is null rather than a
  // direct transport.
  EXPECT_EQ(helper_.CreateTcpTransport(&observer_, false, false, nullptr, {}), nullptr);  // not started yet
  // The relay is ready within its start, so the very transport that starts it already runs through
  // it, and type 2 is visible without running the loop.
  INetworkTransport* udp = helper_.CreateUdpTransport(&observer_, false, nullptr, true);
  ASSERT_NE(udp, nullptr);
  EXPECT_EQ(helper_.GetProxyType(), 2);
  EXPECT_TRUE(helper_.LinkAllocator()->IsProxySet());
  EXPECT_EQ(udp->Type(), kTransportUdpProxy);
  // The same call that returned null above now succeeds: with the UDP relay in use, TCP goes
  // direct even though proxy_only is set.
  INetworkTransport* tcp = helper_.CreateTcpTransport(&observer_, false, false, nullptr, {});
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->Type(), kTransportTcp);
  EXPECT_EQ(changes_, std::vector<std::string>{"0 -> 2 127.0.0.1:" + std::to_string(relay.port())});
  udp->Destroy();
  tcp->Destroy();
}

TEST_F(ProxyControllerTest, TheFallbackReplacesOnlyNoneOrTheAutomaticProxy) {
  ProxyConfiguration automatic = Config(16, {"ap.example"}, 443);
  // Configuration types and transport types are different numbers: type 13 here yields a manager
  // of transport type 4, whereas configuration type 4 below yields no manager at all.
  controller().SetProxy(Config(13, {"ap.example"}, 443));  // nothing held yet: taken
  ASSERT_NE(controller().manager(), nullptr);
  EXPECT_EQ(controller().manager()->TransportType(), 4u);
  // The held manager is not the automatic one, so the fallback is ignored.
  controller().SetProxy(automatic);
  EXPECT_EQ(controller().manager()->TransportType(), 4u);

  // SetProxyConfiguration is not bound by the fallback rule and replaces the held manager. That
  // puts the automatic one in place for the next step.
  controller().SetProxyConfiguration(automatic);
  // Now the fallback applies, and as its type makes no manager, none is left. The following call
  // then shows that an empty place is filled again.
  controller().SetProxy(Config(4, {}, 0));
  EXPECT_EQ(controller().manager(), nullptr);
  controller().SetProxy(automatic);
  ASSERT_NE(controller().manager(), nullptr);
  EXPECT_EQ(controller().manager()->TransportType(), 5u);
}

}  // namespace
}  // namespace transport
}  // namespace kelto
