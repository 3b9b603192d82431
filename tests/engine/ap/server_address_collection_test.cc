/*
 * Checks how a list of server addresses is ordered, handed out and backed off as successes and
 * failures are reported. Times are passed in as plain numbers, so the tests choose the exact
 * moment of each call and need no clock. Reports find their entry by IP and port, and their effect
 * is read back through available(), whose order is part of what is tested. Selection depends on
 * that order, on a cursor, and on whether an address is disabled or was already handed out at the
 * same time.
 */
#include "engine/facilities/impl/ap/server_address_collection.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kelto {
namespace access_point {
namespace {

// Keeps the order of the given IPs, which the expectations on rotation and ordering rely on.
std::list<ServerAddress> Addresses(std::vector<std::string> ips, uint16_t port = 8443) {
  std::list<ServerAddress> out;
  for (auto& ip : ips) out.emplace_back(ip, port);
  return out;
}

std::string Text(const commons::ip::sockaddr_t& address) { return commons::ip::to_string(address); }

// Lists IPs without their ports, in the collection's present order.
std::vector<std::string> Order(const ServerAddressCollection& c) {
  std::vector<std::string> out;
  for (auto* a : c.available()) out.push_back(commons::ip::from_address(a->address));
  return out;
}

// Shares its default port with Addresses, so a report made through it matches an entry built
// there.
commons::ip::sockaddr_t At(const std::string& ip, uint16_t port = 8443) { return commons::ip::to_address(ip, port); }

// The delays run 2000, 4000, 8000, 16000, 30000 and then stay at 60000. Most steps fall exactly on
// the previous disabled_until, which shows that the address is usable again at that very time and
// not one later.
TEST(ServerAddressCollectionTest, FailuresBackOffByTheTableAndCountOnlyWhileUsable) {
  // Each step: the time of a reported failure, and the address's disabled_until after it.
  struct Step {
    const char* name;
    uint64_t now;
    bool enable_all_first;
    uint64_t disabled_until;
    uint16_t failures;
  } steps[] = {
      {"first", 1000, false, 3000, 1},
      {"while disabled: ignored", 1500, false, 3000, 1},
      {"second", 3000, false, 7000, 2},
      {"after EnableAll the third", 3100, true, 11100, 3},
      {"fourth", 11100, false, 27100, 4},
      {"fifth", 27100, false, 57100, 5},
      {"sixth", 57100, false, 117100, 6},
      {"seventh keeps 60000", 117100, false, 177100, 7},
  };
  ServerAddressCollection c(Addresses({"10.0.0.1"}), false, false);
  for (const auto& s : steps) {
    // Makes the address usable at 3100 although it was disabled until 7000, but keeps its failure
    // count: the next delay is the third, 3100 + 8000 = 11100.
    if (s.enable_all_first) c.EnableAll();
    c.ReportFailure(At("10.0.0.1"), s.now);
    EXPECT_EQ(c.available().front()->disabled_until, s.disabled_until) << s.name;
    EXPECT_EQ(c.available().front()->failures, s.failures) << s.name;
  }
}

TEST(ServerAddressCollectionTest, SelectionRotatesAndHandsEachAddressOutOncePerMillisecond) {
  ServerAddressCollection c(Addresses({"10.0.0.1", "10.0.0.2"}), false, false);
  commons::ip::sockaddr_t out{};
  ASSERT_TRUE(c.SelectServer(&out, 100, false));
  EXPECT_EQ(Text(out), "10.0.0.1:8443");
  ASSERT_TRUE(c.SelectServer(&out, 100, false));
  EXPECT_EQ(Text(out), "10.0.0.2:8443");
  // Both addresses have been handed out at time 100, so there is nothing left until the time moves
  // on; at 101 the rotation is back at the first.
  EXPECT_FALSE(c.SelectServer(&out, 100, false));
  ASSERT_TRUE(c.SelectServer(&out, 101, false));
  EXPECT_EQ(Text(out), "10.0.0.1:8443");

  ServerAddressCollection single(Addresses({"10.0.0.1"}), false, false);
  EXPECT_TRUE(single.SelectServer(&out, 5, false));
  EXPECT_FALSE(single.SelectServer(&out, 5, false));

  ServerAddressCollection empty(std::list<ServerAddress>(), false, false);
  EXPECT_FALSE(empty.SelectServer(&out, 5, false));

  // A disabled address is skipped; the failure moved it to the back.
  ServerAddressCollection backed(Addresses({"10.0.0.1", "10.0.0.2"}), false, false);
  backed.ReportFailure(At("10.0.0.1"), 10);
  EXPECT_EQ(Order(backed), (std::vector<std::string>{"10.0.0.2", "10.0.0.1"}));
  ASSERT_TRUE(backed.SelectServer(&out, 11, false));
  EXPECT_EQ(Text(out), "10.0.0.2:8443");
  EXPECT_FALSE(backed.SelectServer(&out, 11, false));
}

TEST(ServerAddressCollectionTest, ARandomStartNeverStartsAtTheCursorAndLeavesIt) {
  std::set<std::string> firsts;
  for (uint64_t now = 1; now <= 200; ++now) {
    ServerAddressCollection c(Addresses({"10.0.0.1", "10.0.0.2", "10.0.0.3"}), false, false);
    commons::ip::sockaddr_t out{};
    ASSERT_TRUE(c.SelectServer(&out, now, true));
    firsts.insert(Text(out));
    // A random selection does not move the cursor, so it leaves the normal rotation where it was.
    EXPECT_EQ(c.cursor_index(), 0u);
  }
  EXPECT_EQ(firsts, (std::set<std::string>{"10.0.0.2:8443", "10.0.0.3:8443"}));
}

TEST(ServerAddressCollectionTest, SuccessesOrderByRttWithUnknownLast) {
  ServerAddressCollection c(Addresses({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}), true, false);
  c.ReportSuccess(At("10.0.0.1"), 30);
  c.ReportSuccess(At("10.0.0.2"), 10);
  c.ReportSuccess(At("10.0.0.3"), 20);
  EXPECT_EQ(Order(c), (std::vector<std::string>{"10.0.0.2", "10.0.0.3", "10.0.0.1", "10.0.0.4"}));
  // The new time replaces the old one: 40 puts the address behind 30, where a mean of 10 and 40,
  // 25, would have kept it ahead. The address without a measurement stays last.
  c.ReportSuccess(At("10.0.0.2"), 40);
  EXPECT_EQ(Order(c), (std::vector<std::string>{"10.0.0.3", "10.0.0.1", "10.0.0.2", "10.0.0.4"}));
  // Another port is another address.
  c.ReportSuccess(At("10.0.0.4", 1), 1);
  EXPECT_EQ(Order(c).front(), "10.0.0.3");
}

TEST(ServerAddressCollectionTest, DnsServersGoFirstAndClearTheConfiguredHistory) {
  ServerAddressCollection c(Addresses({"10.0.0.1"}), false, false);
  // Gives the configured address a history, one failure and a disabled time of 2010, which
  // SetDnsServers has to clear.
  c.ReportFailure(At("10.0.0.1"), 10);
  c.SetDnsServers(Addresses({"10.0.0.8", "10.0.0.9"}));
  EXPECT_EQ(Order(c), (std::vector<std::string>{"10.0.0.8", "10.0.0.9", "10.0.0.1"}));
  const ServerAddress* configured = c.available().back();
  EXPECT_EQ(configured->failures, 0);
  EXPECT_EQ(configured->disabled_until, 0u);
  EXPECT_EQ(configured->rtt, kUnknownRtt);
  // A second call replaces the earlier DNS servers and does not add to them; the configured
  // address stays behind the new one.
  c.SetDnsServers(Addresses({"10.0.0.7"}));
  EXPECT_EQ(Order(c), (std::vector<std::string>{"10.0.0.7", "10.0.0.1"}));
}

}  // namespace
}  // namespace access_point
}  // namespace kelto
