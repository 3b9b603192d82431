/*
 * Drives the C transport interface over loopback sockets, from plain UDP and TCP through TLS to
 * links carried by a TCP proxy. An Events record travels as the user pointer, and the callbacks
 * write connects, errors and messages into it. A test creates a transport from the fixture's
 * factory, connects it and turns the loop with RunUntil until the record or a peer shows the
 * awaited result. Connect outcomes arrive on a later turn of the loop, so checks made straight
 * after a connect call see the state before them.
 */
#include "engine/transport/rte_kltp.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/transport/network_transport_helper.h"
#include "engine/transport/proxy_configuration.h"
#include "engine/utils/crypto/rte_crypto.h"
#include "testing/engine/loopback_sockets.h"
#include "testing/engine/raw_udp_peer.h"
#include "testing/engine/tcp_peers.h"
#include "testing/engine/tcp_proxy_peer.h"
#include "testing/engine/test_ca.h"
#include "testing/engine/tls_frame_echo_peer.h"
#include "testing/engine/udp_peers.h"
#include "tests/engine/transport/transport_test_support.h"

namespace kelto {
namespace transport {
namespace {

using testsupport::FacilityFixture;
using testsupport::HostLogHas;

// What a handle reported, in order.
struct Events {
  std::vector<std::string> log;
  std::vector<std::string> messages;
  // Makes OnFrame destroy the transport from within its own data callback; it takes effect only
  // when handle is set too.
  bool destroy_in_data = false;
  // OnFrame clears this after destroying the transport, which is how a test learns that the
  // destroy has happened.
  rte_kltp_t* handle = nullptr;
  bool in_connect = false;
};

void OnConnect(rte_kltp_t*, int connected, void* user) {
  auto* e = static_cast<Events*>(user);
  e->log.push_back(std::string("connect ") + (connected ? "1" : "0") + (e->in_connect ? " inside" : ""));
}

void OnError(rte_kltp_t*, int error, void* user) {
  static_cast<Events*>(user)->log.push_back("error " + std::to_string(error));
}

// Frames by their u16 little-endian total length.
int OnFrame(rte_kltp_t* t, const char* data, size_t len, void* user) {
  auto* e = static_cast<Events*>(user);
  const int size = commons::slice_frame(data, len);
  // Without a whole frame there is nothing to record, so the result goes back to the transport
  // unchanged.
  if (size <= 0) return size;
  // The bytes are copied out before the transport that delivered them may be destroyed below.
  e->messages.emplace_back(data, static_cast<size_t>(size));
  if (e->destroy_in_data && e->handle == t) {
    rte_kltp_destroy(t);
    e->handle = nullptr;
  }
  // The transport may be gone by now, so from here on only locals are used.
  return size;
}

// Takes the whole datagram as one message and reports all of it consumed. UDP keeps message
// boundaries, so no length prefix is needed as in OnFrame.
int OnDatagram(rte_kltp_t*, const char* data, size_t len, void* user) {
  static_cast<Events*>(user)->messages.emplace_back(data, len);
  return static_cast<int>(len);
}

const rte_kltp_observer_t kStream = {OnConnect, OnError, OnFrame};
const rte_kltp_observer_t kDatagram = {OnConnect, OnError, OnDatagram};

class KltpTest : public ::testing::Test {
 protected:
  // Local UDP ports come from a wide range; a taken one costs a retry.
  KltpTest() : facility_({}, 40000, 60000), factory_(rte_kltp_factory_create(facility_.table())) {}
  // The body runs before the members are destroyed, so the factory ends while the facility whose
  // table it was built from is still there. A test that has already destroyed the factory leaves
  // null here, which the call accepts.
  ~KltpTest() override { rte_kltp_factory_destroy(factory_); }

  // Every wait here ends on its event; the bound only has to outlast a TLS handshake under the sanitizers on a
  // loaded machine.
  bool RunUntil(const std::function<bool()>& done) { return facility_.RunUntil(done, 60000); }

