/*
 * Pins the address helpers, the masking of addresses for display, CityHash64 and the socket
 * address hash. Text becomes an ip::sockaddr_t through to_address, and the other functions then
 * format, measure, compare or hash it by its family. Text that is no address gives family 0, which
 * formats as an empty string and has port 0.
 */
#include "engine/runtime/commons/ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "engine/runtime/commons/socket_address.h"
#include "engine/utils/tools/city_hash.h"

namespace kelto {
namespace commons {
namespace {

TEST(Ipv4Text, ClassifiesByPrefix) {
  struct Case {
    const char* text;
    bool is_private;
  } cases[] = {{"192.168.1.1", true},  {"10.0.0.7", true},    {"172.16.15.1", true}, {"10.1.0.1", false},
               {"172.16.16.1", false}, {"172.31.0.1", false}, {"172.20.1.1", false}, {"8.8.8.8", false}};
  for (const auto& c : cases) EXPECT_EQ(ipv4_2::is_private(c.text), c.is_private) << c.text;
  EXPECT_FALSE(ipv4_2::is_valid("0.0.0.0"));
  EXPECT_FALSE(ipv4_2::is_valid(""));
  EXPECT_FALSE(ipv4_2::is_valid("1.2.3"));
  EXPECT_TRUE(ipv4_2::is_valid("1.2.3.4"));
  EXPECT_TRUE(ipv4_2::is_loopback("127.0.0.9"));
  EXPECT_TRUE(ipv4_2::is_link_local("169.254.3.3"));
}

TEST(Ipv4, Nat64PutsTheAddressAfterTheWellKnownPrefix) {
  sockaddr_in6 mapped = ipv4::to_ipv6_nat64_address(ipv4_2::to_address("192.0.2.33", 80));
  // The four octets become the last two groups: 192.0 is c000 and 2.33 is 0221, printed without
  // its leading zero.
  EXPECT_EQ(ipv6::to_string(mapped), "64:ff9b::c000:221");
  EXPECT_EQ(ntohs(mapped.sin6_port), 80);
}

TEST(Ipv4, ConvertsBetweenTextAndNetworkOrderWords) {
  EXPECT_EQ(ipv4_from_string("1.2.3.4"), 0x04030201U);
  EXPECT_EQ(ipv4_to_string(0x04030201U), "1.2.3.4");
  // Zero is the failure value, so it cannot be told from the address 0.0.0.0.
  EXPECT_EQ(ipv4_from_string("nope"), 0U);
  EXPECT_EQ(ipv4::to_string(ipv4::to_address(0, 1)), "");
}

TEST(Ipv6, DropsTheZoneAndClassifies) {
  EXPECT_EQ(ipv6::from_string("fe80::1%en0"), "fe80::1");
  EXPECT_EQ(ip::from_string("fe80::1%en0"), "fe80::1");
  EXPECT_EQ(ip::from_string("1.2.3.4"), "1.2.3.4");
  EXPECT_EQ(ip::from_string("host"), "");
  EXPECT_TRUE(ipv6::is_global_unicast("2001:db8::1"));
  EXPECT_FALSE(ipv6::is_global_unicast("fe80::1"));
  EXPECT_TRUE(ipv6::is_loopback("::1"));
  EXPECT_TRUE(ip::is_loopback("127.0.0.1"));
  EXPECT_FALSE(ip::is_loopback("localhost"));
  // A global address wins even when a link-local one comes first; with no global candidate the
  // link-local one is still returned.
  EXPECT_EQ(ipv6::ip_from_candidates({"fe80::1", "2001:db8::5"}), "2001:db8::5");
  EXPECT_EQ(ipv6::ip_from_candidates({"fe80::1"}), "fe80::1");
  EXPECT_EQ(ipv6::ip_from_candidates({}), "");
}

TEST(SocketAddress, FormatsAndComparesByFamily) {
  ip::sockaddr_t v6 = ip::to_address("2001:db8::1", 443);
  // IPv6 text gets no brackets here, so only the last colon separates the port.
  EXPECT_EQ(ip::to_string(v6), "2001:db8::1:443");
  ip::sockaddr_t v4 = ip::to_address("10.0.0.1", 80);
  EXPECT_EQ(ip::to_string(v4), "10.0.0.1:80");
  EXPECT_EQ(ip::length_from_address(v4), 16U);
  EXPECT_EQ(ip::length_from_address(v6), 28U);
  ip::sockaddr_t none = ip::to_address("neither", 1);
  EXPECT_EQ(none.sa.sa_family, 0);
  EXPECT_EQ(ip::to_string(none), "");
  EXPECT_EQ(ip::address_to_port(none), 0);
  // Two addresses that failed to parse compare equal even though different ports were asked for.
  EXPECT_TRUE(ip::is_same_address(none, ip::to_address("other", 2)));
  EXPECT_FALSE(ip::is_same_address(v4, ip::to_address("10.0.0.1", 81)));
  ip::sockaddr_t scoped = v6;
  // The scope id takes no part in the comparison.
  scoped.v6.sin6_scope_id = 3;
  EXPECT_TRUE(ip::is_same_address(v6, scoped));
  size_t length = 0;
  ip::sockaddr_t blank = ip::initialize_address(AF_INET6, length);
  EXPECT_EQ(length, 28U);
  EXPECT_EQ(blank.sa.sa_family, AF_INET6);
  // rfind with position 0 is a prefix test: the dots of the address turn into dashes at the front
  // of the domain.
  EXPECT_EQ(ip::gen_domain_from_ip("1.2.3.4").rfind("1-2-3-4.", 0), 0U);
}

TEST(Desensitize, MasksTheMiddleOfAddresses) {
  // The first and last groups survive and the middle is masked, with brackets and port kept. "1.2"
  // has no middle group and comes back unchanged.
  struct Case {
    const char* text;
    const char* masked;
  } cases[] = {{"192.168.10.20", "192.******.20"},
               {"1.2", "1.2"},
               {"[2001:db8::1]:443", "[2001:******:1]:443"},
               {"2001:db8::1", "2001:******:1"},
               {"10.0.0.1:80", "10.******.1:80"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(desensitizeIp(c.text), c.masked) << c.text;
  // An empty piece between separators is kept, but one after the final separator is dropped.
  EXPECT_EQ(split("a..b.", '.'), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(split("", '.').empty());
  EXPECT_EQ(ip::to_desensitize_string(ip::to_address("192.168.10.20", 7)), "192.******.20:7");
}

TEST(CityHash64, EmptyInputHashesToTheSeedConstantAndEveryLengthClassIsStable) {
  EXPECT_EQ(base::CityHash64("", 0), 0x9ae16a3b2f90404fULL);
  // One input per code path (0-16, 17-32, 33-64, over 64 bytes): the hash reads every byte.
  std::string text(200, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + 1);
  for (size_t length : {3u, 8u, 20u, 40u, 64u, 65u, 200u}) {
    std::string flipped = text.substr(0, length);
    uint64_t original = base::CityHash64(flipped.data(), length);
    // Flipping one bit of the last byte must change the hash, which shows that the tail is read in
    // each length class.
    flipped[length - 1] ^= 1;
    EXPECT_NE(base::CityHash64(flipped.data(), length), original) << length;
    // The same bytes at another address must hash alike, so the result depends on content alone.
    EXPECT_EQ(base::CityHash64(text.data(), length), original) << length;
  }
}

TEST(GeneralSocketAddress, HashesByItsFormula) {
  network::GeneralSocketAddress v4(ip::to_address("1.2.3.4", 0x1234));
  // The IPv4 hash is the network-order address word shifted left by 16 with the host-order port
  // below it, here 0x040302011234. Port 0x1234 is the 4660 in the debug string.
  EXPECT_EQ(v4.GetHash(), (uint64_t{0x04030201} << 16) | 0x1234);
  EXPECT_EQ(v4.GetSocketAddressType(), network::GeneralSocketAddress::kIpv4);
  EXPECT_EQ(v4.ToDebugString(), "1.******.4:4660");
  network::SocketAddress4 view(v4);
  EXPECT_EQ(view.octet(0), 1);
  EXPECT_EQ(view.octet(3), 4);

  ip::sockaddr_t raw = ip::to_address("2001:db8::1", 0x0102);
  network::GeneralSocketAddress v6(raw);
  // The IPv6 hash covers 18 bytes: the 16 address bytes, then the port in host order, so 0x0102 is
  // laid out as 02 01 on a little-endian machine.
  char bytes[18];
  std::memcpy(bytes, raw.v6.sin6_addr.s6_addr, 16);
  bytes[16] = 0x02;
  bytes[17] = 0x01;
  EXPECT_EQ(v6.GetHash(), base::CityHash64(bytes, 18));
  EXPECT_EQ(v6.GetSocketAddressType(), network::GeneralSocketAddress::kIpv6);
  EXPECT_EQ(network::GeneralSocketAddress().GetSocketAddressType(), network::GeneralSocketAddress::kOther);
  EXPECT_EQ(network::GeneralSocketAddress(), network::GeneralSocketAddress());
}

}  // namespace
}  // namespace commons
}  // namespace kelto
