/*
 * Converts IPv4 and IPv6 addresses between text and socket structures, classifies and compares
 * them, and masks them for display. The functions in ip work on sockaddr_t, where the family field
 * decides whether the v4 or the v6 member is read, and build on the ipv4, ipv4_2 and ipv6 helpers.
 * IPv4 addresses held as uint32_t stay in network byte order, while port arguments and results are
 * in host order. Text that does not parse gives 0, an empty string or a structure without an
 * address, not an exception.
 */
#include "engine/runtime/commons/ip.h"

#include <arpa/inet.h>

#include <cstring>
#include <sstream>

namespace kelto {
namespace commons {
namespace {

constexpr char kEdgeDomainSuffix[] = ".edge.kelto.net";
constexpr char kMask[] = "******";

// With a start position of 0, rfind can match at index 0 only, so the rest of the text is not
// searched.
bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool parse_v4(const std::string& text, in_addr* out) { return inet_pton(AF_INET, text.c_str(), out) == 1; }

bool parse_v6(const std::string& text, in6_addr* out) { return inet_pton(AF_INET6, text.c_str(), out) == 1; }

}  // namespace

namespace ipv4 {

uint32_t from_address(const sockaddr_in& address) { return address.sin_addr.s_addr; }

sockaddr_in to_address(uint32_t address, uint16_t port) {
  sockaddr_in out;
  std::memset(&out, 0, sizeof(out));
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  out.sin_addr.s_addr = address;
  return out;
}

sockaddr_in6 to_ipv6_nat64_address(const sockaddr_in& address) {
  sockaddr_in6 out;
  std::memset(&out, 0, sizeof(out));
  out.sin6_family = AF_INET6;
  // The port is copied without htons because the source structure already holds it in network
  // order.
  out.sin6_port = address.sin_port;
  static const uint8_t kPrefix[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(out.sin6_addr.s6_addr, kPrefix, sizeof(kPrefix));
  std::memcpy(out.sin6_addr.s6_addr + 12, &address.sin_addr.s_addr, 4);
  return out;
}

uint32_t from_string(const std::string& text) {
  in_addr address{};
  return parse_v4(text, &address) ? address.s_addr : 0;
}

std::string to_string(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr in{};
  in.s_addr = address;
  inet_ntop(AF_INET, &in, text, sizeof(text));
  return text;
}

bool is_valid(const sockaddr_in& address) { return address.sin_family == AF_INET && address.sin_addr.s_addr != 0; }

// The port is left out. A zero address gives an empty string here, while the uint32_t overload
// prints 0.0.0.0.
std::string to_string(const sockaddr_in& address) {
  return is_valid(address) ? to_string(address.sin_addr.s_addr) : std::string();
}

bool operator==(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace ipv4

namespace ipv4_2 {

sockaddr_in to_address(const std::string& text, uint16_t port) { return ipv4::to_address(ipv4::from_string(text), port); }

bool is_valid(const std::string& text) {
  in_addr address{};
  return !text.empty() && parse_v4(text, &address) && address.s_addr != 0;
}

bool is_loopback(const std::string& text) { return starts_with(text, "127.0.0."); }

bool is_link_local(const std::string& text) { return starts_with(text, "169.254."); }

bool is_private(const std::string& text) {
  if (starts_with(text, "192.168.") || starts_with(text, "10.0.0.")) return true;
  if (!starts_with(text, "172.16.")) return false;
  in_addr address{};
  if (!parse_v4(text, &address)) return false;
  uint8_t third = reinterpret_cast<const uint8_t*>(&address.s_addr)[2];
  return (third & 0xF0) == 0;
}

}  // namespace ipv4_2

namespace ipv6 {

sockaddr_in6 to_address(const std::string& text, uint16_t port) {
  sockaddr_in6 out;
  std::memset(&out, 0, sizeof(out));
  out.sin6_family = AF_INET6;
  out.sin6_port = htons(port);
  in6_addr address{};
  // Text that does not parse leaves the address zero but keeps family and port, and the structure
  // overload of is_valid then answers false.
  if (parse_v6(text, &address)) out.sin6_addr = address;
  return out;
}

// Drops a zone suffix: fe80::1%eth0 becomes fe80::1. Without a percent sign find returns npos and
// substr keeps the whole text.
std::string from_string(const std::string& text) { return text.substr(0, text.find('%')); }

// The text :: passes here, since it parses, but the structure overload rejects the all-zero
// address it stands for.
bool is_valid(const std::string& text) {
  in6_addr address{};
  return !text.empty() && parse_v6(text, &address);
}

bool is_valid(const sockaddr_in6& address) {
  static const in6_addr kZero{};
  return address.sin6_family == AF_INET6 && std::memcmp(&address.sin6_addr, &kZero, sizeof(kZero)) != 0;
}

bool is_loopback(const std::string& text) { return text == "::1" || text == "0:0:0:0:0:0:0:1"; }

bool is_global_unicast(const std::string& text) {
  in6_addr address{};
  // The mask keeps the top three bits, which must be 001: a first byte of 0x20 to 0x3f passes,
  // while 0xfe gives 0xe0 and fails.
  return parse_v6(text, &address) && (address.s6_addr[0] & 0xE0) == 0x20;
}

std::string to_string(const sockaddr_in6& address) {
  if (!is_valid(address)) return std::string();
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &address.sin6_addr, text, sizeof(text));
  return text;
}

// List order matters: the first global unicast address wins, and when there is none the first
// candidate is returned unchecked.
std::string ip_from_candidates(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    if (is_global_unicast(candidate)) return candidate;
  }
  return candidates.empty() ? std::string() : candidates.front();
}

bool operator==(const sockaddr_in6& a, const sockaddr_in6& b) {
  // Flow info counts too, so the same address and port with different flow info compare unequal.
  return a.sin6_family == b.sin6_family && a.sin6_flowinfo == b.sin6_flowinfo && a.sin6_port == b.sin6_port &&
         std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof(a.sin6_addr)) == 0;
}

}  // namespace ipv6

namespace ip {

std::string from_address(const struct sockaddr* address) {
  if (!address) return std::string();
  // The zeroed buffer makes a family other than the two below come back as an empty string.
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof(text));
  } else if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof(text));
  }
  return text;
}