  // Must stay declared before factory_: members are built in declaration order, and the factory is
  // created from this one's table.
  FacilityFixture facility_;
  rte_kltp_factory_t* factory_;
};

// On a null handle, calls with a status, the type and the descriptor answer -1, the connected flag
// and the binding port answer 0, and the text getters answer an empty string instead of null.
TEST_F(KltpTest, NullHandlesAnswerNeutrallyAndTypePredicatesFollowTheKinds) {
  EXPECT_EQ(rte_kltp_factory_create(nullptr), nullptr);
  EXPECT_EQ(rte_kltp_factory_get_proxy_type(nullptr), -1);
  EXPECT_EQ(rte_kltp_factory_set_proxy_config(nullptr, nullptr), -1);
  EXPECT_EQ(rte_kltp_connect(nullptr, "127.0.0.1", 1), -1);
  EXPECT_EQ(rte_kltp_send_buffer(nullptr, "x", 1), -1);
  EXPECT_EQ(rte_kltp_send_packet(nullptr, nullptr), -1);
  EXPECT_EQ(rte_kltp_get_type(nullptr), -1);
  EXPECT_EQ(rte_kltp_get_fd(nullptr), -1);
  EXPECT_EQ(rte_kltp_is_connected(nullptr), 0);
  EXPECT_EQ(rte_kltp_get_binding_port(nullptr), 0);
  EXPECT_STREQ(rte_kltp_remote_ip(nullptr), "");
  EXPECT_STREQ(rte_kltp_get_wan_ip(nullptr), "");
  rte_kltp_destroy(nullptr);
  rte_kltp_factory_destroy(nullptr);
  rte_kltp_factory_set_local_ip(factory_, nullptr);
  // Creation refuses a null observer, whereas rte_kltp_set_observer accepts one later to silence a
  // transport.
  EXPECT_EQ(rte_kltp_create_udp(factory_, nullptr, 1, nullptr, 1, nullptr), nullptr);
  EXPECT_EQ(rte_kltp_create_tcp(factory_, nullptr, 1, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(rte_kltp_create_kut(factory_, nullptr, 1, 1, nullptr), nullptr);
  EXPECT_EQ(rte_kltp_factory_get_proxy_type(factory_), 0);
  // Null is a valid configuration on a real factory and returns 0; the -1 above came from the null
  // factory.
  EXPECT_EQ(rte_kltp_factory_set_proxy_config(factory_, nullptr), 0);

  struct Case {
    int type;
    int udp, tcp, kut;
    const char* name;
  };
  // The predicates overlap: type 5 counts as both UDP and kut. Type 3 counts as UDP although a TCP
  // proxy carries it. Types 6, 9 and 32 match no predicate and have an empty name.
  for (const Case& c : std::vector<Case>{{0, 1, 0, 0, "udp"},
                                         {1, 0, 1, 0, "tcp"},
                                         {2, 1, 0, 0, "udp-proxy"},
                                         {3, 1, 0, 0, "udp-tcpproxy"},
                                         {4, 0, 1, 0, "tcp-tcpproxy"},
                                         {5, 1, 0, 1, "kut"},
                                         {6, 0, 0, 0, ""},
                                         {9, 0, 0, 0, ""},
                                         {32, 0, 0, 0, ""}}) {
    EXPECT_EQ(rte_kltp_type_is_udp(c.type), c.udp) << c.type;
    EXPECT_EQ(rte_kltp_type_is_tcp(c.type), c.tcp) << c.type;
    EXPECT_EQ(rte_kltp_type_is_kut(c.type), c.kut) << c.type;
    EXPECT_EQ(NetworkTransportHelper::TransportTypeName(c.type), c.name);
  }
  const NetworkTransportConfiguration defaults;
  EXPECT_EQ(defaults.kind, 0u);
  EXPECT_EQ(defaults.proxy_type, 4u);
  EXPECT_EQ(defaults.transport_type, kTransportNone);
  EXPECT_TRUE(defaults.share_link && defaults.crypto);
  EXPECT_FALSE(defaults.use_tls || defaults.direct || defaults.proxy_only);
}

TEST_F(KltpTest, UdpTransportsShareALinkPerRemoteAndEnforceTheMtu) {
  testing::UdpEchoPeer a, b;
  Events ea, eb, ec;
  rte_kltp_t* ta = rte_kltp_create_udp(factory_, &kDatagram, 1, nullptr, 1, &ea);
  rte_kltp_t* tb = rte_kltp_create_udp(factory_, &kDatagram, 1, nullptr, 1, &eb);
  rte_kltp_t* tc = rte_kltp_create_udp(factory_, &kDatagram, 1, nullptr, 1, &ec);
  ASSERT_EQ(rte_kltp_connect(ta, "127.0.0.1", a.port()), 0);
  ASSERT_EQ(rte_kltp_connect(tb, "127.0.0.1", b.port()), 0);
  ASSERT_EQ(rte_kltp_connect(tc, "127.0.0.1", a.port()), 0);
  // Transports can share one socket while their remotes differ. The first and third both talk to
  // peer a, so they get separate sockets, which keeps the answers from a apart.
  EXPECT_EQ(rte_kltp_get_fd(ta), rte_kltp_get_fd(tb));
  EXPECT_NE(rte_kltp_get_fd(ta), rte_kltp_get_fd(tc));
  EXPECT_EQ(rte_kltp_get_type(ta), 0);
  EXPECT_EQ(rte_kltp_get_binding_port(ta), 0);
  EXPECT_EQ(ea.log.size(), 0u);  // the outcome comes on a later pass
  ASSERT_TRUE(RunUntil([&] { return ea.log.size() == 1 && eb.log.size() == 1 && ec.log.size() == 1; }));
  EXPECT_EQ(ea.log[0], "connect 1");

  // The limit includes 1500 itself: that size is accepted, and one byte more is refused with -7
  // before anything is sent.
  const std::string big(1501, 'b'), max(1500, 'm');
  EXPECT_EQ(rte_kltp_send_buffer(ta, big.data(), big.size()), -7);
  ASSERT_EQ(rte_kltp_send_buffer(ta, max.data(), max.size()), 0);
  ASSERT_EQ(rte_kltp_send_buffer(tb, "abc", 3), 0);
  ASSERT_TRUE(RunUntil([&] { return ea.messages.size() == 1 && eb.messages.size() == 1; }));
  EXPECT_EQ(ea.messages[0], max);
  EXPECT_EQ(eb.messages[0], "abc");
  // This transport talks to the same peer as the first one, yet the answer to the first must not
  // show up here.
  EXPECT_TRUE(ec.messages.empty());
  EXPECT_STREQ(rte_kltp_remote_ip(ta), "127.0.0.1");
  EXPECT_EQ(rte_kltp_remote_port(ta), a.port());
  rte_kltp_destroy(ta);
  rte_kltp_destroy(tb);
  rte_kltp_destroy(tc);
}

TEST(KltpPortTest, ASecondLinkWithoutAFreePortReportsAFailedConnectOnALaterPass) {
  const uint16_t single = testing::unused_loopback_port(SOCK_DGRAM);
  // Lowest and highest port are the same, so the first link takes the only port and leaves none
  // for the second.
  FacilityFixture facility({}, single, single);
  rte_kltp_factory_t* factory = rte_kltp_factory_create(facility.table());
  Events first, second;
  rte_kltp_t* a = rte_kltp_create_udp(factory, &kDatagram, 1, nullptr, 0, &first);
  rte_kltp_t* b = rte_kltp_create_udp(factory, &kDatagram, 1, nullptr, 0, &second);
  EXPECT_EQ(rte_kltp_connect(a, "127.0.0.1", 9), 0);
  // The failure shows twice: as -1 at once and as "connect 0" on a later turn. The check after
  // this one makes sure that the observer isn't called from inside the connect call.
  EXPECT_EQ(rte_kltp_connect(b, "127.0.0.1", 9), -1);
  EXPECT_TRUE(second.log.empty());
  ASSERT_TRUE(facility.RunUntil([&] { return first.log.size() == 1 && second.log.size() == 1; }));
  EXPECT_EQ(first.log[0], "connect 1");
  EXPECT_EQ(second.log[0], "connect 0");
  rte_kltp_destroy(a);
  rte_kltp_destroy(b);
  rte_kltp_factory_destroy(factory);
}

TEST_F(KltpTest, UdpProxySetOnTheFactoryWrapsDatagramsInTheRelayHeaderAndNullRemovesIt) {
  testing::UdpProxyPeer relay;
  testing::UdpEchoPeer echo;
  rte_tp_sock5_client_t* socks =
      facility_.table()->sock5_client_create(facility_.table(), "127.0.0.1", relay.port());
  Events e;
  // Set before the transport is created, so the type read below is already the relayed one.
  rte_kltp_factory_set_udp_proxy(factory_, socks);
  rte_kltp_t* t = rte_kltp_create_udp(factory_, &kDatagram, 1, nullptr, 1, &e);
  EXPECT_EQ(rte_kltp_get_type(t), 2);
  ASSERT_EQ(rte_kltp_connect(t, "127.0.0.1", echo.port()), 0);
  // Sent without waiting for the connect report: a UDP transport takes data as soon as connect has
  // returned 0.
  ASSERT_EQ(rte_kltp_send_buffer(t, "ping", 4), 0);
  ASSERT_TRUE(RunUntil([&] { return e.messages.size() == 1; }));
  // Connection id 1 (host order), 127.0.0.1 and the echo port (network order), then the payload.
  const char header[] = {1, 0, 0, 0, 127, 0, 0, 1, static_cast<char>(echo.port() >> 8),
                         static_cast<char>(echo.port() & 0xFF)};
  EXPECT_EQ(relay.from_client(), std::vector<std::string>{std::string(header, 10) + "ping"});
  EXPECT_EQ(echo.received(), std::vector<std::string>{"ping"});
  EXPECT_EQ(e.messages[0], "ping");
  rte_kltp_factory_set_udp_proxy(factory_, nullptr);
  // The type follows the factory's present setting, so the same live transport goes from 2 back to
  // 0 once the relay client is removed.
  EXPECT_EQ(rte_kltp_get_type(t), 0);
  rte_kltp_destroy(t);
  // The test created the relay client and ends it itself, last, after the factory has let go of it
  // and the transport is gone.
  socks->base.destroy(&socks->base);
}

TEST_F(KltpTest, LocalInterfaceIsRefusedWithItsWarning) {
  rte_kltp_factory_set_local_network_interface(factory_, "eth0");
  // The setter's result isn't checked here; the refusal is looked for in the host log.
  EXPECT_TRUE(HostLogHas("current os not support for setting local network interface"));
}

TEST_F(KltpTest, LocalIpBindsNewLinksAndCreationsReachTheCreatingObserver) {
  struct Created {
    std::vector<std::pair<void*, void*>> calls;
  } created;
  // A lambda without captures converts to a plain function pointer, so everything the callback
  // needs has to come in through its two pointers.
  static const rte_kltp_creating_observer_t kCreating = {[](void* ctx, void* user) {
    static_cast<Created*>(user)->calls.emplace_back(ctx, user);
  }};
  int ctx = 0;
  rte_kltp_factory_set_creating_observer(factory_, &ctx, &kCreating, &created);
  rte_kltp_factory_set_local_ip(factory_, "127.0.0.1");

  testing::UdpEchoPeer peer;
  Events e, s;
  rte_kltp_t* t = rte_kltp_create_udp(factory_, &kDatagram, 1, nullptr, 0, &e);
  rte_kltp_t* tcp = rte_kltp_create_tcp(factory_, &kStream, 1, 0, nullptr, nullptr, 0, &s);
  ASSERT_EQ(rte_kltp_connect(t, "127.0.0.1", peer.port()), 0);
  sockaddr_in local{};
  socklen_t size = sizeof(local);
  // Asks the socket itself for its bound address, so the check covers what reached the system and
  // not just what the factory stored.
  ASSERT_EQ(getsockname(rte_kltp_get_fd(t), reinterpret_cast<sockaddr*>(&local), &size), 0);
  EXPECT_EQ(ntohl(local.sin_addr.s_addr), INADDR_LOOPBACK);
  ASSERT_TRUE(RunUntil([&] { return e.log.size() == 1; }));
  EXPECT_EQ(e.log[0], "connect 1");
  ASSERT_EQ(rte_kltp_send_buffer(t, "ping", 4), 0);
  ASSERT_TRUE(RunUntil([&] { return e.messages.size() == 1; }));
  EXPECT_EQ(e.messages[0], "ping");
  // The adapter took the proxy controller's place; only datagram transports announce their creation.
  const std::vector<std::pair<void*, void*>> expected{{&ctx, &created}};
  EXPECT_EQ(created.calls, expected);

  // With a null record the next creation is no longer announced and the count stays at 1. It also
  // takes the pointers to this test's locals out of use, as the factory lives until the fixture
  // ends.
  rte_kltp_factory_set_creating_observer(factory_, nullptr, nullptr, nullptr);
  rte_kltp_t* later = rte_kltp_create_udp(factory_, &kDatagram, 1, nullptr, 0, &e);
  EXPECT_EQ(created.calls.size(), 1u);
  rte_kltp_destroy(later);
  rte_kltp_destroy(tcp);
  rte_kltp_destroy(t);
}

// Handed to AcceptAll as its context. The peer's address and the datagram offered go into
// peer_events, apart from the events of the listening transport itself.
struct Listener {
  int accepted_calls = 0;
  Events peer_events;
  std::vector<rte_kltp_t*> accepted;
};

// Accepts each peer offered by returning an observer for it, after noting the address and the
// first datagram as one text. The observer is static because the returned pointer is used after
// this function has ended.
const rte_kltp_observer_t* AcceptAll(void* ctx, const char* ip, unsigned short, const char* data, size_t len,
                                     void*) {
  static rte_kltp_observer_t observer = kDatagram;
  auto* listener = static_cast<Listener*>(ctx);
  ++listener->accepted_calls;
  listener->peer_events.messages.emplace_back(std::string(ip) + " " + std::string(data, len));
  return &observer;
}

TEST_F(KltpTest, ListeningTransportReportsItsPortAndEndsAcceptedPeersWithoutAnAcceptedCallback) {
  Listener listener;
  Events events;
  // The null second entry means that no callback takes over accepted peers, which is the case
  // under test.
  const rte_kltp_server_listener_t record = {AcceptAll, nullptr};
  rte_kltp_t* server = rte_kltp_create_udp_server(factory_, &kDatagram, &listener, &record, &events);
  ASSERT_NE(server, nullptr);
  // Port 0 leaves the choice to the system. The binding happens on a later turn of the loop, so
  // the port still reads 0 right after this call and the test has to wait for it.
  ASSERT_EQ(rte_kltp_connect(server, "127.0.0.1", 0), 0);
  EXPECT_EQ(rte_kltp_get_binding_port(server), 0);
  ASSERT_TRUE(RunUntil([&] { return rte_kltp_get_binding_port(server) != 0; }));
  testing::UdpEchoPeer client;
  client.send_to(rte_kltp_get_binding_port(server), "hello");
  ASSERT_TRUE(RunUntil([&] { return listener.accepted_calls == 1; }));
  // The accepted child was ended at once, so the same peer's next datagram is offered again as a new peer
  // instead of reaching a child.
  client.send_to(rte_kltp_get_binding_port(server), "again");
  ASSERT_TRUE(RunUntil([&] { return listener.accepted_calls == 2; }));
  EXPECT_EQ(listener.peer_events.messages, (std::vector<std::string>{"127.0.0.1 hello", "127.0.0.1 again"}));
  EXPECT_TRUE(client.received().empty());
  // Just the listener's own connect is reported here; the two offered peers leave no trace in its
  // events.
  EXPECT_EQ(events.log, std::vector<std::string>{"connect 1"});
  rte_kltp_destroy(server);
}

// A factory destroyed while transports made through it still connect, to a peer that never answers: a kut transport
// whose hello has left (its retransmission timer armed) and a UDP transport whose connect step is still pending. Both
// end with the factory: no hello follows, neither reports, and their handles, destroyed later, only free themselves.
TEST_F(KltpTest, DestroyingTheFactoryEndsTheTransportsStillAliveAndLeavesTheirHandlesEmpty) {
  kelto::testing::RawPeer silent;
  ASSERT_TRUE(silent.ok());
  Events kut_events, udp_events;
  rte_kltp_t* kut = rte_kltp_create_kut(factory_, &kStream, 1, 0, &kut_events);
  ASSERT_EQ(rte_kltp_connect(kut, "127.0.0.1", silent.port()), 0);
  ASSERT_TRUE(RunUntil([&] {
    // The peer's datagrams are read by this call, so the condition makes it on each pass before
    // looking at what has arrived.
    silent.Drain();
    return !silent.received().empty();
  }));
  // Taken as a baseline and not assumed to be one, so the later check asks only that no further
  // hello came.
  const size_t hellos = silent.received().size();
  rte_kltp_t* udp = rte_kltp_create_udp(factory_, &kDatagram, 1, nullptr, 0, &udp_events);
  // The loop doesn't turn between this call and the factory's end, which is what keeps the connect
  // step pending.
  ASSERT_EQ(rte_kltp_connect(udp, "127.0.0.1", silent.port()), 0);

  rte_kltp_factory_destroy(factory_);
  // Keeps the fixture's destructor from destroying the same factory a second time.
  factory_ = nullptr;
  // Past the hello's first two retransmission times (150-250 ms, then twice that).
  facility_.RunUntil([] { return false; }, 1000);
  // Reads what came in during the wait; without it the count could not have grown and the next
  // check would prove nothing.
  silent.Drain();
  EXPECT_EQ(silent.received().size(), hellos);
  EXPECT_TRUE(kut_events.log.empty());
  EXPECT_TRUE(udp_events.log.empty());
  // An emptied handle answers -1 just as a null one does, but it still has to be destroyed once.
  for (rte_kltp_t* handle : {kut, udp}) {
    EXPECT_EQ(rte_kltp_send_buffer(handle, "x", 1), -1);
    EXPECT_EQ(rte_kltp_get_type(handle), -1);
    rte_kltp_destroy(handle);
  }
}

class KltpTcpTest : public KltpTest {};

TEST_F(KltpTcpTest, PackedMessagesReachThePeerAndHalfMessagesWaitForTheRest) {
  testing::FramedTcpServer server;
  Events e;
  rte_kltp_t* t = rte_kltp_create_tcp(factory_, &kStream, 1, 0, nullptr, nullptr, 0, &e);
  EXPECT_EQ(rte_kltp_get_type(t), 1);
  // Before the connection is up a send is refused with -14, and nothing is kept for later: the
  // first frame the server sees is the packed record below.
  EXPECT_EQ(rte_kltp_send_buffer(t, "x", 1), -14);
  ASSERT_EQ(rte_kltp_connect(t, "127.0.0.1", server.port()), 0);
  ASSERT_TRUE(RunUntil([&] { return !e.log.empty(); }));
  EXPECT_EQ(e.log[0], "connect 1");
  // Even when connected, a TCP transport gives out no descriptor, unlike the UDP ones.
  EXPECT_EQ(rte_kltp_get_fd(t), -1);

  // A record of u16 server type 7, u16 uri 2 and a u32; the header starts the structure it describes.
  struct Fields {
    rte_unpacked_data_t header;
    uint16_t server_type;
    uint16_t uri;
    uint32_t value;
  } fields;
  // After the field count come pairs of type code and offset, code 3 for the two 16-bit fields and
  // 5 for the 32-bit one. The offsets are taken from the start of Fields, which is why the header
  // has to be its first member.
  rte_unpacked_data_init(&fields.header, 3, rte_runtime_type_create(3), offsetof(Fields, server_type),
                         rte_runtime_type_create(3), offsetof(Fields, uri), rte_runtime_type_create(5),
                         offsetof(Fields, value));
  fields.server_type = 7;
  fields.uri = 2;
  fields.value = 0x01020304;
  ASSERT_EQ(rte_kltp_send_packet(t, &fields.header), 0);
  ASSERT_TRUE(RunUntil([&] { return server.frames().size() == 1; }));
  // 0a 00: total length 10; 07 00 server type; 02 00 uri; 04 03 02 01 the u32.
  EXPECT_EQ(server.frames()[0], std::string("\x0a\x00\x07\x00\x02\x00\x04\x03\x02\x01", 10));
  rte_unpacked_data_deinit(&fields.header);

  // The echo of two frames stops after 11 of their 15 bytes: one and a half messages.
  ASSERT_TRUE(RunUntil([&] { return e.messages.size() == 1; }));
  // The position counts from the start of the connection. The packed record has already used 10
  // bytes, so stopping at 21 lets through the whole 7-byte frame and 4 of the next frame's 8
  // bytes.
  server.split_echo_at({10 + 11});
  // The literals are split before the payload because a, b and c are hex digits and would
  // otherwise be read as part of the preceding escape.
  const std::string one("\x07\x00\x01\x00\x02\x00" "a", 7), two("\x08\x00\x01\x00\x02\x00" "bc", 8);
  const std::string stream = one + two;
  ASSERT_EQ(rte_kltp_send_buffer(t, stream.data(), stream.size()), 0);
  ASSERT_TRUE(RunUntil([&] { return server.echoed_bytes() == 10 + 11 && e.messages.size() == 2; }));
  // That something does not happen can't be awaited as an event, so the loop is given some ten
  // more turns in which a half message could wrongly show up.
  int passes = 0;
  RunUntil([&] { return ++passes > 10; });
  EXPECT_EQ(e.messages.size(), 2u);
  EXPECT_EQ(e.messages[1], one);
  server.release_echo();
  ASSERT_TRUE(RunUntil([&] { return e.messages.size() == 3; }));
  EXPECT_EQ(e.messages[2], two);
  EXPECT_EQ(server.echoed_bytes(), 10u + 15u);
  rte_kltp_destroy(t);
}

TEST_F(KltpTcpTest, RefusedConnectIsReportedOnceOnALaterPass) {
  // Nothing listens on this port, so the system refuses the connection.
  const uint16_t closed_port = testing::unused_loopback_port(SOCK_STREAM);
  Events e;
  rte_kltp_t* t = rte_kltp_create_tcp(factory_, &kStream, 1, 0, nullptr, nullptr, 0, &e);
  ASSERT_EQ(rte_kltp_connect(t, "127.0.0.1", closed_port), 0);
  // The call itself returned 0: the refusal is known only once the loop has run.
  EXPECT_TRUE(e.log.empty());
  ASSERT_TRUE(RunUntil([&] { return !e.log.empty(); }));
  int passes = 0;
  // The extra turns leave room for a second report, which the exact comparison of the log would
  // catch.
  RunUntil([&] { return ++passes > 10; });
  EXPECT_EQ(e.log, std::vector<std::string>{"connect 0"});
  EXPECT_EQ(rte_kltp_connect(t, "127.0.0.1", 1), -1);  // made for one connection
  rte_kltp_destroy(t);

  Events bad;
  rte_kltp_t* unparsable = rte_kltp_create_tcp(factory_, &kStream, 1, 0, nullptr, nullptr, 0, &bad);
  // Text that is no address also gets 0 here and "connect 0" later, the same path as a refused
  // connection. The -1 above is for reusing a handle.
  EXPECT_EQ(rte_kltp_connect(unparsable, "not an address", 80), 0);
  ASSERT_TRUE(RunUntil([&] { return !bad.log.empty(); }));
  EXPECT_EQ(bad.log, std::vector<std::string>{"connect 0"});
  rte_kltp_destroy(unparsable);
}

TEST_F(KltpTcpTest, DestroyInsideOnDataDefersAndNothingMoreArrives) {
  testing::FramedTcpServer server;
  Events e;
  e.handle = rte_kltp_create_tcp(factory_, &kStream, 1, 0, nullptr, nullptr, 0, &e);
  ASSERT_EQ(rte_kltp_connect(e.handle, "127.0.0.1", server.port()), 0);
  ASSERT_TRUE(RunUntil([&] { return !e.log.empty(); }));
  const std::string frame("\x07\x00\x01\x00\x02\x00z", 7);
  // Both frames go out in one write, so the second may already be in the receive buffer when the
  // callback for the first destroys the transport.
  const std::string two = frame + frame;
  e.destroy_in_data = true;
  ASSERT_EQ(rte_kltp_send_buffer(e.handle, two.data(), two.size()), 0);
  ASSERT_TRUE(RunUntil([&] { return e.handle == nullptr; }));
  int passes = 0;
  RunUntil([&] { return ++passes > 10; });
  // The second frame must be dropped and not delivered after the destroy. No destroy call follows,
  // as the callback has already made it.
  EXPECT_EQ(e.messages, std::vector<std::string>{frame});
}

std::vector<const char*> OnPremisesRoot() {
  static std::string path = [] {
    char name[] = "/tmp/kltp_ca_XXXXXX";
    int fd = mkstemp(name);
    const std::string& pem = testing::TestCa::Shared().cert_pem();
    write(fd, pem.data(), pem.size());
    close(fd);
    return std::string(name);
  }();
  TlsSettings::OnPremisesRootPath() = path;
  // The list holds only the pointer this call gives for the on-premises root; the certificate's
  // path goes separately through TlsSettings.
  return {rte_cert_get_on_premises_root_ca()};
}

TEST_F(KltpTcpTest, TlsHandshakesWithTheTrustedRootAndEchoesFrames) {
  testing::TlsFrameEchoPeer peer;
  Events e;
  auto roots = OnPremisesRoot();
  // The fourth argument is 0 for plain TCP and 1 here, which turns TLS on; the list and its length
  // name the roots to trust.
  rte_kltp_t* t = rte_kltp_create_tcp(factory_, &kStream, 1, 1, nullptr, roots.data(), roots.size(), &e);
  ASSERT_EQ(rte_kltp_connect(t, "127.0.0.1", peer.port()), 0);
  ASSERT_TRUE(RunUntil([&] { return !e.log.empty(); }));
  EXPECT_EQ(e.log[0], "connect 1");
  const std::string frame("\x08\x00\x05\x00\x06\x00ok", 8);
  ASSERT_EQ(rte_kltp_send_buffer(t, frame.data(), frame.size()), 0);
  ASSERT_TRUE(RunUntil([&] { return e.messages.size() == 1; }));
  EXPECT_EQ(e.messages[0], frame);
  std::remove(TlsSettings::OnPremisesRootPath().c_str());
  rte_kltp_destroy(t);
}

// A write counts as queued at once and as sent once the loop has handed it to the socket; over TLS both count the
// encrypted bytes. A transport without such a queue, one not yet connected, and null answer -1.
TEST_F(KltpTcpTest, TheWriteQueueCountsBytesTakenInAndThoseHandedToTheSocket) {
  rte_tp_write_queue_t counts{};
  EXPECT_EQ(rte_kltp_get_write_queue(nullptr, &counts), -1);
  Events udp_events;
  rte_kltp_t* udp = rte_kltp_create_udp(factory_, &kDatagram, 1, nullptr, 0, &udp_events);
  EXPECT_EQ(rte_kltp_get_write_queue(udp, &counts), -1);
  rte_kltp_destroy(udp);

  testing::FramedTcpServer server;
  Events e;
  rte_kltp_t* t = rte_kltp_create_tcp(factory_, &kStream, 1, 0, nullptr, nullptr, 0, &e);
  EXPECT_EQ(rte_kltp_get_write_queue(t, &counts), -1);
  ASSERT_EQ(rte_kltp_connect(t, "127.0.0.1", server.port()), 0);
  ASSERT_TRUE(RunUntil([&] { return !e.log.empty(); }));
  ASSERT_EQ(rte_kltp_get_write_queue(t, &counts), 0);
  EXPECT_EQ(counts.queued, 0u);
  EXPECT_EQ(counts.sent, 0u);
  const std::string frame("\x07\x00\x01\x00\x02\x00z", 7);
  // Three frames of 7 bytes make 21 queued. None counts as sent until the loop turns.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(rte_kltp_send_buffer(t, frame.data(), frame.size()), 0);
  ASSERT_EQ(rte_kltp_get_write_queue(t, &counts), 0);
  EXPECT_EQ(counts.queued, 21u);
  EXPECT_EQ(counts.sent, 0u);  // the loop has not run
  ASSERT_TRUE(RunUntil([&] { return server.frames().size() == 3; }));
  ASSERT_EQ(rte_kltp_get_write_queue(t, &counts), 0);
  // Both counts are running totals, so queued stays at 21 after the data has left. What is still
  // waiting is queued minus sent, here 0.
  EXPECT_EQ(counts.queued, 21u);
  EXPECT_EQ(counts.sent, 21u);
  rte_kltp_destroy(t);

  testing::TlsFrameEchoPeer peer;
  Events tls_events;
  auto roots = OnPremisesRoot();
  rte_kltp_t* tls = rte_kltp_create_tcp(factory_, &kStream, 1, 1, nullptr, roots.data(), roots.size(), &tls_events);
  ASSERT_EQ(rte_kltp_connect(tls, "127.0.0.1", peer.port()), 0);
  ASSERT_TRUE(RunUntil([&] { return !tls_events.log.empty(); }));
  // The handshake has already written through this queue, so the counts don't start at zero and
  // what follows is measured against this reading.
  rte_tp_write_queue_t before{};
  ASSERT_EQ(rte_kltp_get_write_queue(tls, &before), 0);
  const std::string ok("\x08\x00\x05\x00\x06\x00ok", 8);
  ASSERT_EQ(rte_kltp_send_buffer(tls, ok.data(), ok.size()), 0);
  ASSERT_EQ(rte_kltp_get_write_queue(tls, &counts), 0);
  // The encrypted record adds its own bytes to the frame, so the total must rise by more than 8.
  // The exact overhead depends on the cipher and isn't checked.
  EXPECT_GT(counts.queued, before.queued + ok.size());  // one TLS record around the frame
  EXPECT_EQ(counts.sent, before.sent);
  ASSERT_TRUE(RunUntil([&] { return tls_events.messages.size() == 1; }));
  rte_tp_write_queue_t after{};
  ASSERT_EQ(rte_kltp_get_write_queue(tls, &after), 0);
  EXPECT_EQ(after.queued, counts.queued);
  EXPECT_EQ(after.sent, after.queued);
  std::remove(TlsSettings::OnPremisesRootPath().c_str());
  rte_kltp_destroy(tls);
}

TEST_F(KltpTcpTest, ANullObserverSilencesTheTransportUntilANewOneIsSet) {
  testing::FramedTcpServer server;
  Events first, second;
  rte_kltp_t* t = rte_kltp_create_tcp(factory_, &kStream, 1, 0, nullptr, nullptr, 0, &first);
  ASSERT_EQ(rte_kltp_connect(t, "127.0.0.1", server.port()), 0);
  ASSERT_TRUE(RunUntil([&] { return !first.log.empty(); }));
  // The connection stays open and still sends; only the reports stop.
  rte_kltp_set_observer(t, nullptr, nullptr);
  const std::string a("\x07\x00\x01\x00\x02\x00" "a", 7), b("\x07\x00\x01\x00\x02\x00" "b", 7);
  ASSERT_EQ(rte_kltp_send_buffer(t, a.data(), a.size()), 0);
  // Shows that the frame reached the server. The turns after it give the echo time to come back
  // and be dropped.
  ASSERT_TRUE(RunUntil([&] { return server.frames().size() == 1; }));
  int passes = 0;
  RunUntil([&] { return ++passes > 10; });
  EXPECT_TRUE(first.messages.empty());

  rte_kltp_set_observer(t, &kStream, &second);
  ASSERT_EQ(rte_kltp_send_buffer(t, b.data(), b.size()), 0);
  // Looks at the last message and not at the count, so the test doesn't depend on whether an echo
  // of the first frame still reaches the new observer.
  ASSERT_TRUE(RunUntil([&] { return !second.messages.empty() && second.messages.back() == b; }));
  EXPECT_TRUE(first.messages.empty());
  EXPECT_EQ(first.log, std::vector<std::string>{"connect 1"});
  rte_kltp_destroy(t);
}

TEST_F(KltpTcpTest, TlsIsNotConnectedBetweenTheTcpConnectAndTheHandshakeEnd) {
  // A silent plain TCP peer accepts the connection but never answers the client hello.
  testing::FramedTcpServer silent(false);
  Events e;
  auto roots = OnPremisesRoot();
  rte_kltp_t* t = rte_kltp_create_tcp(factory_, &kStream, 1, 1, nullptr, roots.data(), roots.size(), &e);
  ASSERT_EQ(rte_kltp_connect(t, "127.0.0.1", silent.port()), 0);
  // The TCP connection is up at this point, so what the next checks see is the state between
  // connect and the end of the handshake.
  ASSERT_TRUE(RunUntil([&] { return silent.accepted() == 1; }));
  int passes = 0;
  RunUntil([&] { return ++passes > 10; });
  EXPECT_EQ(rte_kltp_is_connected(t), 0);
  EXPECT_TRUE(e.log.empty());
  EXPECT_EQ(rte_kltp_send_buffer(t, "x", 1), -14);
  // The peer leaving mid-handshake is the inner transport's error, passed on unchanged.
  silent.close_all();
  ASSERT_TRUE(RunUntil([&] { return !e.log.empty(); }));
  // A peer that leaves during the handshake gives an error and no connect report, whereas a
  // rejected certificate gives "connect 0".
  EXPECT_EQ(e.log, std::vector<std::string>{"error 0"});
  EXPECT_EQ(rte_kltp_is_connected(t), 0);
  rte_kltp_destroy(t);
}

TEST_F(KltpTcpTest, TlsFailsAgainstAnUntrustedOrWrongNameCertificate) {
  // The two certificates fail for different reasons, one for its signer and one for its name, but
  // the transport must end in the same state for both.
  for (auto kind : {testing::TlsFrameEchoPeer::Certificate::kUntrusted,
                    testing::TlsFrameEchoPeer::Certificate::kWrongName}) {
    testing::TlsFrameEchoPeer peer(kind);
    Events e;
    auto roots = OnPremisesRoot();
    rte_kltp_t* t = rte_kltp_create_tcp(factory_, &kStream, 1, 1, nullptr, roots.data(), roots.size(), &e);
    ASSERT_EQ(rte_kltp_connect(t, "127.0.0.1", peer.port()), 0);
    ASSERT_TRUE(RunUntil([&] { return !e.log.empty(); }));
    // The TCP connection had succeeded, yet the observer hears of a failed connect, because the
    // outcome is reported for the whole TLS setup.
    EXPECT_EQ(e.log[0], "connect 0");
    EXPECT_TRUE(e.messages.empty());
    EXPECT_EQ(rte_kltp_is_connected(t), 0);
    EXPECT_EQ(rte_kltp_send_buffer(t, "x", 1), -14);
    rte_kltp_destroy(t);
  }
}

TEST(KltpCopyTest, AccessPointListsAreCopiedAndAZeroCountOrNullSourceChangesNothingElse) {
  const char* names[] = {"a.example", "b.example"};
  const uint16_t ports[] = {80, 443};
  // Zeroed, so lists not set below have a null pointer and a count of 0.
  rte_ap_default_config_t in{};
  in.domains = names;
  in.domains_count = 2;
  in.tls_domains = names;  // count 0: stays empty
  in.kut_default_ports = ports;
  in.kut_default_ports_count = 2;
  ApDefaultConfig out;
  // Filled beforehand to show that a count of 0 empties the target list and doesn't leave the old
  // entries in place.
  out.tls_domains = {"old"};
  rte_kltp_copy_ap_default_config(out, &in);
  EXPECT_EQ(out.domains, (std::list<std::string>{"a.example", "b.example"}));
  EXPECT_TRUE(out.tls_domains.empty());
  EXPECT_EQ(out.kut_default_ports, (std::list<uint16_t>{80, 443}));
  EXPECT_TRUE(out.default_ports.empty());
  // A null source is different from an empty one: the target keeps its two domains.
  rte_kltp_copy_ap_default_config(out, nullptr);
  EXPECT_EQ(out.domains.size(), 2u);

  rte_proxy_config_ap_t ap{};
  ap.tls = in;
  ProxyConfigAp families;
  // The source's udp part is all zero, so this entry has to vanish: the copy replaces the family
  // and doesn't merge into it.
  families.udp.domains = {"replaced"};
  rte_kltp_copy_proxy_config_ap_param(families, &ap);
  EXPECT_TRUE(families.udp.domains.empty());
  EXPECT_EQ(families.tls.domains, (std::list<std::string>{"a.example", "b.example"}));
}

// Through the C interface, as a host would: configure the TCP proxy, let one creation start it, then create.
class KltpProxyTest : public KltpTest {
 protected:
  // A proxy of the type on 127.0.0.1 at the port.
  void Configure(uint32_t type, uint16_t port) {
    const char* servers[] = {"127.0.0.1"};
    rte_proxy_config_t config{};
    config.type = type;
    config.servers = servers;
    config.server_count = 1;
    config.port = port;
    ASSERT_EQ(rte_kltp_factory_set_proxy_config(factory_, &config), 0);
  }
  void StartProxy(uint32_t type, uint16_t port) {
    Configure(type, port);
    // Setting the configuration starts nothing; the type stays 0 until a transport is created.
    EXPECT_EQ(rte_kltp_factory_get_proxy_type(factory_), 0);
    Events trigger;
    // This transport exists only to set off the start and is destroyed at once. Its third argument
    // is 1, while the transports that go through the proxy are created with 0.
    rte_kltp_destroy(rte_kltp_create_udp(factory_, &kDatagram, 1, nullptr, 1, &trigger));
    ASSERT_TRUE(RunUntil([&] { return rte_kltp_factory_get_proxy_type(factory_) != 0; }));
  }
  // Sends each message and waits for its echo before the next.
  void EchoEach(rte_kltp_t* t, Events& e, const std::vector<std::string>& messages) {
    // Sending one at a time fixes the order, which makes the exact comparison at the end possible
    // over UDP. The events must hold no messages on entry, since the wait for message i expects a
    // total of i + 1.
    for (size_t i = 0; i < messages.size(); ++i) {
      ASSERT_EQ(rte_kltp_send_buffer(t, messages[i].data(), messages[i].size()), 0) << i;
      ASSERT_TRUE(RunUntil([&] { return e.messages.size() == i + 1; })) << i;
    }
    EXPECT_EQ(e.messages, messages);
  }
  static std::vector<std::string> Datagrams(size_t count) {
    std::vector<std::string> datagrams;
    // Each text carries its own number, so a lost, repeated or swapped datagram shows up in the
    // comparison.
    for (size_t i = 0; i < count; ++i) datagrams.push_back("datagram " + std::to_string(i));
    return datagrams;
  }
};

TEST_F(KltpProxyTest, AUdpTransportEchoesAThousandDatagramsThroughTheTcpProxy) {
  testing::TcpProxyPeer peer;
  testing::UdpEchoPeer echo;
  StartProxy(12, peer.port());
  // The configured type and the one reported use different numbers: 12 reads back as 3 here, and
  // 15 reads back as 4 in the TLS test.
  EXPECT_EQ(rte_kltp_factory_get_proxy_type(factory_), 3);
  EXPECT_EQ(rte_kltp_factory_is_cloud_proxy(factory_), 0);
  Events e;
  rte_kltp_t* t = rte_kltp_create_udp(factory_, &kDatagram, 0, nullptr, 1, &e);
  EXPECT_EQ(rte_kltp_get_type(t), 3);
  EXPECT_EQ(rte_kltp_send_buffer(t, "early", 5), -3);  // no channel yet: nothing sent
  ASSERT_EQ(rte_kltp_connect(t, "127.0.0.1", echo.port()), 0);
  ASSERT_TRUE(RunUntil([&] { return !e.log.empty(); }));
  EXPECT_EQ(e.log, std::vector<std::string>{"connect 1"});
  EXPECT_STREQ(rte_kltp_get_wan_ip(t), "203.0.113.7");
  const std::vector<std::string> datagrams = Datagrams(1000);
  EchoEach(t, e, datagrams);
  // The comparison is exact, so it also shows that the refused "early" never reached the peer.
  EXPECT_EQ(echo.received(), datagrams);
  // The creation that started the proxy and this transport together led to a single connection to
  // it.
  EXPECT_EQ(peer.accepted(), 1);
  rte_kltp_destroy(t);
}

TEST_F(KltpProxyTest, ATcpTransportEchoesAThousandFramesThroughTheTcpProxy) {
  testing::TcpProxyPeer peer;
  testing::FramedTcpServer server;
  StartProxy(12, peer.port());
  Events e;
  rte_kltp_t* t = rte_kltp_create_tcp(factory_, &kStream, 0, 0, nullptr, nullptr, 0, &e);
  EXPECT_EQ(rte_kltp_get_type(t), 4);
  ASSERT_EQ(rte_kltp_connect(t, "127.0.0.1", server.port()), 0);
  ASSERT_TRUE(RunUntil([&] { return !e.log.empty(); }));
  EXPECT_EQ(e.log, std::vector<std::string>{"connect 1"});
  std::vector<std::string> frames;
  for (size_t i = 0; i < 1000; ++i) {
    const std::string body = "frame " + std::to_string(i);
    // Six zero bytes take the header, of which only the low bytes are set: length, server type 5
    // and uri 1. For i = 42 the body "frame 42" has 8 bytes and the length is 14; the longest, for
    // 999, is 15, so one byte is enough.
    std::string frame(6, '\0');
    frame[0] = static_cast<char>(6 + body.size());
    frame[2] = 5;
    frame[4] = 1;
    frames.push_back(frame + body);
  }
  EchoEach(t, e, frames);
  // The echo has been compared already; this checks what the server itself received, so that two
  // errors cancelling out on the way would still be seen.
  EXPECT_EQ(server.frames(), frames);
  rte_kltp_destroy(t);
}

TEST_F(KltpProxyTest, ADatagramCallbackMayDestroyItsOwnProxiedTransport) {
  testing::TcpProxyPeer peer;
  testing::UdpEchoPeer echo;
  StartProxy(12, peer.port());
  Events e;
  // A UDP transport is given the stream observer on purpose: OnFrame is the callback that can
  // destroy its transport. The datagram sent below therefore has to begin with its length.
  e.handle = rte_kltp_create_udp(factory_, &kStream, 0, nullptr, 1, &e);
  ASSERT_EQ(rte_kltp_connect(e.handle, "127.0.0.1", echo.port()), 0);
  ASSERT_TRUE(RunUntil([&] { return !e.log.empty(); }));
  e.destroy_in_data = true;
  const std::string frame("\x07\x00\x01\x00\x02\x00z", 7);
  ASSERT_EQ(rte_kltp_send_buffer(e.handle, frame.data(), frame.size()), 0);
  ASSERT_TRUE(RunUntil([&] { return e.handle == nullptr; }));
  // The proxy goes on serving new transports.
  Events next;
  rte_kltp_t* t = rte_kltp_create_udp(factory_, &kDatagram, 0, nullptr, 1, &next);
  ASSERT_EQ(rte_kltp_connect(t, "127.0.0.1", echo.port()), 0);
  ASSERT_TRUE(RunUntil([&] { return !next.log.empty(); }));
  EchoEach(t, next, {"after"});
  // The first transport's record must still hold its one frame, so nothing meant for the second
  // went to it.
  EXPECT_EQ(e.messages, std::vector<std::string>{frame});
  rte_kltp_destroy(t);
}

TEST_F(KltpProxyTest, AHostCreatingObserverTakesThePlaceOfTheProxyController) {
  testing::TcpProxyPeer peer;
  Configure(12, peer.port());
  // Even a null observer displaces the proxy controller, so the creation below no longer starts
  // the configured proxy.
  rte_kltp_factory_set_creating_observer(factory_, nullptr, nullptr, nullptr);
  Events e;
  rte_kltp_t* t = rte_kltp_create_udp(factory_, &kDatagram, 0, nullptr, 1, &e);
  // Without a running proxy the transport is plain UDP, although it was created with the same
  // arguments as the proxied ones.
  EXPECT_EQ(rte_kltp_get_type(t), 0);
  int passes = 0;
  RunUntil([&] { return ++passes > 10; });
  EXPECT_EQ(rte_kltp_factory_get_proxy_type(factory_), 0);
  // The type alone would not reveal an attempted start, so the peer is also asked whether anyone
  // connected.
  EXPECT_EQ(peer.accepted(), 0);
  rte_kltp_destroy(t);
}

// Trusts the test authority through the default certificate directory and expects "localhost".
class TrustedTestAuthority {
 public:
  TrustedTestAuthority() {
    char pattern[] = "/tmp/kltp_certs_XXXXXX";
    // The call writes the chosen name into its argument, which is why the pattern is a writable
    // array and not a string literal.
    directory_ = mkdtemp(pattern);
    const std::string& pem = testing::TestCa::Shared().cert_pem();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    char name[16];
    // OpenSSL finds a certificate in such a directory by its file name: the subject hash as eight
    // hex digits, a dot and a running number. That makes ten characters, well within the buffer.
    std::snprintf(name, sizeof(name), "%08lx.0", X509_subject_name_hash(cert));
    X509_free(cert);
    BIO_free(bio);
    file_ = directory_ + "/" + name;
    FILE* out = std::fopen(file_.c_str(), "w");
    std::fwrite(pem.data(), 1, pem.size(), out);
    std::fclose(out);
    // Has to be set before a TLS context loads its default locations, so a test creates this
    // object before it starts the proxy.
    setenv("SSL_CERT_DIR", directory_.c_str(), 1);
    TlsSettings::DefaultHost() = "localhost";
  }
  ~TrustedTestAuthority() {
    TlsSettings::DefaultHost().clear();
    unsetenv("SSL_CERT_DIR");
    // The file goes first, since rmdir removes only an empty directory.
    std::remove(file_.c_str());
    rmdir(directory_.c_str());
  }

 private:
  std::string directory_;
  std::string file_;
};

TEST_F(KltpProxyTest, TheTcpProxyRunsOverTls) {
  // Declared first and so destroyed last: the certificate directory and the expected host name
  // stay in place while the peer and the transport are in use.
  TrustedTestAuthority trust;
  testing::TcpProxyPeer peer(testing::TcpProxyScript::over_tls());
  testing::UdpEchoPeer echo;
  StartProxy(15, peer.port());
  EXPECT_EQ(rte_kltp_factory_get_proxy_type(factory_), 4);
  Events e;
  rte_kltp_t* t = rte_kltp_create_udp(factory_, &kDatagram, 0, nullptr, 1, &e);
  ASSERT_EQ(rte_kltp_connect(t, "127.0.0.1", echo.port()), 0);
  ASSERT_TRUE(RunUntil([&] { return !e.log.empty(); }));
  const std::vector<std::string> datagrams = Datagrams(100);
  EchoEach(t, e, datagrams);
  EXPECT_EQ(echo.received(), datagrams);
  rte_kltp_destroy(t);
}

}  // namespace
}  // namespace transport
}  // namespace kelto
