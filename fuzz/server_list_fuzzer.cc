// Feeds arbitrary bytes to the server-list parser, as a fetched document and as the stored
// "server.json".

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/core_fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorvix::fuzz::CoreFuzzEnv& env = quorvix::fuzz::CoreFuzzEnv::get();
  std::shared_ptr<quorvix::QXDNSManager> dns = env.config->getDnsManager();
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    env.writeFile("server.json", text);
    dns->getDnsListFromLocal();
  } else {
    dns->parseDnsServer(text, false);
  }
  return 0;
}
