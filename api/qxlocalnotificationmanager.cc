/*
 * Turns command messages into local notifications, and reports their arrival and taps to the push
 * manager. A command is parsed, its icon downloaded if it names one, and a request added to the
 * notification center, which later calls back when the notification is due or tapped. Work started
 * for a login carries that login's number and is dropped once the number is no longer current. One
 * mutex guards the login's number and tags, the counts of live requests, the delegate, the clock,
 * the download session and the reports held during start-up; delegates are called outside it.
 */
#include "api/qxlocalnotificationmanager.h"

#include <filesystem>
#include <system_error>

#include "api/qxchatmessage.h"
#include "api/qxclient.h"
#include "api/qxlog.h"
#include "api/qxmessagebody.h"
#include "api/qxpushchatmanager.h"
#include "api/qxpushmanager.h"
#include "api/qxstringutil.h"
#include "platform/application.h"
#include "platform/container.h"
#include "platform/serial_queue.h"
#include "platform/system_sound.h"
#include "platform/url_session.h"
#include "src/qxtaskqueue.h"

namespace qxsdk {

namespace {

constexpr plat::Delta kTriggerDelay{10};
constexpr double kDownloadTimeoutSeconds = 1000;
constexpr plat::PresentationOptions kDefaultPresentation =
    plat::kPresentationBadge | plat::kPresentationSound | plat::kPresentationAlert;

// A text entry of the record, none for a missing key or another kind.
std::optional<std::string> text(const plat::Value& record, const char* key) {
  const plat::Value* value = record.find(key);
  if (!value || !value->isString()) return std::nullopt;
  return value->string();
}

// The file name a URL's path ends in; only a plain name stays inside the caches directory.
std::string safeFileName(const std::string& url) {
  std::string path = url;
  const size_t scheme = path.find("://");
  if (scheme != std::string::npos) {
    // The search starts behind the "://" so that its own slashes are not taken for the path's; a
    // URL without a path leaves "" and ends with a random name.
    const size_t slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? "" : path.substr(slash);
  }
  // Query and fragment go before the last slash is looked for, since they may hold slashes too:
  // "/a/b.png?x=c/d" becomes "/a/b.png" and then "b.png".
  path = path.substr(0, path.find_first_of("?#"));
  const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
    return QXStringUtil::generateRandomUuid();
  }
  return name;
}

// A notification this manager made.
bool isLocalPush(const plat::Value& userInfo) {
  const plat::Value* type = userInfo.find("qxtype");
  return type && type->isString() && type->string() == QXLocalNotificationManager::kLocalPushType;
}

// The login tag a request of this manager's carries; "" for none.
std::string loginTagOf(const plat::NotificationContent& content) {
  return text(content.userInfo, QXLocalNotificationManager::kLoginTagKey).value_or("");
}

}  // namespace

std::shared_ptr<QXLocalNotificationManager> QXLocalNotificationManager::sharedManager() {
  // Allocated once and never deleted, so callbacks that run while the process exits still find it.
  // It sits in a shared_ptr because weak_from_this needs one.
  static std::shared_ptr<QXLocalNotificationManager>* manager =
      new std::shared_ptr<QXLocalNotificationManager>(new QXLocalNotificationManager());
  return *manager;
}

// A random tag from the start keeps requests left in the center by an earlier run from matching
// this one's before a login sets its own.
QXLocalNotificationManager::QXLocalNotificationManager() : loginTag_(QXStringUtil::generateRandomUuid()) {}

void QXLocalNotificationManager::launchWithDelegate(const std::shared_ptr<QXLocalNotificationDelegate>& delegate) {
  // A null delegate leaves the one set earlier in place.
  if (delegate) setDelegate(delegate);
  registerLocalNotification();
}

void QXLocalNotificationManager::registerLocalNotification() {
  plat::UserNotificationCenter::current().setDelegate(weak_from_this());
}

void QXLocalNotificationManager::setDelegate(const std::shared_ptr<QXLocalNotificationDelegate>& delegate) {
  // No wait for a call of the one replaced: its call holds it, and it may be waiting for this thread.
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = delegate;
}

QXLocalNotificationManager::DelegateCall QXLocalNotificationManager::delegate() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The strong reference is taken under the lock and the call made after it is released, so a
  // delegate may call back into this manager without blocking on the mutex.
  return DelegateCall(delegate_.lock());
}

