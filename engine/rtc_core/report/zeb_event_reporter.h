#pragma once

// Sends the acceleration service's report events over a reporting link of its own: each event is packed at once,
// numbered and kept until the reporting service acknowledges its number. Every connect of the link sends the kept
// items again, newest first in batches when there are many; while the link is down it is connected again with a
// doubling delay.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/facilities/rte_argus.h"
#include "engine/utils/net/io_engine.h"

namespace kelto {
namespace base {
class BaseWorker;
}  // namespace base

namespace zeb {

class IZebEvent;

class ZebEventReporter {
 public:
  using TimerSource =
      std::function<std::unique_ptr<commons::timer_base>(std::function<void()> task, uint64_t ms, bool repeat)>;
  struct Config {
    uint32_t state_period_ms = 20000;
    uint32_t resend_period_ms = 10000;
    uint32_t reconnect_first_ms = 10000;
    uint32_t reconnect_max_ms = 120000;
    // Where the timers come from: the default worker's loop unless set (tests run their own clock).
    TimerSource timers;
  };
  static constexpr size_t kMaxItems = 1001;
  static constexpr size_t kBatchSize = 30;

  // Creates and connects the link from the facility's factories; runs on the major worker.
  ZebEventReporter();
  explicit ZebEventReporter(const Config& config);
  // Runs on the major worker.
  ~ZebEventReporter();
  ZebEventReporter(const ZebEventReporter&) = delete;
  ZebEventReporter& operator=(const ZebEventReporter&) = delete;

  // Packs, numbers and keeps the event, then sends it; blocks until the major worker has handed it to the link.
  void SendReportItem(IZebEvent* event);

 private:
  friend class ZebEventReporterPeer;

  std::unique_ptr<commons::timer_base> CreateTimer(std::function<void()> task, uint64_t ms, bool repeat);
  // Called with the mutex held.
  void SaveReportItem(const std::string& bytes, uint32_t number);
  // Hands the item to the link on the major worker and waits; without a running major worker it sends nothing and
  // says so. The item stays kept either way.
  void SendReportItemImpl(const std::string& bytes, uint32_t number);
  void EraseReportItem(uint32_t number);
  void ResendReportItems();
  void OnResendTimer();
  void PrintState();
  // Arms the reconnect with the current delay, then doubles the delay up to its ceiling.
  void ScheduleReconnect();
  void OnReconnectTimer();
  void OnConnected();

  static void OnArgusConnectResult(rte_argus_t* link, bool ok, void* user);
  static void OnDisconnected(rte_argus_t* link, void* user);
  static void OnResp(rte_argus_t* link, int kind, uint32_t seq, uint32_t rtt, void* user);
  static void OnError(rte_argus_t* link, int code, void* user);
  // The reporter behind a callback, or null once the link is no longer the reporter's.
  static ZebEventReporter* Owner(rte_argus_t* link, void* user);

  const Config config_;
  std::shared_ptr<base::BaseWorker> worker_;
  rte_argus_connect_config_t connect_config_{};

  // Guards the number, the bounds and the items: producers store on their thread, the link's callbacks and the
  // timers change them on the major worker.
  std::mutex mutex_;
  uint32_t seq_ = 0;
  uint32_t resend_lower_ = 0;
  uint32_t resend_cursor_ = 0;
  std::map<uint32_t, std::string> items_;

  // Timers live until destruction; "destroying" one inside its own tick cancels it instead.
  std::unique_ptr<commons::timer_base> state_timer_;
  std::unique_ptr<commons::timer_base> resend_timer_;
  bool resend_armed_ = false;
  std::unique_ptr<commons::timer_base> reconnect_timer_;
  bool reconnect_armed_ = false;
  uint32_t reconnect_delay_ms_;
};

}  // namespace zeb
}  // namespace kelto
