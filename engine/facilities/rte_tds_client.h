#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "engine/facilities/impl/ap/rte_ap_client.h"

// The remote-configuration client: one fetch of the application's remote settings through an access-point client
// of its own, answered once with de-scrambled key and value texts. Everything runs on the run loop of the factory's
// facility table; stop and destroy may be called from any thread.
extern "C" {

typedef struct rte_tds_client_task_t rte_tds_client_task_t;

typedef struct rte_tds_client_config_t {
  uint32_t request_code;
  const char* device;
  const char* system;
  const char* version;
  const char* vendor;      // required
  const char* detail;
  const char* install_id;
  const char* session_id;  // required
  uint32_t ipv6_mode;
} rte_tds_client_config_t;

// ok 1 with count pairs, or 0 with null arrays; the texts are freed when the callback returns.
typedef void (*rte_tds_client_callback_t)(int ok, const char** keys, const char** values, size_t count, void* user);

rte_tds_client_task_t* rte_tds_client_fetch(rte_ap_client_factory_t* factory, const rte_tds_client_config_t* config,
                                            rte_tds_client_callback_t callback, void* user);
// Ends the fetch without a callback and stops its pending request.
void rte_tds_client_task_stop(rte_tds_client_task_t* task);
// Stops the task and gives up the caller's handle.
void rte_tds_client_task_destroy(rte_tds_client_task_t* task);
}

namespace kelto {
namespace tds {

// The request body (uri 16) for a configuration.
std::string PackRequest(const rte_tds_client_config_t& config);
// XOR with the shared key and mask; the same call scrambles and de-scrambles.
std::string Scramble(const std::string& bytes, const std::string& key, uint8_t mask);

}  // namespace tds
}  // namespace kelto