void QXLocalNotificationManager::setClock(plat::Clock* clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = clock;
}

plat::Clock& QXLocalNotificationManager::clock() {
  std::lock_guard<std::mutex> lock(mutex_);
  return clock_ ? *clock_ : plat::Clock::real();
}

int64_t QXLocalNotificationManager::nowMs() { return clock().wallTime().count(); }

bool QXLocalNotificationManager::isCurrent(uint64_t login) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The answer can be outdated as soon as the lock is released. Steps that must not cross a logout
  // compare the number and act under one lock, as addLoginNotification does.
  return login == login_;
}

uint64_t QXLocalNotificationManager::currentLogin() {
  std::lock_guard<std::mutex> lock(mutex_);
  return login_;
}

void QXLocalNotificationManager::beginLogin(uint64_t login, const std::string& tag, const std::string& userTag) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The three change under one lock, so a request never carries the tag of one login and the user
  // tag of another.
  login_ = login;
  loginTag_ = tag;
  userTag_ = userTag;
}

void QXLocalNotificationManager::endLogin() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Downloads and queued blocks still under way hold the old number, so their later checks fail
  // and they add nothing.
  login_ = 0;
  // A fresh random tag and not an empty one, because loginTagOf gives "" for a request without a
  // tag and an empty tag would match it.
  loginTag_ = QXStringUtil::generateRandomUuid();
  userTag_.clear();
  // With the counts gone, takeForPresenting refuses a notification the center has already taken
  // for presenting.
  live_.clear();
  // Requests are added under this lock, so every pending one of this manager's came before.
  plat::UserNotificationCenter& center = plat::UserNotificationCenter::current();
  std::vector<std::string> withdrawn;
  // The lambda fills a local by reference that is read right after, so this relies on the center
  // calling back before it returns. The mutex is held meanwhile, so the callback must not take it.
  center.getPendingNotificationRequests([&](std::vector<plat::NotificationRequest> requests) {
    for (const auto& request : requests) {
      // Pending requests the host application made itself lack the type mark and stay.
      if (isLocalPush(request.content.userInfo)) withdrawn.push_back(request.identifier);
    }
  });
  if (!withdrawn.empty()) center.removePendingNotificationRequests(withdrawn);
}

void QXLocalNotificationManager::analyzeCmdMessage(const std::vector<std::shared_ptr<QXChatMessage>>& messages) {
  // The login is read once and passed along by value, so a login that changes midway does not
  // adopt the remaining messages.
  analyzeCmdMessage(messages, currentLogin());
}

void QXLocalNotificationManager::analyzeCmdMessage(const std::vector<std::shared_ptr<QXChatMessage>>& messages,
                                                   uint64_t login) {
  for (const auto& message : messages) {
    // The process is exiting: the rest of a large page is left, or the exit would wait for all of it.
    if (quorvix::coreThreadsStopping()) return;
    if (!message || !message->body() || message->body()->type() != QXMessageBody::kCommandType) continue;
    auto body = std::static_pointer_cast<QXCmdMessageBody>(message->body());
    if (body->action() != QXChatManagerListener::kNotificationAction) continue;
    std::optional<plat::Value> ext = message->ext();
    if (!ext) continue;
    const plat::Value* record = ext->find("qx_notification");
    if (!record || !record->isDictionary()) continue;
    // The report is opaque data of the service's, always an object; anything else is dropped.
    const plat::Value* report = ext->find("report");
    parseNotificationParams(*record,
                            report && report->isDictionary() ? std::optional<plat::Value>(*report) : std::nullopt,
                            login);
  }
}

