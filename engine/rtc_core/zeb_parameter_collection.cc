/*
 * Binds each parameter object to its key in one configuration engine, which must outlive the
 * collection.
 */
#include "engine/rtc_core/zeb_parameter_collection.h"

namespace kelto {
namespace zeb {

// For crypto_link, false keeps unchanged values reaching the observer, and true is its initial
// value.
ZebParameterCollection::ZebParameterCollection(config::ConfigEngine& engine)
    : staging_env(engine, kStagingEnv),
      ap_port(engine, kApPort),
      ap_addresses(engine, kApAddresses),
      accelerator_address(engine, kAcceleratorAddress),
      app_type(engine, kAppType),
      connection_frequency(engine, kConnectionFrequency),
      max_connections(engine, kMaxConnections),
      crypto_link(engine, kCryptoLink, false, true),
      enable_upload_log(engine, kEnableUploadLog) {}

}  // namespace zeb
}  // namespace kelto
