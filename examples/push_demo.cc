// Starts the library through the push client facade, logs a user in with a password,
// waits for the local notification the API layer makes of the "qx_custom_notification"
// command message the service pushes, prints it, taps it, reads the user's push settings and
// logs out. With no service address given it starts the loopback push service from testing/ in
// this process, so it needs no network beyond 127.0.0.1: its server list switches acceleration
// on, so message sync and REST run through the local acceleration proxy and the loopback edge,
// and the demo prints the road each connection and request took.
//
//   push_demo [--app-key ORG#APP] [--user NAME] [--password SECRET]
//             [--server-list-url URL | --chat-host HOST --chat-port PORT --rest-url URL]
//             [--wait-seconds N] [--ca-file PATH] [--tcp-resolver HOST:PORT] [--tls] [--direct]
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "api/qxclient.h"
#include "api/qxoptions.h"
#include "api/qxpushclient.h"
#include "api/qxpushmanager.h"
#include "engine/facilities/impl/ap/deployment_settings.h"
#include "engine/transport/network_transport_helper.h"
#include "protocol/qxzebmanagerinterface.h"
#include "platform/container.h"
#include "platform/trust_store.h"
#include "platform/user_notification_center.h"
#include "src/qxchatclient.h"
#include "src/qxconfigmanager.h"
#include "src/qxdnsmanager.h"
#include "src/utils/qxkeystore.h"
#include "testing/engine/test_ca.h"
#include "testing/push_test_service.h"

namespace {

using namespace quorvix;

const char kCommandAction[] = "qx_custom_notification";

struct Arguments {
  std::string appKey = "demo#app";
  std::string user = "alice";
  std::string password = "secret";
  std::string serverListUrl;
  std::string chatHost;
  int chatPort = -1;
  std::string restUrl;
  int waitSeconds = 10;
  std::string caFile;
  std::string resolverHost;
  int resolverPort = -1;
  bool tls = false;
  bool direct = false;
};

void usage(const char* program) {
  std::printf(
      "usage: %s [options]\n"
      "  --app-key ORG#APP        app key (default demo#app)\n"
      "  --user NAME              user to log in (default alice)\n"
      "  --password SECRET        password (default secret)\n"
      "  --server-list-url URL    fetch the servers from this server list\n"
      "  --chat-host HOST         message-sync host (with --chat-port and --rest-url,\n"
      "  --chat-port PORT           in place of a server list)\n"
      "  --rest-url URL           REST base URL, e.g. http://127.0.0.1:8080\n"
      "  --wait-seconds N         how long to wait for the command message (default 10)\n"
      "  --ca-file PATH           CA certificates (PEM) trusted for TLS and HTTPS (default: the system's)\n"
      "  --tcp-resolver HOST:PORT TCP resolver the server-list fetch falls back to\n"
      "  --tls                    message sync over TLS and REST over HTTPS\n"
      "  --direct                 the loopback service runs without its edge and switches acceleration off\n"
      "  --help                   show this text\n"
      "Without a server address the loopback push service is started in this process.\n",
      program);
}

// 0: go on, 1: stop with success (--help), 2: bad arguments.
int parse(int argc, char** argv, Arguments& args) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string number;
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      usage(argv[0]);
      return 1;
    } else if (arg == "--app-key") {
      ok = value(args.appKey);
    } else if (arg == "--user") {
      ok = value(args.user);
    } else if (arg == "--password") {
      ok = value(args.password);
    } else if (arg == "--server-list-url") {
      ok = value(args.serverListUrl);
    } else if (arg == "--chat-host") {
      ok = value(args.chatHost);
    } else if (arg == "--rest-url") {
      ok = value(args.restUrl);
    } else if (arg == "--chat-port") {
      ok = value(number) && (args.chatPort = std::atoi(number.c_str())) > 0 && args.chatPort < 65536;
    } else if (arg == "--wait-seconds") {
      ok = value(number) && (args.waitSeconds = std::atoi(number.c_str())) > 0;
    } else if (arg == "--ca-file") {
      ok = value(args.caFile) && !args.caFile.empty();
    } else if (arg == "--tcp-resolver") {
      std::string address;
      ok = value(address);
      const size_t colon = ok ? address.rfind(':') : std::string::npos;
      if (colon == std::string::npos || colon == 0) {
        std::fprintf(stderr, "--tcp-resolver takes HOST:PORT\n");
        return 2;
      }
      args.resolverHost = address.substr(0, colon);
      const std::string port = address.substr(colon + 1);
      args.resolverPort = port.find_first_not_of("0123456789") == std::string::npos && port.size() <= 5
                              ? std::atoi(port.c_str())
                              : 0;
      if (args.resolverPort <= 0 || args.resolverPort > 65535) {
        std::fprintf(stderr, "--tcp-resolver takes HOST:PORT\n");
        return 2;
      }
    } else if (arg == "--tls") {
      args.tls = true;
    } else if (arg == "--direct") {
      args.direct = true;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "bad or incomplete option: %s\n", arg.c_str());
      usage(argv[0]);
      return 2;
    }
  }
  const bool direct = !args.chatHost.empty() || args.chatPort > 0 || !args.restUrl.empty();
  if (direct && (args.chatHost.empty() || args.chatPort <= 0 || args.restUrl.empty())) {
    std::fprintf(stderr, "--chat-host, --chat-port and --rest-url go together\n");
    return 2;
  }
  if (direct && !args.serverListUrl.empty()) {
    std::fprintf(stderr, "give either --server-list-url or the direct addresses, not both\n");
    return 2;
  }
  const size_t hash = args.appKey.find('#');
  if (hash == std::string::npos || hash == 0 || hash + 1 == args.appKey.size() ||
      args.appKey.find('#', hash + 1) != std::string::npos) {
    std::fprintf(stderr, "the app key must be ORG#APP\n");
    return 2;
  }
  std::error_code error;
  if (!args.caFile.empty() &&
      (!std::filesystem::is_regular_file(args.caFile, error) || !std::ifstream(args.caFile).good())) {
    std::fprintf(stderr, "cannot read the CA file %s\n", args.caFile.c_str());
    return 2;
  }
  return 0;
}

