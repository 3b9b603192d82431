/*
 * Describes, in plain C, the services a host lends to the transport engine: timers, sockets, task
 * posting, logging and device facts. The engine calls a create function in the host's table and
 * gets back an object that is itself a struct of function pointers, to be called with the object
 * as first argument. Results come back through the callbacks passed at creation, along with an
 * opaque user pointer. Both sides rely on the order and types of the fields, so inserting or
 * reordering one breaks hosts built against the old layout.
 */
#pragma once

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum rte_tp_log_level_t {
  RTE_TP_LOG_DEBUG = 0,
  RTE_TP_LOG_INFO = 1,
  RTE_TP_LOG_WARNING = 2,
  RTE_TP_LOG_ERROR = 3,
} rte_tp_log_level_t;

// The host level of an engine log severity (0 details, 1 state changes, 2 refusals, 3 errors, 4 failed checks),
// which may lie outside the levels: below 0 is debug, above 3 is error. Every severity reaches a host through this.
static inline rte_tp_log_level_t rte_tp_log_level_of(int severity) {
  // Severity 0 and anything below it end here. Severities 3 and 4 both fall through to the last
  // line, so a failed check reaches the host as an ordinary error.
  if (severity <= 0) return RTE_TP_LOG_DEBUG;
  if (severity == 1) return RTE_TP_LOG_INFO;
  if (severity == 2) return RTE_TP_LOG_WARNING;
  return RTE_TP_LOG_ERROR;
}

// Common header of every facility object: version word 1, its destructor, a reserved null field.
typedef struct rte_tp_object_t {
  uint32_t version;
  void (*destroy)(struct rte_tp_object_t* object);
  void* reserved;
} rte_tp_object_t;

// base comes first in this and the other objects, so a pointer to the object also points to its
// header and destroy can be reached without knowing the kind.
typedef struct rte_tp_timer_t {
  rte_tp_object_t base;
  // The user pointer for on_timer is supplied here, not in timer_create; the socket objects take
  // theirs at creation.
  void (*start)(struct rte_tp_timer_t* timer, void* user);
  void (*stop)(struct rte_tp_timer_t* timer);
} rte_tp_timer_t;

typedef struct rte_tp_sock5_client_t {
  rte_tp_object_t base;
  const char* (*get_wan_ip)(const struct rte_tp_sock5_client_t* client);
  void (*set_wan_ip)(struct rte_tp_sock5_client_t* client, const char* ip);
  unsigned int (*get_connection_id)(const struct rte_tp_sock5_client_t* client);
  void (*set_connection_id)(struct rte_tp_sock5_client_t* client, unsigned int id);
  void (*start_ignore_last_ts)(struct rte_tp_sock5_client_t* client);
  void (*stop_ignore_last_ts)(struct rte_tp_sock5_client_t* client);
  uint64_t (*get_last_transport_send_ts)(const struct rte_tp_sock5_client_t* client);
  const char* (*get_local_ip)(const struct rte_tp_sock5_client_t* client);
  unsigned short (*get_local_port)(const struct rte_tp_sock5_client_t* client);
  void* (*get_impl)(const struct rte_tp_sock5_client_t* client);
} rte_tp_sock5_client_t;

typedef struct rte_tp_udp_t {
  rte_tp_object_t base;
  void (*set_socket_ip_tos)(struct rte_tp_udp_t* udp, int on);
  const char* (*get_local_ip)(const struct rte_tp_udp_t* udp);
  unsigned short (*get_local_port)(const struct rte_tp_udp_t* udp);
  int (*bind)(struct rte_tp_udp_t* udp, int family);
  int (*bind_ip)(struct rte_tp_udp_t* udp, int family, const char* ip);
  int (*bind_device)(struct rte_tp_udp_t* udp, int family, const char* device);
  int (*binded)(const struct rte_tp_udp_t* udp);
  int (*set_socket_buffer_size)(struct rte_tp_udp_t* udp, unsigned long size);
  int (*set_proxy_server)(struct rte_tp_udp_t* udp, const rte_tp_sock5_client_t* client);
  int (*get_socket_fd)(const struct rte_tp_udp_t* udp);
  // The destination is given for each datagram, while a TCP object is tied to the address passed
  // to tcp_create.
  int (*send_buffer)(struct rte_tp_udp_t* udp, const char* ip, unsigned short port, const char* data,
                     unsigned long len);
} rte_tp_udp_t;

