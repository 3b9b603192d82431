// Decodes arbitrary text as a message body and as a message envelope, and encodes what comes
// out again.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/core_fuzz_env.h"
#include "src/only_push/qxmessage.h"
#include "src/only_push/qxmessageencoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorvix::fuzz::CoreFuzzEnv& env = quorvix::fuzz::CoreFuzzEnv::get();
  if (size == 0) return 0;
  const std::string json(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::shared_ptr<quorvix::QXMessage> message = (data[0] & 1)
                                                    ? quorvix::QXMessageEncoder::decodeMessageFromJson(json, env.config)
                                                    : quorvix::QXMessageEncoder::decodeFromJson(json, env.config);
  if (message) quorvix::QXMessageEncoder::encodeToJson(*message, (data[0] & 2) != 0);
  return 0;
}