// Keeps the first notification the center shows until the main thread prints it, so the output
// reads in order; the demo taps only that one, so later ones are not kept.
class ShownNotifications {
 public:
  void add(const plat::UserNotification& notification) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (first_) return;
    first_ = notification;
    changed_.notify_all();
  }

  bool waitForFirst(std::chrono::seconds timeout, plat::UserNotification& out) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return first_.has_value(); })) return false;
    out = *first_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<plat::UserNotification> first_;
};

// The client's work directory: made at construction, removed with everything in it when the
// demo leaves by any road. The client may still be finishing a write in it (a configuration or
// server list saved in the background) while the removal walks it, so the removal repeats until
// the directory is gone.
class WorkDirectory {
 public:
  WorkDirectory() {
    char pattern[] = "/tmp/push_demo_XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made ? made : "";
  }
  ~WorkDirectory() {
    if (path_.empty()) return;
    std::error_code error;
    for (int attempt = 0; attempt < kRemovalAttempts && std::filesystem::exists(path_, error); ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::filesystem::remove_all(path_, error);
    }
    if (std::filesystem::exists(path_, error)) std::fprintf(stderr, "cannot remove %s\n", path_.c_str());
  }
  WorkDirectory(const WorkDirectory&) = delete;
  WorkDirectory& operator=(const WorkDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  static constexpr int kRemovalAttempts = 50;
  std::string path_;
};

// Runs the action when it leaves scope, on every road out of it.
class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> action) : action_(std::move(action)) {}
  ~ScopeExit() {
    if (action_) action_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  std::function<void()> action_;
};

// Hears which local transparent proxy port carried a message-sync connection to the edge.
class ProxyPorts : public QXZebManagerListener {
 public:
  void onTcpProxyConnectedSuccess(const int& port) override { last_ = port; }
  void onTcpProxyConnectedFailed(const int&) override {}
  int last() const { return last_.load(); }

 private:
  std::atomic<int> last_{0};
};

