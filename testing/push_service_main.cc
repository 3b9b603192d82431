// Runs the loopback push service on 127.0.0.1 until it is interrupted or its time is up,
// and prints where a client finds it.
//
//   push_service [--app-key ORG#APP] [--user NAME] [--seconds N] [--no-push] [--cut-after-ms N]
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "testing/push_test_service.h"

namespace {

std::atomic<bool> gStop{false};

void onSignal(int) { gStop = true; }

void usage(const char* program) {
  std::printf(
      "usage: %s [options]\n"
      "  --app-key ORG#APP  app key whose token path is served (default demo#app)\n"
      "  --user NAME        user whose push settings are served (default alice)\n"
      "  --seconds N        stop after N seconds (default 600)\n"
      "  --no-push          do not push the command message after a login\n"
      "  --cut-after-ms N   close each message-sync link N ms after its login\n"
      "  --help             show this text\n"
      "Any user name and password is accepted.\n",
      program);
}

}  // namespace

int main(int argc, char** argv) {
  quorvix::test::PushTestService::Options options;
  // A client in another process has no engine settings pointing at this access point and edge, so
  // the list served here leaves acceleration off.
  options.edge = false;
  int seconds = 600;
  std::string user = "alice";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(argv[0]);
      return 0;
    } else if (arg == "--app-key" && i + 1 < argc) {
      options.appKey = argv[++i];
    } else if (arg == "--user" && i + 1 < argc) {
      user = argv[++i];
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (arg == "--no-push") {
      options.pushCommand = false;
    } else if (arg == "--cut-after-ms" && i + 1 < argc) {
      options.cutAfterLogin = std::chrono::milliseconds(std::max(0, std::atoi(argv[++i])));
    } else {
      std::fprintf(stderr, "unknown option: %s\n", arg.c_str());
      usage(argv[0]);
      return 2;
    }
  }
  if (seconds < 1) seconds = 1;
  options.lifetime = std::chrono::seconds(seconds + 5);

  quorvix::test::PushTestService service(options);
  if (!service.start()) {
    std::fprintf(stderr, "cannot start the loopback service\n");
    return 1;
  }
  service.serveUserSettings(user);
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  std::printf("server list:  %s\n", service.serverListUrl().c_str());
  std::printf("message sync: %s:%d\n", service.chatHost().c_str(), service.chatPort());
  std::printf("REST:         %s\n", service.restUrl().c_str());
  std::fflush(stdout);

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!gStop && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  service.stop();
  std::printf("stopped after %d login(s), %d push(es), %d cut(s)\n", service.logins(), service.pushes(),
              service.cuts());
  return 0;
}
