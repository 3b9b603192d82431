#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelto {
namespace commons {

// Ports in arguments and results are in host order; 32-bit IPv4 addresses in network order (as
// stored in a socket address).

namespace ip {

// An IPv4 or IPv6 socket address (28 bytes). Build one with the helpers below: they zero every byte.
union sockaddr_t {
  struct sockaddr sa;
  struct sockaddr_in v4;
  struct sockaddr_in6 v6;
};

}  // namespace ip

namespace ipv4 {
uint32_t from_address(const sockaddr_in& address);
sockaddr_in to_address(uint32_t address, uint16_t port);
// The same port and 64:ff9b::/96 followed by the IPv4 address.
sockaddr_in6 to_ipv6_nat64_address(const sockaddr_in& address);
// 0 when the text is not dotted IPv4.
uint32_t from_string(const std::string& text);
std::string to_string(uint32_t address);
// Family AF_INET and address not 0.
bool is_valid(const sockaddr_in& address);
// "" when not valid.
std::string to_string(const sockaddr_in& address);
bool operator==(const sockaddr_in& a, const sockaddr_in& b);
}  // namespace ipv4

namespace ipv4_2 {
sockaddr_in to_address(const std::string& text, uint16_t port);
// Not empty, parses as IPv4 and is not 0.0.0.0.
bool is_valid(const std::string& text);
// Prefix tests on the text: "127.0.0.", "169.254.", and 192.168/16, 10.0.0/24, 172.16.0.0-172.16.15.255.
bool is_loopback(const std::string& text);
bool is_link_local(const std::string& text);
bool is_private(const std::string& text);
}  // namespace ipv4_2

namespace ipv6 {
// Flow and scope 0; the address stays zero when the text does not parse.
sockaddr_in6 to_address(const std::string& text, uint16_t port);
// The text without its zone index ("%...").
std::string from_string(const std::string& text);
bool is_valid(const std::string& text);
bool is_valid(const sockaddr_in6& address);
bool is_loopback(const std::string& text);
// 2000::/3.
bool is_global_unicast(const std::string& text);
std::string to_string(const sockaddr_in6& address);
// The first global-unicast text, else the first text, else "".
std::string ip_from_candidates(const std::vector<std::string>& candidates);
// Family, flow information, address and port; the scope id is not compared.
bool operator==(const sockaddr_in6& a, const sockaddr_in6& b);
}  // namespace ipv6

namespace ip {
std::string from_address(const struct sockaddr* address);
std::string from_address(const sockaddr_t& address);
std::string address_to_ip(const sockaddr_t& address);
// IPv6 when the text is valid IPv6, else IPv4 when valid IPv4, else all zero.
sockaddr_t to_address(const std::string& text, uint16_t port);
std::string from_string(const std::string& text);
std::string to_string(const std::string& text);
std::string to_desensitize_string(const std::string& text);
bool is_valid(const std::string& text);
bool is_ipv4(const std::string& text);
bool is_ipv6(const std::string& text);
bool is_ipv4(const sockaddr_t& address);
bool is_ipv6(const sockaddr_t& address);
bool is_loopback(const std::string& text);
// "address:port", IPv6 without brackets; "" for other families.
std::string to_string(const sockaddr_t& address);
std::string to_desensitize_string(const sockaddr_t& address);
uint16_t address_to_port(const sockaddr_t& address);
socklen_t length_from_address(const sockaddr_t& address);
sockaddr_t initialize_address(int family, size_t& length);
bool operator==(const sockaddr_t& a, const sockaddr_t& b);
bool is_same_address(const sockaddr_t& a, const sockaddr_t& b);
// The edge host name of an IP: dots become dashes, then the edge domain suffix.
std::string gen_domain_from_ip(const std::string& text);
}  // namespace ip

// The fields between delimiters; an empty field between two delimiters counts, a trailing
// delimiter adds none, an empty text gives none.
std::vector<std::string> split(const std::string& text, char delimiter);
// First field, delimiter, "******", delimiter, last field when there are at least three fields.
std::string desensitizeWithDelim(const std::string& text, char delimiter);
std::string desensitizeIpv4(const std::string& text);
std::string desensitizeIpv6(const std::string& text);
std::string desensitizeIp(const std::string& text);

// Dotted IPv4 text to a u32 holding the octets in network order from the least significant byte
// up (0 for text that is not an address), and back.
uint32_t ipv4_from_string(const std::string& text);
std::string ipv4_to_string(uint32_t address);

}  // namespace commons
}  // namespace kelto
