/*
 * Runs host lookups on a run loop through two interfaces: one-shot calls that are given name
 * servers, and request objects that must be destroyed. Record is the callback of every lookup; it
 * stores each result in a Calls and stops the loop once the expected number has come, so a test
 * sets stop_after before running the loop and checks afterwards. Lookups for .test names go to a
 * responder inside the test, while localhost is compared with what getaddrinfo reports.
 */
#include "engine/runtime/rte_dns_request.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/runtime/rte_thread.h"
#include "testing/engine/dns_responder.h"

namespace {

// Every callback of a lookup, with the address texts it carried; the loop stops after `stop_after` callbacks.
struct Calls {
  rte_runloop_t* loop = nullptr;
  size_t stop_after = 1;
  std::vector<std::pair<int, std::vector<std::string>>> seen;
  bool had_list = false;
  // Must be set before the loop runs, as Record reads it during the first callback.
  rte_dns_request_t* destroy_after_answer = nullptr;
};

void Record(int ok, rte_list_t* addresses, void* c) {
  Calls* calls = static_cast<Calls*>(c);
  std::vector<std::string> texts;
  // A failed lookup passes a null list, so this loop relies on rte_list_front giving null for it.
  for (rte_listnode_t* n = rte_list_front(addresses); n != nullptr; n = n->next) {
    texts.push_back(rte_str_listnode_get(n)->text);
  }
  calls->had_list = calls->had_list || addresses != nullptr;
  calls->seen.emplace_back(ok, texts);
  // Destroying causes another callback; the size test lets only the first one destroy the request,
  // so it is not destroyed twice.
  if (calls->seen.size() == 1 && calls->destroy_after_answer != nullptr) {
    rte_dns_request_destroy(calls->destroy_after_answer);
  }
  if (calls->seen.size() == calls->stop_after) rte_runloop_stop(calls->loop);
}

TEST(RteDnsTest, LoopResolverAnswersFromTheLoopbackNameServer) {
  kelto::testing::DnsResponder responder;
  responder.AddHost("svc.test", {"10.1.2.3", "10.1.2.4", "fd00::7"});
  rte_runloop_t* loop = rte_runloop_create(nullptr);
  Calls calls;
  calls.loop = loop;
  // Only the two accepted lookups call back; the two refused below report through their return
  // value.
  calls.stop_after = 2;
  rte_list_t servers;
  rte_list_init(&servers);
  rte_list_push_str_back(&servers, responder.server().c_str());
  rte_addrinfo_hints_t v6 = {AF_INET6, SOCK_STREAM, IPPROTO_TCP};
  // Without hints only the IPv4 addresses are expected, although the host also has an IPv6 one;
  // the v6 hints of the next lookup select that.
  ASSERT_EQ(0, rte_runloop_get_addrinfo(loop, Record, "svc.test", nullptr, &servers, nullptr, &calls));
  ASSERT_EQ(0, rte_runloop_get_addrinfo(loop, Record, "svc.test", nullptr, &servers, &v6, &calls));
  EXPECT_EQ(-1, rte_runloop_get_addrinfo(loop, Record, "", nullptr, &servers, nullptr, &calls));
  rte_list_t none;
  rte_list_init(&none);
  EXPECT_EQ(-1, rte_runloop_get_addrinfo(loop, Record, "svc.test", nullptr, &none, nullptr, &calls));
  rte_runloop_run(loop);  // until the expected callbacks came; ctest's timeout bounds a hang
  ASSERT_EQ(2u, calls.seen.size());
  std::vector<std::pair<int, std::vector<std::string>>> expected = {{1, {"10.1.2.3", "10.1.2.4"}}, {1, {"fd00::7"}}};
  // The two lookups may finish in either order, so the results are sorted by address count: the
  // two IPv4 texts first, the single IPv6 text second.
  std::sort(calls.seen.begin(), calls.seen.end(), [](auto& a, auto& b) { return a.second.size() > b.second.size(); });
  EXPECT_EQ(expected, calls.seen);
  rte_list_clear(&servers);
  rte_runloop_destroy(loop);
}

TEST(RteDnsTest, UnknownNameGivesOneFailedCallback) {
  kelto::testing::DnsResponder responder;
  rte_runloop_t* loop = rte_runloop_create(nullptr);
  Calls calls;
  calls.loop = loop;
  rte_list_t servers;
  rte_list_init(&servers);
  rte_list_push_str_back(&servers, responder.server().c_str());
  // Starting succeeds even for an unknown name; the failure arrives later through the callback.
  ASSERT_EQ(0, rte_runloop_get_addrinfo(loop, Record, "nowhere.test", nullptr, &servers, nullptr, &calls));
  rte_runloop_run(loop);  // until the expected callbacks came; ctest's timeout bounds a hang
  ASSERT_EQ(1u, calls.seen.size());
  EXPECT_EQ(0, calls.seen[0].first);
  EXPECT_FALSE(calls.had_list);
  // Shows that the question reached the responder, so the failure is its answer and not an
  // unreachable server.
  EXPECT_EQ("nowhere.test", responder.queries().at(0).first);
  rte_list_clear(&servers);
  rte_runloop_destroy(loop);
}

// What the system resolver knows of a name, IPv4 first.
std::vector<std::string> SystemAddresses(const char* host) {
  std::vector<std::string> texts;
  for (int family : {AF_INET, AF_INET6}) {
    addrinfo hints{};
    hints.ai_family = family;
    // Fixing the socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    // A family without an address is skipped, so a machine with no IPv6 localhost still gives a
    // usable list.
    if (getaddrinfo(host, nullptr, &hints, &results) != 0) continue;
    for (addrinfo* it = results; it != nullptr; it = it->ai_next) {
      char text[INET6_ADDRSTRLEN];
      // The binary address sits at a different place in each family's socket address, and
      // inet_ntop needs the pointer that matches the family.
      const void* raw = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(it->ai_addr)->sin_addr)
                                          : &reinterpret_cast<sockaddr_in6*>(it->ai_addr)->sin6_addr;
      texts.push_back(inet_ntop(family, raw, text, sizeof(text)));
    }
    freeaddrinfo(results);
  }
  return texts;
}

