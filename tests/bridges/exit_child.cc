// A process that exits while engine threads are busy, for the exit tests. Before anything of the engine starts it
// registers a check that runs after the engine's and the client's exit hooks: every engine thread (and in the
// creating mode every client thread) must be gone by then, since static destruction follows. It exits with 3 (and
// the names on stderr) when one still runs.
//
//   exit_child ap        a bridge manager nobody releases, its access-point client retrying a closed kut port
//   exit_child transfer  the engine's workers and an HTTP transfer in flight to a listener that never answers
//   exit_child notifications DIRECTORY  a client working in DIRECTORY that returns from main, as the push demo does,
//                                       right after a page of pushed notifications was shown, with their arrival
//                                       reports still queued
//   exit_child creating DIRECTORY       the same, returning right after the first notification of a large page was
//                                       shown, while the client's callback thread is still creating the others; the
//                                       client's own threads must be gone too when the check runs
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/qxclient.h"
#include "api/qxoptions.h"
#include "api/qxpushclient.h"
#include "bridges/qxapclientmanager.h"
#include "engine/facilities/impl/ap/deployment_settings.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/net/http_client_curl.h"
#include "platform/container.h"
#include "platform/user_notification_center.h"
#include "protocol/generated/messagebody.pb.h"
#include "src/utils/qxkeystore.h"
#include "src/utils/qxutils.h"
#include "src/utils/qxlog.h"
#include "testing/engine/loopback_sockets.h"
#include "testing/msync_test_server.h"
#include "testing/rest_test_server.h"

namespace {

const char* const kEngineThreads[] = {"ap", "HttpDelegate", "KlMajor", "KlCallback", "KlEventListner"};
// The client's threads, by the names the OS keeps (15 characters).
const char* const kClientThreads[] = {"CallbackTaskQue", "ConnectionTaskQ", "FastMessageQueu", "SlowMessageQueu",
                                      "TcpDnsTaskQueue", "ConfigSaveQueue"};
bool g_checkClientThreads = false;

std::vector<std::string> EngineThreadsLeft() {
  std::vector<std::string> left;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    for (const char* engine : kEngineThreads) {
      if (name == engine) left.push_back(name);
    }
    for (const char* client : kClientThreads) {
      if (g_checkClientThreads && name == client) left.push_back(name);
    }
  }
  closedir(dir);
  return left;
}

// A joined thread leaves the task list a moment after its routine returned; one that was never stopped stays.
void CheckNoEngineThreadLeft() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::vector<std::string> left = EngineThreadsLeft();
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    left = EngineThreadsLeft();
  }
  if (left.empty()) return;
  for (const std::string& name : left) std::fprintf(stderr, "thread still running at exit: %s\n", name.c_str());
  std::fflush(stderr);
  _exit(3);
}

class LineWait : public quorvix::QXLogCallbackInterface {
 public:
  explicit LineWait(std::string text) : text_(std::move(text)) {}
  void onLogLine(const std::string& line) override {
    if (line.find(text_) == std::string::npos) return;
    std::lock_guard<std::mutex> lock(mutex_);
    seen_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return seen_; });
  }

 private:
  std::string text_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool seen_ = false;
};

// Never released, like a host's client at exit; reachable, so not a leak.
quorvix::QXAPClientManager* g_manager = nullptr;
LineWait* g_retrying = nullptr;
std::shared_ptr<kelto::utils::HttpRequest>* g_request = nullptr;

int RetryingAccessPoint() {
  kelto::DeploymentSettings& settings = kelto::DeploymentSettings::Get();
  settings.embedded_ips = {"127.0.0.1"};
  settings.ap_host_names.clear();
  settings.kut_port = kelto::testing::unused_loopback_port(SOCK_DGRAM);
  settings.token = "exit-child";
  quorvix::QXLog::getInstance(0).setLogLevel(quorvix::QXLog::QXLogLevelDebug);
  g_retrying = new LineWait("client: OnProcessTimer");
  quorvix::QXLog::getInstance(0).addLogCallback(g_retrying);
  g_manager = new quorvix::QXAPClientManager("/tmp");
  g_manager->init("org#app", "GLOBAL");
  if (!g_retrying->wait()) {
    std::fprintf(stderr, "the access-point client never retried\n");
    return 1;
  }
  return 0;
}

int TransferInFlight() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "no listener\n");
    return 1;
  }
  kelto::utils::InitializeUtils();
  kelto::utils::HttpClientCurl client(kelto::utils::HttpSite::Make("127.0.0.1", ntohs(address.sin_port), false, "", 0));
  g_request = new std::shared_ptr<kelto::utils::HttpRequest>(
      client.CreateRequest([](const kelto::utils::HttpResponse&) {}, kelto::utils::major_worker()));
  if (!*g_request || !(*g_request)->Send("/never", "GET", "exit-child")) {
    std::fprintf(stderr, "the transfer did not start\n");
    return 1;
  }
  // The connection reaches the listener's queue: the transfer thread is waiting for an answer that never comes.
  int accepted = accept(listener, nullptr, nullptr);
  if (accepted < 0) return 1;
  return 0;
}

constexpr int kPendingNotifications = 2000;
constexpr int kNotificationsInCreation = 10000;

