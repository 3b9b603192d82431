// Peak memory of a logged-in client that receives one sync page of 100,000 chat metas
// (about 14 MB on the wire) at the default debug log level, against the loopback message-sync
// peer, in two shapes: ordinary text messages (translated and dropped) and notification commands
// (kept and delivered). The reference is the peak before the page: the logged-in client at rest.
// Each shape's peak is its own: the high-water mark is reset before the run.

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

enum Shape { kOrdinary = 0, kNotification = 1 };

double peakRssMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// One chat meta of about 160 bytes on the wire, from "u<n>" to "me": a text message, or a
// notification command with one parameter.
pb::Meta unit(int n, Shape shape) {
  pb::MessageBody body;
  body.set_type(pb::MessageBody::CHAT);
  body.mutable_from()->set_name("u" + std::to_string(n % 7));
  body.mutable_to()->set_name("me");
  pb::MessageBody::Content* content = body.add_contents();
  if (shape == kOrdinary) {
    content->set_type(pb::MessageBody_Content::TEXT);
    content->set_text("message " + std::to_string(n) + ": hello, how are you today? guid:0123456789abcdef");
  } else {
    content->set_type(pb::MessageBody_Content::COMMAND);
    content->set_action("qx_custom_notification");
    pb::KeyValue* param = content->add_params();
    param->set_key("text");
    param->set_type(pb::KeyValue::STRING);
    param->set_string_value("notice " + std::to_string(n));  // the page stays under the frame limit
  }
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

// The message-sync peer. Once the client sends the chat domain it pushes the page; it ends
// when the client's end of the pipe closes.
void runPeer(int portPipe, int domainPipe, Shape shape) {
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
  for (int i = 0; i < kMetas; ++i) *page.add_metas() = unit(i, shape);
  msync.addSyncPage(page);
  page.Clear();
  msync.pushNotice(queue);
  char end;
  while (read(domainPipe, &end, 1) > 0) {
  }
  _exit(0);
}

struct Figures {
  double before = 0;
  double peak = 0;
  double received = 0;
  double ok = 0;
};

// The client: logs in, asks for the page and writes its figures to `out`.
void runClient(int port, int domainPipe, int out) {
  Figures figures;
  char pattern[] = "/tmp/qx_page_benchmark.XXXXXX";
  const std::string dir = mkdtemp(pattern) ? pattern : "/tmp";
  {
    testing::RestTestServer rest;
    if (!rest.start()) _exit(1);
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
    if (session->login("me", "tok", QXSessionManager::TOKEN)->mErrorCode == 0) {
      figures.before = peakRssMb();
      const std::string domain = config->chatDomain();
      if (write(domainPipe, domain.data(), domain.size()) == static_cast<ssize_t>(domain.size())) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (chat->receivedCount() < static_cast<uint64_t>(kMetas) && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        figures.ok = 1;
      }
      figures.received = static_cast<double>(chat->receivedCount());
      figures.peak = peakRssMb();
    }
    chat.reset();
    session->logout();
  }
  std::filesystem::remove_all(dir);
  if (write(out, &figures, sizeof figures) != sizeof figures) _exit(1);
  _exit(0);
}

void BM_HundredThousandMetaPagePeakRss(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  state.SetLabel(shape == kOrdinary ? "ordinary messages" : "notification commands");
  Figures figures;
  for (auto _ : state) {
    int portPipe[2];
    int domainPipe[2];
    int figuresPipe[2];
    if (pipe(portPipe) != 0 || pipe(domainPipe) != 0 || pipe(figuresPipe) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    // This process starts no thread, so both children fork from a single-threaded parent.
    const pid_t peer = fork();
    if (peer == 0) {
      close(portPipe[0]);
      close(domainPipe[1]);
      runPeer(portPipe[1], domainPipe[0], shape);
    }
    close(portPipe[1]);
    close(domainPipe[0]);
    int port = 0;
    if (peer < 0 || read(portPipe[0], &port, sizeof port) != sizeof port) {
      state.SkipWithError("peer did not start");
      return;
    }
    const pid_t client = fork();
    if (client == 0) {
      close(figuresPipe[0]);
      runClient(port, domainPipe[1], figuresPipe[1]);
    }
    close(figuresPipe[1]);
    close(domainPipe[1]);
    const bool read_ = client > 0 && read(figuresPipe[0], &figures, sizeof figures) == sizeof figures;
    if (client > 0) waitpid(client, nullptr, 0);
    waitpid(peer, nullptr, 0);
    close(portPipe[0]);
    close(figuresPipe[0]);
    if (!read_ || figures.ok == 0) {
      state.SkipWithError("the client did not log in or ask for the page");
      return;
    }
  }
  state.counters["received"] = figures.received;
  state.counters["peak_rss_before_MB"] = figures.before;
  state.counters["peak_rss_MB"] = figures.peak;
}
BENCHMARK(BM_HundredThousandMetaPagePeakRss)
    ->ArgName("notification")
    ->Arg(kOrdinary)
    ->Arg(kNotification)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