void QXLocalNotificationManager::parseNotificationParams(const plat::Value& record,
                                                         const std::optional<plat::Value>& report, uint64_t login) {
  if (record.dictionary().empty()) return;
  // The arrival belongs to the login the command came with, whatever login stands when it is reported.
  if (!isCurrent(login)) {
    QXLog::log("report push action dropped: its command's login has ended");
    return;
  }
  if (const plat::Value* expires = record.find("expires_time")) {
    // An expired record is dropped without a report. The moment of expiry itself still counts as
    // live: with an expiry of 1000, a clock at 1000 goes on and one at 1001 returns.
    if (expires->unsignedLongLongValue() < static_cast<uint64_t>(nowMs())) return;
  }
  // Reported before the silent and visible cases part, so an arrival counts for both, even when a
  // missing title later keeps the notification from being made.
  reportPush(report, kArrive, {QXReportOwner::kLogin, "", login});
  // A record without this entry is a visible one; only a value other than 1 makes it silent.
  if (const plat::Value* need = record.find("need_notification"); need && need->longLongValue() != 1) {
    DelegateCall target = delegate();
    const plat::Value* ext = record.find("ext");
    // Checked under the lock a logout ends the login under, and called outside it.
    if (target && target->qxDidRecivePushSilentMessage && ext && isCurrent(login)) {
      target->qxDidRecivePushSilentMessage(*ext);
    }
    return;
  }
  const std::optional<std::string> icon = text(record, "icon_url");
  if (icon && !icon->empty()) {
    // The download may outlast this call, so the callback keeps copies of the record, report and
    // login, and only a weak pointer to the manager.
    std::weak_ptr<QXLocalNotificationManager> weak = weak_from_this();
    downloadFile(*icon, [weak, record, report, login](std::optional<std::string> path) {
      // The path is none after a failed download; the notification is then made without a picture.
      if (auto self = weak.lock()) self->createNotification(record, path, report, login);
    });
    return;
  }
  createNotification(record, std::nullopt, report, login);
}

void QXLocalNotificationManager::downloadFile(const std::string& url,
                                              std::function<void(std::optional<std::string>)> completion) {
  std::shared_ptr<plat::URLSession> session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Made at the first download and shared by later ones. The check and the creation are under
    // the lock, so two threads cannot make two sessions.
    if (!session_) session_ = plat::URLSession::create(plat::URLSessionConfiguration());
    session = session_;
  }
  plat::URLRequest request;
  request.url = url;
  request.timeoutSeconds = kDownloadTimeoutSeconds;
  session->downloadTask(request, [url, completion](const plat::URLResult& result) {
    // An error page is no picture.
    if (result.error || result.status < 200 || result.status > 299 || result.filePath.empty()) {
      QXLog::log("download icon failed: " + url);
      completion(std::nullopt);
      return;
    }
    std::error_code error;
    const std::filesystem::path caches = plat::Container::cachesDirectory();
    std::filesystem::create_directories(caches, error);
    const std::filesystem::path target = caches / safeFileName(url);
    // A newer picture of the same name replaces the older one.
    std::filesystem::rename(result.filePath, target, error);
    // A rename cannot cross file systems, so a download stored on another one is copied instead.
    if (error) {
      error.clear();
      std::filesystem::copy_file(result.filePath, target, std::filesystem::copy_options::overwrite_existing, error);
    }
    // The path is passed on whether or not the file got there; createNotification attaches it only
    // if a regular file exists.
    completion(target.string());
  });
}

