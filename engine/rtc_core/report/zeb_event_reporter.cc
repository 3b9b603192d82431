/*
 * Delivers report events over an argus link and keeps each one until it is acknowledged.
 * SendReportItem packs an event, stores the bytes under a sequence number and tries to send them;
 * OnResp erases the item with that number. A connect notice triggers a resend of what is still
 * kept, at once for a small set and in timed batches for a larger one. Failed connects,
 * disconnects and errors lead to a reconnect with growing delay. The link and its connected flag
 * are process-wide, while items, numbers and the resend range are guarded by mutex_.
 */
#include "engine/rtc_core/report/zeb_event_reporter.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "engine/main/base_context.h"
#include "engine/main/facility.h"
#include "engine/rtc_core/report/zeb_event.h"
#include "engine/utils/log/log_service.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"

namespace kelto {
namespace zeb {
namespace {

constexpr const char* kTag = "[RER]";
constexpr uint32_t kPacketType = 4;
constexpr uint32_t kKutLink = 0;

// The one reporter's link, and whether it is connected (between a successful connect notice and the next
// disconnect or error notice).
std::atomic<rte_argus_t*> argus_{nullptr};
std::atomic<bool> kIsArgusConnected{false};

}  // namespace

ZebEventReporter::ZebEventReporter() : ZebEventReporter(Config()) {}

ZebEventReporter::ZebEventReporter(const Config& config)
    : config_(config), reconnect_delay_ms_(config.reconnect_first_ms) {
  // Static, so the table outlives the constructor.
  static const rte_argus_callbacks_t kCallbacks = {OnArgusConnectResult, OnDisconnected, OnResp, OnError};
  base::BaseContext* context = facility::GetBaseContext();
  worker_ = context != nullptr ? context->acquireDefaultWorker() : utils::major_worker();
  const std::string app_id = context != nullptr ? context->app_id() : std::string();
  rte_argus_t* link =
      rte_argus_create(facility::GetApClientFactory(), facility::GetTransportFactory(), &kCallbacks, app_id.c_str(),
                       "", this);
  // Published before the connect below, because Owner compares a notice's link with argus_ and
  // would drop a notice that came in before this store.
  argus_ = link;
  connect_config_.area = "GLOBAL";
  connect_config_.link_type = kKutLink;
  // Without a link nothing connects, but events are still numbered and kept. The config is a
  // member because OnReconnectTimer passes it again.
  if (link != nullptr) rte_argus_connect(link, &connect_config_);
  state_timer_ = CreateTimer([this] { PrintState(); }, config_.state_period_ms, true);
}

ZebEventReporter::~ZebEventReporter() {
  // Cleared first: the link's posted disconnect step may still call back, and then finds no owner.
  rte_argus_t* link = argus_.exchange(nullptr);
  rte_argus_destroy(link);
  // The flag is global and outlives this object, so it is reset for a reporter created later.
  kIsArgusConnected = false;
  // The timer tasks capture this, so the timers go before the members they use.
  resend_timer_.reset();
  reconnect_timer_.reset();
  state_timer_.reset();
}

// A timer factory in the config takes precedence over the worker. The result may be null, which is
// why users of a timer test the pointer before they cancel or schedule it.
std::unique_ptr<commons::timer_base> ZebEventReporter::CreateTimer(std::function<void()> task, uint64_t ms,
                                                                   bool repeat) {
  if (config_.timers) return config_.timers(std::move(task), ms, repeat);
  return worker_ ? worker_->createTimer(std::move(task), ms, repeat) : nullptr;
}

void ZebEventReporter::SendReportItem(IZebEvent* event) {
  if (event == nullptr) {
    commons::log(commons::kLogError, "%s: invalid emtpy event", kTag);
    return;
  }
  // Packing needs no shared reporter state, so it stays outside the lock.
  std::string bytes = event->pack();
  uint32_t number;
  {
    // Taking the number and saving the item under one lock keeps numbers unique across threads.
    // Saving comes before sending so that a quick ack finds the item; stored after its ack, it
    // would be resent needlessly.
    std::lock_guard<std::mutex> lock(mutex_);
    number = seq_;
    SaveReportItem(bytes, number);
    ++seq_;
  }
  // Sent after the lock is released: this call waits for the major worker, and a task there that
  // wants mutex_ would otherwise block both sides.
  SendReportItemImpl(bytes, number);
}

// The caller must hold mutex_. At the limit the lowest-numbered item is dropped, even if it was
// never acknowledged, so the map does not grow past kMaxItems.
void ZebEventReporter::SaveReportItem(const std::string& bytes, uint32_t number) {
  if (items_.size() >= kMaxItems) items_.erase(items_.begin());
  items_[number] = bytes;
}

void ZebEventReporter::SendReportItemImpl(const std::string& bytes, uint32_t number) {
  // Capturing bytes by reference relies on the call waiting until the task has run. Link and flag
  // are read inside the task, so they reflect the moment of sending.
  const bool ran = utils::RunOnMajorAndWait([&bytes, number] {
    rte_argus_t* link = argus_;
    if (link == nullptr || !kIsArgusConnected) {
      commons::log(commons::kLogError, "%s: argus service disabled, please reinit sdk to avoid this error", kTag);
      return;
    }
    rte_argus_send(link, kPacketType, 0, 0, number, 0, bytes.data(), bytes.size());
  });
  // The item stays kept either way: the next connect sends it.
  if (!ran) {
    commons::log(commons::kLogError, "%s: report item %u not sent: the major worker is not running", kTag, number);
  }
}

void ZebEventReporter::EraseReportItem(uint32_t number) {
  std::lock_guard<std::mutex> lock(mutex_);
  items_.erase(number);
}

void ZebEventReporter::ResendReportItems() {
  std::vector<std::pair<uint32_t, std::string>> now;
  {
    // The lock covers only the copying or the choice of range; the sends below wait on another
    // thread and run without it.
    std::lock_guard<std::mutex> lock(mutex_);
    commons::log(commons::kLogInfo, "ResendReportItems report item map size: %d", static_cast<int>(items_.size()));
    if (items_.empty()) return;
    if (items_.size() < kBatchSize) {
      now.assign(items_.begin(), items_.end());
    } else {
      // Fixes the range for the whole sweep, from the highest number down to the lowest. Items
      // saved later get numbers outside it and are left to their own first send.
      resend_lower_ = items_.begin()->first;
      resend_cursor_ = items_.rbegin()->first;
      commons::log(commons::kLogInfo, "start resend timer with begin index: %d, end index: %d",
                   static_cast<int>(resend_lower_), static_cast<int>(resend_cursor_));
    }
  }
  if (!now.empty()) {
    for (const auto& item : now) SendReportItemImpl(item.second, item.first);
    return;
  }
  // The first batch goes out at once instead of after a full period.
  OnResendTimer();
  // A new sweep starts its period afresh.
  if (resend_timer_) {
    resend_timer_->cancel();
    resend_timer_->schedule(config_.resend_period_ms);
  } else {
    resend_timer_ = CreateTimer([this] { OnResendTimer(); }, config_.resend_period_ms, true);
  }
  resend_armed_ = true;
}

// Sends the next batch of the sweep, newest first. Were kBatchSize 3 and the kept numbers 4, 5, 7,
// 8 and 9, the first call would send 9, 8 and 7 and leave the cursor at 6; the second would skip
// 6, send 5 and 4, and finish.
void ZebEventReporter::OnResendTimer() {
  std::vector<std::pair<uint32_t, std::string>> batch;
  bool complete = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (batch.size() < kBatchSize) {
      auto it = items_.find(resend_cursor_);
      // A number acknowledged or evicted since the sweep began is no longer in the map and takes
      // no place in the batch.
      if (it != items_.end()) batch.emplace_back(it->first, it->second);
      // Tested before the decrement, so the cursor stops at the lower bound and does not step past
      // it.
      if (resend_cursor_ == resend_lower_) {
        complete = true;
        break;
      }
      --resend_cursor_;
    }
  }
  for (const auto& item : batch) SendReportItemImpl(item.second, item.first);
  if (!complete) return;
  commons::log(commons::kLogInfo, "[rs] resend timer quit");
  // Called from its own tick: stopping it is all the destruction it can take here.
  if (resend_timer_) resend_timer_->cancel();
  resend_armed_ = false;
}

void ZebEventReporter::PrintState() {
  std::lock_guard<std::mutex> lock(mutex_);
  // seq_ is the number the next event will get, not the last one used.
  commons::log(commons::kLogInfo, "**report stats: seq: %d", static_cast<int>(seq_));
  commons::log(commons::kLogInfo, "**report stats: report item map size: %d", static_cast<int>(items_.size()));
}

void ZebEventReporter::ScheduleReconnect() {
  // One attempt at a time: an error followed by a disconnect notice neither arms a second timer
  // nor doubles the delay twice.
  if (reconnect_armed_) return;
  const uint32_t delay = reconnect_delay_ms_;
  // Doubles up to the maximum. With a first delay of 1000 and a maximum of 5000, the waits are
  // 1000, 2000, 4000, 5000 and then 5000 again.
  reconnect_delay_ms_ = std::min(delay * 2, config_.reconnect_max_ms);
  reconnect_armed_ = true;
  commons::log(commons::kLogInfo, "%s: reconnect argus service in %u ms", kTag, delay);
  if (reconnect_timer_) {
    reconnect_timer_->schedule(delay);
  } else {
    reconnect_timer_ = CreateTimer([this] { OnReconnectTimer(); }, delay, false);
  }
}

void ZebEventReporter::OnReconnectTimer() {
  // Cleared first, or ScheduleReconnect below would return without arming the next attempt.
  reconnect_armed_ = false;
  rte_argus_t* link = argus_;
  if (link == nullptr || kIsArgusConnected) return;
  if (rte_argus_connect(link, &connect_config_) != 0) ScheduleReconnect();
}

// A success ends the backoff, so the next outage starts again from the first delay.
void ZebEventReporter::OnConnected() {
  reconnect_delay_ms_ = config_.reconnect_first_ms;
  if (reconnect_timer_) reconnect_timer_->cancel();
  reconnect_armed_ = false;
}

// The user pointer is cast only when the notice comes from the current link. Once the destructor
// has cleared argus_, late notices get null and are ignored.
ZebEventReporter* ZebEventReporter::Owner(rte_argus_t* link, void* user) {
  return link != nullptr && link == argus_.load() ? static_cast<ZebEventReporter*>(user) : nullptr;
}

void ZebEventReporter::OnArgusConnectResult(rte_argus_t* link, bool ok, void* user) {
  ZebEventReporter* self = Owner(link, user);
  if (self == nullptr) return;
  // Stored before ResendReportItems runs, because each send checks this flag.
  kIsArgusConnected = ok;
  commons::log(commons::kLogInfo, ok ? "%s: connect argus service succeed" : "%s: connect argus service failed", kTag);
  if (ok) {
    self->OnConnected();
  } else {
    self->ScheduleReconnect();
  }
  self->ResendReportItems();
}

void ZebEventReporter::OnDisconnected(rte_argus_t* link, void* user) {
  ZebEventReporter* self = Owner(link, user);
  if (self == nullptr) return;
  kIsArgusConnected = false;
  commons::log(commons::kLogInfo, "%s: argus service disconnected", kTag);
  self->ScheduleReconnect();
}

void ZebEventReporter::OnResp(rte_argus_t* link, int, uint32_t seq, uint32_t rtt, void* user) {
  ZebEventReporter* self = Owner(link, user);
  if (self == nullptr) return;
  commons::log(commons::kLogDebug, "%s: received ack of report item seq %d, rtt %d", kTag, static_cast<int>(seq),
               static_cast<int>(rtt));
  // The seq in the ack is the number handed to rte_argus_send. A repeated ack finds nothing to
  // erase and does no harm.
  self->EraseReportItem(seq);
}

void ZebEventReporter::OnError(rte_argus_t* link, int code, void* user) {
  ZebEventReporter* self = Owner(link, user);
  if (self == nullptr) return;
  // Whatever its code, an error counts as a lost connection; the same link object is then
  // connected again, not recreated.
  kIsArgusConnected = false;
  commons::log(commons::kLogError, "%s: received error %d from argus service", kTag, code);
  self->ScheduleReconnect();
}

}  // namespace zeb
}  // namespace kelto
