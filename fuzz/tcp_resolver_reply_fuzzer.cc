// Feeds arbitrary bytes to the TCP resolver's reply reader, and what it accepts to the
// server-list parser, as a fetch over the resolver does.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/core_fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::shared_ptr<quorvix::QXDNSManager> dns = quorvix::fuzz::CoreFuzzEnv::get().config->getDnsManager();
  std::string reply(reinterpret_cast<const char*>(data), size);
  if (dns->parseBodyFromTCPDnsServer(reply)->mErrorCode == 0) dns->parseDnsServer(reply, false);
  return 0;
}
