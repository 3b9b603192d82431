#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/runtime/rte_packer.h"
#include "engine/transport/rte_facility_delegate.h"

namespace kelto {
namespace transport {
class INetworkTransportHelper;
struct ApDefaultConfig;
struct ProxyConfigAp;
}  // namespace transport
}  // namespace kelto

// The flat C interface to the transport framework. Every function runs on the facility's run-loop thread; a null
// handle gets -1, 0, "" or null.
extern "C" {

typedef struct rte_kltp_factory_t rte_kltp_factory_t;
typedef struct rte_kltp_t rte_kltp_t;

typedef struct rte_kltp_observer_t {
  void (*on_connect)(rte_kltp_t* t, int connected, void* user);
  void (*on_error)(rte_kltp_t* t, int error, void* user);
  // Bytes of one consumed message, 0 for more bytes, negative on error.
  int (*on_data)(rte_kltp_t* t, const char* data, size_t len, void* user);
} rte_kltp_observer_t;

typedef struct rte_kltp_server_listener_t {
  const rte_kltp_observer_t* (*on_accept)(void* ctx, const char* ip, unsigned short port, const char* data,
                                          size_t len, void* user);
  void (*on_accepted)(void* ctx, rte_kltp_t* handle, const char* info, void* user);
} rte_kltp_server_listener_t;

typedef struct rte_kltp_creating_observer_t {
  void (*on_transport_creating)(void* ctx, void* user);
} rte_kltp_creating_observer_t;

typedef struct rte_kltp_udp_link_visitor_t {
  void (*on_udp_data_received)(void* ctx, void* user);
} rte_kltp_udp_link_visitor_t;

typedef struct rte_ap_default_config_t {
  const char** domains;
  size_t domains_count;
  const char** tls_domains;
  size_t tls_domains_count;
  const char** default_ips;
  size_t default_ips_count;
  const char** tls_default_ips;
  size_t tls_default_ips_count;
  const uint16_t* default_ports;
  size_t default_ports_count;
  const uint16_t* kut_default_ports;
  size_t kut_default_ports_count;
  const uint16_t* tls_default_ports;
  size_t tls_default_ports_count;
} rte_ap_default_config_t;

typedef struct rte_proxy_config_ap_t {
  rte_ap_default_config_t udp;
  rte_ap_default_config_t tcp;
  rte_ap_default_config_t tls;
} rte_proxy_config_ap_t;

typedef struct rte_proxy_config_t {
  uint32_t type;
  const char** servers;
  size_t server_count;
  uint16_t port;
  rte_proxy_config_ap_t ap;
  uint32_t env;
  int proxy_only;
} rte_proxy_config_t;

typedef struct rte_auto_fallback_config_t {
  uint32_t enable;
  const char* info;
  rte_proxy_config_ap_t ap;
} rte_auto_fallback_config_t;

rte_kltp_factory_t* rte_kltp_factory_create(rte_facility_delegate_t* facility);
// Ends every transport still made through it first; their handles then answer as empty ones until destroyed.
void rte_kltp_factory_destroy(rte_kltp_factory_t* f);
int rte_kltp_factory_set_proxy_config(rte_kltp_factory_t* f, const rte_proxy_config_t* cfg);
void rte_kltp_factory_set_auto_fallback_config(rte_kltp_factory_t* f, const rte_auto_fallback_config_t* cfg);
void rte_kltp_factory_set_local_ip(rte_kltp_factory_t* f, const char* ip);
void rte_kltp_factory_set_local_network_interface(rte_kltp_factory_t* f, const char* name);
void rte_kltp_factory_set_udp_iptos(rte_kltp_factory_t* f, int on);
int rte_kltp_factory_get_proxy_type(rte_kltp_factory_t* f);
int rte_kltp_factory_is_cloud_proxy(rte_kltp_factory_t* f);
void rte_kltp_factory_set_local_proxy(rte_kltp_factory_t* f, const char* text);
void rte_kltp_factory_set_creating_observer(rte_kltp_factory_t* f, void* ctx, const rte_kltp_creating_observer_t* obs,
                                            void* user);
void rte_kltp_factory_set_udp_link_visitor(rte_kltp_factory_t* f, void* ctx,
                                           const rte_kltp_udp_link_visitor_t* visitor, void* user);
void rte_kltp_factory_set_udp_proxy(rte_kltp_factory_t* f, rte_tp_sock5_client_t* client);

rte_kltp_t* rte_kltp_create_udp(rte_kltp_factory_t* f, const rte_kltp_observer_t* obs, int direct,
                                rte_tp_sock5_client_t* sock5, int share_link, void* user);
rte_kltp_t* rte_kltp_create_tcp(rte_kltp_factory_t* f, const rte_kltp_observer_t* obs, int direct, int use_tls,
                                const char* server_name, const char** cert_names, size_t cert_count, void* user);
// Null until the reliable-UDP transports exist.
rte_kltp_t* rte_kltp_create_kut(rte_kltp_factory_t* f, const rte_kltp_observer_t* obs, int direct, int share_link,
                                void* user);
rte_kltp_t* rte_kltp_create_udp_server(rte_kltp_factory_t* f, const rte_kltp_observer_t* obs, void* ctx,
                                       const rte_kltp_server_listener_t* listener, void* user);
unsigned short rte_kltp_get_binding_port(rte_kltp_t* t);
// Inside one of the transport's own callbacks the deletion waits until the callback returns.
void rte_kltp_destroy(rte_kltp_t* t);
int rte_kltp_connect(rte_kltp_t* t, const char* ip, int port);
int rte_kltp_connect_with_early_data(rte_kltp_t* t, const char* ip, int port, const uint8_t* data, size_t len);
// Packs the typed record little-endian behind a u16 length and sends the bytes.
int rte_kltp_send_packet(rte_kltp_t* t, const rte_unpacked_data_t* msg);
int rte_kltp_send_buffer(rte_kltp_t* t, const char* data, size_t len);
// 0 with the counts of the transport's send queue, -1 where it keeps none it can count (datagrams, kut, a TCP proxy).
int rte_kltp_get_write_queue(rte_kltp_t* t, rte_tp_write_queue_t* counts);
int rte_kltp_use_early_data(rte_kltp_t* t);
void rte_kltp_set_timeout(rte_kltp_t* t, unsigned int timeout);
int rte_kltp_is_connected(rte_kltp_t* t);
const char* rte_kltp_remote_ip(rte_kltp_t* t);
unsigned short rte_kltp_remote_port(rte_kltp_t* t);
int rte_kltp_get_type(rte_kltp_t* t);
int rte_kltp_get_fd(rte_kltp_t* t);
void rte_kltp_set_observer(rte_kltp_t* t, const rte_kltp_observer_t* obs, void* user);
void rte_kltp_set_iptos(rte_kltp_t* t, int on);
const char* rte_kltp_get_wan_ip(rte_kltp_t* t);

int rte_kltp_type_is_udp(int type);
int rte_kltp_type_is_tcp(int type);
int rte_kltp_type_is_kut(int type);
kelto::transport::INetworkTransportHelper* rte_kltp_create_transport_helper(rte_facility_delegate_t* facility);
void rte_kltp_destroy_transport_helper(kelto::transport::INetworkTransportHelper* helper);
}

// Fill the engine's records from the C ones; a list whose array or count is zero ends empty. A null source does
// nothing.
void rte_kltp_copy_ap_default_config(kelto::transport::ApDefaultConfig& out, const rte_ap_default_config_t* in);
void rte_kltp_copy_proxy_config_ap_param(kelto::transport::ProxyConfigAp& out, const rte_proxy_config_ap_t* in);
