// Masks arbitrary log lines, whole and for one key from an arbitrary start.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "src/utils/qxlog.h"

namespace {

const char* const kKeys[] = {
    "appkey", "app_key",     "from",     "to",        "muc_id",    "domain",   "ip",
    "setServer", "connectSocket", "Client", "Server", "guid",      "device_uuid", "resource",
    "uuid",   "device_Id",   "device_id", "deviceId", "device_token", "other",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  // The range includes both ends, hence the minus one: 20 keys give indexes 0 to 19. Empty input
  // picks index 0.
  const std::string key = kKeys[input.ConsumeIntegralInRange<size_t>(0, sizeof(kKeys) / sizeof(kKeys[0]) - 1)];
  // Chosen without regard to the line's length, so the start can lie past its end, such as 64 for
  // a line of 10 bytes.
  const size_t from = input.ConsumeIntegralInRange<size_t>(0, 64);
  const std::string line = input.ConsumeRemainingBytesAsString();
  quorvix::QXLog::maskingMessage(line);
  quorvix::QXLog::convertMessage(line, key, from);
  return 0;
}
