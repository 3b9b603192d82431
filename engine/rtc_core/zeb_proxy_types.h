#pragma once

#include <cstdint>

// The proxy service's C boundary: plain records with fixed NUL-terminated character arrays, the failure reasons and
// the observer that hears about each proxied connection on the callback thread.

struct ZebProxyServiceConfig {
  char app_id[512];
  char token[512];
  int32_t log_level;
  int32_t log_file_size_kb;
  char log_file_path[512];
};

struct ZebChainInfo {
  char address[512];
  int32_t port;
  int32_t chain_id;
  bool enable_fallback;
};

struct ZebHttpProxyChainConfig {
  // Owned by the caller and read during the call only.
  const ZebChainInfo* chain_array;
  int32_t chain_array_size;
  // Fallback of the HTTP proxy for requests whose destination has no chain.
  bool fallback_enable;
};

struct ZebProxyServiceDiagnosisInfo {
  char install_id[512];
  char instance_id[512];
};

struct ZebProxyConnectionInfo {
  char address[512];
  // The request id of the ZEB connect; empty when none was made.
  char connection_id[512];
  // "transport", "http" or "https".
  char proxy_type[512];
  int32_t dst_port;
  int32_t local_port;
};

enum ZEB_FAILED_REASON_CODE : int32_t {
  // Resolving the destination or the direct connect failed during fallback.
  ZEB_FAILED_REASON_DNS_QUERY = -101,
  // The core gave no ZEB socket.
  ZEB_FAILED_REASON_CREATE_SOCKET = -102,
  // The core's connect failed with another error.
  ZEB_FAILED_REASON_CONNECT = -103,
  // The ZEB socket was not connected in time.
  ZEB_FAILED_REASON_CONNECT_TIMEOUT = -104,
  // No chain for the requested host and port (HTTP proxy only).
  ZEB_FAILED_REASON_NO_CHAIN = -105,
  // Reading from the ZEB socket failed before any data had passed: the edge refused, or the link or its tunnel
  // failed. A destination that ends or resets before sending anything is no failure of the road (see -110).
  ZEB_FAILED_REASON_READ = -106,
  // Sending to the ZEB socket failed before any data had passed.
  ZEB_FAILED_REASON_SEND = -107,
  // The core refused the connect: connects too frequent.
  ZEB_FAILED_REASON_TOO_FREQUENT = -108,
  // The core refused the connect: too many connections.
  ZEB_FAILED_REASON_TOO_MANY_CONNECTIONS = -109,
  // Reading from the ZEB socket failed after data had passed: the download was cut (the edge reset it, the link or
  // its tunnel failed). Acceleration worked for the connection until then. Also the destination's reset, before or
  // after data: the edge had reached it, so the road worked.
  ZEB_FAILED_REASON_READ_AFTER_DATA = -110,
  // Sending to the ZEB socket failed after data had passed, or the upload was not delivered: the edge reset it, the
  // link or its tunnel failed, its acknowledgements stopped moving for the edge link's bound (also after the client
  // left), or the client reset its connection while the edge was not taking the upload.
  ZEB_FAILED_REASON_SEND_AFTER_DATA = -111,
};

// Every call arrives on the proxy service's callback thread.
class IKeltoZebProxyServiceObserver {
 public:
  // The first data reached the ZEB socket.
  virtual void onAccelerationSuccess(const ZebProxyConnectionInfo& info) = 0;
  // A ZEB connect was issued for the connection.
  virtual void onConnected(const ZebProxyConnectionInfo& info) = 0;
  // Acceleration failed and the connection goes direct, or the direct connection failed (-101).
  virtual void onDisconnectedAndFallback(const ZebProxyConnectionInfo& info, ZEB_FAILED_REASON_CODE reason) = 0;
  // Acceleration failed without fallback (-101 to -109, the road failed before anything had passed), or the relay
  // was cut after data had passed or its destination reset it (-110, -111); the client's connection is reset.
  virtual void onConnectionFailed(const ZebProxyConnectionInfo& info, ZEB_FAILED_REASON_CODE reason) = 0;
  virtual ~IKeltoZebProxyServiceObserver() = default;
};

extern "C" {
// "1.1.0".
const char* GetKeltoZebProxyServiceSdkVersion();
// One static buffer, filled on first use.
const char* GetKeltoZebProxyServiceSdkBuildInfo();
// The observer registered with the proxy service; null when none. Read without a lock.
IKeltoZebProxyServiceObserver* GetKeltoZebProxyServiceObserver();
}
