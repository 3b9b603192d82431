#include "platform/user_notification_center.h"

#include <algorithm>

namespace plat {

namespace {

template <typename T, typename Id>
void eraseWhere(std::vector<T>& items, const std::vector<std::string>& identifiers, Id id) {
  items.erase(std::remove_if(items.begin(), items.end(),
                             [&](const T& item) {
                               return std::find(identifiers.begin(), identifiers.end(), id(item)) != identifiers.end();
                             }),
              items.end());
}

}  // namespace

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

void UserNotificationCenter::setClock(Clock* clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = clock;
}

Clock& UserNotificationCenter::clock() const { return clock_ ? *clock_ : Clock::real(); }

void UserNotificationCenter::setPresenter(Presenter presenter) {
  std::lock_guard<std::mutex> lock(mutex_);
  presenter_ = std::move(presenter);
}

void UserNotificationCenter::setAuthorizationStatus(AuthorizationStatus status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
}

void UserNotificationCenter::addNotificationRequest(NotificationRequest request,
                                                    std::function<void(std::optional<std::string>)> completion) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Clock& c = clock();
    const std::string identifier = request.identifier;
    for (const Pending& p : pending_) {
      if (p.request.identifier == identifier) c.cancel(p.timer);
    }
    eraseWhere(pending_, {identifier}, [](const Pending& p) { return p.request.identifier; });
    eraseWhere(delivered_, {identifier}, [](const UserNotification& n) { return n.request.identifier; });
    Pending entry{std::move(request), 0};
    if (entry.request.trigger.kind == NotificationTrigger::Kind::kTimeInterval) {
      const uint64_t generation = generation_;
      entry.timer = c.schedule(c.now() + entry.request.trigger.interval,
                               [this, identifier, generation] { deliver(identifier, generation); });
    }
    pending_.push_back(std::move(entry));
  }
  if (completion) completion(std::nullopt);
}

void UserNotificationCenter::deliver(const std::string& identifier, uint64_t generation) {
  UserNotification notification;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != generation_) return;
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const Pending& p) { return p.request.identifier == identifier; });
    if (it == pending_.end()) return;
    notification.date = clock().wallTime();
    notification.request = std::move(it->request);
    pending_.erase(it);
    delivered_.push_back(notification);
  }
  simulateWillPresent(notification);
}

void UserNotificationCenter::getPendingNotificationRequests(
    const std::function<void(std::vector<NotificationRequest>)>& completion) {
  std::vector<NotificationRequest> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Pending& p : pending_) out.push_back(p.request);
  }
  completion(std::move(out));
}

void UserNotificationCenter::getDeliveredNotifications(
    const std::function<void(std::vector<UserNotification>)>& completion) {
  std::vector<UserNotification> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out = delivered_;
  }
  completion(std::move(out));
}

void UserNotificationCenter::removePendingNotificationRequests(const std::vector<std::string>& identifiers) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Pending& p : pending_) {
    if (std::find(identifiers.begin(), identifiers.end(), p.request.identifier) != identifiers.end()) {
      clock().cancel(p.timer);
    }
  }
  eraseWhere(pending_, identifiers, [](const Pending& p) { return p.request.identifier; });
}

void UserNotificationCenter::removeDeliveredNotifications(const std::vector<std::string>& identifiers) {
  std::lock_guard<std::mutex> lock(mutex_);
  eraseWhere(delivered_, identifiers, [](const UserNotification& n) { return n.request.identifier; });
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
  std::shared_ptr<UserNotificationCenterDelegate> target = delegate();
  Presenter presenter;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    presenter = presenter_;
  }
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
  for (const Pending& p : pending_) clock().cancel(p.timer);
  pending_.clear();
  delivered_.clear();
  delegate_.reset();
  presenter_ = nullptr;
  clock_ = nullptr;
  status_ = AuthorizationStatus::kNotDetermined;
  ++generation_;
}

}  // namespace plat
