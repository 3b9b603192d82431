#pragma once

#include <cstdint>
#include <string>

#include "engine/runtime/commons/ip.h"

namespace kelto {
namespace network {

// A socket address with a hash for hash maps of peers.
class GeneralSocketAddress {
 public:
  enum Type { kIpv4 = 0, kIpv6 = 1, kOther = 2 };

  GeneralSocketAddress();
  explicit GeneralSocketAddress(const commons::ip::sockaddr_t& address) : address_(address) {}

  // IPv4: the address as stored, shifted left by 16, OR the host-order port; else CityHash64 of the
  // 16 address bytes and the host-order port in two little-endian bytes.
  uint64_t GetHash() const;
  Type GetSocketAddressType() const;
  uint16_t GetPort() const;
  // Address and port with part of the address masked.
  std::string ToDebugString() const;
  const commons::ip::sockaddr_t& address() const { return address_; }

  bool operator==(const GeneralSocketAddress& other) const;
  bool operator!=(const GeneralSocketAddress& other) const { return !(*this == other); }

 private:
  commons::ip::sockaddr_t address_;
};

// An IPv4 view (a copy) of a socket address.
class SocketAddress4 {
 public:
  explicit SocketAddress4(const GeneralSocketAddress& address) : address_(address.address()) {}
  // The four octets in address order.
  uint8_t octet(int i) const { return reinterpret_cast<const uint8_t*>(&address_.v4.sin_addr.s_addr)[i]; }
  uint16_t port() const { return commons::ip::address_to_port(address_); }

 private:
  commons::ip::sockaddr_t address_;
};

struct GeneralSocketAddressHash {
  size_t operator()(const GeneralSocketAddress& address) const { return address.GetHash(); }
};

}  // namespace network
}  // namespace kelto