void QXLocalNotificationManager::createNotification(const plat::Value& record,
                                                    const std::optional<std::string>& iconPath,
                                                    const std::optional<plat::Value>& report, uint64_t login) {
  // Checked again, since the login may have ended during the icon download.
  if (!isCurrent(login)) return;
  const std::optional<std::string> title = text(record, "title");
  if (!title || title->empty()) return;
  std::string body = text(record, "content").value_or("");
  const std::string big = text(record, "big_txt").value_or("");
  const plat::Value* style = record.find("style");
  // Only style 1 uses the long text: content "Hi" and big_txt "More" become two lines, while with
  // another style the body stays "Hi".
  if (!big.empty() && style && style->longLongValue() == 1) body += "\n" + big;
  if (body.empty()) return;
  std::string identifier;
  if (const plat::Value* id = record.find("id"); id && (id->isNumber() || id->isString())) {
    identifier = id->description();
  }
  // The identifier is what a later cancellation looks for, so a record without a usable id gets a
  // unique one rather than sharing an empty one.
  if (identifier.empty()) identifier = QXStringUtil::generateRandomUuid();
  const plat::Value* sound = record.find("sound");
  const plat::Value* vibrate = record.find("vibrate");
  const bool wantsVibration = vibrate && vibrate->boolValue();
  plat::UserNotificationCenter::current().getNotificationSettings([wantsVibration](plat::NotificationSettings s) {
    // The phone vibrates here, when the request is made, and not when the notification is shown; a
    // user who denied notifications gets no vibration.
    if (s.authorizationStatus != plat::AuthorizationStatus::kDenied && wantsVibration) {
      plat::SystemSound::play(plat::SystemSound::kVibrate, [] {});
    }
  });

  plat::NotificationContent content;
  content.title = *title;
  content.subtitle = text(record, "sub_title").value_or("");
  content.body = body;
  content.defaultSound = sound && sound->boolValue();
  std::error_code error;
  // The error_code overload makes a missing file read as false instead of throwing.
  if (iconPath && !iconPath->empty() && std::filesystem::is_regular_file(*iconPath, error)) {
    content.attachments.push_back({QXStringUtil::generateRandomUuid(), *iconPath});
  }
  // The mark by which isLocalPush recognises the notification when the center hands it back. The
  // entries copied below travel with it, so a tap can be handled without the command message.
  content.userInfo.set("qxtype", plat::Value(kLocalPushType));
  if (report) content.userInfo.set("report", *report);
  for (const char* key : {"operation", "ext"}) {
    if (const plat::Value* value = record.find(key)) content.userInfo.set(key, *value);
  }

  const plat::Value* badge = record.find("badge");
  if (badge && badge->isDictionary()) {
    std::weak_ptr<QXLocalNotificationManager> weak = weak_from_this();
    const plat::Value numbers = *badge;
    // The icon's badge number is read on the main queue, as application state, so the request is
    // added from there too. The block owns copies of the content and numbers, and is mutable so
    // that it can set the badge.
    plat::mainQueue().async([weak, numbers, content, identifier, login]() mutable {
      auto self = weak.lock();
      if (!self) return;
      int64_t number = plat::Application::shared().applicationIconBadgeNumber();
      if (const plat::Value* add = numbers.find("add_num")) number += plat::Value::integerValueOfText(add->description());
      // A set number wins over an added one: with the badge at 3, add_num 2 gives 5, and a set_num
      // of 7 beside it makes 7.
      if (const plat::Value* set = numbers.find("set_num")) number = plat::Value::integerValueOfText(set->description());
      content.badge = number;
      // The login may have ended while the block waited in the queue; this call checks it again.
      self->addLoginNotification(content, identifier, login);
    });
  } else {
    addLoginNotification(content, identifier, login);
  }

  if (const plat::Value* cancel = record.find("cancel_time")) {
    const int64_t at = cancel->longLongValue();
    const int64_t now = nowMs();
    std::string tag;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The tag stays empty when the login has ended, and then no cancellation is scheduled.
      if (login == login_) tag = loginTag_;
    }
    // A cancel time already past schedules nothing; one equal to now runs with a delay of 0.
    if (at >= now && !tag.empty()) {
      std::weak_ptr<QXLocalNotificationManager> weak = weak_from_this();
      // The timer carries the tag, so a later login's notification under the same identifier is
      // left alone when it fires.
      plat::asyncAfter(clock(), plat::globalQueue(), plat::Delta(at - now), [weak, identifier, tag] {
        if (auto self = weak.lock()) self->removeNotificationWithIdentifier(identifier, tag);
      });
    }
  }
}

void QXLocalNotificationManager::addLocalNotification(const plat::NotificationContent& content,
                                                      const std::string& identifier) {
  // No login is compared here: the request is added under whatever login stands, or none.
  std::lock_guard<std::mutex> lock(mutex_);
  addRequestLocked(content, identifier);
}

// The caller holds mutex_, which keeps the count, the tags and the added request consistent with
// one login. The center must not call back into this manager from within the add, as the mutex is
// not recursive.
void QXLocalNotificationManager::addRequestLocked(const plat::NotificationContent& content,
                                                  const std::string& identifier) {
  // A count and not a flag, because an identifier can be added again: two adds give 2, two
  // presentations bring it to 0 and erase it, and a third is refused.
  ++live_[identifier];
  plat::NotificationRequest request;
  request.identifier = identifier;
  request.content = content;
  // Content without the type mark, such as the host's own, is added without tags.
  if (isLocalPush(content.userInfo)) {
    request.content.userInfo.set(kLoginTagKey, plat::Value(loginTag_));
    if (!userTag_.empty()) request.content.userInfo.set(kUserTagKey, plat::Value(userTag_));
  }
  request.trigger.kind = plat::NotificationTrigger::Kind::kTimeInterval;
  request.trigger.interval = kTriggerDelay;
  plat::UserNotificationCenter::current().addNotificationRequest(std::move(request), nullptr);
}

