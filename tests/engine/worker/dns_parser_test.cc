#include "engine/utils/mgnt/dns_parser.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include "engine/utils/net/event_engine.h"
#include "testing/engine/dns_responder.h"

namespace kelto {
namespace commons {
namespace {

TEST(DnsParserTest, CreatedParserResolvesThroughTheGivenNameServer) {
  kelto::testing::DnsResponder responder;
  responder.AddHost("edge.test", {"10.9.8.7"});
  libevent::event_engine engine(false);
  std::unique_ptr<dns_parser_base> parser(libevent::create_dns_parser(nullptr, 5));
  auto* impl = dynamic_cast<libevent::dns_parser_impl*>(parser.get());
  ASSERT_NE(nullptr, impl);
  EXPECT_EQ(5u, impl->id());
  std::vector<std::string> servers = {responder.server()};
  ASSERT_TRUE(parser->query(&engine, "edge.test", &servers, AF_INET, SOCK_STREAM, IPPROTO_TCP, 0));
  while (!impl->done()) event_base_loop(engine.base(), EVLOOP_ONCE);  // ctest's timeout bounds a lost answer
  EXPECT_EQ(0, impl->error());
  EXPECT_EQ((std::vector<std::string>{"10.9.8.7"}), impl->addresses());

  std::unique_ptr<dns_parser_base> no_servers(libevent::create_dns_parser(nullptr, 6));
  std::vector<std::string> none;
  EXPECT_FALSE(no_servers->query(&engine, "edge.test", &none, AF_INET, SOCK_STREAM, IPPROTO_TCP, 0));
}

}  // namespace
}  // namespace commons
}  // namespace kelto
