// Plays the REST host to the client's partner-token calls: the exchange at a partner-token login and at a renewal
// answered with arbitrary statuses and texts (the chat token and its expiry), answers of 401 whose texts reach the
// client's token-expiry check, and that check called as the HTTP layer calls it. The client runs started, against a
// loopback REST host and a loopback message-sync server, on a manual clock that moves only by input. Every input
// starts logged out.
//
// Input: ops until it runs out, each a byte (% 5): 0 a partner-token login, 1 a renewal, each with a byte of how many
// answers (1 to 3) and per answer a status byte and a text; 2 a renewal answered 401 with a text; 3 the check with a
// text; 4 the clock moves on by a u32 of ms.

#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/qxclient.h"
#include "api/qxoptions.h"
#include "fuzz/http_answerer.h"
#include "platform/clock.h"
#include "platform/container.h"
#include "platform/reachability_source.h"
#include "src/utils/qxkeystore.h"
#include "src/utils/qxlog.h"
#include "testing/msync_test_server.h"

namespace {

using quorvix::fuzz::HttpAnswerer;
using qxsdk::QXClient;
using qxsdk::QXOptions;

std::shared_ptr<QXOptions> loopbackOptions(const std::string& dir, int chatPort, const std::string& restUrl) {
  auto options = QXOptions::optionsWithAppkey("org#app");
  options->setupAppkey("org#app");
  options->setWorkPath(dir + "/work");
  options->setEnableDnsConfig(false);
  options->setChatServer(std::string("127.0.0.1"));
  options->setChatPort(chatPort);
  options->setRestServer(restUrl);
  options->setIsAutoLogin(false);
  options->setApnsCertName(std::string("cert"));
  options->setPushKitCertName(std::string("voip"));
  return options;
}

quorvix::test::MSyncTestServer::Options serverOptions() {
  quorvix::test::MSyncTestServer::Options options;
  options.lifetime = std::chrono::hours(24);  // for the process
  options.maxLinks = 1 << 30;
  return options;
}

struct Env {
  Env() : msync(serverOptions()), clock(plat::Time(1700000000000)) {
    char pattern[] = "/tmp/qx_fuzz_client_XXXXXX";
    dir = mkdtemp(pattern) ? pattern : "/tmp";
    static std::string removed;
    removed = dir;
    std::atexit([] { std::filesystem::remove_all(removed); });
    if (!msync.start()) std::abort();
    plat::Container::setRoot(dir + "/container");
    quorvix::QXFileKeyStore::setDirectory(dir + "/keys");
    quorvix::QXFileKeyStore::setStoreKey(std::string(quorvix::QXFileKeyStore::kStoreKeyBytes, '\x5a'));
    QXClient::Environment environment;
    environment.reachabilitySource = [] {
      return std::make_unique<plat::FakeReachabilitySource>(plat::kReachabilityReachable);
    };
    environment.clock = &clock;
    environment.random = [] { return 0u; };
    environment.systemVersion = [] { return std::string("17.2"); };
    QXClient::resetForTesting(environment);
    client = QXClient::sharedClient();
    if (client->initializeSDKWithOptions(loopbackOptions(dir, msync.port(), rest.baseUrl())) != nullptr) std::abort();
    quorvix::QXLog::getInstance(0).setLogLevel(quorvix::QXLog::QXLogLevelError);
  }
  std::string dir;
  HttpAnswerer rest;
  quorvix::test::MSyncTestServer msync;
  plat::ManualClock clock;
  std::shared_ptr<QXClient> client;
};

std::vector<HttpAnswerer::Answer> answersOf(FuzzedDataProvider& input) {
  std::vector<HttpAnswerer::Answer> answers(1 + input.ConsumeIntegral<uint8_t>() % 3);
  for (HttpAnswerer::Answer& answer : answers) {
    answer.status = quorvix::fuzz::statusOf(input.ConsumeIntegral<uint8_t>());
    answer.body = input.ConsumeRandomLengthString(1024);
  }
  return answers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env* env = new Env();  // one started client for the process
  QXClient& client = *env->client;
  if (client.isLoggedIn()) client.logout(false);
  FuzzedDataProvider input(data, size);
  for (int ops = 0; ops < 6 && input.remaining_bytes() > 0; ++ops) {
    switch (input.ConsumeIntegral<uint8_t>() % 5) {
      case 0:
        env->rest.script(answersOf(input));
        client.loginWithUsernameKeltoToken("alice", "P1");
        break;
      case 1:
        env->rest.script(answersOf(input));
        client.renewToken("P2");
        break;
      case 2:
        env->rest.script({{401, input.ConsumeRandomLengthString(1024)}});
        client.renewToken("P2");
        break;
      case 3:
        client.notifyTokenExpired(input.ConsumeRandomLengthString(1024));
        break;
      default:
        env->clock.advance(plat::Delta(input.ConsumeIntegral<uint32_t>()));
        break;
    }
    // What the moves and answers started on the ping queue ends before the next op.
    if (client.pingQueue() != nullptr) client.pingQueue()->sync([] {});
  }
  return 0;
}
