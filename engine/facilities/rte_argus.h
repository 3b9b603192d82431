#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/facilities/impl/ap/rte_ap_client.h"
#include "engine/transport/rte_kltp.h"

// The reporting link: finds a reporting edge through the access points, keeps one transport to it, frames numbered
// report packets with a 20-byte header and reports the acknowledged numbers. Every call runs on the run loop of the
// access-point factory's facility table; reference counts may be dropped on any thread.
extern "C" {

typedef struct rte_argus_t rte_argus_t;
typedef struct rte_argus_packet_t rte_argus_packet_t;

typedef enum rte_argus_state_t {
  RTE_ARGUS_INIT = 0,
  RTE_ARGUS_FETCH_EDGE = 1,
  RTE_ARGUS_CONNECT_EDGE = 2,
  RTE_ARGUS_CONNECTED = 3,
  RTE_ARGUS_DISCONNECTING = 4,
} rte_argus_state_t;

typedef struct rte_argus_callbacks_t {
  void (*on_connect)(rte_argus_t* link, bool ok, void* user);
  void (*on_disconnect)(rte_argus_t* link, void* user);
  // kind 1: `seq` acknowledged, rtt in seconds; kind 0: the resend cache gave `seq` up, rtt 0xFFFFFFFF.
  void (*on_resp)(rte_argus_t* link, int kind, uint32_t seq, uint32_t rtt, void* user);
  void (*on_error)(rte_argus_t* link, int code, void* user);
} rte_argus_callbacks_t;

// Link types: 0 reliable UDP, 1 TCP, 2 TLS, any other plain UDP to the edge's own port.
typedef struct rte_argus_connect_config_t {
  const char* area;
  uint32_t link_type;
  const char* tls_server_name;
  const char* const* cert_names;
  size_t cert_count;
  bool ipv6;
} rte_argus_connect_config_t;

typedef struct rte_argus_link_config_t {
  uint32_t enable;
  uint32_t interval_ms;
  uint32_t max_resends;
  uint32_t reserved;
} rte_argus_link_config_t;

typedef struct rte_argus_debug_config_t {
  uint32_t enable;
  uint32_t drop_traffic;
  uint32_t fail_on_data;
  uint32_t fail_ap_answers;
  uint32_t reserved;
  char edge_address[46];
  uint16_t edge_port;
  void (*state_callback)(rte_argus_t* link, int old_state, int new_state, void* user);
  void* state_user;
} rte_argus_debug_config_t;

rte_argus_t* rte_argus_create(rte_ap_client_factory_t* ap_factory, rte_kltp_factory_t* transport_factory,
                              const rte_argus_callbacks_t* callbacks, const char* first_id, const char* second_id,
                              void* user);
int rte_argus_connect(rte_argus_t* link, const rte_argus_connect_config_t* config);
// While connecting, the edge transport ends at once and a posted step ends the attempt (`on_disconnect`).
int rte_argus_disconnect(rte_argus_t* link);
void rte_argus_destroy(rte_argus_t* link);
void rte_argus_ref(rte_argus_t* link);
void rte_argus_deref(rte_argus_t* link);
void rte_argus_set_callback(rte_argus_t* link, const rte_argus_callbacks_t* callbacks, void* user);
void rte_argus_set_link_config(rte_argus_t* link, const rte_argus_link_config_t* config);
void rte_argus_set_debug_config(rte_argus_t* link, const rte_argus_debug_config_t* config);
rte_facility_delegate_t* rte_argus_get_shim(rte_argus_t* link);
// -1 unless CONNECTED and the packet fits in 65535 bytes.
int rte_argus_send(rte_argus_t* link, uint32_t type, uint32_t length_flag, uint32_t tag, uint32_t seq, uint32_t extra,
                   const void* payload, size_t size);

rte_argus_packet_t* rte_argus_packet_create(rte_argus_t* link, uint32_t type, uint32_t length_flag, uint32_t tag,
                                            uint32_t seq, uint32_t extra, size_t size);
void* rte_argus_packet_get_payload(rte_argus_packet_t* packet);
size_t rte_argus_packet_get_payload_size(rte_argus_packet_t* packet);
int rte_argus_send_packet(rte_argus_packet_t* packet);
void rte_argus_packet_ref(rte_argus_packet_t* packet);
void rte_argus_packet_deref(rte_argus_packet_t* packet);
void rte_argus_packet_destroy(rte_argus_packet_t* packet);

// The clock of every link (wall-clock ms); null restores the engine clock. For simulated time.
void rte_argus_set_clock(int64_t (*now_ms)(void));
}