std::string from_address(const sockaddr_t& address) { return from_address(&address.sa); }

std::string address_to_ip(const sockaddr_t& address) { return from_address(&address.sa); }

// Text that is neither form leaves the whole structure zero, so the port is lost as well.
sockaddr_t to_address(const std::string& text, uint16_t port) {
  sockaddr_t out;
  std::memset(&out, 0, sizeof(out));
  if (ipv6::is_valid(text)) {
    out.v6 = ipv6::to_address(text, port);
  } else if (is_ipv4(text)) {
    out.v4 = ipv4_2::to_address(text, port);
  }
  return out;
}

// Unlike the ipv6 function it calls, this one also validates: fe80::1%eth0 gives fe80::1, and a
// host name gives an empty string.
std::string from_string(const std::string& text) {
  if (is_ipv4(text)) return text;
  std::string zoneless = ipv6::from_string(text);
  return ipv6::is_valid(zoneless) ? zoneless : std::string();
}

std::string to_string(const std::string& text) { return text; }

std::string to_desensitize_string(const std::string& text) { return desensitizeIp(text); }

bool is_valid(const std::string& text) { return is_ipv4(text) || is_ipv6(text); }

bool is_ipv4(const std::string& text) {
  in_addr address{};
  return parse_v4(text, &address);
}

bool is_ipv6(const std::string& text) { return ipv6::is_valid(text); }

bool is_ipv4(const sockaddr_t& address) { return address.sa.sa_family == AF_INET; }

bool is_ipv6(const sockaddr_t& address) { return address.sa.sa_family == AF_INET6; }

bool is_loopback(const std::string& text) {
  if (is_ipv4(text)) return ipv4_2::is_loopback(text);
  if (is_ipv6(text)) return ipv6::is_loopback(text);
  return false;
}