void QXLocalNotificationManager::addLoginNotification(const plat::NotificationContent& content,
                                                      const std::string& identifier, uint64_t login) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Comparing and adding under one lock leaves no gap in which endLogin could run and miss the new
  // request.
  if (login == login_) addRequestLocked(content, identifier);
}

bool QXLocalNotificationManager::takeForPresenting(const plat::UserNotification& notification) {
  // Notifications not made by this manager are shown without looking at the counts.
  if (!isLocalPush(notification.request.content.userInfo)) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  // Another login's under the same identifier would be counted as this one's.
  if (loginTagOf(notification.request.content) != loginTag_) return false;
  auto found = live_.find(notification.request.identifier);
  // No count left means the notification was withdrawn, by its cancel time or by the end of a
  // login.
  if (found == live_.end()) return false;
  if (--found->second == 0) live_.erase(found);
  return true;
}

void QXLocalNotificationManager::removeNotificationWithIdentifier(const std::string& identifier,
                                                                  const std::string& loginTag) {
  if (identifier.empty()) return;
  {
    // Withdrawn, so not presented either, should the center have just taken it.
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops the whole count, so repeated adds of the identifier are withdrawn together.
    if (loginTag == loginTag_) live_.erase(identifier);
  }
  plat::UserNotificationCenter& center = plat::UserNotificationCenter::current();
  center.getPendingNotificationRequests([&](std::vector<plat::NotificationRequest> requests) {
    for (const auto& request : requests) {
      if (request.identifier == identifier) {
        // The same identifier may by now belong to another login's request, which the tag
        // comparison spares.
        if (loginTagOf(request.content) == loginTag) center.removePendingNotificationRequests({identifier});
        break;
      }
    }
  });
  // Looked at after the pending ones: a request delivered between the two steps is still found
  // here, while the opposite order could miss it.
  withdrawDelivered(center, identifier, loginTag);
}

void QXLocalNotificationManager::withdrawDelivered(plat::UserNotificationCenter& center, const std::string& identifier,
                                                   const std::string& loginTag) {
  center.getDeliveredNotifications([&](std::vector<plat::UserNotification> notifications) {
    for (const auto& notification : notifications) {
      if (notification.request.identifier == identifier) {
        if (loginTagOf(notification.request.content) == loginTag) center.removeDeliveredNotifications({identifier});
        break;
      }
    }
  });
}

void QXLocalNotificationManager::reportPush(const std::optional<plat::Value>& report, Action action,
                                            const QXReportOwner& owner) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Until start-up ends the push manager may not exist yet, so reports wait here instead of
    // being dropped below.
    if (startingUp_) {
      held_.push_back({report, action, owner});
      return;
    }
  }
  std::shared_ptr<QXPushManager> manager = QXClient::sharedClient()->pushManager();
  if (!manager) {
    QXLog::log("report push action dropped: the library has not started");
    return;
  }
  // A missing report is still sent, as none, so the action itself is told.
  manager->reportNotification(report ? std::optional<std::string>(report->toJSON()) : std::nullopt, action, owner);
}

void QXLocalNotificationManager::beginStartUp() {
  std::lock_guard<std::mutex> lock(mutex_);
  startingUp_ = true;
}

void QXLocalNotificationManager::endStartUp() {
  std::vector<HeldReport> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    startingUp_ = false;
    // Swapped out under the lock and sent after it, because reportPush takes the same mutex. The
    // flag is cleared first, or reportPush would put them back into the held list.
    held.swap(held_);
  }
  // In the order they were made; each now takes the login the start-up began, if any.
  for (const HeldReport& h : held) reportPush(h.report, h.action, h.owner);
}

bool QXLocalNotificationManager::isQXNotification(const plat::UserNotification& notification, bool remote) {
  const plat::Value& info = notification.request.content.userInfo;
  if (remote) return info.find(kRemotePushKey) != nullptr;
  return isLocalPush(info);
}

