#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/user_notification_center.h"
#include "api/qxpushmanager.h"
#include "platform/value.h"
#include "src/utils/qxcallgate.h"

namespace plat {
class URLSession;
}

namespace qxsdk {

class QXChatMessage;

// What the application hears from the local-notification manager. Every member is optional: an
// empty one is not called. The notification-center operations take the completion over. The
// manager holds its delegate weakly and each call holds it strongly until the member returns, so a
// delegate keeps alive what its members use. Replacing it (setDelegate) never waits: see there.
struct QXLocalNotificationDelegate {
  // The "ext" of a record that asks for no notification, on the core's callback thread, inside the
  // library's own chat-manager listener. No lock of the library's is held while it runs, and of what
  // the application calls only the chat manager's clearListeners (outside a callback) waits for it:
  // it may wait for the main queue (also while the main queue replaces or clears this delegate) or
  // log out, but not wait for a thread calling clearListeners.
  std::function<void(const plat::Value& ext)> qxDidRecivePushSilentMessage;
  // Every presentation (state false) and tap (state true).
  std::function<void(const plat::UserNotification& notification, bool state)> qxGetNotificationMessage;
  std::function<void(plat::UserNotificationCenter& center, const plat::UserNotification& notification,
                     std::function<void(plat::PresentationOptions)> completion)>
      qxuserNotificationCenterWillPresentNotification;
  std::function<void(plat::UserNotificationCenter& center, const plat::NotificationResponse& response,
                     std::function<void()> completion)>
      qxuserNotificationCenterDidReceiveNotificationResponse;
  std::function<void(plat::UserNotificationCenter& center, const plat::UserNotification* notification)>
      qxuserNotificationCenterOpenSettingsForNotification;
};

// Turns "qx_custom_notification" command messages into local notifications, reports their
// arrival and taps (and taps on the service's remote pushes) to the service, and hands every
// notification-center event on to the application's delegate, held weakly. Every failure is
// silent. It holds no lock over its work or over the application's code: each record is handled
// on its own.
//
// Which login is current is the client's to say (beginLogin and endLogin, keyed by the client's login
// ids). A login's end (endLogin(), run by the client however the login ends: a logout, a failure, the
// server's end of it) is one step with the check each command or notification of the login passes just
// before it reaches the application: what has not passed that check by then never reaches it (no silent
// message, no request added, no notification presented, even one the center took from its pending list
// just before); what has passed it may still reach it, or still run in the application's code, after the
// end. The end waits for neither. Each request carries, in its user info under kLoginTagKey, the tag of
// the login it belongs to, so one of an ended login is told from the next login's under the same
// identifier (the service's message id), and under kUserTagKey the tag of that login's user, which names
// the app key and the user. A report belongs to the login it was made for: an arrival to the login its
// command came with (one of an ended login is dropped and logged), a tap on one of these notifications to
// the login of its app key's user starting or living when it is tapped (a tap on a notification of a user
// not logged in then, or of another app key, is dropped and logged, never reported under another user's
// login), a tap on a remote push to the login starting or living when it is tapped.
class QXLocalNotificationManager : public plat::UserNotificationCenterDelegate,
                                   public std::enable_shared_from_this<QXLocalNotificationManager> {
 public:
  static constexpr const char* kLocalPushType = "qx_custom_localpush";
  static constexpr const char* kRemotePushKey = "QPush";
  static constexpr const char* kLoginTagKey = "qxlogin";
  static constexpr const char* kUserTagKey = "qxuser";
  enum Action : int64_t { kArrive = 0, kClick = 1 };

  static std::shared_ptr<QXLocalNotificationManager> sharedManager();
  QXLocalNotificationManager();

  // Sets a given delegate and becomes the notification center's delegate.
  void launchWithDelegate(const std::shared_ptr<QXLocalNotificationDelegate>& delegate);
  void registerLocalNotification();
  // Null removes the delegate. Returns at once, from any thread and from inside a call of either:
  // no call of the one it replaces begins after it returns, but one already under way may still run,
  // and end, after it, holding that delegate.
  void setDelegate(const std::shared_ptr<QXLocalNotificationDelegate>& delegate);
  // Where "now" is read and withdrawals are timed; null means the real clock.
  void setClock(plat::Clock* clock);

  // Takes the commands as the current login's.
  void analyzeCmdMessage(const std::vector<std::shared_ptr<QXChatMessage>>& messages);
  // Takes the commands as those of `login`, a currentLogin() read while their login still stood.
  void analyzeCmdMessage(const std::vector<std::shared_ptr<QXChatMessage>>& messages, uint64_t login);
  // The client's login starting or living now; 0 between logins.
  uint64_t currentLogin();
  // The client's login `login`, tagged `tag`, of the user of `userTag` starts: the notifications made
  // from now on carry both tags, and a tap on one is reported as the login of that user standing when it
  // is tapped.
  void beginLogin(uint64_t login, const std::string& tag, const std::string& userTag);
  // The current login has ended: what its commands still have pending in the center is withdrawn, and
  // what of them is still under way (a picture download, the badge step, a notification being
  // presented) reaches the application no more.
  void endLogin();
  // The library is starting: a tap's report waits until it has started (endStartUp), so that a tap that
  // launches the application belongs to the login its start-up begins.
  void beginStartUp();
  void endStartUp();
  // Schedules the content under the identifier, 10 ms from now, as the current login's (tagged so
  // when it is one of this manager's).
  void addLocalNotification(const plat::NotificationContent& content, const std::string& identifier);
  void handleQXNotification(const plat::UserNotification& notification, int64_t action, bool remote);
  static bool isQXNotification(const plat::UserNotification& notification, bool remote);

  void willPresentNotification(plat::UserNotificationCenter& center, const plat::UserNotification& notification,
                               std::function<void(plat::PresentationOptions)> completion) override;
  void didReceiveNotificationResponse(plat::UserNotificationCenter& center, const plat::NotificationResponse& response,
                                      std::function<void()> completion) override;
  void openSettingsForNotification(plat::UserNotificationCenter& center,
                                   const plat::UserNotification* notification) override;

 private:
  // The delegate for one call, held from construction to destruction, which a replacement does not
  // wait for; the thread runs a callback meanwhile (QXCallGate::Callback).
  class DelegateCall {
   public:
    explicit DelegateCall(std::shared_ptr<QXLocalNotificationDelegate> target) : target_(std::move(target)) {}
    explicit operator bool() const { return target_ != nullptr; }
    QXLocalNotificationDelegate* operator->() const { return target_.get(); }

   private:
    std::shared_ptr<QXLocalNotificationDelegate> target_;
    quorvix::QXCallGate::Callback inside_;
  };
  DelegateCall delegate();
  plat::Clock& clock();
  int64_t nowMs();
  // `login` is the currentLogin() read when the commands came.
  bool isCurrent(uint64_t login);
  void parseNotificationParams(const plat::Value& record, const std::optional<plat::Value>& report, uint64_t login);
  // The picture's path in the caches directory, or none when the download failed.
  void downloadFile(const std::string& url, std::function<void(std::optional<std::string>)> completion);
  void createNotification(const plat::Value& record, const std::optional<std::string>& iconPath,
                          const std::optional<plat::Value>& report, uint64_t login);
  // Adds the request unless its login has ended since its command came.
  void addLoginNotification(const plat::NotificationContent& content, const std::string& identifier, uint64_t login);
  // Under the lock.
  void addRequestLocked(const plat::NotificationContent& content, const std::string& identifier);
  // Whether the notification may be shown: false for one of this manager's whose login has ended.
  bool takeForPresenting(const plat::UserNotification& notification);
  void reportPush(const std::optional<plat::Value>& report, Action action, const QXReportOwner& owner);
  // Withdraws the pending request and the delivered notification under the identifier that carry
  // the login tag; those of another login stay.
  void removeNotificationWithIdentifier(const std::string& identifier, const std::string& loginTag);
  // The delivered notification under the identifier, when it carries the login tag.
  static void withdrawDelivered(plat::UserNotificationCenter& center, const std::string& identifier,
                                const std::string& loginTag);

  std::mutex mutex_;
  std::weak_ptr<QXLocalNotificationDelegate> delegate_;
  plat::Clock* clock_ = nullptr;
  uint64_t login_ = 0;  // the client's current login, 0 between logins
  // The current login's, unique to it (a fresh one between logins, which no login has).
  std::string loginTag_;
  std::string userTag_;  // the current login's user's; "" between logins
  // Identifiers of the current login's requests not yet presented, with the count of adds under
  // each (a replaced request is never presented, so a count may stay above what is to come).
  std::unordered_map<std::string, size_t> live_;
  std::shared_ptr<plat::URLSession> session_;
  // Reports of taps made while the library starts, handed over once it has started.
  struct HeldReport {
    std::optional<plat::Value> report;
    Action action;
    QXReportOwner owner;
  };
  bool startingUp_ = false;
  std::vector<HeldReport> held_;
};

}  // namespace qxsdk
