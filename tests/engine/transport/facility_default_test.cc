/*
 * Checks the default facility table, through which transport code gets timers, UDP and TCP
 * sockets, relay clients and logging. A test starts an operation on an object from the table, then
 * runs the loop until a callback has recorded the outcome in a plain struct. The log tests watch
 * which host receives the engine's lines as tables come and go: the newest table holds the
 * process-wide log, and destroying it hands the log back to the one before. Objects are destroyed
 * before their table, and tables before their loop.
 */
#include "engine/transport/facility_default.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/facilities/facility_log.h"
#include "engine/transport/transport_delegate_interop.h"
#include "engine/utils/log/logging.h"
#include "testing/engine/loopback_sockets.h"
#include "testing/engine/tcp_peers.h"
#include "testing/engine/udp_peers.h"
#include "tests/engine/transport/transport_test_support.h"

namespace kelto {
namespace transport {
namespace {

using testsupport::FacilityFixture;
using testsupport::HostLog;
using testsupport::HostLogHas;

// Ports that were free a moment ago on 127.0.0.1.
std::vector<uint16_t> FreePorts(size_t count) {
  std::vector<uint16_t> ports;
  // The helper may name the same port twice, so duplicates are skipped until count different ones
  // are found.
  while (ports.size() < count) {
    const uint16_t port = testing::unused_loopback_port(SOCK_DGRAM);
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  }
  return ports;
}

// The two lists run in step: from[i] is the sender of data[i], written as "ip:port".
struct UdpInbox {
  std::vector<std::string> data;
  std::vector<std::string> from;
};

void RecordDatagram(rte_tp_udp_t*, const char* ip, unsigned short port, const char* data, unsigned long len,
                    void* user) {
  auto* inbox = static_cast<UdpInbox*>(user);
  // Built from pointer and length because a datagram may hold zero bytes and need not end in one.
  inbox->data.emplace_back(data, len);
  inbox->from.push_back(std::string(ip) + ":" + std::to_string(port));
}

// Serves timers, UDP and TCP sockets and relay clients alike by reading the object as an
// rte_tp_object_t; that part must therefore sit at the start of each.
void Destroy(void* object) {
  auto* base = static_cast<rte_tp_object_t*>(object);
  base->destroy(base);
}

TEST(FacilityDefaultTest, MissingLoopOrConfigGivesNoTableAndNullTextsReadEmpty) {
  rte_facility_default_config_t config{};
  EXPECT_EQ(rte_facility_delegate_create_default(nullptr, &config), nullptr);
  rte_runloop_t* loop = rte_runloop_create(nullptr);
  EXPECT_EQ(rte_facility_delegate_create_default(loop, nullptr), nullptr);
  rte_runloop_destroy(loop);
  rte_facility_delegate_destroy(nullptr);

  FacilityFixture f;
  EXPECT_STREQ(f.table()->get_area(f.table()), "");
  EXPECT_STREQ(f.table()->get_appid(f.table()), "app");
  EXPECT_EQ(f.table()->get_network_type(f.table()), 1);
}

TEST(FacilityDefaultTest, EngineLogLinesReachTheHostUntilTheTableIsDestroyed) {
  {
    // Lives only inside this block, so the log line after it finds no table to carry it.
    FacilityFixture f;
    logging::Log(2, "engine line %d", 1);
    EXPECT_TRUE(HostLogHas("engine line 1"));
  }
  HostLog().clear();
  logging::Log(2, "engine line %d", 2);
  EXPECT_TRUE(HostLog().empty());
}

TEST(FacilityDefaultTest, ATableWithoutALogWriterHasNoEngineLineBuiltUntilItGoes) {
  rte_runloop_t* loop = rte_runloop_create(nullptr);
  rte_facility_default_config_t config{};
  config.appid = "quiet";
  {
    FacilityFixture f;
    EXPECT_TRUE(logging::WillLog(2));
    // The newest table takes over the engine log. This one has no log_write, so WillLog turns
    // false for the severities tried although the older table could still write; destroying it
    // gives the log back.
    rte_facility_delegate_t* quiet = rte_facility_delegate_create_default(loop, &config);
    for (logging::Severity severity : {0, 2, 4}) EXPECT_FALSE(logging::WillLog(severity)) << severity;
    rte_facility_delegate_destroy(quiet);
    EXPECT_TRUE(logging::WillLog(2));
    logging::Log(2, "after the quiet table %d", 1);
    EXPECT_TRUE(HostLogHas("after the quiet table 1"));
  }
  rte_runloop_destroy(loop);
}

// Levels a host's gate was asked about.
std::vector<int>& AskedLevels() {
  static std::vector<int> levels;
  return levels;
}

int WouldWriteAll(rte_tp_log_level_t level) {
  const int read = level;
  AskedLevels().push_back(read);
  return 1;
}

// Every engine severity, also the failed checks' 4 and values no part uses, reaches the host as one of its four
// levels, whichever road the line takes: the engine's log, a logger over the host's table and the facilities' writer.
// The host's gate is asked about the level the line then gets.
TEST(FacilityDefaultTest, EveryEngineSeverityReachesTheHostAsOneOfItsLevels) {
  // Severities 0 to 3 map one to one onto the host's levels; -1 falls in with 0, and 4 and 5 fall
  // in with 3.
  const std::vector<std::pair<int, int>> severities = {{-1, RTE_TP_LOG_DEBUG}, {0, RTE_TP_LOG_DEBUG},
                                                       {1, RTE_TP_LOG_INFO},   {2, RTE_TP_LOG_WARNING},
                                                       {3, RTE_TP_LOG_ERROR},  {4, RTE_TP_LOG_ERROR},
                                                       {5, RTE_TP_LOG_ERROR}};
  rte_runloop_t* loop = rte_runloop_create(nullptr);
  rte_facility_default_config_t config{};
  config.log_write = testsupport::RecordLine;
  config.log_would_write = WouldWriteAll;
  rte_facility_delegate_t* table = rte_facility_delegate_create_default(loop, &config);
  ASSERT_NE(table, nullptr);
  TransportDelegateInteropImpl interop(table);
  // Cleared once the table exists, so lines from its creation or from earlier tests do not enter
  // the comparison.
  testsupport::HostLevelLog().clear();
  AskedLevels().clear();
  std::vector<std::pair<int, std::string>> expected;
  std::vector<int> asked;
  for (const auto& severity : severities) {
    const std::string at = std::to_string(severity.first);
    // One question per severity, from WillLog alone: the three writes that follow do not ask the
    // gate again, so 7 questions stand against 21 lines.
    asked.push_back(severity.second);
    EXPECT_TRUE(logging::WillLog(severity.first));
    logging::Log(severity.first, "engine %d", severity.first);
    interop.GetLogger()->Write(static_cast<LogLevel>(severity.first), "logger %d", severity.first);
    FacilityLog(table, severity.first, "facility %d", severity.first);
    // Must follow the order of the three calls above, as the logs are compared entry by entry.
    for (const char* road : {"engine ", "logger ", "facility "}) expected.emplace_back(severity.second, road + at);
  }
  EXPECT_EQ(testsupport::HostLevelLog(), expected);
  EXPECT_EQ(AskedLevels(), asked);
  rte_facility_delegate_destroy(table);
  rte_runloop_destroy(loop);
}

std::vector<std::string>& OtherHostLog() {
  static std::vector<std::string> lines;
  return lines;
}

void RecordOtherLine(rte_facility_delegate_t*, rte_tp_log_level_t, const char* format, va_list args) {
  char line[256];
  std::vsnprintf(line, sizeof(line), format, args);
  OtherHostLog().push_back(line);
}

// Two facility tables in one process (the bridges' and the acceleration service's): destroying either leaves the
// engine log with the other one.
TEST(FacilityDefaultTest, TwoTablesKeepTheEngineLogWhicheverIsDestroyedFirst) {
  rte_runloop_t* loop = rte_runloop_create(nullptr);
  rte_facility_default_config_t config{};
  config.appid = "other";
  config.log_write = RecordOtherLine;
  // In the first round the fixture's table is the older one and goes while other is the newest. In
  // the second a third table is stacked on top and removed, which hands the log back to other, and
  // then the oldest goes from underneath. In both, other alone must receive the line.
  for (bool older_goes_first : {true, false}) {
    SCOPED_TRACE(older_goes_first);
    OtherHostLog().clear();
    rte_facility_delegate_t* other = nullptr;
    {
      auto fixture = std::make_unique<FacilityFixture>();
      if (older_goes_first) {
        other = rte_facility_delegate_create_default(loop, &config);
        fixture.reset();  // the older table goes; the newer one keeps the log
      } else {
        other = rte_facility_delegate_create_default(loop, &config);
        rte_facility_delegate_t* newest = rte_facility_delegate_create_default(loop, &config);
        rte_facility_delegate_destroy(newest);
        fixture.reset();
      }
      logging::Log(2, "kept %d", 1);
    }
    EXPECT_EQ(OtherHostLog(), std::vector<std::string>{"kept 1"});
    EXPECT_FALSE(HostLogHas("kept 1"));
    rte_facility_delegate_destroy(other);
    // other is gone as well now, so this line must not be added to its host's list.
    logging::Log(2, "kept %d", 2);
    EXPECT_EQ(OtherHostLog(), std::vector<std::string>{"kept 1"});
  }
  rte_runloop_destroy(loop);
}

struct TimerCalls {
  std::vector<void*> users;
};

TEST(FacilityDefaultTest, TimerRunsOnlyAfterStartAndAStoppedTimerCallsNothing) {
  FacilityFixture f;
  TimerCalls calls;
  auto on_timer = [](rte_tp_timer_t*, void* user) { static_cast<TimerCalls*>(user)->users.push_back(user); };
  // Never started, so a call from it would push the count past 1.
  rte_tp_timer_t* idle = f.table()->timer_create(f.table(), on_timer, 1, 1);
  rte_tp_timer_t* timer = f.table()->timer_create(f.table(), on_timer, 1, 0);
  timer->start(timer, &calls);
  ASSERT_TRUE(f.RunUntil([&] { return calls.users.size() == 1; }));
  EXPECT_EQ(calls.users[0], &calls);
  timer->stop(timer);
  // A stopped timer stays stopped: this start must not bring a second call.
  timer->start(timer, &calls);
  int ticks = 0;
  // The condition turns true on its 21st check, which keeps the loop going for a while so that a
  // stray call can show.
  f.RunUntil([&] { return ++ticks > 20; });
  EXPECT_EQ(calls.users.size(), 1u);
  Destroy(timer);
  Destroy(idle);
}

TEST(FacilityDefaultTest, PortListIsUsedAloneAndAnEmptyListFallsBackToTheRange) {
  const std::vector<uint16_t> ports = FreePorts(3);
  // The list names three ports and a range is given too. Four sockets try to bind, and the fourth
  // shows that the range is not used once the list runs out.
  FacilityFixture f(ports, 8086, 50086);
  std::set<uint16_t> lent;
  std::vector<rte_tp_udp_t*> udps;
  for (int i = 0; i < 4; ++i) {
    rte_tp_udp_t* udp = f.table()->udp_create(f.table(), nullptr, nullptr, nullptr);
    if (udp->bind(udp, AF_INET)) lent.insert(udp->get_local_port(udp));
    udps.push_back(udp);
  }
  EXPECT_EQ(lent, std::set<uint16_t>(ports.begin(), ports.end()));
  EXPECT_EQ(udps[3]->binded(udps[3]), 0);
  for (auto* udp : udps) Destroy(udp);

  const uint16_t single = FreePorts(1)[0];
  const uint16_t list[1] = {1};
  rte_runloop_t* loop = rte_runloop_create(nullptr);
  rte_facility_default_config_t config{};
  config.port_list = list;
  // A count of 0 makes the list empty although the pointer is set. The range holds a single port,
  // so the bound port can be predicted.
  config.port_count = 0;
  config.port_range_min = single;
  config.port_range_max = single;
  rte_facility_delegate_t* table = rte_facility_delegate_create_default(loop, &config);
  rte_tp_udp_t* udp = table->udp_create(table, nullptr, nullptr, nullptr);
  ASSERT_EQ(udp->bind(udp, AF_INET), 1);
  EXPECT_EQ(udp->get_local_port(udp), single);
  Destroy(udp);
  rte_facility_delegate_destroy(table);
  rte_runloop_destroy(loop);
}

TEST(FacilityDefaultTest, UdpEnforcesTheMtuAndDropsTooShortDatagrams) {
  testing::UdpEchoPeer peer;
  FacilityFixture f;
  UdpInbox inbox;
  rte_tp_udp_t* udp = f.table()->udp_create(f.table(), RecordDatagram, nullptr, &inbox);
  ASSERT_EQ(udp->bind_ip(udp, AF_INET, "127.0.0.1"), 1);
  EXPECT_STREQ(udp->get_local_ip(udp), "127.0.0.1");
  const std::string big(1501, 'b'), max(1500, 'm');
  // The limit is 1500 bytes of payload: 1501 is refused with -7, and 1500 goes out and comes back
  // whole.
  EXPECT_EQ(udp->send_buffer(udp, "127.0.0.1", peer.port(), big.data(), big.size()), -7);
  EXPECT_EQ(udp->send_buffer(udp, "127.0.0.1", peer.port(), max.data(), max.size()), 0);
  ASSERT_TRUE(f.RunUntil([&] { return inbox.data.size() == 1; }));
  EXPECT_EQ(inbox.data[0], max);
  EXPECT_EQ(inbox.from[0], "127.0.0.1:" + std::to_string(peer.port()));

  peer.send_to(udp->get_local_port(udp), big);
  peer.send_to(udp->get_local_port(udp), "ab");
  // Sent last, so its arrival is the cue to check the other two: 1501 bytes is over the limit and
  // 2 bytes is too short, while 3 is enough.
  peer.send_to(udp->get_local_port(udp), "abc");
  ASSERT_TRUE(f.RunUntil([&] { return inbox.data.size() == 2; }));
  EXPECT_EQ(inbox.data[1], "abc");
  EXPECT_TRUE(HostLogHas("udp_server receive 1501 packet > MTU, dismiss"));
  EXPECT_TRUE(HostLogHas("udp server received 2 bytes, too short"));
  Destroy(udp);
}

TEST(FacilityDefaultTest, UdpSendsReachEachAddressInTurnWhenTheDestinationAlternates) {
  testing::UdpEchoPeer a, b;
  FacilityFixture f;
  UdpInbox inbox;
  rte_tp_udp_t* udp = f.table()->udp_create(f.table(), RecordDatagram, nullptr, &inbox);
  ASSERT_EQ(udp->bind_ip(udp, AF_INET, "127.0.0.1"), 1);
  // Covers a repeated destination as well as changes in both directions, so an address wrongly
  // kept from the previous send would show.
  const std::vector<const testing::UdpEchoPeer*> order = {&a, &a, &b, &a, &b, &b};
  std::vector<std::string> expected;
  for (size_t i = 0; i < order.size(); ++i) {
    const std::string bytes = "to" + std::to_string(i);
    ASSERT_EQ(udp->send_buffer(udp, "127.0.0.1", order[i]->port(), bytes.data(), bytes.size()), 0);
    expected.push_back("127.0.0.1:" + std::to_string(order[i]->port()) + " " + bytes);
  }
  ASSERT_TRUE(f.RunUntil([&] { return inbox.data.size() == order.size(); }));
  // Each peer echoes what it got; replies from one peer keep their order, so compare per source.
  std::vector<std::string> got;
  for (size_t i = 0; i < inbox.data.size(); ++i) got.push_back(inbox.from[i] + " " + inbox.data[i]);
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  Destroy(udp);
}

TEST(FacilityDefaultTest, RelayDatagramsCarryTheHeaderAndShortRepliesAreRefused) {
  testing::UdpEchoPeer echo;
  testing::UdpProxyPeer relay;
  FacilityFixture f;
  UdpInbox inbox;
  rte_tp_udp_t* udp = f.table()->udp_create(f.table(), RecordDatagram, nullptr, &inbox);
  ASSERT_EQ(udp->bind_ip(udp, AF_INET, "127.0.0.1"), 1);
  rte_tp_sock5_client_t* socks = f.table()->sock5_client_create(f.table(), "127.0.0.1", relay.port());
  socks->set_connection_id(socks, 0x01020304);
  socks->set_wan_ip(socks, nullptr);
  EXPECT_STREQ(socks->get_wan_ip(socks), "");
  // From here on sends go to the relay, with the real destination in a header before the payload.
  ASSERT_EQ(udp->set_proxy_server(udp, socks), 1);
  ASSERT_EQ(udp->send_buffer(udp, "127.0.0.1", echo.port(), "hello", 5), 0);
  ASSERT_TRUE(f.RunUntil([&] { return inbox.data.size() == 1; }));
  EXPECT_EQ(inbox.data[0], "hello");
  // The callback is given the echo peer as the source, not the relay that the packet came from.
  EXPECT_EQ(inbox.from[0], "127.0.0.1:" + std::to_string(echo.port()));
  ASSERT_EQ(relay.from_client().size(), 1u);
  // 04 03 02 01: connection id in host order; 7f 00 00 01: 127.0.0.1; then the echo peer's port, big-endian.
  const std::string header = relay.from_client()[0].substr(0, 10);
  const std::string expected = std::string("\x04\x03\x02\x01\x7f\x00\x00\x01", 8) +
                               std::string(1, static_cast<char>(echo.port() >> 8)) +
                               std::string(1, static_cast<char>(echo.port() & 0xff));
  EXPECT_EQ(header, expected);

  relay.send_to_client(std::string("\x00\x00\x00\x00\x0a\x00\x00\x09\x00\x35", 10));
  relay.send_to_client(std::string("\x00\x00\x00\x00\x0a\x00\x00\x09\x00\x35Z", 11));
  ASSERT_TRUE(f.RunUntil([&] { return inbox.data.size() == 2; }));
  EXPECT_EQ(inbox.data[1], "Z");
  EXPECT_EQ(inbox.from[1], "10.0.0.9:53");
  Destroy(udp);
  Destroy(socks);
}

// Shared with the callbacks of MakeTcp through the user pointer. tcp doubles as a signal: the data
// callback clears it once it has destroyed the client, and the test waits for that.
struct TcpState {
  rte_facility_delegate_t* table = nullptr;
  int connects = 0;
  int failures = 0;
  std::string received;
  bool destroy_in_data = false;
  rte_tp_tcp_t* tcp = nullptr;
};

rte_tp_tcp_t* MakeTcp(TcpState* state, uint16_t port) {
  return state->table->tcp_create(
      state->table, "127.0.0.1", port,
      [](rte_tp_tcp_t*, int connected, void* user) {
        auto* s = static_cast<TcpState*>(user);
        (connected ? s->connects : s->failures)++;
      },
      [](rte_tp_tcp_t* tcp, const char* data, unsigned long len, void* user) -> int {
        auto* s = static_cast<TcpState*>(user);
        // A result of 0 or less means there is no frame to take and goes back unchanged; otherwise
        // the return value tells the client how many bytes were used.
        const int size = commons::slice_frame(data, len);
        if (size <= 0) return size;
        s->received.append(data, static_cast<size_t>(size));
        if (s->destroy_in_data) {
          tcp->disconnect(tcp, 1);
          // The client ends inside its own callback, so tcp must not be used after this; the
          // remaining lines need only the state and the local size.
          Destroy(tcp);
          s->tcp = nullptr;
        }
        return size;
      },
      nullptr, state);
}

TEST(FacilityDefaultTest, TcpClientEchoesFramesAndDisconnectInsideItsDataCallbackEndsItOnce) {
  testing::FramedTcpServer server;
  FacilityFixture f;
  TcpState state;
  state.table = f.table();
  state.tcp = MakeTcp(&state, server.port());
  ASSERT_EQ(state.tcp->connect(state.tcp), 1);
  // A second connect while the first is under way also returns 1, but it is ignored and leaves
  // only a log line.
  EXPECT_EQ(state.tcp->connect(state.tcp), 1);
  EXPECT_TRUE(HostLogHas("ignore tcp_client connect @ status 1"));
  ASSERT_TRUE(f.RunUntil([&] { return state.connects == 1; }));
  EXPECT_EQ(state.tcp->send_buffer(state.tcp, "", 0), -14);
  // 07 00: length 7; 01 00 server type; 02 00 uri; "x" body.
  const std::string frame("\x07\x00\x01\x00\x02\x00x", 7);
  // Two frames in one write: the first reply ends the client, the second is never delivered.
  const std::string two = frame + frame;
  state.destroy_in_data = true;
  ASSERT_EQ(state.tcp->send_buffer(state.tcp, two.data(), two.size()), 0);
  ASSERT_TRUE(f.RunUntil([&] { return state.tcp == nullptr; }));
  // Runs what is still pending, so a second frame delivered late would show up in received.
  f.RunReady();
  EXPECT_EQ(state.received, frame);
}

TEST(FacilityDefaultTest, RefusedTcpConnectReportsOneFailureAfterConnectReturned) {
  const uint16_t closed_port = testing::unused_loopback_port(SOCK_STREAM);
  FacilityFixture f;
  TcpState state;
  state.table = f.table();
  rte_tp_tcp_t* tcp = MakeTcp(&state, closed_port);
  ASSERT_EQ(tcp->connect(tcp), 1);
  // connect only starts the attempt and returns 1; the refusal comes through the callback once the
  // loop runs, so the caller is not called back from inside connect.
  EXPECT_EQ(state.failures, 0);
  ASSERT_TRUE(f.RunUntil([&] { return state.failures == 1; }));
  EXPECT_EQ(tcp->is_connected(tcp), 0);
  Destroy(tcp);
}

}  // namespace
}  // namespace transport
}  // namespace kelto
