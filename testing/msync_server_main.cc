// Runs the loopback message-sync peer on its own: every login is answered OK with the
// resource "r1", pings get an empty unread answer.
//
//   msync_server [--port N] [--tls] [--zlib] [--seconds S]
//
// Prints "listening on 127.0.0.1:<port>" and stops after S seconds (default 60) or on Ctrl-C.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "testing/msync_test_server.h"

namespace {

std::atomic<bool> gStop{false};

void onSignal(int) { gStop = true; }

void usage(const char* self) {
  std::fprintf(stderr, "usage: %s [--port N] [--tls] [--zlib] [--seconds S]\n", self);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int seconds = 60;
  bool tls = false;
  bool zlib = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--port") && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--tls")) {
      tls = true;
    } else if (!std::strcmp(argv[i], "--zlib")) {
      zlib = true;
    } else {
      usage(argv[0]);
      return 2;
    }
  }
  if (port < 0 || port > 65535 || seconds <= 0) {
    usage(argv[0]);
    return 2;
  }

  quorvix::test::MSyncTestServer::Options options;
  options.tls = tls;
  options.lifetime = std::chrono::seconds(seconds);
  options.maxLinks = 1 << 20;
  quorvix::test::MSyncTestServer server(options);
  if (!server.start(port)) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  // Answer every login the same way for the whole run.
  for (int i = 0; i < 4096; ++i)
    server.addProvisionReply(quorvix::test::ProvisionReply::ok("r1", zlib));

  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  std::printf("listening on 127.0.0.1:%d%s\n", server.port(), tls ? " (TLS)" : "");
  std::fflush(stdout);
  size_t seen = 0;
  while (!gStop.load() && server.running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto frames = server.frames();
    for (; seen < frames.size(); ++seen) {
      const auto& f = frames[seen];
      std::printf("link %d: received %s frame, %zu bytes\n", f.link,
                  f.command() == quorvix::pb::MSync::PROVISION ? "PROVISION"
                  : f.command() == quorvix::pb::MSync::UNREAD  ? "UNREAD"
                  : f.command() == quorvix::pb::MSync::SYNC    ? "SYNC"
                                                               : "unknown",
                  f.raw.size());
    }
    std::fflush(stdout);
  }
  server.stop();
  return 0;
}
