/*
 * Keeps notification requests in two insertion-ordered stores, pending and delivered, each indexed
 * by identifier, and moves a request from the first to the second when its timer fires. An
 * identifier sits in at most one of them, since adding a request clears it from both first. A
 * delivery then goes to the hook, the delegate and, through the callback the delegate is given,
 * the presenter. One non-recursive mutex guards the state; hooks, delegates, presenters and
 * completions are called with it released, so they can call back in.
 */
#include "platform/user_notification_center.h"

#include <utility>

namespace plat {

// Allocated once and never destroyed, so timer callbacks that captured its pointer stay valid
// until the process ends.
UserNotificationCenter& UserNotificationCenter::current() {
  static UserNotificationCenter* center = new UserNotificationCenter();
  return *center;
}

void UserNotificationCenter::setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<UserNotificationCenterDelegate> UserNotificationCenter::delegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_.lock();
}

// Pending timers are cancelled through whichever clock is set at that time, so change clocks only
// while nothing is pending. Only the pointer is kept, so the clock must outlive its use.
void UserNotificationCenter::setClock(Clock* clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = clock;
}

// Takes no lock: its callers already hold mutex_, and locking again would deadlock.
Clock& UserNotificationCenter::clock() const { return clock_ ? *clock_ : Clock::real(); }

void UserNotificationCenter::setPresenter(Presenter presenter) {
  std::lock_guard<std::mutex> lock(mutex_);
  presenter_ = std::move(presenter);
}

void UserNotificationCenter::setDeliveryHook(DeliveryHook hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  deliveryHook_ = std::move(hook);
}

void UserNotificationCenter::setAuthorizationStatus(AuthorizationStatus status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
}

void UserNotificationCenter::addNotificationRequest(NotificationRequest request,
                                                    std::function<void(std::optional<std::string>)> completion) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string identifier = request.identifier;
    removePending(identifier);
    removeDelivered(identifier);
    Pending entry{std::move(request), 0, nextSerial_++};
    // Other trigger kinds get no timer and stay pending until removed, replaced or reset.
    if (entry.request.trigger.kind == NotificationTrigger::Kind::kTimeInterval) {
      Clock& c = clock();
      const uint64_t serial = entry.serial;
      // Runs under mutex_, which deliver also takes, so the clock must not fire the callback from
      // inside schedule.
      entry.timer = c.schedule(c.now() + entry.request.trigger.interval,
                               [this, identifier, serial] { deliver(identifier, serial); });
    }
    pending_.byId[identifier] = pending_.items.insert(pending_.items.end(), std::move(entry));
  }
  if (completion) completion(std::nullopt);
}

void UserNotificationCenter::removePending(const std::string& identifier) {
  auto found = pending_.byId.find(identifier);
  if (found == pending_.byId.end()) return;
  clock().cancel(found->second->timer);
  pending_.items.erase(found->second);
  pending_.byId.erase(found);
}

void UserNotificationCenter::removeDelivered(const std::string& identifier) {
  auto found = delivered_.byId.find(identifier);
  if (found == delivered_.byId.end()) return;
  delivered_.items.erase(found->second);
  delivered_.byId.erase(found);
}

// The serial tells a replaced request from its successor: if serial 5 is replaced under the same
// identifier by serial 6, a late callback carrying 5 finds 6 and returns without delivering.
void UserNotificationCenter::deliver(const std::string& identifier, uint64_t serial) {
  UserNotification notification;
  DeliveryHook hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = pending_.byId.find(identifier);
    if (found == pending_.byId.end() || found->second->serial != serial) return;
    notification.date = clock().wallTime();
    notification.request = std::move(found->second->request);
    pending_.items.erase(found->second);
    pending_.byId.erase(found);
    delivered_.byId[identifier] = delivered_.items.insert(delivered_.items.end(), notification);
    // Each delivery adds one entry, so dropping the oldest restores the limit. Its index key goes
    // first because it is read from that entry.
    if (delivered_.items.size() > kDeliveredLimit) {
      delivered_.byId.erase(delivered_.items.front().request.identifier);
      delivered_.items.pop_front();
    }
    hook = deliveryHook_;
  }
  if (hook) hook(notification);
  simulateWillPresent(notification);
}

void UserNotificationCenter::getPendingNotificationRequests(
    const std::function<void(std::vector<NotificationRequest>)>& completion) {
  std::vector<NotificationRequest> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out.reserve(pending_.items.size());
    for (const Pending& p : pending_.items) out.push_back(p.request);
  }
  completion(std::move(out));
}

void UserNotificationCenter::getDeliveredNotifications(
    const std::function<void(std::vector<UserNotification>)>& completion) {
  std::vector<UserNotification> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out.assign(delivered_.items.begin(), delivered_.items.end());
  }
  completion(std::move(out));
}

void UserNotificationCenter::removePendingNotificationRequests(const std::vector<std::string>& identifiers) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& identifier : identifiers) removePending(identifier);
}

void UserNotificationCenter::removeDeliveredNotifications(const std::vector<std::string>& identifiers) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& identifier : identifiers) removeDelivered(identifier);
}

void UserNotificationCenter::getNotificationSettings(const std::function<void(NotificationSettings)>& completion) {
  NotificationSettings settings;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    settings.authorizationStatus = status_;
  }
  completion(settings);
}

void UserNotificationCenter::simulateWillPresent(const UserNotification& notification) {
  // Locks mutex_ itself, so it must stay outside the block below; the strong pointer keeps the
  // delegate alive through the call.
  std::shared_ptr<UserNotificationCenterDelegate> target = delegate();
  Presenter presenter;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    presenter = presenter_;
  }
  // Captures copies, so the delegate may keep it and call it after this method has returned.
  auto present = [presenter, notification](PresentationOptions options) {
    if (presenter) presenter(notification, options);
  };
  if (target) {
    target->willPresentNotification(*this, notification, present);
  } else {
    present(0);
  }
}

void UserNotificationCenter::simulateResponse(const NotificationResponse& response, std::function<void()> completion) {
  std::shared_ptr<UserNotificationCenterDelegate> target = delegate();
  if (!completion) completion = [] {};
  if (target) {
    target->didReceiveNotificationResponse(*this, response, completion);
  } else {
    completion();
  }
}

void UserNotificationCenter::simulateOpenSettings(const UserNotification* notification) {
  if (std::shared_ptr<UserNotificationCenterDelegate> target = delegate()) {
    target->openSettingsForNotification(*this, notification);
  }
}

void UserNotificationCenter::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Must come before clock_ is cleared, so the timers are cancelled on the clock in use.
  // nextSerial_ is not reset, so a stale callback cannot match a request added later.
  for (const Pending& p : pending_.items) clock().cancel(p.timer);
  pending_ = {};
  delivered_ = {};
  delegate_.reset();
  presenter_ = nullptr;
  deliveryHook_ = nullptr;
  clock_ = nullptr;
  status_ = AuthorizationStatus::kNotDetermined;
}

}  // namespace plat