// One sync page of "qx_custom_notification" commands, each a notification of its own.
quorvix::pb::CommSyncDL NotificationPage(int count) {
  namespace pb = quorvix::pb;
  pb::CommSyncDL page;
  for (int i = 0; i < count; ++i) {
    pb::MessageBody body;
    body.set_type(pb::MessageBody::CHAT);
    body.mutable_from()->set_name("admin");
    pb::MessageBody::Content* content = body.add_contents();
    content->set_type(pb::MessageBody_Content::COMMAND);
    content->set_action("qx_custom_notification");
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"qx_notification", R"({"title":"Exit","content":"pending"})"},
          {"report", "{\"task_id\":\"exit-" + std::to_string(i) + "\"}"}}) {
      pb::KeyValue* ext = body.add_ext();
      ext->set_key(key);
      ext->set_type(pb::KeyValue::JSON_STRING);
      ext->set_string_value(value);
    }
    pb::Meta* meta = page.add_metas();
    meta->set_id(9000 + i);
    meta->set_ns(pb::Meta::CHAT);
    meta->mutable_from()->set_name("admin");
    meta->set_timestamp(1700000000000ull + i);
    meta->set_payload(body.SerializeAsString());
  }
  page.set_is_last(true);
  return page;
}

// Counts what the notification center shows; shared with the presenter, which may outlive main.
struct Shown {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
};

// Logs alice in over loopback peers and has a page of `count` commands pushed; once `shown` notifications are shown
// it logs out and returns like the push demo (presenter removed, no client reference kept) with the arrival reports
// still queued; they go out one at a time after main returns, each after the logout fetching a token first, a fetch
// that is reported as an operation.
int NotificationReportsPending(const std::string& work, int count, int shownBeforeExit) {
  quorvix::QXFileKeyStore::setDirectory(work + "/keys");
  plat::Container::setRoot(work + "/container");
  quorvix::test::MSyncTestServer msync;
  quorvix::testing::RestTestServer rest;
  if (!msync.start() || !rest.start()) {
    std::fprintf(stderr, "the loopback peers did not start\n");
    return 1;
  }
  rest.enqueue("/org/app/token", 200, "{\"access_token\":\"T1\",\"expires_in\":3600}");
  // The first arrival report is held until the peer stops, so every later one is still queued at the exit.
  rest.enqueue("/org/app/push/report", 200, "{}", quorvix::testing::RestTestServer::kNeverAnswer);

  auto shown = std::make_shared<Shown>();
  plat::UserNotificationCenter::current().setPresenter([shown](const plat::UserNotification&, plat::PresentationOptions) {
    std::lock_guard<std::mutex> lock(shown->mutex);
    ++shown->count;
    shown->cv.notify_all();
  });
  auto pushOptions = qxsdk::QXPushClientOptions::optionsWithAppkey("org#app");
  auto options = qxsdk::QXOptions::optionsWithAppkey("org#app");
  options->setWorkPath(work + "/work");
  pushOptions->setEnableDnsConfig(false);
  pushOptions->setChatServer(std::string("127.0.0.1"));
  pushOptions->setChatPort(msync.port());
  pushOptions->setRestServer(rest.baseUrl());
  std::promise<std::shared_ptr<qxsdk::QXError>> started;
  qxsdk::QXPushClient::initializeSDKWithOptions(
      pushOptions, [&](std::shared_ptr<qxsdk::QXError> error) { started.set_value(error); });
  if (started.get_future().get()) {
    std::fprintf(stderr, "the client did not start\n");
    return 1;
  }
  std::shared_ptr<qxsdk::QXClient> sdk = qxsdk::QXClient::sharedClient();
  if (std::shared_ptr<qxsdk::QXError> error = sdk->loginWithUsername("alice", "pw")) {
    std::fprintf(stderr, "login failed: %lld\n", static_cast<long long>(error->code()));
    return 1;
  }
  msync.pushSyncPage(NotificationPage(count));
  {
    std::unique_lock<std::mutex> lock(shown->mutex);
    // A busy machine gives the sanitized client a small share: the page takes a while.
    if (!shown->cv.wait_for(lock, std::chrono::seconds(120), [&] { return shown->count >= shownBeforeExit; })) {
      std::fprintf(stderr, "only %d notifications were shown\n", shown->count);
      return 1;
    }
  }
  size_t reported = 0;
  for (const auto& request : rest.received()) reported += request.rawPath == "/org/app/push/report" ? 1 : 0;
  if (reported >= static_cast<size_t>(count)) {
    std::fprintf(stderr, "every arrival was reported before the exit\n");
    return 1;
  }
  sdk->logout(false);
  plat::UserNotificationCenter::current().setPresenter(nullptr);
  sdk.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::atexit(CheckNoEngineThreadLeft);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "ap") return RetryingAccessPoint();
  if (mode == "transfer") return TransferInFlight();
  if (mode == "notifications" && argc > 2) {
    return NotificationReportsPending(argv[2], kPendingNotifications, kPendingNotifications);
  }
  if (mode == "creating" && argc > 2) {
    g_checkClientThreads = true;
    return NotificationReportsPending(argv[2], kNotificationsInCreation, 1);
  }
  std::fprintf(stderr, "usage: %s ap|transfer|notifications|creating DIRECTORY\n", argv[0]);
  return 2;
}
