/*
 * Runs a real parser against a local DNS responder and follows the answer through the manager to
 * the registered handler. Creating, registering and querying happen together on the worker's
 * thread, and the test's thread waits for the handler under a mutex. The failure cases show when a
 * query does not start at all.
 */
#include "engine/utils/mgnt/dns_parser.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "engine/utils/mgnt/dns_parser_manager.h"
#include "testing/engine/dns_parser_manager_peer.h"
#include "testing/engine/dns_responder.h"
#include "tests/engine/worker/worker_test_support.h"

namespace kelto {
namespace commons {
namespace {

TEST(DnsParserTest, QueriedParserReportsTheResponderAnswerToItsManagerAndFreesItself) {
  kelto::testing::DnsResponder responder;
  responder.AddHost("edge.test", {"10.9.8.7", "2001:db8::7"});
  kelto::testing::ScopedWorkers workers;
  auto worker = workers.Make("KlMajor");
  auto manager = dns_parser_manager::Create(worker);

  std::mutex mutex;
  std::condition_variable done;
  bool called = false;
  int result = 99;
  std::vector<std::string> addresses;
  worker->sync_call(KL_FROM_HERE, [&] {
    // Held as a raw pointer because a parser with a started query frees itself. Its id must match
    // the one registered next, as the manager finds the handler by it.
    dns_parser_base* parser = libevent::create_dns_parser(manager, 5);
    kelto::testing::DnsParserManagerPeer::AddPending(*manager, 5, parser, [&](int code,
                                                                               const std::vector<std::string>& list) {
      std::lock_guard<std::mutex> guard(mutex);
      called = true;
      result = code;
      addresses = list;
      done.notify_all();
    });
    // The blank entry comes first to show that it is passed over and the responder is still asked.
    std::vector<std::string> servers = {"", responder.server()};
    return parser->query(worker->engine(), "edge.test", &servers, AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP, 0) ? 0 : 1;
  });
  std::unique_lock<std::mutex> guard(mutex);
  done.wait(guard, [&] { return called; });
  EXPECT_EQ(0, result);
  EXPECT_EQ((std::vector<std::string>{"10.9.8.7", "2001:db8::7"}), addresses);
  // Unlocked before calling the worker, where the handler takes the same mutex.
  guard.unlock();
  EXPECT_EQ(0, worker->sync_call(KL_FROM_HERE, [&] { return manager->has_handler(5) ? 1 : 0; }));
}

TEST(DnsParserTest, QueryWithoutUsableServerFails) {
  kelto::testing::ScopedWorkers workers;
  auto worker = workers.Make("KlMajor");
  EXPECT_EQ(1, worker->sync_call(KL_FROM_HERE, [&] {
    // No query starts, so the parser does not free itself and the test has to own it.
    std::unique_ptr<dns_parser_base> parser(libevent::create_dns_parser(nullptr, 6));
    // A list with nothing but a blank entry has no server to ask, so query returns false and the
    // lambda gives 1.
    std::vector<std::string> blank = {""};
    return parser->query(worker->engine(), "edge.test", &blank, AF_INET, SOCK_STREAM, IPPROTO_TCP, 0) ? 0 : 1;
  }));
  std::unique_ptr<dns_parser_base> no_engine(libevent::create_dns_parser(nullptr, 7));
  EXPECT_FALSE(no_engine->query(nullptr, "edge.test", nullptr, AF_INET, SOCK_STREAM, IPPROTO_TCP, 0));
}

}  // namespace
}  // namespace commons
}  // namespace kelto
