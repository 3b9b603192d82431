#include "engine/rtc_core/kelto_zeb_service.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "engine/rtc_core/callback_thread.h"
#include "engine/rtc_core/http_proxy.h"
#include "engine/rtc_core/transparent_proxy.h"
#include "engine/rtc_core/zeb_proxy_log.h"
#include "engine/rtc_core/zeb_service.h"
#include "engine/rtc_core/zeb_text.h"

namespace kelto {
namespace zeb {
namespace service {

namespace {

constexpr int kNoAppId = -1;
constexpr int kNoCore = -2;
constexpr int kNotStarted = -3;
constexpr int kNullArgument = -1;
constexpr int kCoreInitFailed = -4;
constexpr int kListenerFailed = -5;

// Runs the task on the major worker through the core; false when it did not run there.
template <typename Task>
bool OnMajor(IZebService* core, Task& task) {
  return core->SyncCall([](void* user) { (*static_cast<Task*>(user))(); }, &task) == 0;
}

// Destroys a listener once its close has run on the major worker; false, keeping it, when it did not.
template <typename Listener>
bool Retire(std::unique_ptr<Listener>& listener) {
  if (listener && !listener->Shutdown()) return false;
  listener.reset();
  return true;
}

int NoPortWithoutMajor(const char* kind) {
  ZEB_LOGE("no %s proxy port: the major worker is not running", kind);
  return kNotRunning;
}

}  // namespace

KeltoZebService::KeltoZebService() {
  context_.log_file_size = 1024;
  context_.log_level = 1;
}

// No log line: at process exit the engine's log service may already be gone.
KeltoZebService::~KeltoZebService() = default;

int KeltoZebService::Start(const ZebProxyServiceConfig& config) {
  if (config.app_id[0] == '\0') {
    ZEB_LOGE("No app id");
    return kNoAppId;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (IZebService* kept = core_.load()) {
    // A core that a stop could not release is kept, and serves nothing while the major worker does not run.
    auto nothing = [] {};
    if (!OnMajor(kept, nothing)) {
      ZEB_LOGE("service had init, but the major worker is not running");
      return kNotRunning;
    }
    // A stop that answered -7 ended the callback thread; the kept core serves an observer again.
    GetCallbackThread().Init();
    ZEB_LOGD("service had init.");
    return 0;
  }
  GetCallbackThread().Init();
  IZebService* core = CreateKeltoZebService();
  if (core == nullptr) {
    ZEB_LOGE("create core failed, maybe no memory");
    return kNoCore;
  }
  core_ = core;
  config_.SetStartConfig(config);
  context_app_id_ = config_.app_id();
  context_token_ = config_.token();
  context_log_path_ = config_.log_file_path();
  context_.app_id = context_app_id_.c_str();
  context_.token = context_token_.c_str();
  context_.log_file_path = context_log_path_.empty() ? nullptr : context_log_path_.c_str();
  context_.log_file_size = static_cast<uint32_t>(config.log_file_size_kb);
  context_.log_level = static_cast<uint32_t>(config.log_level);
  event_handler_ = std::make_unique<ZebServiceEventHandler>();
  context_.event_handler = event_handler_.get();
  ZEB_LOGD("init: id[%s] token[%s] log[%d@%s]", context_.app_id, MaskToken(context_token_).c_str(),
           config.log_level, context_log_path_.c_str());
  int ret = core->Initialize(context_);
  if (ret != 0) {
    ZEB_LOGE("core init failed");
    // A core that did not start is released, so the next Start tries again.
    core->Release();
    core_ = nullptr;
    return kCoreInitFailed;
  }
  if (auto* service = dynamic_cast<ZebService*>(core)) {
    service->SetTerminateRoute([this] { std::thread([this] { Stop(); }).detach(); });
  }
  const char* install_id = core->GetInstallId();
  const char* instance_id = core->GetInstanceId();
  install_id_ = install_id ? install_id : "";
  instance_id_ = instance_id ? instance_id : "";
  return 0;
}

int KeltoZebService::Stop() {
  ZEB_LOGD("Stop zeb service begin");
  int result = Destroy();
  ZEB_LOGD("Stop zeb service end");
  return result;
}

int KeltoZebService::Destroy() {
  ZEB_LOGD("destroy zeb service begin");
  int result = 0;
  CallbackThread::QuitMark quit;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (IZebService* core = core_.load()) {
      // A listener whose close did not run on the major worker is kept, and so is the core its connections use: that
      // loop may still serve them.
      bool closed = Retire(http_proxy_);
      for (auto it = transparent_proxies_.begin(); it != transparent_proxies_.end();) {
        if (Retire(it->second)) {
          it = transparent_proxies_.erase(it);
        } else {
          closed = false;
          ++it;
        }
      }
      if (closed) {
        result = core->Release();
        ZEB_LOGI("free kelto socket ret=%d", result);
      } else {
        ZEB_LOGE("stop did not run: the major worker is not running");
        result = kNotRunning;
      }
      if (result == 0) core_ = nullptr;
    }
    // Whatever the answer, no observer call comes after this: the observer is forgotten and the callback thread told
    // to quit in the step that ends the service, so a kept connection posts nothing more and a Start that follows
    // keeps the thread running.
    observer_ = nullptr;
    quit = GetCallbackThread().AskToQuit();
  }
  // Outside the mutex: the observer call on its way may itself be stopping the service. On the callback thread
  // nothing is waited for; the calls queued behind the current one find no observer.
  GetCallbackThread().WaitForQuit(quit);
  ZEB_LOGI("destroy zeb service end");
  return result;
}

int KeltoZebService::SetObserver(IKeltoZebProxyServiceObserver* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = observer;
  return 0;
}

bool KeltoZebService::ValidateProxyFd(int fd) {
  int error = 0;
  socklen_t length = sizeof(error);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = 0;
  if (error == 0) return true;
  ZEB_LOGE("proxy fd got socket error %d, try to reinitialize proxy", error);
  return false;
}

template <typename Listener, typename Open>
int KeltoZebService::ListenerPort(std::unique_ptr<Listener>& listener, const char* kind, const char* failed,
                                  Open open, uint16_t& port) {
  IZebService* core = core_.load();
  if (core != nullptr && listener && listener->port() > 0) {
    // Looked at on the major worker: a port is handed out only while a loop serves it.
    bool usable = false;
    auto check = [&] { usable = ValidateProxyFd(listener->listen_fd()); };
    if (!OnMajor(core, check)) return NoPortWithoutMajor(kind);
    if (usable) {
      port = static_cast<uint16_t>(listener->port());
      return 0;
    }
  }
  if (!Retire(listener)) return NoPortWithoutMajor(kind);
  listener = std::make_unique<Listener>(core);
  const int result = open(*listener);
  if (result == kNotRunning) {
    listener.reset();
    return NoPortWithoutMajor(kind);
  }
  if (result < 1) {
    ZEB_LOGE("%s", failed);
    return kListenerFailed;
  }
  port = static_cast<uint16_t>(result);
  return 0;
}

int KeltoZebService::GetHttpProxyPort(uint16_t& port) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ListenerPort(http_proxy_, "http", "Bind the local port failed",
                      [](ZebHttpProxyAcceptTask& listener) { return listener.Init(); }, port);
}

int KeltoZebService::GetTransparentProxyPort(uint16_t& port, const ZebChainInfo& chain) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string key = (chain.enable_fallback ? "1-" : "0-") + std::to_string(chain.chain_id);
  const std::string address(chain.address, strnlen(chain.address, sizeof(chain.address)));
  std::unique_ptr<ZebTcpTransparentProxyAcceptTask>& listener = transparent_proxies_[key];
  auto start = [&](ZebTcpTransparentProxyAcceptTask& task) {
    const int result = task.Init(chain.chain_id, address, chain.port, chain.enable_fallback);
    ZEB_LOGI("transparent proxy for %s:%d chain=%d fallback=%d", address.c_str(), chain.port, chain.chain_id,
             chain.enable_fallback ? 1 : 0);
    return result;
  };
  const int result = ListenerPort(listener, "transparent", "ZebTcpTransparentProxyAcceptTask Init failed", start, port);
  if (!listener) transparent_proxies_.erase(key);
  return result;
}

int KeltoZebService::SetParameters(const char* json) {
  std::lock_guard<std::mutex> lock(mutex_);
  IZebService* core = core_.load();
  if (core == nullptr) return kNotStarted;
  if (json == nullptr) return kNullArgument;
  ZEB_LOGD("param= %s", json);
  return core->SetParameters(json);
}

int KeltoZebService::SetOrUpdateHttpProxyChainConfig(const ZebHttpProxyChainConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.SetOrUpdateChains(config.chain_array, config.chain_array_size, config.fallback_enable);
  return 0;
}

int KeltoZebService::GetDiagnosisInfo(ZebProxyServiceDiagnosisInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  CopyToField(info.install_id, install_id_);
  CopyToField(info.instance_id, instance_id_);
  return 0;
}

}  // namespace service

ZEBConfigInternal& GetZEBConfigInternal() { return GetKeltoZebProxyService()->config(); }

}  // namespace zeb
}  // namespace kelto

kelto::zeb::service::KeltoZebService* GetKeltoZebProxyService() {
  // Never destroyed: the callback thread may still hand core events to its handler while the process exits.
  static auto* service = new kelto::zeb::service::KeltoZebService();
  return service;
}

IKeltoZebProxyServiceObserver* GetKeltoZebProxyServiceObserver() { return GetKeltoZebProxyService()->observer(); }