void QXLocalNotificationManager::handleQXNotification(const plat::UserNotification& notification, int64_t action,
                                                      bool remote) {
  // The delegate hears of notifications from any source, before the check for this library's own;
  // the second argument is false for an arrival and true otherwise.
  if (DelegateCall target = delegate(); target && target->qxGetNotificationMessage) {
    target->qxGetNotificationMessage(notification, action != kArrive);
  }
  // Only a tap goes further. A local notification's arrival was already reported when its command
  // was parsed.
  if (action != kClick || !isQXNotification(notification, remote)) return;
  const plat::Value& info = notification.request.content.userInfo;
  if (remote) {
    const plat::Value* push = info.find(kRemotePushKey);
    if (!push || !push->isDictionary()) return;
    // The notification is read-only, so the provider is added to a copy.
    plat::Value copy = *push;
    copy.set("provider", plat::Value("APNS"));
    plat::Value report;
    report.set(kRemotePushKey, std::move(copy));
    // A remote push names no login of this device's: its tap is the login's starting or living now.
    reportPush(report, kClick, {});
    return;
  }
  const plat::Value* report = info.find("report");
  // The login of the tapped notification's user, told by the user tag it was made with: that user's
  // login standing now, whichever of the user's logins made it; dropped when the user is not logged in.
  reportPush(report ? std::optional<plat::Value>(*report) : std::nullopt, kClick,
             {QXReportOwner::kUser, text(info, kUserTagKey).value_or("")});
  if (const plat::Value* operation = info.find("operation")) {
    const plat::Value* url = operation->find("open_url");
    // The host decides what opening the service's URL does.
    if (url && url->isString() && !url->string().empty()) plat::Application::shared().openURL(url->string());
  }
}

void QXLocalNotificationManager::willPresentNotification(plat::UserNotificationCenter& center,
                                                         const plat::UserNotification& notification,
                                                         std::function<void(plat::PresentationOptions)> completion) {
  // The trigger tells the two kinds apart: a push trigger means it came from the remote service,
  // any other that it was scheduled on the device.
  const bool remote = notification.request.trigger.kind == plat::NotificationTrigger::Kind::kPush;
  if (!remote && !takeForPresenting(notification)) {
    // The center took it for presenting as its login ended: it is withdrawn instead of shown.
    withdrawDelivered(center, notification.request.identifier, loginTagOf(notification.request.content));
    // Zero options show nothing. The completion is still called, since the center waits for an
    // answer on every path.
    completion(0);
    return;
  }
  QXClient::sharedClient()->applicationDidReceiveRemoteNotification(notification.request.content.userInfo);
  handleQXNotification(notification, kArrive, remote);
  DelegateCall target = delegate();
  if (target && target->qxuserNotificationCenterWillPresentNotification) {
    // A delegate that implements this call takes over the completion and with it the choice of how
    // the notification is shown; the defaults apply only without one.
    target->qxuserNotificationCenterWillPresentNotification(center, notification, std::move(completion));
    return;
  }
  completion(kDefaultPresentation);
}

void QXLocalNotificationManager::didReceiveNotificationResponse(plat::UserNotificationCenter& center,
                                                                const plat::NotificationResponse& response,
                                                                std::function<void()> completion) {
  const bool remote = response.notification.request.trigger.kind == plat::NotificationTrigger::Kind::kPush;
  // The tap is reported and its URL opened before the delegate's own handler runs, so neither
  // depends on a delegate being set.
  handleQXNotification(response.notification, kClick, remote);
  DelegateCall target = delegate();
  if (target && target->qxuserNotificationCenterDidReceiveNotificationResponse) {
    // The delegate now owns the completion and has to call it; it is not called here as well.
    target->qxuserNotificationCenterDidReceiveNotificationResponse(center, response, std::move(completion));
    return;
  }
  completion();
}

void QXLocalNotificationManager::openSettingsForNotification(plat::UserNotificationCenter& center,
                                                             const plat::UserNotification* notification) {
  // There is no completion to answer, so without a delegate for this call nothing happens.
  DelegateCall target = delegate();
  if (target && target->qxuserNotificationCenterOpenSettingsForNotification) {
    target->qxuserNotificationCenterOpenSettingsForNotification(center, notification);
  }
}

}  // namespace qxsdk
