#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kelto {

// What a deployment supplies with the build: the access-point addresses and host names, the fixed token, the fixed
// service ports, the remote configuration's scramble key and the upload services. Set before the engine runs; tests
// point them at loopback peers. No access-point address or host name is built in: they start empty, so nothing is
// dialled until a deployment supplies them. The token, the ports, the scramble key and the log-upload token have
// built-in values; the crash-dump and log-upload hosts are placeholders under ".invalid".
struct DeploymentSettings {
  std::vector<std::string> embedded_ips;      // the access points every client starts from
  std::vector<std::string> embedded_tls_ips;  // the TLS access points (not read)
  std::vector<std::string> ap_host_names;     // the access-point host names of the core's bridge
  std::string token;                          // the core bridge's sid default and reporting-link token
  std::vector<uint16_t> plain_ports;          // plain access points
  uint16_t kut_port = 0;                      // reliable-UDP access points
  uint16_t tls_port = 0;                      // TLS access points
  uint16_t report_kut_port = 0;               // reporting edges over the reliable UDP transport
  uint16_t report_tcp_port = 0;               // reporting edges over TCP and TLS
  std::string tds_scramble_key;               // 7 characters shared with the remote-configuration service
  uint8_t tds_scramble_mask = 0;              // one-byte mask shared with that service
  // crash capture
  bool crash_dump_mac_exception_codes = false;  // minidump exception record with the other platform's codes
  // Diagnostics uploads: where crash dumps go, and the uploader's queue tick.
  std::string crash_upload_host;        // the crash-dump collection service
  uint16_t crash_upload_port = 443;     // its port
  bool crash_upload_https = true;       // HTTPS unless a deployment says plain HTTP
  uint32_t diag_upload_tick_ms = 1000;  // one queued upload per tick
  // Bounds on one upload, so a silent or flooding server fails it and the queue moves on; 0 switches one off.
  uint32_t diag_upload_connect_timeout_ms = 10000;
  uint32_t diag_upload_low_speed_bytes_per_s = 1024;  // slower than this ...
  uint32_t diag_upload_low_speed_time_s = 30;         // ... for this long fails the upload
  uint32_t diag_upload_timeout_ms = 300000;           // the whole upload
  uint32_t diag_upload_max_response_bytes = 65536;    // the answer's body; only its status is read
  // Acceleration service diagnostics: the log-upload service and the access token its uploads carry (never logged).
  std::string log_upload_host;     // the log-upload service
  uint16_t log_upload_port = 443;  // its port
  bool log_upload_https = true;    // HTTPS unless a deployment says plain HTTP
  std::string log_upload_token;    // the "token" header of every log upload

  // Predefined access-point lists and the engine's access-point address manager
  std::map<int, std::map<uint32_t, std::vector<std::string>>> predefined_ips;      // address kind -> area -> IPv4
  std::vector<std::string> predefined_ipv6;                                       // ends every evenly picked list
  std::map<int, std::map<uint32_t, std::vector<std::string>>> predefined_domains;  // domain kind -> area -> names
  std::vector<uint16_t> zeb_ap_plain_ports;  // server type 0 of the address manager, in this order
  uint64_t zeb_ap_dns_retry_ms = 15000;      // period of the address manager's DNS retry

  static DeploymentSettings Defaults();
  // The process-wide record.
  static DeploymentSettings& Get();
};

}  // namespace kelto