// A connection's send queue: bytes taken in, and the part of them handed to the network; both only grow.
typedef struct rte_tp_write_queue_t {
  // Bytes still waiting are queued - sent: 1000 queued and 700 sent leave 300. Neither count drops
  // when data leaves, so a rate needs two readings.
  uint64_t queued;
  uint64_t sent;
} rte_tp_write_queue_t;

typedef struct rte_tp_tcp_t {
  rte_tp_object_t base;
  int (*connect)(struct rte_tp_tcp_t* tcp);
  int (*set_timeout)(struct rte_tp_tcp_t* tcp, unsigned int timeout);
  int (*is_connected)(const struct rte_tp_tcp_t* tcp);
  int (*send_buffer)(struct rte_tp_tcp_t* tcp, const char* data, unsigned long len);
  int (*disconnect)(struct rte_tp_tcp_t* tcp, int flag);
  // 0 with the counts filled, -1 when the host cannot tell; a host may leave it null.
  int (*get_write_queue)(const struct rte_tp_tcp_t* tcp, rte_tp_write_queue_t* counts);
} rte_tp_tcp_t;

// The host's facilities. Any pointer may be null; every function receives the table first.
typedef struct rte_facility_delegate_t {
  // interval_ms and repeat are fixed at creation; start and stop take neither, so another interval
  // needs another timer.
  rte_tp_timer_t* (*timer_create)(struct rte_facility_delegate_t* table, void (*on_timer)(rte_tp_timer_t*, void* user),
                                  unsigned int interval_ms, int repeat);
  rte_tp_udp_t* (*udp_create)(struct rte_facility_delegate_t* table,
                              void (*on_data)(rte_tp_udp_t*, const char* ip, unsigned short port, const char* data,
                                              unsigned long len, void* user),
                              void (*on_error)(rte_tp_udp_t*, int error, void* user), void* user);
  rte_tp_sock5_client_t* (*sock5_client_create)(struct rte_facility_delegate_t* table, const char* ip,
                                                unsigned short port);
  // on_connect carries a flag because it reports the outcome, not just success. Unlike the UDP
  // on_data, this on_data returns an int to the host.
  rte_tp_tcp_t* (*tcp_create)(struct rte_facility_delegate_t* table, const char* ip, unsigned short port,
                              void (*on_connect)(rte_tp_tcp_t*, int connected, void* user),
                              int (*on_data)(rte_tp_tcp_t*, const char* data, unsigned long len, void* user),
                              void (*on_error)(rte_tp_tcp_t*, void* user), void* user);
  // Only the two pointers travel with the task, so whatever they point to must stay alive until it
  // runs.
  void (*task_post)(const struct rte_facility_delegate_t* table, void (*task)(void* a, void* b), void* a, void* b);
  void (*log_enable)(struct rte_facility_delegate_t* table, int enable);
  // A va_list can be walked once; a host that formats the message twice must va_copy it first.
  void (*log_write)(struct rte_facility_delegate_t* table, rte_tp_log_level_t level, const char* format, va_list args);
  const char* (*get_sdk_version)(struct rte_facility_delegate_t* table);
  const char* (*get_appid)(struct rte_facility_delegate_t* table);
  const char* (*get_install_id)(struct rte_facility_delegate_t* table);
  const char* (*get_area)(struct rte_facility_delegate_t* table);
  int (*get_network_type)(struct rte_facility_delegate_t* table);
  int (*get_sock_error)(struct rte_facility_delegate_t* table);
  int (*get_crypto_access)(struct rte_facility_delegate_t* table);
} rte_facility_delegate_t;

#ifdef __cplusplus
}
#endif
