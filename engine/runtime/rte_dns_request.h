#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/runtime/rte_runloop.h"

// An asynchronous host-name lookup for a run loop; results arrive on the loop through the callback.
extern "C" {

typedef struct rte_dns_request_t rte_dns_request_t;
typedef void (*rte_dns_request_func_t)(int ok, rte_list_t* addresses, void* user_data);

// Null for a null loop or callback, or when the loop refuses the start task.
rte_dns_request_t* rte_dns_request_create(rte_runloop_t* loop, rte_dns_request_func_t callback, const char* host,
                                          const char** name_servers, size_t name_server_count,
                                          const rte_addrinfo_hints_t* hints, void* user_data);
// Releases the creator's reference on the loop; the last release calls callback(0, null) once.
void rte_dns_request_destroy(rte_dns_request_t* request);
void rte_dns_request_ref(rte_dns_request_t* request);
void rte_dns_request_deref(rte_dns_request_t* request);
int rte_dns_request_with_system_start(rte_dns_request_t* request);
void rte_dns_request_with_system_stop(rte_dns_request_t* request);
int rte_dns_request_with_runloop_start(rte_dns_request_t* request);

}  // extern "C"
