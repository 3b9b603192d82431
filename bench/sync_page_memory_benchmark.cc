// Peak memory of a logged-in client that receives one sync page of 100,000 chat metas
// (14 MB on the wire) at the default debug log level, against the loopback message-sync peer.
// The reference is the peak before the page: the logged-in client at rest.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "protocol/generated/messagebody.pb.h"
#include "protocol/generated/msync.pb.h"
#include "src/only_push/qxchatmanager.h"
#include "src/only_push/qxdatabase.h"
#include "src/qxchatconfigs.h"
#include "src/qxconfigmanager.h"
#include "src/qxsessionmanager.h"
#include "src/utils/qxlog.h"
#include "src/utils/qxutils.h"
#include "testing/msync_test_server.h"
#include "testing/rest_test_server.h"

namespace {

using namespace quorvix;

constexpr int kMetas = 100000;

double peakRssMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// One text message of about 160 bytes on the wire, from "u<n>" to "me".
pb::Meta unit(int n) {
  pb::MessageBody body;
  body.set_type(pb::MessageBody::CHAT);
  body.mutable_from()->set_name("u" + std::to_string(n % 7));
  body.mutable_to()->set_name("me");
  pb::MessageBody::Content* content = body.add_contents();
  content->set_type(pb::MessageBody_Content::TEXT);
  content->set_text("message " + std::to_string(n) + ": hello, how are you today? guid:0123456789abcdef");
  pb::KeyValue* ext = body.add_ext();
  ext->set_key("qx_notification");
  ext->set_type(pb::KeyValue::STRING);
  ext->set_string_value("{\"title\":\"t\"}");
  pb::Meta meta;
  meta.set_id(1000 + static_cast<uint64_t>(n));
  meta.set_ns(pb::Meta::CHAT);
  *meta.mutable_from() = body.from();
  *meta.mutable_to() = body.to();
  meta.set_timestamp(1700000000000ull + static_cast<uint64_t>(n));
  meta.set_payload(body.SerializeAsString());
  return meta;
}

// The message-sync peer runs in a child process, so the parent's peak is the client's alone.
// The parent sends the chat domain once logged in; the child pushes the page, and ends when
// the parent closes the pipe.
void runPeer(int portPipe, int domainPipe) {
  test::MSyncTestServer msync;
  if (!msync.start()) _exit(1);
  const int port = msync.port();
  if (write(portPipe, &port, sizeof port) != sizeof port) _exit(1);
  char domain[256] = {0};
  if (read(domainPipe, domain, sizeof domain - 1) <= 0) _exit(0);
  const pb::JID queue = test::MSyncTestServer::jid("u1", "org#app", domain);
  pb::CommSyncDL page;
  *page.mutable_queue() = queue;
  page.set_is_last(true);
  for (int i = 0; i < kMetas; ++i) *page.add_metas() = unit(i);
  msync.addSyncPage(page);
  page.Clear();
  msync.pushNotice(queue);
  char end;
  while (read(domainPipe, &end, 1) > 0) {
  }
  _exit(0);
}

void BM_HundredThousandMetaPagePeakRss(benchmark::State& state) {
  int toParent[2];
  int toChild[2];
  if (pipe(toParent) != 0 || pipe(toChild) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  const pid_t child = fork();  // before any thread of this process exists
  if (child == 0) {
    close(toParent[0]);
    close(toChild[1]);
    runPeer(toParent[1], toChild[0]);
  }
  close(toParent[1]);
  close(toChild[0]);
  int port = 0;
  if (child < 0 || read(toParent[0], &port, sizeof port) != sizeof port) {
    state.SkipWithError("peer did not start");
    return;
  }

  char pattern[] = "/tmp/qx_page_benchmark.XXXXXX";
  const std::string dir = mkdtemp(pattern) ? pattern : "/tmp";
  testing::RestTestServer rest;
  if (!rest.start()) {
    state.SkipWithError("REST peer did not start");
    return;
  }
  auto options = std::make_shared<QXChatConfigs>("", dir, "org#app", 7);
  std::shared_ptr<QXChatPrivateConfigs> priv = options->privateConfigs();
  priv->enableDnsConfig = false;
  priv->setChatServer("127.0.0.1");
  priv->chatPort = port;
  priv->setRestServer(rest.baseUrl());
  auto paths = std::make_shared<QXPathUtil>(dir, "", "");
  auto database = std::make_shared<QXDatabase>(paths);
  auto config = std::make_shared<QXConfigManager>(database, paths, nullptr);
  config->init(options);
  QXLog::getInstance(0).setLogPath(dir);
  QXLog::getInstance(1).setLogPath(dir);
  QXLog::getInstance(0).setLogLevel(QXLog::QXLogLevelDebug);
  auto session = std::make_shared<QXSessionManager>(config);
  auto chat = std::make_unique<QXChatManager>(config, session, database);
  if (session->login("me", "tok", QXSessionManager::TOKEN)->mErrorCode != 0) {
    state.SkipWithError("login failed");
    return;
  }
  const double before = peakRssMb();

  for (auto _ : state) {
    const std::string domain = config->chatDomain();
    if (write(toChild[1], domain.data(), domain.size()) != static_cast<ssize_t>(domain.size())) {
      state.SkipWithError("peer is gone");
      break;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (chat->receivedCount() < static_cast<uint64_t>(kMetas) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  state.counters["received"] = static_cast<double>(chat->receivedCount());
  state.counters["peak_rss_before_MB"] = before;
  state.counters["peak_rss_MB"] = peakRssMb();

  chat.reset();
  session->logout();
  session.reset();
  close(toChild[1]);
  close(toParent[0]);
  waitpid(child, nullptr, 0);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_HundredThousandMetaPagePeakRss)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
