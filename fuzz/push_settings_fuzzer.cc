// Reads arbitrary text as the push-settings answer and as the silent-mode answers.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/core_fuzz_env.h"
#include "src/qxpushconfigs.h"
#include "src/qxpushmanager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorvix::fuzz::CoreFuzzEnv& env = quorvix::fuzz::CoreFuzzEnv::get();
  // Built on the first input and kept for the process, so any state the parsers leave in it
  // carries over to later inputs.
  static quorvix::QXPushManager* push = new quorvix::QXPushManager(env.config, env.session);
  const std::string answer(reinterpret_cast<const char*>(data), size);
  quorvix::QXPushConfigs::pushConfigsFromString(answer);
  quorvix::QXError error(0, "");
  push->_parseSilentModeResponseData(answer, error);
  // A fresh error for the second parser, so a failure set by the first does not reach it.
  quorvix::QXError listError(0, "");
  push->_parseConversationsResponseDatas(answer, listError);
  return 0;
}
