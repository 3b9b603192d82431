#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/kut/base/kut_types.h"
#include "engine/kut/base/small_vector.h"
#include "engine/runtime/commons/socket_address.h"

namespace kelto {
namespace kut {

// A connection's peer or local address: a socket address, or opaque bytes (an 8-byte little-endian id for peers the
// framework reaches through its own channels).
class NetworkAddress {
 public:
  static constexpr int kOpaqueAddressType = 3;

  NetworkAddress() = default;
  explicit NetworkAddress(const network::GeneralSocketAddress& address) : kind_(1), socket_address_(address) {}
  explicit NetworkAddress(uint64_t id);
  NetworkAddress(const uint8_t* bytes, size_t length);

  bool IsSocketAddress() const { return kind_ != 0; }
  // 0 IPv4, 1 IPv6, 2 other socket address, 3 opaque.
  int GetSocketAddressType() const;
  uint16_t GetPort() const;
  uint64_t GetHash() const;
  std::string ToDebugString() const;

  const network::GeneralSocketAddress& socket_address() const { return socket_address_; }
  const container::SmallVector<unsigned char, 8>& opaque() const { return opaque_; }

  bool operator==(const NetworkAddress& o) const;
  bool operator!=(const NetworkAddress& o) const { return !(*this == o); }

 private:
  uint8_t kind_ = 0;
  network::GeneralSocketAddress socket_address_;
  container::SmallVector<unsigned char, 8> opaque_;
};

// Lowercase hex of the bytes; the process-wide text of opaque addresses that are not 8 bytes long.
std::string DefaultNetworkAddressStringifyMethod(const unsigned char* bytes, size_t length);

AddressChangeType DetermineAddressChangeType(const NetworkAddress& old_address, const NetworkAddress& new_address);

struct NetworkAddressHash {
  size_t operator()(const NetworkAddress& a) const { return static_cast<size_t>(a.GetHash()); }
};

}  // namespace kut
}  // namespace kelto
