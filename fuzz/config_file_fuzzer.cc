// Loads arbitrary bytes as the stored "config.json".

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/core_fuzz_env.h"

// Each input overwrites the same file, then the one configuration manager kept for the process is
// initialised again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorvix::fuzz::CoreFuzzEnv& env = quorvix::fuzz::CoreFuzzEnv::get();
  env.writeFile("config.json", std::string(reinterpret_cast<const char*>(data), size));
  // The manager outlives each input, so what earlier bytes left is cleared first.
  env.config->clearConfigs();
  env.config->init(env.options);
  return 0;
}
