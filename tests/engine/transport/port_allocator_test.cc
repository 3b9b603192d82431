/*
 * Checks the allocators that lend each port of a range or list once until it is freed, and the
 * relay client that puts a ten-byte header before a datagram and strips it again. The relay calls
 * rewrite the caller's length, pointer and address in place, so the tests read their results from
 * those variables.
 */
#include "engine/transport/shim/port_allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "engine/transport/shim/socks5_client.h"

namespace kelto {
namespace shim {
namespace {

TEST(PortAllocatorTest, SinglePortRangeLendsOnceUntilFreed) {
  port_range_allocator range(8086, 8086);
  // The 77 lies outside the range, so finding it unchanged shows that a refused call leaves its
  // output alone.
  uint16_t port = 0, second = 77;
  ASSERT_TRUE(range.alloc_port(port));
  EXPECT_EQ(port, 8086);
  EXPECT_FALSE(range.alloc_port(second));
  EXPECT_EQ(second, 77);
  EXPECT_TRUE(range.free_port(8086));
  EXPECT_TRUE(range.alloc_port(second));
  EXPECT_EQ(second, 8086);
}

TEST(PortAllocatorTest, InvertedRangeIsTheLowPortAndOutsidePortsAreNotFreed) {
  port_range_allocator range(9000, 8000);
  uint16_t port = 0;
  ASSERT_TRUE(range.alloc_port(port));
  EXPECT_EQ(port, 9000);
  EXPECT_FALSE(range.alloc_port(port));
  EXPECT_FALSE(range.free_port(8999));
  EXPECT_FALSE(range.free_port(9001));
  port_list_allocator list({5, 7});
  EXPECT_FALSE(list.free_port(6));
  port_list_allocator empty({});
  EXPECT_FALSE(empty.alloc_port(port));
}

TEST(PortAllocatorTest, EveryPortIsLentOnceBeforeFailingWhateverTheStart) {
  // Each round starts from fresh allocators and gathers the ports in sets, so the result doesn't
  // depend on which port comes first.
  for (int round = 0; round < 50; ++round) {
    port_range_allocator range(100, 109);
    port_list_allocator list({3, 9, 27, 81});
    std::set<uint16_t> from_range, from_list;
    uint16_t port;
    while (range.alloc_port(port)) from_range.insert(port);
    while (list.alloc_port(port)) from_list.insert(port);
    // Both ends belong to the range: 100 to 109 makes ten ports.
    EXPECT_EQ(from_range.size(), 10u);
    EXPECT_EQ(*from_range.begin(), 100);
    EXPECT_EQ(from_list, (std::set<uint16_t>{3, 9, 27, 81}));
  }
}

TEST(Socks5ClientTest, WrapsWithTheConnectionIdAndUnwrapsOnlyWithAPayload) {
  socks5_client relay(commons::ip::to_address("127.0.0.1", 1080));
  const std::string payload(1500, 'p');
  char out[2048];
  size_t length = payload.size();
  ASSERT_TRUE(relay.on_send_data(out, sizeof(out), commons::ip::to_address("10.0.0.2", 0x1234), payload.data(),
                                 length));
  EXPECT_EQ(length, 1510u);
  // 01 00 00 00: connection id 1; 0a 00 00 02: 10.0.0.2; 12 34: the port.
  EXPECT_EQ(std::string(out, 10), std::string("\x01\x00\x00\x00\x0a\x00\x00\x02\x12\x34", 10));
  // With the ten-byte header this needs 2050 bytes, two more than the buffer holds.
  length = 2040;
  EXPECT_FALSE(relay.on_send_data(out, sizeof(out), commons::ip::to_address("10.0.0.2", 1), out, length));

  const char ten[] = "\x00\x00\x00\x00\x0a\x00\x00\x09\x00\x35Z";
  const char* data = ten;
  // Ten bytes are a bare header and are refused; the eleventh is the one-byte payload left after
  // unwrapping.
  size_t size = 10;
  commons::ip::sockaddr_t from = relay.address();
  EXPECT_FALSE(relay.on_recv_data(data, size, from));
  size = 11;
  ASSERT_TRUE(relay.on_recv_data(data, size, from));
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(*data, 'Z');
  // The address passed in was the relay's; it now names the sender given in the header, where 00
  // 35 is port 53.
  EXPECT_EQ(commons::ip::to_string(from), "10.0.0.9:53");
}

}  // namespace
}  // namespace shim
}  // namespace kelto
