#pragma once

// What the engine needs once per process, independent of any base service: the runtime utilities, the DNS parser
// manager, the event bus, the key/value storage and the WebRTC-style log source. Built on first use and kept for the
// process's life: nothing tears it down at exit, so exit codes stay the process's own.

#include <memory>
#include <set>
#include <string>

#include "engine/main/event_bus.h"
#include "engine/utils/log/webrtc_log.h"
#include "engine/utils/mgnt/dns_parser_manager.h"
#include "engine/utils/storage/storage.h"

namespace kelto {
namespace rtc {

class IRtcEventReporter {
 public:
  virtual ~IRtcEventReporter() = default;
};

class RtcGlobals {
 public:
  static constexpr const char* kStorageName = "/kelto_cache.db";

  // Builds the globals on the first call (thread-safe); they are never destroyed.
  static RtcGlobals& Instance();

  // Creates the event-reporter set when there is none, on the major worker.
  void PrepareService();
  // Closes and drops the storage, on the major worker.
  void CleanupService();
  // The storage, opened on the major worker at the first call after start-up or cleanup; an empty one when the file
  // cannot be opened.
  std::shared_ptr<utils::Storage> Storage();

  std::set<IRtcEventReporter*>* event_reporters() const { return event_reporters_.get(); }
  // The diagnostic service; none in this system.
  void* diagnostic_service() const { return nullptr; }
  WebrtcLogSource* log_source() const { return log_source_.get(); }

  static std::shared_ptr<commons::dns_parser_manager> dns_parser_manager() { return Instance().dns_parser_manager_; }
  static utils::EventBus* event_bus() { return Instance().event_bus_.get(); }

 private:
  RtcGlobals();

  std::unique_ptr<std::set<IRtcEventReporter*>> event_reporters_;
  std::shared_ptr<utils::Storage> storage_;
  std::unique_ptr<WebrtcLogSource> log_source_;
  std::shared_ptr<commons::dns_parser_manager> dns_parser_manager_;
  std::unique_ptr<utils::EventBus> event_bus_;
};

template <typename Event>
void PostToEventBus(const Event& event) {
  RtcGlobals::event_bus()->post(event);
}

}  // namespace rtc

namespace commons {

// The engine's trace callback object, created at each start-up.
class TraceCallbackBridge {};

// Receives the engine's trace callback object; no tracer takes it in this system.
class TraceBridge {
 public:
  static TraceBridge* instance() { return nullptr; }
  static int setTraceCallback(TraceCallbackBridge* /*callback*/) { return 0; }
};

}  // namespace commons
}  // namespace kelto
