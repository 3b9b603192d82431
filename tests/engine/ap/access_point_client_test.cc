/*
 * Runs access-point clients and their manager against a manual clock and stub transports, so that
 * schedules of minutes are checked to the millisecond without waiting. A test makes a client
 * through the manager, sends a request, then moves the clock or hands answers to the transports
 * the client opened; results come back through a recorder and the factory's log of creations.
 * Clients of one manager share its addresses and its operation-id counter, which the tests with
 * two clients exercise. A client is ended with Destroy while its manager and factory still exist.
 */
#include "engine/facilities/impl/ap/access_point_client.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "engine/facilities/impl/ap/access_point_manager.h"
#include "engine/facilities/impl/ap/deployment_settings.h"
#include "tests/engine/ap/access_point_test_support.h"

namespace kelto {
namespace access_point {
namespace {

using testsupport::ManualFactory;
using testsupport::ResponseFrame;
using testsupport::StubTransport;

std::vector<std::string> Ips(int n, const char* prefix = "10.0.0.") {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Turns the callbacks into a list of texts, so one comparison checks both which events came and in
// what order.
struct Recorder : IAccessPointClientCallback {
  void OnPacket(transport::INetworkTransport*, const AccessPointGenericResponse& r, bool* done) override {
    // Joins the two halves of the code again: major 101 and minor 50 become "packet 1010050". The
    // event is stored before on_packet runs, so what the hook adds comes after it.
    events.push_back("packet " + std::to_string(r.code_major * 10000 + r.code_minor));
    if (on_packet) on_packet(done);
  }
  void OnNeedReinitialize() override { events.push_back("reinit"); }
  void OnTimeout() override { events.push_back("timeout"); }
  std::vector<std::string> events;
  std::function<void(bool*)> on_packet;
};

// Kut collections of 16 addresses and TLS collections of one, for IPv4 (and NAT64) and IPv6.
class ClientFixture {
 public:
  ClientFixture() {
    manager_ = std::make_unique<AccessPointManager>(&factory_, AccessPointConfig{Ips(16), {8443}, kServerKut});
    manager_->AppendServerList(std::vector<std::string>{"10.0.1.1"}, std::vector<uint16_t>{8443}, kServerTls);
    manager_->AppendServerList(std::vector<std::string>{"2001:db8::1", "2001:db8::2"}, std::vector<uint16_t>{8443},
                               kServerKut);
  }
  AccessPointClient* Client() { return manager_->CreateApClient(&recorder_, "key", "sid"); }
  // Matches the time exactly and leaves out a kind that was not opened, rather than listing it
  // with 0. Transports destroyed since then still count, because the log outlives them.
  std::map<ManualFactory::Kind, int> CountsAt(uint64_t at) const {
    std::map<ManualFactory::Kind, int> out;
    for (auto& c : factory_.creations) {
      if (c.at == at) ++out[c.kind];
    }
    return out;
  }

  // The factory and the recorder are declared before the manager that is built on them, so they
  // are destroyed after it.
  ManualFactory factory_;
  Recorder recorder_;
  std::unique_ptr<AccessPointManager> manager_;
};

class AccessPointClientTest : public ::testing::Test, public ClientFixture {};

TEST_F(AccessPointClientTest, AttemptsFollowTheScheduleWithThreeKutAndOneTlsFirst) {
  AccessPointClient* client = Client();
  const uint64_t start = factory_.now;
  client->SendRequest(31, 0, "body", kNetworkIpv4, false);
  factory_.Advance(40000);
  // Transports opened together are folded into one attempt by comparing with the last entry alone,
  // which is enough because the log is in time order. Four creations at 0 ms give a single 0, one
  // at 2000 ms gives 2.
  std::vector<uint64_t> attempts;
  for (auto& c : factory_.creations) {
    if (attempts.empty() || attempts.back() != (c.at - start) / 1000) attempts.push_back((c.at - start) / 1000);
  }
  // The gaps are 2 s five times, 4 s three times, then 8 s twice. The next attempt would come at
  // 46 s, beyond the 40 s run, which leaves the eleven counted below.
  EXPECT_EQ(attempts, (std::vector<uint64_t>{0, 2, 4, 6, 8, 10, 14, 18, 22, 30, 38}));
  EXPECT_EQ(CountsAt(start), (std::map<ManualFactory::Kind, int>{{ManualFactory::kKut, 3}, {ManualFactory::kTls, 1}}));
  EXPECT_EQ(CountsAt(start + 2000), (std::map<ManualFactory::Kind, int>{{ManualFactory::kKut, 1}}));
  EXPECT_EQ(client->attempts(), 11);
  client->Destroy();
}

TEST(AccessPointClientCasesTest, EdgeCasesOfTheClient) {
  struct Case {
    const char* name;
    std::function<void(ClientFixture&)> run;
  } cases[] = {
      {"mask 6 halves the UDP kind for NAT64 and IPv6",
       [](ClientFixture& t) {
         AccessPointClient* c = t.Client();
         c->SendRequest(31, 0, "b", kNetworkNat64 | kNetworkIpv6, false);
         // NAT64: 2 kut + 1 TLS; IPv6: 2 kut, and its TLS finds no collection.
         EXPECT_EQ(t.CountsAt(t.factory_.now),
                   (std::map<ManualFactory::Kind, int>{{ManualFactory::kKut, 4}, {ManualFactory::kTls, 2}}));
         // Six transports were made but five are live: the one that found no address was
         // destroyed, not kept waiting.
         EXPECT_EQ(t.factory_.live.size(), 5u);
         c->Destroy();
       }},
      {"strategy 1 opens nothing from the twelfth attempt and asks for reinitialisation from the third idle one",
       [](ClientFixture& t) {
         AccessPointClient* c = t.Client();
         c->SetRequestStrategy(kStrategy1);
         c->SendRequest(31, 0, "b", kNetworkIpv4, false);
         // Every server answers "retry later" at once, so no address is ever disabled.
         for (int tick = 0; tick < 1000; ++tick) {
           // Iterates over a copy, because the client may open or destroy transports while it
           // handles an event, which changes the live list.
           std::vector<StubTransport*> live = t.factory_.live;
           for (auto* s : live) {
             // A transport that has carried nothing yet is connected first, so that the client
             // sends its request; without that, Opids() would be empty and back() invalid.
             if (s->early_data.empty() && s->sent.empty()) s->FireConnect(true);
             s->Deliver(ResponseFrame(s->Opids().back(), 1015000));
           }
           t.factory_.Advance(200);
         }
         // Attempts at 0 2 4 6 8 10 14 18 22 30 38 | 46 62 78 94 124 154 184 s; the last seven open nothing.
         EXPECT_EQ(c->attempts(), 18);
         for (auto& creation : t.factory_.creations) EXPECT_LT(creation.at, 1000000u + 46000);
         int reinit = 0;
         for (auto& e : t.recorder_.events) reinit += e == "reinit";
         // r counts attempts from 0: 46 s is r = 11 and 78 s is r = 13, so r = 13 to 17 ask, five
         // times in all.
         EXPECT_EQ(reinit, 5);  // from the third idle attempt (r = 13) on
         c->Destroy();
       }},
      {"a 5000 ms timeout ends the request at the first tick after it, dropping the bodies",
       [](ClientFixture& t) {
         AccessPointClient* c = t.Client();
         c->SetTimeout(5000);
         c->SendRequest(31, 0, "b", kNetworkIpv4, false);
         t.factory_.Advance(5000);
         // The limit has to be exceeded, not just reached: at exactly 5000 ms the request still
         // runs, and the tick at 5200 ms ends it.
         EXPECT_TRUE(t.recorder_.events.empty());
         t.factory_.Advance(200);
         EXPECT_EQ(t.recorder_.events, (std::vector<std::string>{"timeout"}));
         EXPECT_TRUE(c->finished());
         EXPECT_EQ(c->body_count(), 0u);
         // The next 10 s would have held the attempts at 6, 8, 10 and 14 s; an unchanged count
         // shows that the timeout stopped the schedule too.
         size_t made = t.factory_.creations.size();
         t.factory_.Advance(10000);
         EXPECT_EQ(t.factory_.creations.size(), made);
         c->Destroy();
       }},
      {"early data and the send at connect carry two opids, either answer counts",
       [](ClientFixture& t) {
         // The first round answers the id sent as early data, the second the id sent at connect.
         // Opids() lists early data first, which fixes what the index means.
         for (int answered = 0; answered < 2; ++answered) {
           AccessPointClient* c = t.Client();
           c->SetRequestStrategy(kStrategy3);  // one kut, one TLS
           c->SendRequest(31, 0, "b", kNetworkIpv4, false);
           StubTransport* kut = t.factory_.live.front();
           ASSERT_EQ(kut->Type(), transport::kTransportKut);
           kut->FireConnect(true);
           std::vector<uint64_t> opids = kut->Opids();
           ASSERT_EQ(opids.size(), 2u);
           EXPECT_NE(opids[0], opids[1]);
           kut->Deliver(ResponseFrame(opids[answered], 0));
           EXPECT_TRUE(c->finished());
           // Three ids were issued, two on the Kut transport and one for TLS; the answer removes
           // its own, leaving two.
           EXPECT_EQ(c->opid_count(), 2u);  // the TLS transport's opid and the other one stay
           c->Destroy();
           // Setting the clock directly fires no timers, unlike Advance. A new millisecond is
           // needed because an address is not handed out twice within one.
           t.factory_.now += 1;  // the TLS server may be handed out again
         }
       }},
      {"Destroy inside OnPacket takes effect when OnPacket returns",
       [](ClientFixture& t) {
         AccessPointClient* c = t.Client();
         c->SendRequest(31, 0, "b", kNetworkIpv4, false);
         StubTransport* kut = t.factory_.live.front();
         kut->FireConnect(true);
         // Reading attempts() after Destroy is the point of the hook: it is valid just because the
         // client puts off its own deletion until the callback has returned.
         t.recorder_.on_packet = [c, &t](bool*) {
           c->Destroy();
           t.recorder_.events.push_back("still alive: " + std::to_string(c->attempts()));
         };
         kut->Deliver(ResponseFrame(kut->Opids().back(), 0));
         EXPECT_EQ(t.recorder_.events, (std::vector<std::string>{"packet 0", "still alive: 1"}));
         // By now Deliver has returned, so the postponed destruction must have released both the
         // timer and the transports.
         EXPECT_EQ(t.factory_.live_timers(), 0u);
         EXPECT_TRUE(t.factory_.live.empty());
       }},
      {"append after finish reuses the request with only the new body",
       [](ClientFixture& t) {
         AccessPointClient* c = t.Client();
         c->SendRequest(31, 0, "first", kNetworkIpv4, false);
         c->StopRequest();
         EXPECT_EQ(c->body_count(), 0u);
         c->SendRequest(12, 5, "second", kNetworkIpv4, true);
         EXPECT_EQ(c->body_count(), 1u);
         // The front transport belongs to the second request, since StopRequest removed those of
         // the first; had one stayed, its early data would show the body "first" here.
         StubTransport* kut = t.factory_.live.front();
         commons::unpacker u(kut->early_data.data(), kut->early_data.size());
         protocol::GenericRequest r;
         r.unmarshall(u);
         ASSERT_EQ(r.bodies.size(), 1u);
         EXPECT_EQ(r.bodies[0].uri, 12);
         EXPECT_EQ(r.bodies[0].body, "second");
         EXPECT_EQ(r.key, "key");
         EXPECT_EQ(r.sid, "sid");
         c->Destroy();
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case starts with fresh addresses, clock and events, so no case
    // depends on the ones before it.
    ClientFixture fixture;
    c.run(fixture);
  }
}

// The codes lie on both sides of each boundary. Those with major part 101 (1010000 to 1019999) let
// the request go on, except the block from 1010100 to 1010104, which ends it as codes outside the
// range do.
TEST_F(AccessPointClientTest, ResponseCodesEndTheRequestOnlyWhenTerminal) {
  struct Case {
    uint32_t code;
    bool terminal;
  } cases[] = {{0, true},        {99, true},       {1009999, true}, {1010000, false}, {1010099, false},
               {1010100, true},  {1010104, true},  {1010105, false}, {1015000, false}, {1019999, false},
               {1020000, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.code);
    // Assigning a new value empties the events but keeps the object's address, which is what the
    // clients are given.
    recorder_ = Recorder();
    AccessPointClient* c = Client();
    c->SendRequest(31, 0, "b", kNetworkIpv4, false);
    StubTransport* kut = factory_.live.front();
    kut->FireConnect(true);
    kut->Deliver(ResponseFrame(kut->Opids().back(), k.code));
    EXPECT_EQ(c->finished(), k.terminal);
    // An answer that does not end the request is also kept from the owner, so no event is recorded
    // for it.
    EXPECT_EQ(recorder_.events.size(), k.terminal ? 1u : 0u);
    c->Destroy();
  }
}

TEST_F(AccessPointClientTest, BadAnswersAreDroppedWhileAttemptsGoOn) {
  AccessPointClient* c = Client();
  c->SendRequest(31, 0, "b", kNetworkIpv4, false);
  StubTransport* kut = factory_.live.front();
  kut->FireConnect(true);
  uint64_t opid = kut->Opids().back();
  std::string wrong_uri = ResponseFrame(opid, 0);
  // Byte 4 is the low byte of the uri, after two bytes of length and two of service type.
  wrong_uri[4] = 90;
  std::string truncated = ResponseFrame(opid, 0, 32, "abc");
  // The frame ends with a two-byte length and the three bytes of "abc", so the fifth byte from the
  // end is the low byte of that length, changed from 3 to 100.
  truncated[truncated.size() - 5] = 100;  // the body's length runs past the frame
  kut->Deliver(wrong_uri);
  kut->Deliver(truncated);
  EXPECT_TRUE(recorder_.events.empty());
  EXPECT_FALSE(c->finished());
  // An unknown opid still reaches the owner.
  kut->Deliver(ResponseFrame(12345, 0));
  EXPECT_EQ(recorder_.events, (std::vector<std::string>{"packet 0"}));
  c->Destroy();
}

// One access point shared by two clients of one manager, as the reporting link's edge-list request shares the
// facility's with the remote-configuration request: the access point never answers the other request (strategy 1)
// and answers each of the link's requests (strategy 3) at once, except the ones the test drops. The timers fire 1 ms
// after their deadlines, as a real loop's do.
class OneAccessPointTest : public ::testing::Test {
 protected:
  OneAccessPointTest() : manager_(&factory_, AccessPointConfig{{"10.0.0.1"}, {8443}, kServerKut}) {
    factory_.late_ms = 1;
    other_ = manager_.CreateApClient(&other_recorder_, "key", "sid");
    other_->SetRequestStrategy(kStrategy1);
    link_ = manager_.CreateApClient(&link_recorder_, "key", "sid");
    link_->SetRequestStrategy(kStrategy3);
    // Notes when the answer came. The clock starts at 1000000, so 0 can stand for "not answered
    // yet".
    link_recorder_.on_packet = [this](bool*) { answered_at_ = factory_.now; };
  }
  // The clients are destroyed here, before the members, so the manager, factory and recorders are
  // still there for them.
  ~OneAccessPointTest() override {
    other_->Destroy();
    link_->Destroy();
  }

  // Runs the clock in 1 ms steps for at most limit_ms, the access point reading every request as it comes and
  // answering the link's after the first `dropped`; returns the ms from `since` to the link's answer, or limit_ms.
  uint64_t LinkAnsweredAfter(uint64_t since, int dropped, uint64_t limit_ms = 200000) {
    for (uint64_t step = 0; step < limit_ms && answered_at_ == 0; ++step) {
      std::vector<StubTransport*> live = factory_.live;
      for (StubTransport* t : live) {
        // Each transport is looked at once, when it first appears; one that belongs to the other
        // client is marked as seen and left unanswered.
        if (!seen_.insert(t).second || t->observer() != link_) continue;
        ++link_requests_;
        if (dropped-- > 0) continue;
        // No connect is needed first: the manager has Kut servers alone, and a Kut transport
        // carries its request, and so an id, as early data.
        t->Deliver(ResponseFrame(t->Opids().back(), 0));
      }
      if (answered_at_ == 0) factory_.Advance(1);
    }
    return answered_at_ == 0 ? limit_ms : answered_at_ - since;
  }

  ManualFactory factory_;
  AccessPointManager manager_;
  Recorder other_recorder_;
  Recorder link_recorder_;
  AccessPointClient* other_ = nullptr;
  AccessPointClient* link_ = nullptr;
  std::set<StubTransport*> seen_;
  int link_requests_ = 0;
  uint64_t answered_at_ = 0;
};

// The dropped request's transport counts against the address once, when it has been silent for 2 s; the link's next
// attempt after that back-off is answered.
TEST_F(OneAccessPointTest, ALostAnswerIsRetriedAndAnsweredOnTheScheduleNotAfterAMinute) {
  other_->SendRequest(16, 6, "config", kNetworkIpv4, false);
  // The 50 ms gap makes the address available to the link at once, although the other request was
  // given it at the start.
  factory_.Advance(50);
  const uint64_t start = factory_.now;
  link_->SendRequest(12, 5, "edges", kNetworkIpv4, false);
  // The link's ticks are due every 200 ms from its start and run 1 ms late, so the attempt at 4 s
  // happens at 4001. The one at 2 s opens nothing, which is why just two requests are counted.
  EXPECT_EQ(LinkAnsweredAfter(start, 1), 4001u);
  EXPECT_EQ(link_requests_, 2);
  EXPECT_EQ(link_recorder_.events, (std::vector<std::string>{"packet 0"}));
}

// The link's first attempt finds the only address handed out to the other request in the same millisecond; their
// timers tick together from then on. The attempt is put off to the next tick, not counted.
TEST_F(OneAccessPointTest, ARequestStartingInTheSameMillisecondAsAnotherTriesAgainAtTheNextTick) {
  const uint64_t start = factory_.now;
  // This request must go first: it takes the address and leaves the link none within this
  // millisecond.
  other_->SendRequest(16, 6, "config", kNetworkIpv4, false);
  link_->SendRequest(12, 5, "edges", kNetworkIpv4, false);
  EXPECT_EQ(link_->attempts(), 0);
  EXPECT_EQ(link_->transport_count(), 0u);
  // The first tick is due after 200 ms and fires 1 ms late.
  EXPECT_EQ(LinkAnsweredAfter(start, 0), 201u);
  EXPECT_EQ(link_requests_, 1);
  EXPECT_EQ(link_->attempts(), 1);
}

TEST(AccessPointManagerTest, WithoutConfigurationTheDeploymentsAddressesServeAsKutServersAndNoneAreBuiltIn) {
  // The settings are shared by the whole process, so they are copied here and put back as soon as
  // the manager is built, before an ASSERT could leave the test early.
  DeploymentSettings saved = DeploymentSettings::Get();
  DeploymentSettings::Get() = DeploymentSettings::Defaults();
  ManualFactory factory;
  EXPECT_TRUE(AccessPointManager::Create(&factory, nullptr)->servers()->empty());

  DeploymentSettings::Get().embedded_ips = {"192.0.2.1", "192.0.2.2", "2001:db8::1"};
  auto manager = AccessPointManager::Create(&factory, nullptr);
  DeploymentSettings::Get() = saved;
  const ServerMap& servers = *manager->servers();
  ASSERT_EQ(servers.size(), 3u);
  size_t total_v4 = servers.at(kNetworkIpv4).at(kServerKut)->available().size();
  size_t total_nat64 = servers.at(kNetworkNat64).at(kServerKut)->available().size();
  size_t total_v6 = servers.at(kNetworkIpv6).at(kServerKut)->available().size();
  EXPECT_EQ(total_v4, 2u);
  EXPECT_EQ(total_v6, 1u);
  // An IPv4 address is entered a second time in its NAT64 form, so the two families have the same
  // size.
  EXPECT_EQ(total_nat64, total_v4);
  for (auto& family : servers) {
    EXPECT_EQ(family.second.size(), 1u);
    for (auto* a : family.second.at(kServerKut)->available()) EXPECT_EQ(commons::ip::address_to_port(a->address), 8443);
  }
  EXPECT_EQ(commons::ip::from_address(servers.at(kNetworkNat64).at(kServerKut)->available().front()->address),
            "64:ff9b::c000:201");
}

TEST(AccessPointManagerTest, AppendingBuildsPortRotationsAndNeverMergesIntoACollection) {
  ManualFactory factory;
  AccessPointManager manager(&factory, AccessPointConfig{{}, {}, kServerPlain});
  // Without addresses or without ports there is nothing to pair, so no collection appears and the
  // address is not remembered as embedded either.
  manager.AppendServerList(std::vector<std::string>{}, kServerPlain);
  manager.AppendServerList(std::vector<std::string>{"10.0.0.9"}, std::vector<uint16_t>{}, kServerPlain);
  EXPECT_TRUE(manager.servers()->empty());
  EXPECT_FALSE(manager.OnGetIfEmbeddedIp("10.0.0.9"));

  manager.AppendServerList(std::vector<std::string>{"10.0.0.1", "10.0.0.2"}, kServerPlain);
  std::vector<std::string> order;
  for (auto* a : manager.servers()->at(kNetworkIpv4).at(kServerPlain)->available()) {
    order.push_back(commons::ip::to_string(a->address));
  }
  // Without given ports the type's own three are used. Address i gets port (i + round) mod 3, so
  // neighbours differ in port: in round 2 the second address has (1 + 2) mod 3 = 0, port 1080. Two
  // addresses and three ports make six entries.
  EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.1:1080", "10.0.0.2:8000", "10.0.0.1:8000", "10.0.0.2:25000",
                                             "10.0.0.1:25000", "10.0.0.2:1080"}));
  // The type already has a collection, so its six entries stay as they are, yet the new address is
  // known as embedded.
  manager.AppendServerList(std::vector<std::string>{"10.0.0.3"}, kServerPlain);
  EXPECT_EQ(manager.servers()->at(kNetworkIpv4).at(kServerPlain)->available().size(), 6u);
  EXPECT_TRUE(manager.OnGetIfEmbeddedIp("10.0.0.3"));

  // Clearing removes the collection, so the next append builds one again: one address with one
  // port.
  manager.ClearServerList();
  manager.AppendServerList(std::vector<std::string>{"10.0.0.3"}, std::vector<uint16_t>{1}, kServerPlain);
  EXPECT_EQ(manager.servers()->at(kNetworkIpv4).at(kServerPlain)->available().size(), 1u);

  // A DNS result for a new type creates an all-DNS collection that a later append leaves alone.
  manager.SetDnsResult({"10.0.0.7", "10.0.0.8"}, {8443}, kServerTls);
  EXPECT_TRUE(manager.initialized());
  manager.AppendServerList(std::vector<std::string>{"10.0.0.5"}, kServerTls);
  EXPECT_EQ(manager.servers()->at(kNetworkIpv4).at(kServerTls)->available().size(), 2u);
  // A second DNS result replaces the first.
  manager.SetDnsResult({"10.0.0.6"}, {8443}, kServerTls);
  EXPECT_EQ(manager.servers()->at(kNetworkIpv4).at(kServerTls)->available().size(), 1u);
  manager.ClearServerList();
  EXPECT_FALSE(manager.initialized());
}

TEST(AccessPointManagerTest, OperationIdsCountAcrossTheClientsOfOneManager) {
  ManualFactory factory;
  AccessPointManager manager(&factory, AccessPointConfig{{"10.0.0.1", "10.0.0.2"}, {}, kServerKut});
  AccessPointClient* a = manager.CreateApClient(nullptr, "", "");
  AccessPointClient* b = manager.CreateApClient(nullptr, "", "");
  a->SendRequest(31, 0, "x", kNetworkIpv4, false);
  b->SendRequest(31, 0, "y", kNetworkIpv4, false);
  std::vector<uint64_t> opids;
  // The live list is in creation order, so the comparison also shows that ids rise in the order
  // the transports were opened.
  for (auto* t : factory.live) {
    for (auto id : t->Opids()) opids.push_back(id);
  }
  EXPECT_EQ(opids, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(manager.OnGetAvailableOpId(), 2u);
  a->Destroy();
  b->Destroy();
}

}  // namespace
}  // namespace access_point
}  // namespace kelto
