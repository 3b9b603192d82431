#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/value.h"

namespace plat {

enum class AuthorizationStatus : int32_t { kNotDetermined = 0, kDenied = 1, kAuthorized = 2, kProvisional = 3 };

// How a notification that arrives in the foreground is shown; bits may be combined.
using PresentationOptions = uint32_t;
inline constexpr PresentationOptions kPresentationBadge = 1;
inline constexpr PresentationOptions kPresentationSound = 2;
inline constexpr PresentationOptions kPresentationAlert = 4;

struct NotificationAttachment {
  std::string identifier;
  std::string path;  // a local file
};

struct NotificationContent {
  std::string title;
  std::string subtitle;
  std::string body;
  std::optional<int64_t> badge;
  bool defaultSound = false;
  std::vector<NotificationAttachment> attachments;
  Value userInfo;
};

struct NotificationTrigger {
  enum class Kind { kTimeInterval, kPush };
  Kind kind = Kind::kTimeInterval;
  Delta interval{0};
  bool repeats = false;
};

struct NotificationRequest {
  std::string identifier;
  NotificationContent content;
  NotificationTrigger trigger;
};

struct UserNotification {
  Time date{0};
  NotificationRequest request;
};

struct NotificationResponse {
  static constexpr const char* kDefaultActionIdentifier = "default";
  UserNotification notification;
  std::string actionIdentifier = kDefaultActionIdentifier;
};

struct NotificationSettings {
  AuthorizationStatus authorizationStatus = AuthorizationStatus::kNotDetermined;
};

class UserNotificationCenter;

// The application's hearing of the notification center. Each completion must be called once.
class UserNotificationCenterDelegate {
 public:
  virtual ~UserNotificationCenterDelegate() = default;
  virtual void willPresentNotification(UserNotificationCenter& center, const UserNotification& notification,
                                       std::function<void(PresentationOptions)> completion) = 0;
  virtual void didReceiveNotificationResponse(UserNotificationCenter& center, const NotificationResponse& response,
                                              std::function<void()> completion) = 0;
  // Null when the settings are asked for without a notification.
  virtual void openSettingsForNotification(UserNotificationCenter& center, const UserNotification* notification) = 0;
};

// The device's notification center: requests wait as pending until their trigger fires on the
// clock, then count as delivered and are offered to the delegate for foreground presentation;
// the presenter hook sees what would be shown. Like a device's, it keeps only the latest
// kDeliveredLimit delivered notifications, the oldest going first. Both lists are indexed by
// identifier, so adding and removing cost the same however many are held. The delegate is held
// weakly. Completions run on the calling thread; trigger firings on the clock's thread.
class UserNotificationCenter {
 public:
  using Presenter = std::function<void(const UserNotification&, PresentationOptions)>;
  using DeliveryHook = std::function<void(const UserNotification&)>;
  static constexpr size_t kDeliveredLimit = 64;

  static UserNotificationCenter& current();

  void setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate);
  std::shared_ptr<UserNotificationCenterDelegate> delegate() const;
  // Where triggers are timed; null means the real clock.
  void setClock(Clock* clock);
  void setPresenter(Presenter presenter);
  // Runs on the trigger's thread once a request has left the pending list, before it is offered
  // to the delegate: a test holds a presentation there. Null for none.
  void setDeliveryHook(DeliveryHook hook);
  void setAuthorizationStatus(AuthorizationStatus status);

  // A request with the identifier of a pending or delivered one replaces it and goes last.
  void addNotificationRequest(NotificationRequest request,
                              std::function<void(std::optional<std::string> error)> completion);
  void getPendingNotificationRequests(const std::function<void(std::vector<NotificationRequest>)>& completion);
  void getDeliveredNotifications(const std::function<void(std::vector<UserNotification>)>& completion);
  void removePendingNotificationRequests(const std::vector<std::string>& identifiers);
  void removeDeliveredNotifications(const std::vector<std::string>& identifiers);
  void getNotificationSettings(const std::function<void(NotificationSettings)>& completion);

  // What the system does on the user's behalf: offer a notification for foreground presentation
  // (then the presenter sees the chosen options), report a tap, ask to open the settings.
  void simulateWillPresent(const UserNotification& notification);
  void simulateResponse(const NotificationResponse& response, std::function<void()> completion = nullptr);
  void simulateOpenSettings(const UserNotification* notification);

  // Forgets requests, delegate, presenter, delivery hook, clock and status.
  void reset();

 private:
  struct Pending {
    NotificationRequest request;
    Clock::TimerId timer = 0;
    uint64_t serial = 0;  // tells a replaced request's late trigger from its successor's
  };
  // In arrival order, with an index by identifier; the lock is held.
  template <typename T>
  struct Indexed {
    std::list<T> items;
    std::unordered_map<std::string, typename std::list<T>::iterator> byId;
  };
  Clock& clock() const;
  void deliver(const std::string& identifier, uint64_t serial);
  void removePending(const std::string& identifier);
  void removeDelivered(const std::string& identifier);

  mutable std::mutex mutex_;
  std::weak_ptr<UserNotificationCenterDelegate> delegate_;
  Clock* clock_ = nullptr;
  Presenter presenter_;
  DeliveryHook deliveryHook_;
  AuthorizationStatus status_ = AuthorizationStatus::kNotDetermined;
  Indexed<Pending> pending_;
  Indexed<UserNotification> delivered_;
  uint64_t nextSerial_ = 1;  // never reset, so triggers armed before reset() find nothing
};

}  // namespace plat
