// Plays the REST host to the core's REST calls and answers them with arbitrary statuses and texts: the access token,
// the partner-token exchange, the security info, the device list, disconnecting one or all devices, account creation
// and the log upload with its record. The calls run as in the client, against a loopback host.
//
// Input: calls until it runs out. Each call is a byte (% 8) naming it, a byte of how many answers (1 to 3, for its
// retries), and per answer a status byte and a text.

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/core_fuzz_env.h"
#include "fuzz/http_answerer.h"
#include "src/only_push/qxchatmanager.h"
#include "src/qxerror.h"
#include "src/utils/qxhttprequest.h"
#include "src/utils/qxkeystore.h"

namespace {

using quorvix::fuzz::CoreFuzzEnv;
using quorvix::fuzz::HttpAnswerer;

constexpr int64_t kNowMs = 1700000000000;

struct Env {
  Env() : core(CoreFuzzEnv::get()) {
    quorvix::QXFileKeyStore::setDirectory(core.dir + "/keys");
    quorvix::QXFileKeyStore::setStoreKey(std::string(quorvix::QXFileKeyStore::kStoreKeyBytes, '\x5a'));
    core.options->privateConfigs()->setRestServer(rest.baseUrl());
    core.config->setClock([] { return kNowMs; });
    quorvix::QXHttpRequest::setWaitLimitsForTesting(std::chrono::seconds(10), std::chrono::seconds(10));
    chat = std::make_unique<quorvix::QXChatManager>(core.config, core.session, core.database);
  }
  CoreFuzzEnv& core;
  HttpAnswerer rest;
  std::unique_ptr<quorvix::QXChatManager> chat;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env* env = new Env();  // one host and one core for the process
  quorvix::QXConfigManager& config = *env->core.config;
  FuzzedDataProvider input(data, size);
  for (int calls = 0; calls < 4 && input.remaining_bytes() > 0; ++calls) {
    const int call = input.ConsumeIntegral<uint8_t>() % 8;
    std::vector<HttpAnswerer::Answer> answers(1 + input.ConsumeIntegral<uint8_t>() % 3);
    for (HttpAnswerer::Answer& answer : answers) {
      answer.status = quorvix::fuzz::statusOf(input.ConsumeIntegral<uint8_t>());
      answer.body = input.ConsumeRandomLengthString(2048);
    }
    env->rest.script(std::move(answers));
    // The logged-in user with a young token, so calls that reuse it ask for no other.
    config.editLoginInfo([](quorvix::QXConfigManager::LoginInfo& login) {
      login.mUserName = "me";
      login.mPassword = "pw";
      login.mToken = "T1";
      login.mTokenTime = kNowMs;
    });

    quorvix::QXError error(0, "");
    std::string text;
    int enabled = 0;
    switch (call) {
      case 0:
        config.fetchTokenForUser("me", "pw", text, nullptr);
        break;
      case 1:
        config.getChatTokenbyKeltoToken("P1", text, error);
        break;
      case 2:
        config.fetchEncryptionInfoForUser(text, enabled, nullptr);
        break;
      case 3:
        config.getLoggedInDevicesFromServer("me", "pw", error, nullptr);
        break;
      case 4:
        config.kickDevice("me", "pw", "phone", error);
        break;
      case 5:
        config.kickAllDevices("other", "pw", error);
        break;
      case 6:
        env->core.session->createAccount("newcomer", "pw");
        break;
      default:
        quorvix::QXLog::getInstance(0).getErrorLogStream() << "a line to upload";
        env->chat->uploadLog();
        break;
    }
  }
  return 0;
}