// Prints one line per message-sync connection and per REST request the service answered, each
// by the road it took: a connection whose client port is one of the edge's upstream sockets came
// through the edge. Returns whether every line says the expected road and both kinds exist;
// directCount gets the number of client connections that reached the service directly.
bool printRoads(test::PushTestService& service, int transparentPort, int httpProxyPort, bool expectEdge,
                int& directCount) {
  const std::vector<uint16_t> upstream = service.edgeUpstreamPorts();
  auto viaEdge = [&](int port) { return std::find(upstream.begin(), upstream.end(), port) != upstream.end(); };
  const std::string edge = "edge 127.0.0.1:" + std::to_string(service.edgePort());
  bool asExpected = true;
  std::set<int> directClients;
  const std::vector<int> links = service.msync().linkPeerPorts();
  for (int port : links) {
    const bool accelerated = viaEdge(port);
    asExpected = asExpected && accelerated == expectEdge;
    if (!accelerated) directClients.insert(port);
    std::printf("[road] message sync 127.0.0.1:%d: ", service.chatPort());
    if (accelerated) {
      std::printf("transparent proxy 127.0.0.1:%d -> %s, chain %d\n", transparentPort, edge.c_str(),
                  test::PushTestService::kChatChain);
    } else {
      std::printf("direct\n");
    }
  }
  const std::vector<testing::RestTestServer::Received> requests = service.rest().received();
  for (const auto& request : requests) {
    const bool accelerated = viaEdge(request.clientPort);
    asExpected = asExpected && accelerated == expectEdge;
    if (!accelerated) directClients.insert(request.clientPort);
    std::printf("[road] REST %s %s: ", request.method.c_str(), request.rawPath.c_str());
    if (accelerated) {
      std::printf("HTTP proxy 127.0.0.1:%d -> %s, chain %d\n", httpProxyPort, edge.c_str(),
                  test::PushTestService::kRestChain);
    } else {
      std::printf("direct\n");
    }
  }
  directCount = static_cast<int>(directClients.size());
  return asExpected && !links.empty() && !requests.empty();
}