TEST(RteDnsTest, SystemResolverGivesEveryLocalhostAddressInOneCallback) {
  rte_runloop_t* loop = rte_runloop_create(nullptr);
  Calls calls;
  calls.loop = loop;
  calls.stop_after = 2;  // the answer, then the release
  rte_dns_request_t* request = rte_dns_request_create(loop, Record, "localhost", nullptr, 0, nullptr, &calls);
  ASSERT_NE(nullptr, request);
  calls.destroy_after_answer = request;
  rte_runloop_run(loop);  // until the expected callbacks came; ctest's timeout bounds a hang
  ASSERT_EQ(2u, calls.seen.size());
  EXPECT_EQ(1, calls.seen[0].first);
  std::vector<std::string> expected = SystemAddresses("localhost");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ("127.0.0.1", expected[0]);
  // Compares order as well as content: IPv4 addresses must come before IPv6 ones, as
  // SystemAddresses collects them.
  EXPECT_EQ(expected, calls.seen[0].second);
  // The release callback reports 0 even though the lookup itself succeeded.
  EXPECT_EQ(0, calls.seen[1].first);
  rte_runloop_destroy(loop);
}

TEST(RteDnsTest, DestroyRightAfterCreateGivesExactlyOneEmptyCallback) {
  rte_runloop_t* loop = rte_runloop_create(nullptr);
  Calls calls;
  calls.loop = loop;
  rte_dns_request_t* request = rte_dns_request_create(loop, Record, "localhost", nullptr, 0, nullptr, &calls);
  ASSERT_NE(nullptr, request);
  // The loop has not run yet, so no answer was delivered; the one callback left is the release,
  // with 0 and no list.
  rte_dns_request_destroy(request);
  rte_runloop_run(loop);  // until the expected callbacks came; ctest's timeout bounds a hang
  ASSERT_EQ(1u, calls.seen.size());
  EXPECT_EQ(0, calls.seen[0].first);
  EXPECT_FALSE(calls.had_list);
  EXPECT_EQ(nullptr, rte_dns_request_create(nullptr, Record, "localhost", nullptr, 0, nullptr, &calls));
  rte_runloop_destroy(loop);
}

TEST(RteDnsTest, EmptyHostFailsAtStartAndAgainAtDestroy) {
  rte_runloop_t* loop = rte_runloop_create(nullptr);
  Calls calls;
  calls.loop = loop;
  calls.stop_after = 2;
  // Unlike rte_runloop_get_addrinfo, which refuses an empty host with -1, this reports the failure
  // through a callback and leaves a request that must still be destroyed, which brings the second
  // one.
  rte_dns_request_t* request = rte_dns_request_create(loop, Record, "", nullptr, 0, nullptr, &calls);
  rte_dns_request_destroy(request);
  rte_runloop_run(loop);  // until the expected callbacks came; ctest's timeout bounds a hang
  ASSERT_EQ(2u, calls.seen.size());
  EXPECT_EQ(0, calls.seen[0].first);
  EXPECT_EQ(0, calls.seen[1].first);
  rte_runloop_destroy(loop);
}

}  // namespace
