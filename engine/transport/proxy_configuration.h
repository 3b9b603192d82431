/*
 * Holds the plain data that says which proxy to use. ProxyFactory reads it to build a manager and
 * its selector, with the type deciding how servers, port and ap are used. ProxyController compares
 * configurations to skip a repeated one.
 */
#pragma once

#include <cstdint>
#include <list>
#include <string>

namespace kelto {
namespace transport {

// The access points of one proxy family.
struct ApDefaultConfig {
  std::list<std::string> domains;
  std::list<std::string> tls_domains;
  std::list<std::string> default_ips;
  std::list<std::string> tls_default_ips;
  std::list<uint16_t> default_ports;
  std::list<uint16_t> kut_default_ports;
  std::list<uint16_t> tls_default_ports;
};

struct ProxyConfigAp {
  ApDefaultConfig udp;
  ApDefaultConfig tcp;
  ApDefaultConfig tls;
};

using ProxyType = uint32_t;
using ProxyEnv = uint32_t;
constexpr ProxyType kProxyTypeNone = 4;
constexpr ProxyType kProxyTypeAutoTls = 16;

// Proxy kinds a manager provides; 0 is none.
using ProxyTransportType = uint32_t;
constexpr ProxyTransportType kProxyTransportNone = 0;
constexpr ProxyTransportType kProxyTransportUdp = 1;

struct ProxyConfiguration {
  ProxyType type = kProxyTypeNone;
  // Order matters: a fixed relay (type 0) takes just the first entry, and a reordered list
  // compares as different.
  std::list<std::string> servers;
  // With 0 the access-point port lists apply; types that name the proxy servers themselves (0, 3,
  // 12, 15) are refused without a port.
  uint16_t port = 0;
  ProxyConfigAp ap;
  ProxyEnv env = 0;
  bool proxy_only = false;
};

// The access-point defaults are not compared.
inline bool operator==(const ProxyConfiguration& a, const ProxyConfiguration& b) {
  return a.type == b.type && a.proxy_only == b.proxy_only && a.port == b.port && a.servers == b.servers &&
         a.env == b.env;
}
inline bool operator!=(const ProxyConfiguration& a, const ProxyConfiguration& b) { return !(a == b); }

struct AutoFallbackConfiguration {
  uint32_t enable = 0;
  std::string info;
  ProxyConfigAp ap;
};

}  // namespace transport
}  // namespace kelto