int64_t monotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The demo after its arguments; returns the exit code.
int run(Arguments& args) {
  std::unique_ptr<test::PushTestService> service;
  const bool embedded = args.serverListUrl.empty() && args.chatHost.empty();
  if (embedded) {
    test::PushTestService::Options serviceOptions;
    serviceOptions.appKey = args.appKey;
    serviceOptions.tls = args.tls;
    serviceOptions.edge = !args.direct;
    service = std::make_unique<test::PushTestService>(serviceOptions);
    if (!service->start()) {
      std::fprintf(stderr, "cannot start the loopback push service\n");
      return 1;
    }
    args.serverListUrl = service->serverListUrl();
    std::printf("[service] loopback push service started\n");
    std::printf("[service]   server list:  %s\n", service->serverListUrl().c_str());
    std::printf("[service]   message sync: %s:%d\n", service->chatHost().c_str(), service->chatPort());
    std::printf("[service]   REST:         %s\n", service->restUrl().c_str());
    std::printf("[service]   access point: 127.0.0.1:%d (kut, tls)\n", service->apPort());
    if (service->edgePort() != 0) {
      std::printf("[service]   edge:         127.0.0.1:%d (kut), chain %d -> 127.0.0.1:%d, chain %d -> 127.0.0.1:%d\n",
                  service->edgePort(), test::PushTestService::kChatChain, service->chatPort(),
                  test::PushTestService::kRestChain, service->rest().port());
    }
    service->serveUserSettings(args.user);
  }

  WorkDirectory work;
  if (work.path().empty()) {
    std::fprintf(stderr, "cannot make a work directory\n");
    return 1;
  }
  std::printf("[demo] work directory %s (removed at the end)\n", work.path().c_str());
  // Tokens, settings and every file of the client stay in the work directory.
  QXFileKeyStore::setDirectory(work.path() + "/keys");
  plat::Container::setRoot(work.path() + "/container");
  if (service && args.tls && args.caFile.empty()) {
    args.caFile = work.path() + "/service-ca.pem";
    std::ofstream(args.caFile) << service->caCertPem();
  }
  if (!args.caFile.empty()) plat::TrustStore::setCAFile(args.caFile);

  // Shared with the presenter: a notification still being presented on the clock thread when main returns
  // finds it alive.
  auto shown = std::make_shared<ShownNotifications>();
  plat::UserNotificationCenter::current().setPresenter(
      [shown](const plat::UserNotification& notification, plat::PresentationOptions) { shown->add(notification); });

  auto pushOptions = qxsdk::QXPushClientOptions::optionsWithAppkey(args.appKey);
  auto options = qxsdk::QXOptions::optionsWithAppkey(args.appKey);
  options->setWorkPath(work.path());
  if (embedded) {
    // The engine's access point and reporting edge are the loopback service's (kut, with a proof of the test
    // authority), and no host name is looked up.
    kelto::DeploymentSettings& deployment = kelto::DeploymentSettings::Get();
    deployment.embedded_ips = {"127.0.0.1"};
    deployment.kut_port = static_cast<uint16_t>(service->apPort());
    deployment.tls_port = static_cast<uint16_t>(service->apPort());
    deployment.report_kut_port = static_cast<uint16_t>(service->reportEdgePort());
    deployment.ap_host_names = {""};
    // The acceleration service asks the same access point for its edges, from its built-in lists; it
    // has no plain access points here.
    deployment.predefined_ips.clear();
    deployment.predefined_domains.clear();
    for (uint32_t area : {1u, 0xFFFFFFFFu}) {  // the default area and "GLOBAL"
      for (int kind : {0, 1}) deployment.predefined_ips[kind][area] = {"127.0.0.1"};
      for (int kind : {0, 2}) deployment.predefined_domains[kind][area] = {"127.0.0.1"};
    }
    deployment.predefined_ipv6.clear();
    deployment.zeb_ap_plain_ports.clear();
    const std::string authority = work.path() + "/authority.pem";
    std::ofstream(authority) << kelto::testing::TestCa::Shared().cert_pem();
    setenv("SSL_CERT_FILE", authority.c_str(), 1);
    kelto::transport::TlsSettings::DefaultHost() = "localhost";
    // The edge proves itself under the same authority.
    kelto::transport::TlsSettings::OnPremisesRootPath() = authority;
  }
  if (!args.serverListUrl.empty()) {
    // A list URL of the application's own has no TCP resolver to fall back to.
    if (args.resolverPort <= 0) options->setDnsURL(args.serverListUrl);
    // No built-in resolver: the list comes from the access point, else from the URL, else from
    // the TCP resolver given.
    QXDNSManager::Settings settings = QXDNSManager::defaultSettings();
    settings.dnsUrl = settings.dnsUrlHttps = settings.dnsIp = args.serverListUrl;
    settings.resolverIp1 = settings.resolverIp2 = settings.tcpResolverAddress = "127.0.0.1";
    if (args.resolverPort > 0) {
      settings.resolverIp1 = settings.resolverIp2 = settings.tcpResolverAddress = args.resolverHost;
      settings.tcpResolverPort = args.resolverPort;
    }
    settings.apWaitMs = embedded ? 5000 : 1;
    settings.httpTimeoutSeconds = 5;
    QXDNSManager::setDefaultSettings(settings);
  } else {
    pushOptions->setEnableDnsConfig(false);
    pushOptions->setChatServer(args.chatHost);
    pushOptions->setChatPort(args.chatPort);
    pushOptions->setRestServer(args.restUrl);
  }
  // The server list decides whether the client accelerates.
  pushOptions->setEnableZeb(true);
  // Only HTTPS for REST; the server list decides whether message sync uses TLS.
  if (args.tls) pushOptions->setUsingHttpsOnly(true);

  std::printf("[demo] creating the client for app key %s\n", args.appKey.c_str());
  std::promise<std::shared_ptr<qxsdk::QXError>> started;
  qxsdk::QXPushClient::initializeSDKWithOptions(
      pushOptions, [&](std::shared_ptr<qxsdk::QXError> error) { started.set_value(error); });
  if (std::shared_ptr<qxsdk::QXError> error = started.get_future().get()) {
    std::printf("[demo] start-up failed: %lld %s\n", static_cast<long long>(error->code()),
                error->errorDescription().c_str());
    return 1;
  }
  std::shared_ptr<qxsdk::QXClient> sdk = qxsdk::QXClient::sharedClient();
  QXChatClient* client = sdk->chatClient();
  // On every road out, what the client still saves in the background lands before its directory goes.
  ScopeExit settleSaves([client] {
    if (std::shared_ptr<QXConfigManager> config = client ? client->getConfigManager() : nullptr) {
      config->waitForBackgroundSaves();
    }
  });
  auto connection = std::make_shared<qxsdk::QXClientDelegate>();
  connection->userAccountDidForcedToLogout = [](std::shared_ptr<qxsdk::QXError> error) {
    std::printf("[demo] connection ended: %lld %s\n", static_cast<long long>(error ? error->code() : 0),
                error ? error->errorDescription().c_str() : "");
  };
  qxsdk::QXPushClient::addConnectDelegate(connection, nullptr);
  ProxyPorts proxyPorts;
  std::shared_ptr<QXZebManagerInterface> zeb = getZebManager();
  if (zeb) zeb->addListener(&proxyPorts);

  if (!args.serverListUrl.empty()) {
    std::printf("[demo] logging in as %s with a password, servers from %s\n", args.user.c_str(),
                args.serverListUrl.c_str());
  } else {
    std::printf("[demo] logging in as %s with a password at %s:%d\n", args.user.c_str(), args.chatHost.c_str(),
                args.chatPort);
  }
  const int64_t loginStarted = monotonicMs();
  std::shared_ptr<qxsdk::QXError> result = sdk->loginWithUsername(args.user, args.password);
  int exitCode = 0;
  int directConnections = 0;
  if (result) {
    std::printf("[demo] login failed: %lld %s\n", static_cast<long long>(result->code()),
                result->errorDescription().c_str());
    exitCode = 1;
  } else {
    std::printf("[demo] logged in as %s in %lld ms\n", sdk->currentUsername().c_str(),
                static_cast<long long>(monotonicMs() - loginStarted));
    std::printf("[demo] waiting up to %d s for a %s command message\n", args.waitSeconds, kCommandAction);
    plat::UserNotification notification;
    // Reports go out one at a time on the push manager's queue; once it is idle they have arrived.
    auto printReport = [&](size_t index) {
      sdk->pushManager()->workQueue().sync([] {});
      if (!service) return;
      const std::vector<std::string> reports = service->reports();
      if (index < reports.size()) std::printf("[service] push report: %s\n", reports[index].c_str());
    };
    if (shown->waitForFirst(std::chrono::seconds(args.waitSeconds), notification)) {
      std::printf("[demo] notification shown: \"%s\" / \"%s\"\n", notification.request.content.title.c_str(),
                  notification.request.content.body.c_str());
      printReport(0);
      std::printf("[demo] tapping the notification\n");
      plat::UserNotificationCenter::current().simulateResponse({notification});
      printReport(1);
    } else {
      std::printf("[demo] no %s command message arrived\n", kCommandAction);
      exitCode = 1;
    }
    const int64_t pinged = monotonicMs();
    if (client->sendPing(true, 5000)) {
      std::printf("[demo] ping answered in %lld ms\n", static_cast<long long>(monotonicMs() - pinged));
    } else {
      std::printf("[demo] ping not answered\n");
      exitCode = 1;
    }
    std::shared_ptr<qxsdk::QXError> settingsError;
    auto settings = sdk->pushManager()->getPushOptionsFromServerWithError(&settingsError);
    if (settingsError || !settings) {
      std::printf("[demo] push settings not read: %lld %s\n",
                  static_cast<long long>(settingsError ? settingsError->code() : 0),
                  settingsError ? settingsError->errorDescription().c_str() : "");
      exitCode = 1;
    } else {
      std::printf("[demo] push settings: display style %lld, no-disturb %d\n",
                  static_cast<long long>(settings->displayStyle()), settings->isNoDisturbEnable() ? 1 : 0);
    }
    const int httpProxyPort = zeb && service ? zeb->getHttpProxyPort(service->restUrl() + "/") : 0;
    sdk->logout(false);
    std::printf("[demo] logged out%s\n", client->isLogout() ? "" : " (state still not logged out)");
    if (service && service->apAnswered()) {
      std::printf("[road] server configuration: access point 127.0.0.1:%d, body uri 31 -> 32\n", service->apPort());
    } else {
      std::printf("[road] server configuration: server list %s\n", args.serverListUrl.c_str());
    }
    if (service &&
        !printRoads(*service, proxyPorts.last(), httpProxyPort, !args.direct, directConnections)) {
      exitCode = 1;
    }
  }

  if (zeb) zeb->removeListener(&proxyPorts);
  qxsdk::QXPushClient::removeConnectDelegate(connection);
  // Nothing of the client reaches this function's locals after it returns.
  plat::UserNotificationCenter::current().setPresenter(nullptr);
  zeb.reset();
  client = nullptr;
  sdk.reset();
  if (service) {
    const std::vector<uint16_t> upstream = service->edgeUpstreamPorts();
    service->stop();
    std::printf("[service] stopped after %d login(s) and %d push(es)\n", service->logins(), service->pushes());
    std::printf("[service] edge relayed %zu connection(s); %d reached the service directly\n", upstream.size(),
                directConnections);
  }
  std::printf(exitCode == 0 ? "[demo] done\n" : "[demo] failed\n");
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  const int parsed = parse(argc, argv, args);
  if (parsed != 0) return parsed == 1 ? 0 : 2;
  // Caught here so the work directory's removal runs while the stack unwinds.
  try {
    return run(args);
  } catch (const std::exception& error) {
    std::printf("[demo] failed: %s\n", error.what());
  } catch (...) {
    std::printf("[demo] failed\n");
  }
  return 1;
}
