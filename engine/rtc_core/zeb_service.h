#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <memory>
#include <string>

#include "engine/main/config_engine.h"
#include "engine/main/event_bus.h"
#include "engine/rtc_core/zeb_service_base.h"

namespace kelto {
namespace base {
class KeltoService;
}  // namespace base
namespace testing {
class KeltoZebServicePeer;
}  // namespace testing
namespace commons {
class dns_parser;
}  // namespace commons

namespace zeb {
namespace signal {
class SigCollection;
}  // namespace signal
class ZebController;
class ZebDiagnostic;
class ZebEventCollector;
class ZebEventReporter;
class ZebParameterCollection;
class ZebServiceNotification;

// The acceleration core: brings up the engine's base service and lends the proxies the major worker. One per
// process, obtained through CreateKeltoZebService.
class ZebService : public ZebServiceBase {
 public:
  ZebService();
  ~ZebService() override;

  const char* GetInstallId() override;
  const char* GetInstanceId() override;
  int GetConnectionState() override;
  // -210 app id not 32 characters, -208 no event handler, -211 base service failed, -7 the major worker did not run
  // the start task; 0 when started (or already).
  int Initialize(const ZebServiceContext& context) override;
  // 0, or -7 for a started core whose major worker is stopping or gone: its parts live there, so it is kept.
  int Release() override;
  // Calls that need the major worker return -7 (a lookup is answered -7 at once, and a socket is null) when it did
  // not run them, and change nothing then; RenewToken still keeps the token.
  int RenewToken(const char* token) override;
  ZebSocket* CreateSocket(ZebSocketType type) override;
  int SetParameters(const char* json) override;
  void QueryDns(const char* host, zeb_dns_callback_type callback, void* user) override;
  int SetLogFile(const char* path, uint32_t size_kb) override;
  int SetLogFilter(uint32_t filter) override;

  bool started() const { return started_.load(); }
  // Lookups started by QueryDns that have not answered yet.
  size_t pending_dns_queries();
  // Replaces the release that the application's terminate event runs, so the owner of this core can stop first.
  void SetTerminateRoute(std::function<void()> route);

 private:
  friend class kelto::testing::KeltoZebServicePeer;
  class AppLifecycleEventHandler : public utils::IEventHandler<utils::AppLifecycleEvent> {
   public:
    explicit AppLifecycleEventHandler(ZebService* service) : service_(service) {}
    void onEvent(const utils::AppLifecycleEvent& event) override;
    std::atomic<ZebService*> service_;
    std::mutex mutex_;
    std::function<void()> route_;
  };

  int StartService(const ZebServiceContext& context);
  void StopService();
  // Forgets the handles of lookups that have answered. Major worker.
  void DropFinishedQueries();
  void StartQuery(const char* host, zeb_dns_callback_type callback, void* user);

  // The start task on the major worker: every part connects to the signals made first; `initialized` comes last.
  void StartTask(const ZebServiceContext& context);

  std::unique_ptr<signal::SigCollection> signals_;
  config::ConfigEngine config_engine_;
  std::shared_ptr<AppLifecycleEventHandler> lifecycle_handler_;
  std::atomic<bool> started_{false};
  base::KeltoService* base_service_ = nullptr;
  std::unique_ptr<ZebServiceNotification> notification_;
  std::unique_ptr<ZebController> controller_;
  std::unique_ptr<ZebEventCollector> collector_;
  std::unique_ptr<ZebEventReporter> reporter_;
  std::unique_ptr<ZebParameterCollection> parameters_;
  std::unique_ptr<ZebDiagnostic> diagnostic_;
  std::list<std::unique_ptr<commons::dns_parser>> dns_queries_;
  std::string token_;
  // The controller keeps a pointer to the context: the service holds its copy.
  ZebServiceContext context_;
  std::string install_id_;
  std::string instance_id_;
};

}  // namespace zeb
}  // namespace kelto

extern "C" {
// The process-wide core, created on the major worker when there is none; null when the major worker did not run the
// call (stopping, or gone after the engine's exit hook).
kelto::zeb::IZebService* CreateKeltoZebService();
}
