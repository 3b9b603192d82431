/*
 * Wraps a socket address so it can key hash maps of peers: equality and the port come from the ip
 * helpers, the hash is computed here from the raw fields.
 */
#include "engine/runtime/commons/socket_address.h"

#include <arpa/inet.h>

#include <cstring>

#include "engine/utils/tools/city_hash.h"

namespace kelto {
namespace network {

// Zero every byte, as GetHash reads the address field even when the family is unset.
GeneralSocketAddress::GeneralSocketAddress() { std::memset(&address_, 0, sizeof(address_)); }

uint64_t GeneralSocketAddress::GetHash() const {
  // Peer maps hash on every packet: read the fields directly.
  if (address_.sa.sa_family == AF_INET) {
    // Address above, port in the low 16 bits: 48 bits in use, so no two IPv4 endpoints share a
    // hash.
    return (static_cast<uint64_t>(address_.v4.sin_addr.s_addr) << 16) | ntohs(address_.v4.sin_port);
  }
  uint16_t port = address_.sa.sa_family == AF_INET6 ? ntohs(address_.v6.sin6_port) : 0;
  char bytes[18];
  std::memcpy(bytes, address_.v6.sin6_addr.s6_addr, 16);
  // Port 443 is 0x01BB: the bytes are 0xBB, then 0x01.
  bytes[16] = static_cast<char>(port & 0xFF);
  bytes[17] = static_cast<char>(port >> 8);
  return base::CityHash64(bytes, sizeof(bytes));
}

GeneralSocketAddress::Type GeneralSocketAddress::GetSocketAddressType() const {
  if (commons::ip::is_ipv4(address_)) return kIpv4;
  if (commons::ip::is_ipv6(address_)) return kIpv6;
  return kOther;
}

uint16_t GeneralSocketAddress::GetPort() const { return commons::ip::address_to_port(address_); }

std::string GeneralSocketAddress::ToDebugString() const { return commons::ip::to_desensitize_string(address_); }

bool GeneralSocketAddress::operator==(const GeneralSocketAddress& other) const {
  return commons::ip::operator==(address_, other.address_);
}

}  // namespace network
}  // namespace kelto
