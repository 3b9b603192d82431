#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/runtime/rte_string.h"

// A minimal blocking socket for the C interface: an address record, open, connect, send, receive and the peer query.
extern "C" {

typedef struct rte_socket_addr_t {
  uint32_t family;  // AF_INET or AF_INET6
  uint8_t address[16];  // IPv4 in the first 4 bytes
  uint32_t port;  // host order
} rte_socket_addr_t;

typedef struct rte_socket_t {
  uint32_t domain;
  uint32_t protocol;
  uint32_t type;  // RTE_SOCKET_TYPE_STREAM or RTE_SOCKET_TYPE_DATAGRAM
  int fd;
} rte_socket_t;

#define RTE_SOCKET_TYPE_STREAM 1
#define RTE_SOCKET_TYPE_DATAGRAM 2

// IPv4 text first, then IPv6; null when neither parses.
rte_socket_addr_t* rte_socket_addr_create(const char* text, uint16_t port);
void rte_socket_addr_destroy(rte_socket_addr_t* address);

// Null for a type other than stream or datagram, or when the socket cannot be opened.
rte_socket_t* rte_socket_create(int domain, int type, int protocol);
// Closes the socket and frees the record.
void rte_socket_destroy(rte_socket_t* socket);
// Blocking connect; false on failure or for an address whose family is not the socket's domain.
int rte_socket_connect(rte_socket_t* socket, const rte_socket_addr_t* address);
// Bytes transferred, -1 on error.
int64_t rte_socket_send(rte_socket_t* socket, const void* data, size_t size);
int64_t rte_socket_recv(rte_socket_t* socket, void* data, size_t size);
// A new string with the peer's address text, and the peer's port as the socket address holds it (network order, not
// converted). Null when there is no peer or its family is neither AF_INET nor AF_INET6.
rte_string_t* rte_socket_peer_addr_port(rte_socket_t* socket, uint16_t* port);
// The calling thread's last system error number.
int rte_socket_error(void);

}  // extern "C"
