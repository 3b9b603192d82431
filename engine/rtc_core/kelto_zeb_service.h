#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/rtc_core/zeb_config_internal.h"
#include "engine/rtc_core/zeb_proxy_types.h"
#include "engine/rtc_core/zeb_service_interface.h"

namespace kelto {
namespace testing {
class KeltoZebServicePeer;
}  // namespace testing
namespace zeb {
class ZebHttpProxyAcceptTask;
class ZebTcpTransparentProxyAcceptTask;

namespace service {

// The facade's receiver of core events; the proxy service reports through its observer instead.
class ZebServiceEventHandler : public IZebServiceEventHandler {
 public:
  void OnAccelerationStart(int, const char*) override {}
  void OnAccelerationStop(int, const char*, AccelerationStopReasonType) override {}
  void OnConnectionStateChanged(ConnectionStateType, ConnectionStateChangedReasonType) override {}
  void OnTokenPrivilegeWillExpire(const char*) override {}
};

// The proxy service as its host drives it: start, observer, chain table and the local proxy ports. One per process
// (GetKeltoZebProxyService); every public call is serialised by one mutex, which no call holds while it waits for the
// callback thread. Observer callbacks arrive on the callback thread; of the facade they may call Stop only.
class KeltoZebService {
 public:
  KeltoZebService();
  ~KeltoZebService();
  KeltoZebService(const KeltoZebService&) = delete;
  KeltoZebService& operator=(const KeltoZebService&) = delete;

  // 0; -1 empty app id; -2 no core (none could be made, also while the major worker does not run); -4 the core
  // refused to start (the next Start tries again); -7 a core is kept but the major worker does not run.
  virtual int Start(const ZebProxyServiceConfig& config);
  // Whatever it answers, the observer is forgotten and no observer call runs once Stop has returned; called from an
  // observer callback, the callback thread ends (without waiting for itself) once that callback returns, and the calls
  // queued behind it find no observer. Waits without bound for an observer call in progress. 0 once every
  // proxy is closed, the core released and the callback thread stopped. -7 when the major worker did not run the
  // work (stopping, or gone after the engine's exit hook): the proxies its loop may still serve are kept, with the
  // core. In a process the major worker stops only at exit, so every later Stop answers -7 too, and the kept ports
  // still take connections that nobody answers until the process ends; only a major worker that runs again (as
  // tests swap one in) lets a later Stop finish, or a Start use the kept core again.
  virtual int Stop();
  virtual int SetObserver(IKeltoZebProxyServiceObserver* observer);
  // 0 with the HTTP proxy's port; -5 when no listener could be started; -7 when the major worker did not run the
  // work (the port is then not written, and nothing changed).
  virtual int GetHttpProxyPort(uint16_t& port);
  // 0 with the chain's transparent proxy port (one listener per chain id and fallback flag); -5 on failure; -7 as for
  // GetHttpProxyPort.
  virtual int GetTransparentProxyPort(uint16_t& port, const ZebChainInfo& chain);
  // The core's result; -3 when not started, -1 for null.
  virtual int SetParameters(const char* json);
  virtual int SetOrUpdateHttpProxyChainConfig(const ZebHttpProxyChainConfig& config);
  // Copies at most 511 characters of each id into zeroed storage.
  virtual int GetDiagnosisInfo(ZebProxyServiceDiagnosisInfo& info);

  IKeltoZebProxyServiceObserver* observer() const { return observer_.load(); }
  ZEBConfigInternal& config() { return config_; }

 private:
  friend class kelto::testing::KeltoZebServicePeer;
  int Destroy();
  bool ValidateProxyFd(int fd);
  // The port of `listener` while a loop serves it and its socket is usable; otherwise a new listener replaces it and
  // `open` starts it. 0 with the port; -5 when the new listener did not start (it is kept, without a port, and
  // logged with `failed`); -7 when the major worker did not run the work (`listener` is then null or unchanged).
  template <typename Listener, typename Open>
  int ListenerPort(std::unique_ptr<Listener>& listener, const char* kind, const char* failed, Open open,
                   uint16_t& port);

  ZebServiceContext context_;
  std::string context_app_id_;
  std::string context_token_;
  std::string context_log_path_;
  ZEBConfigInternal config_;
  std::atomic<IKeltoZebProxyServiceObserver*> observer_{nullptr};
  std::atomic<IZebService*> core_{nullptr};
  std::unique_ptr<ZebServiceEventHandler> event_handler_;
  std::map<std::string, std::unique_ptr<ZebTcpTransparentProxyAcceptTask>> transparent_proxies_;
  std::unique_ptr<ZebHttpProxyAcceptTask> http_proxy_;
  std::mutex mutex_;
  std::string install_id_;
  std::string instance_id_;
};

}  // namespace service
}  // namespace zeb
}  // namespace kelto

extern "C" {
// The process-wide facade, created on first call.
kelto::zeb::service::KeltoZebService* GetKeltoZebProxyService();
}
