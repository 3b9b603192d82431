/*
 * Lets C code send requests to access points through two opaque, reference-counted handles. A host
 * creates a factory over its facility table, supplies servers, creates clients from it, sets their
 * options and sends requests; answers come back through the callback table given at creation.
 * Clients keep their factory alive, so the two may be released in either order.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/transport/rte_facility_delegate.h"

// The access-point client's C interface. Every call runs on the run loop of the factory's facility table, and every
// callback arrives there; reference counts may change on any thread.
extern "C" {

typedef struct rte_ap_client_factory_t rte_ap_client_factory_t;
typedef struct rte_ap_client_t rte_ap_client_t;

typedef struct rte_ap_client_factory_config_t {
  // A null array counts as empty, and null entries within it are skipped.
  const char* const* ips;
  size_t ip_count;
  const uint16_t* ports;
  size_t port_count;
  uint32_t server_type;
} rte_ap_client_factory_config_t;

// Valid only during on_packet.
typedef struct rte_ap_client_generic_resp_t {
  const char* wan_ip;
  uint32_t service_id;
  uint64_t aux2;
  uint16_t uri;
  // Not a C string: it may hold zero bytes, so read exactly body_length bytes.
  const char* body;
  size_t body_length;
  uint32_t code_major;
  uint32_t code_minor;
  const char* detail;
  // 1 or 0.
  uint32_t embedded_ip;
} rte_ap_client_generic_resp_t;

typedef struct rte_ap_client_callbacks_t {
  // When null, on_timeout is called in its place.
  void (*on_need_reinit)(rte_ap_client_t* client, void* user);
  void (*on_timeout)(rte_ap_client_t* client, void* user);
  // Writing a non-zero *done ends the request; leaving it 0 keeps the attempts going.
  void (*on_packet)(rte_ap_client_t* client, const rte_ap_client_generic_resp_t* resp, int* done, void* user);
} rte_ap_client_callbacks_t;

// Returns null when facility is null or when the transport helper or the manager cannot be
// created; config may be null. The facility pointer is kept, not copied, so it must outlive the
// factory and its clients.
rte_ap_client_factory_t* rte_ap_client_factory_create(rte_facility_delegate_t* facility, int unused,
                                                      const rte_ap_client_factory_config_t* config);
void rte_ap_client_factory_destroy(rte_ap_client_factory_t* factory);
void rte_ap_client_factory_clear_server_list(rte_ap_client_factory_t* factory);
// Passing no ports, one port or several selects a different form of the manager's append.
void rte_ap_client_factory_append_server_list(rte_ap_client_factory_t* factory, const char* const* ips,
                                              size_t ip_count, const uint16_t* ports, size_t port_count,
                                              uint32_t server_type);
void rte_ap_client_factory_set_dns_result(rte_ap_client_factory_t* factory, const char* const* ips, size_t ip_count,
                                          const uint16_t* ports, size_t port_count, uint32_t server_type);
void rte_ap_client_factory_set_crypto_access(rte_ap_client_factory_t* factory, int on);
int rte_ap_client_factory_is_initialized(rte_ap_client_factory_t* factory);
rte_facility_delegate_t* rte_ap_client_factory_get_shim(rte_ap_client_factory_t* factory);

// The callback table is copied, user is passed back unchanged in each callback, and a null key or
// sid is read as an empty string. The new handle carries one reference, owned by the caller.
rte_ap_client_t* rte_ap_client_create(rte_ap_client_factory_t* factory, const rte_ap_client_callbacks_t* callbacks,
                                      const char* key, const char* sid, void* user);
void rte_ap_client_ref(rte_ap_client_t* client);
// The call that brings the count to zero destroys the client on the calling thread; the handle
// must not be used after that.
void rte_ap_client_deref(rte_ap_client_t* client);
// The same as a deref: a client with other references lives on.
void rte_ap_client_destroy(rte_ap_client_t* client);
void rte_ap_client_set_timeout(rte_ap_client_t* client, int timeout_ms);
void rte_ap_client_set_designated_servers(rte_ap_client_t* client, const char* const* ips, size_t ip_count,
                                          int port);
void rte_ap_client_stop_request(rte_ap_client_t* client);
void rte_ap_client_set_force_tcp_transport(rte_ap_client_t* client, int on);
void rte_ap_client_set_direct(rte_ap_client_t* client, int on);
void rte_ap_client_set_sni_type(rte_ap_client_t* client, int sni_type);
void rte_ap_client_set_request_strategy(rte_ap_client_t* client, int strategy);
// The body is copied before the call returns. Of uri, the low 16 bits are used.
void rte_ap_client_send_request(rte_ap_client_t* client, int uri, uint32_t service_id, const char* body,
                                size_t length, uint32_t family_mask, int append);
void rte_ap_client_trigger_connection_changed(rte_ap_client_t* client);
rte_facility_delegate_t* rte_ap_client_get_shim(rte_ap_client_t* client);
// A new string (release with rte_free) for 4 or 16 address bytes; null otherwise.
char* rte_ap_client_parse_ip(const uint8_t* bytes, size_t length);
}