std::string to_string(const sockaddr_t& address) {
  if (!is_ipv4(address) && !is_ipv6(address)) return std::string();
  // IPv6 gets no brackets, so ::1 with port 80 reads ::1:80.
  return from_address(address) + ":" + std::to_string(address_to_port(address));
}

std::string to_desensitize_string(const sockaddr_t& address) { return desensitizeIp(to_string(address)); }

uint16_t address_to_port(const sockaddr_t& address) {
  if (is_ipv4(address)) return ntohs(address.v4.sin_port);
  if (is_ipv6(address)) return ntohs(address.v6.sin6_port);
  return 0;
}

socklen_t length_from_address(const sockaddr_t& address) {
  if (is_ipv4(address)) return sizeof(sockaddr_in);
  if (is_ipv6(address)) return sizeof(sockaddr_in6);
  return 0;
}

// length is an output, and 0 for a family other than AF_INET and AF_INET6, though the family is
// still stored.
sockaddr_t initialize_address(int family, size_t& length) {
  sockaddr_t out;
  std::memset(&out, 0, sizeof(out));
  out.sa.sa_family = static_cast<sa_family_t>(family);
  length = length_from_address(out);
  return out;
}

bool operator==(const sockaddr_t& a, const sockaddr_t& b) {
  if (a.sa.sa_family != b.sa.sa_family) return false;
  // The operator is named with its namespace because sockaddr_in6 is a global type, so a plain ==
  // here would not look in ipv6.
  if (is_ipv6(a)) return ipv6::operator==(a.v6, b.v6);
  if (is_ipv4(a)) return ipv4::operator==(a.v4, b.v4);
  // Two structures of the same other family count as equal without a look at their bytes, as two
  // zeroed ones do.
  return true;
}

bool is_same_address(const sockaddr_t& a, const sockaddr_t& b) { return a == b; }

std::string gen_domain_from_ip(const std::string& text) {
  std::string domain = text;
  for (char& c : domain) {
    if (c == '.') c = '-';
  }
  return domain + kEdgeDomainSuffix;
}

}  // namespace ip

// Leading and doubled delimiters give empty fields, a trailing one does not: ::1 splits into two
// empty fields and 1, while a.b. gives two fields. Empty text gives none.
std::vector<std::string> split(const std::string& text, char delimiter) {
  std::vector<std::string> fields;
  std::istringstream in(text);
  std::string field;
  while (std::getline(in, field, delimiter)) fields.push_back(field);
  return fields;
}

std::string desensitizeWithDelim(const std::string& text, char delimiter) {
  std::vector<std::string> fields = split(text, delimiter);
  // With fewer than three fields there is no middle to hide, and this also keeps front and back
  // off an empty list.
  if (fields.size() < 3) return text;
  return fields.front() + delimiter + kMask + delimiter + fields.back();
}

std::string desensitizeIpv4(const std::string& text) { return desensitizeWithDelim(text, '.'); }

std::string desensitizeIpv6(const std::string& text) {
  size_t bracket = text.find("]:");
  if (bracket == std::string::npos) return desensitizeWithDelim(text, ':');
  // The bracketed part is masked alone, so the port is not taken for its last field: [fe80::1]:443
  // keeps [fe80, 1] and 443.
  return desensitizeWithDelim(text.substr(0, bracket + 1), ':') + ":" + text.substr(bracket + 2);
}

std::string desensitizeIp(const std::string& text) {
  size_t first = text.find(':');
  // Two or more colons mean IPv6. An IPv4 text has one at most, before its port; with none, both
  // searches return npos and compare equal.
  if (first != text.rfind(':')) return desensitizeIpv6(text);
  return desensitizeIpv4(text);
}

uint32_t ipv4_from_string(const std::string& text) { return ipv4::from_string(text); }

std::string ipv4_to_string(uint32_t address) { return ipv4::to_string(address); }

}  // namespace commons
}  // namespace kelto
