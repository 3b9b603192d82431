#pragma once

// The "zeb." parameters of the acceleration service, one typed object per key, registered with the service's
// configuration engine for the collection's lifetime. Built on the caller's thread before the service starts; then
// set, read and observed on the major worker only.

#include <cstdint>

#include "engine/rtc_core/zeb_parameter_helpers.h"

namespace kelto {
namespace zeb {

class ZebParameterCollection {
 public:
  static constexpr const char* kStagingEnv = "zeb.staging_env";
  static constexpr const char* kApPort = "zeb.ap_port";
  static constexpr const char* kApAddresses = "zeb.ap_addresses";
  static constexpr const char* kAcceleratorAddress = "zeb.accelerator_address";
  static constexpr const char* kAppType = "zeb.app_type";
  static constexpr const char* kConnectionFrequency = "zeb.connection_frequency";
  static constexpr const char* kMaxConnections = "zeb.max_connections";
  static constexpr const char* kCryptoLink = "zeb.crypto_link";
  static constexpr const char* kEnableUploadLog = "zeb.enable_upload_log";

  explicit ZebParameterCollection(config::ConfigEngine& engine);
  ZebParameterCollection(const ZebParameterCollection&) = delete;
  ZebParameterCollection& operator=(const ZebParameterCollection&) = delete;

  base::ParameterHelperWithObserver<bool> staging_env;
  base::ParameterHelper<uint16_t> ap_port;
  base::ListParameterHelper2 ap_addresses;
  base::ParameterHelperWithFilter2 accelerator_address;
  base::ParameterHelperWithObserver<uint16_t> app_type;
  base::ParameterHelper<uint16_t> connection_frequency;
  base::ParameterHelper<uint16_t> max_connections;
  base::ParameterHelperWithObserver<bool> crypto_link;
  base::ParameterHelperWithObserver<bool> enable_upload_log;
};

}  // namespace zeb
}  // namespace kelto
