// Feeds arbitrary bytes to the TLS engine's client after it has sent its ClientHello, as a hostile network peer
// would: the first byte picks the chunk size, so record headers land split at every position.
#include <cstddef>
#include <cstdint>

#include "engine/utils/crypto/rte_crypto.h"

namespace {

size_t Swallow(rte_ssl_engine_t*, const uint8_t*, size_t len) { return len; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const char* certs[] = {"system:DigiCertGlobalRootCA"};
  rte_ssl_engine_config_t config{};
  config.client = 1;
  config.min_version = RTE_SSL_VERSION_TLS1_2;
  config.max_version = data[0] & 1 ? RTE_SSL_VERSION_TLS1_3 : RTE_SSL_VERSION_TLS1_2;
  config.cert_names = certs;
  config.cert_count = 1;
  config.host = "example.com";
  config.on_write = Swallow;
  rte_ssl_engine_t* engine = rte_ssl_engine_create(&config);
  rte_ssl_engine_handshake(engine);
  size_t chunk = (data[0] >> 1) + 1;
  for (size_t at = 1; at < size; at += chunk) {
    size_t len = size - at < chunk ? size - at : chunk;
    rte_ssl_engine_on_io_read(engine, data + at, len);
  }
  rte_ssl_engine_destroy(engine);
  return 0;
}
