/*
 * Builds, hashes, prints and compares addresses, and classifies the move from one address to
 * another. A socket address is passed on to its own methods, while opaque bytes are handled here.
 * DetermineAddressChangeType relies on the equality and type answers given by the same class.
 */
#include "engine/kut/base/network_address.h"

#include <cstring>

#include "engine/utils/tools/city_hash.h"
#include "engine/utils/tools/hex.h"

namespace kelto {
namespace kut {

NetworkAddress::NetworkAddress(uint64_t id) {
  // The lowest byte goes first whatever the host byte order, so 258 is stored as 02 01 and six
  // zero bytes.
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(id >> (8 * i));
  opaque_.append(bytes, bytes + 8);
}

NetworkAddress::NetworkAddress(const uint8_t* bytes, size_t length) { opaque_.append(bytes, bytes + length); }

int NetworkAddress::GetSocketAddressType() const {
  return IsSocketAddress() ? socket_address_.GetSocketAddressType() : kOpaqueAddressType;
}

uint16_t NetworkAddress::GetPort() const { return IsSocketAddress() ? socket_address_.GetPort() : 0; }

uint64_t NetworkAddress::GetHash() const {
  if (IsSocketAddress()) return socket_address_.GetHash();
  return base::CityHash64(reinterpret_cast<const char*>(opaque_.data()), opaque_.size());
}

std::string DefaultNetworkAddressStringifyMethod(const unsigned char* bytes, size_t length) {
  return base::BinaryToHexString(bytes, length);
}

std::string NetworkAddress::ToDebugString() const {
  if (IsSocketAddress()) return socket_address_.ToDebugString();
  // Length alone picks this form, so eight raw bytes also print as a decimal number. Reading from
  // the last byte down undoes the order used by the id constructor.
  if (opaque_.size() == 8) {
    uint64_t id = 0;
    for (int i = 7; i >= 0; --i) id = (id << 8) | opaque_[i];
    return std::to_string(id);
  }
  return DefaultNetworkAddressStringifyMethod(opaque_.data(), opaque_.size());
}

bool NetworkAddress::operator==(const NetworkAddress& o) const {
  if ((kind_ != 0) != (o.kind_ != 0)) return false;
  if (IsSocketAddress()) return socket_address_ == o.socket_address_;
  return opaque_ == o.opaque_;
}

AddressChangeType DetermineAddressChangeType(const NetworkAddress& old_address, const NetworkAddress& new_address) {
  constexpr int kIpv4 = 0;
  if (old_address == new_address) return NO_CHANGE;
  // An address that is not IPv4 takes the IPv6 results below, opaque ones included.
  bool old_v4 = old_address.GetSocketAddressType() == kIpv4;
  bool new_v4 = new_address.GetSocketAddressType() == kIpv4;
  if (old_v4 && !new_v4) return IPV4_TO_IPV6_CHANGE;
  if (!old_v4) return new_v4 ? IPV6_TO_IPV4_CHANGE : IPV6_TO_IPV6_CHANGE;
  network::SocketAddress4 old4(old_address.socket_address());
  network::SocketAddress4 new4(new_address.socket_address());
  // Both sides are IPv4 and unequal here. Four matching octets are reported as a port change, and
  // a difference in octet(0) alone as a subnet change.
  bool same_tail = old4.octet(1) == new4.octet(1) && old4.octet(2) == new4.octet(2) && old4.octet(3) == new4.octet(3);
  if (same_tail && old4.octet(0) == new4.octet(0)) return PORT_CHANGE;
  if (same_tail) return IPV4_SUBNET_CHANGE;
  return IPV4_TO_IPV4_CHANGE;
}

}  // namespace kut
}  // namespace kelto
