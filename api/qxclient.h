#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/qxclientdelegate.h"
#include "api/qxerror.h"
#include "platform/clock.h"
#include "platform/reachability_source.h"
#include "platform/event_center.h"
#include "platform/serial_queue.h"
#include "platform/value.h"
#include "src/qxnetcallback.h"

namespace quorvix {
class QXChatClient;
class QXChatConfigs;
class QXError;
}  // namespace quorvix

namespace qxsdk {

class QXConnectionListener;
class QXOptions;
class QXPushChatManager;
class QXPushManager;
class QXPushOptions;
class QXReachability;

// A push token as the application hands it in: raw bytes, or a text such as "<ab cd>".
struct QXPushToken {
  static QXPushToken data(std::string bytes) { return QXPushToken{std::move(bytes), false}; }
  static QXPushToken text(std::string text) { return QXPushToken{std::move(text), true}; }
  std::string value;
  bool isText = false;
};

// The process-wide client: starts the core from the options, logs users in, binds the push tokens
// and hands connection events to the application's delegates.
//
// Callbacks. The library calls the application's code with no lock of the library's held. From
// inside a callback the application may log in, log out, and add or remove listeners and delegates,
// the one being called included. What a removal promises depends on how the registration is held:
//
// Delegates are held weakly, each called on its own queue: the client's delegates (addDelegate,
// QXPushClient::addConnectDelegate), the chat-manager bridge's delegates and the local-notification
// delegate (QXLocalNotificationManager::setDelegate, called on the thread its event comes on). A
// call holds its delegate strongly until the member returns. Removing one (removeDelegate,
// removeConnectDelegate, setDelegate with another or none) never waits, from any thread: it returns
// at once, and no call of the delegate begins after it returns, but a call already under way may
// still run, and end, after it, on its own thread (on a concurrent queue there may be several). So
// a delegate's members keep alive what they use (they own it, or hold it by shared pointer) rather
// than use what the application frees after the removal; the delegate goes with its last reference,
// which may be a call's, released on that call's thread with no lock held (it may take the call's own
// queue with it, when what it keeps owns that queue). A member may wait for any thread, the main
// queue included, also for one removing or replacing that delegate; only the
// local-notification delegate's silent-message member, which runs inside the library's own
// chat-manager listener, must not wait for a thread calling clearListeners outside a callback.
//
// Listeners are held by plain pointer: chat-manager listeners (chatClient()->getChatManager()->
// addListener), connection listeners (chatClient()->addConnectionListener) and certificate listeners
// (addConnectionCallbackListener). No call of a listener begins after its removal (removeListener,
// clearListeners, removeConnectionListener, removeConnectionCallbackListener) returns. A removal
// made on a thread that runs no callback of the library's returns once no call to the listener
// runs, so the listener and what it uses may be freed right after; every such removal waits, also
// one that comes while another removal of that listener, or a clear, is under way, or after one
// that returned while a call still ran. A listener's call therefore must not wait for a thread that
// removes it that way (nor for a lock that thread holds while removing).
//
// A removal made from inside a callback (any listener's call or any delegate's member, the removed
// one's own included) never waits, since a call on another thread could be waiting for it: no call
// of the removed listener begins after it returns, but one already running on another thread may
// still run; the SDK log then has the removal's line, as "removeListener: returns while a call is in
// progress, from inside a callback". A listener removed there is freed only after a removal from a
// thread that runs no callback, which waits for such a call.
class QXClient : public std::enable_shared_from_this<QXClient> {
 public:
  using ErrorCompletion = std::function<void(std::shared_ptr<QXError>)>;
  using UserCompletion = std::function<void(std::string, std::shared_ptr<QXError>)>;

  // What the client takes from the device; a test replaces any of it.
  struct Environment {
    std::function<std::unique_ptr<plat::ReachabilitySource>()> reachabilitySource;
    plat::Clock* clock = nullptr;             // rebind timers; the real clock when null
    std::function<uint32_t()> random;         // rebind delays; secure random when empty
    std::function<std::string()> systemVersion;
  };

  static constexpr const char* kVersion = "3.9.4";

  static std::shared_ptr<QXClient> sharedClient();
  explicit QXClient(Environment environment);
  ~QXClient();
  QXClient(const QXClient&) = delete;
  QXClient& operator=(const QXClient&) = delete;

  // Null on success, also for a second start-up; "App key is invalid" 100 for a bad key.
  std::shared_ptr<QXError> initializeSDKWithOptions(const std::shared_ptr<QXOptions>& options);
  bool isInitialized();
  std::string version() const { return kVersion; }
  std::shared_ptr<QXOptions> options();
  std::shared_ptr<QXPushOptions> pushOptions();
  // Null before start-up.
  std::shared_ptr<QXPushManager> pushManager();
  // Auto-login is on and a user with a password is saved.
  bool isAutoLogin();
  bool isLoggedIn();
  bool isConnected();
  std::string accessUserToken();
  std::string currentUsername();
  void setIsLoggedIn(bool loggedIn) { isLoggedIn_ = loggedIn; }
  // A null queue means the main queue. The queue must outlive the registration.
  void addDelegate(const std::shared_ptr<QXClientDelegate>& delegate, plat::Queue* queue);
  // Returns at once; a call already under way may still run after (see Callbacks above).
  void removeDelegate(const std::shared_ptr<QXClientDelegate>& delegate);
  std::string getDeviceDid();

  std::shared_ptr<QXError> registerWithUsername(const std::string& name, const std::string& password);
  void registerWithUsername(const std::string& name, const std::string& password, UserCompletion completion);
  void fetchTokenWithUsername(const std::string& name, const std::string& password,
                              std::function<void(std::optional<std::string>, std::shared_ptr<QXError>)> completion);
  // One login at a time. A login that meets another (an auto-login included) still starting, or a
  // logout asked and not yet done, waits for its outcome, at most 50 s on the core's clock (then 301
  // "Server response timeout"); a logout asked meanwhile ends it with 201 "User is not login". It is
  // refused with 200 "Same User is already login" or 218 "Another User is already login" only when a
  // login then lives, and changes nothing of that one; otherwise it runs. A login refused or ended
  // before it began writes nothing.
  std::shared_ptr<QXError> loginWithUsername(const std::string& name, const std::string& password);
  std::shared_ptr<QXError> loginWithUsernameToken(const std::string& name, const std::string& token);
  void loginWithUsername(const std::string& name, const std::string& password, UserCompletion completion);
  void loginWithUsernameToken(const std::string& name, const std::string& token, UserCompletion completion);
  std::optional<std::string> getUserToken(bool refresh);
  // Ends the login; with `unbindDeviceToken` the device and PushKit tokens are unbound first, and
  // a refused unbinding ends the call with its error while the user stays logged in. The login ends
  // in one step with the check each of its messages, notifications and silent records passes just
  // before it reaches the application: what has not passed that check by then never reaches it;
  // what has passed it may still reach it, or still run in the application's callback, after
  // logout() returns. The logout waits for neither, so a callback may wait for the thread logging
  // out, or log out itself. It returns once nothing of the login is stored, without waiting for the
  // save queue: a save of its token already writing ends first and the stored token is then removed;
  // one still queued is refused when its turn comes and stores nothing. A login begun meanwhile waits
  // for it, and so does one begun after the asynchronous variant was called. A login it ends before that
  // login's core call has answered returns 201 "User is not login": when the call still logs the core in
  // (it had not begun as the logout ran), that login's own thread logs the core out of it again, and a
  // login asked meanwhile waits for that.
  std::shared_ptr<QXError> logout(bool unbindDeviceToken);
  void logout(bool unbindDeviceToken, ErrorCompletion completion);

  // Exchanges the partner token for a chat token and logs in with it; the delegates are warned
  // (tokenWillExpire 109) when half of its life is left and logged out at its end (tokenDidExpire 108).
  std::shared_ptr<QXError> loginWithUsernameKeltoToken(const std::string& name, const std::string& keltoToken);
  void loginWithUsernameKeltoToken(const std::string& name, const std::string& keltoToken,
                                   UserCompletion completion);
  // Exchanges a fresh partner token for the logged-in user; blocks on the network.
  std::shared_ptr<QXError> renewToken(const std::string& keltoToken);
  // The answer text of a REST call answered 401, and the core's login its request was made for (0: none
  // named); an expired partner token ends the login, unless the request was of a login that has ended.
  void notifyTokenExpired(const std::string& response, uint64_t login = 0);

  // Application life-cycle, forwarded by the host on its main thread.
  void applicationDidEnterBackground();
  void applicationWillEnterForeground();
  // A remote notification arrived (the payload is not read): reconnects a login that is offline.
  void applicationDidReceiveRemoteNotification(const plat::Value& payload);

  // The core refuses while a user is logged in.
  std::shared_ptr<QXError> changeAppkey(const std::string& appkey);
  // One line into the SDK log; nothing before start-up or for an empty text.
  void log(const std::string& text);
  // A fresh log bundle's path, or "" with the error.
  std::string getLogFilesPath(std::shared_ptr<QXError>* error);
  void getLogFilesPathWithCompletion(std::function<void(std::string, std::shared_ptr<QXError>)> completion);
  // Runs the upload; its outcome is only logged.
  std::shared_ptr<QXError> uploadLogToServer();
  void uploadDebugLogToServerWithCompletion(ErrorCompletion completion);

  // Stores a changed token and binds it; an unchanged or empty token sends nothing.
  std::shared_ptr<QXError> bindDeviceToken(const std::optional<QXPushToken>& token);
  void registerForRemoteNotificationsWithDeviceToken(const std::optional<QXPushToken>& token,
                                                     ErrorCompletion completion);
  std::shared_ptr<QXError> bindPushKitToken(const std::optional<QXPushToken>& token);
  void registerPushKitToken(const std::optional<QXPushToken>& token, ErrorCompletion completion);
  std::shared_ptr<QXError> unBindPushKitToken();
  void unRegisterPushKitTokenWithCompletion(ErrorCompletion completion);
  // Lower-case hex of every byte, or the text without "<", ">" and " ".
  static std::string extractTokenFromRawData(const QXPushToken& token);

  std::shared_ptr<QXPushOptions> getPushOptionsFromServerWithError(std::shared_ptr<QXError>* error);
  void getPushNotificationOptionsFromServerWithCompletion(
      std::function<void(std::shared_ptr<QXPushOptions>, std::shared_ptr<QXError>)> completion);
  std::shared_ptr<QXError> setApnsNickname(const std::optional<std::string>& name);
  void updatePushNotifiationDisplayName(
      const std::optional<std::string>& name,
      std::function<void(std::optional<std::string>, std::shared_ptr<QXError>)> completion);
  std::shared_ptr<QXError> updatePushOptionsToServer();
  void updatePushNotificationOptionsToServerWithCompletion(ErrorCompletion completion);

  // The core client, null before start-up.
  quorvix::QXChatClient* chatClient() { return chatClient_.get(); }
  QXConnectionListener& connectionListener() { return *connectListener_; }
  // Null before start-up; where the local-notification commands arrive.
  QXPushChatManager* pushChatManager() { return pushChatManager_.get(); }
  // Null before start-up; runs the ping and token timers and the client's own delegate calls.
  plat::SerialQueue* pingQueue() { return pingQueue_.get(); }

#ifdef QX_TESTING
  // Destroys the shared client; the next sharedClient() makes one over the environment.
  static void resetForTesting(Environment environment);
  // Runs on a login's thread between its beginning and its core call; set before the logins it holds.
  void setBeforeCoreLoginForTesting(std::function<void()> hook) { beforeCoreLogin_ = std::move(hook); }
#endif

 private:
  struct TokenKind;

  // Runs the work on the global queue while the client lives; the completion gets its result on
  // the main queue.
  void inBackground(std::function<std::shared_ptr<QXError>(QXClient&)> work, ErrorCompletion completion);
  static ErrorCompletion userCompletion(const std::string& name, UserCompletion completion);
  std::shared_ptr<QXError> checkArguments(const std::string& name, const std::string& secret, bool isPassword,
                                          bool checkReachability);
  static int32_t translateNetworkType(int32_t status);
  void reachabilityChanged(const plat::Notification& notification);
  // Tells the core the network type as it is now (a login's or a registration's, not a change), on the
  // network queue and waiting for it.
  void tellNetwork();
  // The platform's seconds since 1970, rounded up, in milliseconds.
  int64_t nowMs();
  void beginPingTimer();
  void stopPingTimer();
  void sendPing();
  // Forgets the login: saved credentials, user, flags, timers and token bindings.
  void cleanLoginInfo();
  // Removes the stored REST token and its time.
  void cleanPushUserInfo();
  // The partner token's expiry (ms since 1970, 0 when none) and validity period (ms).
  struct TokenLife {
    int64_t expireTs;
    int64_t period;
  };
  // The chat token the partner token is exchanged for, with its life; "" with the error when there is
  // none. Writes nothing: what it gives belongs to the login or renewal it is for.
  std::string getChatToken(const std::string& keltoToken, quorvix::QXError& error, TokenLife& life);
  void initLoginWithKeltoData(bool kelto, int64_t expireTs, int64_t period);
  void setLoginWithKeltoData(bool kelto, int64_t expireTs, int64_t period);
  void clearLoginWithKeltoTokenData();
  bool getLoginWithKeltoToken();
  static TokenLife storedTokenLife();
  void startCountDownTokenAvailableTime();
  void checkTokenAvailability();
  void tokenDidExpire();
  void startTokenExpireTimer(int64_t intervalMs);
  void stopTokenExpireTimer();
  int32_t currentNetworkType();
  // A login asked for when `logoutsBefore` logouts had been asked; `begun` writes what belongs to it
  // once it has begun.
  std::shared_ptr<QXError> loginWithUsername(const std::string& name, const std::string& secret, bool isPassword,
                                             uint64_t logoutsBefore, const std::function<void()>& begun);
  void autoLogin();
  // Logouts asked so far.
  uint64_t logoutsAsked();
  // A logout is asked: logins asked from now on wait for it, those waiting now end (logoutDone when done).
  void logoutAsked();
  void logoutDone();
  std::shared_ptr<QXError> runAskedLogout(bool unbindDeviceToken);
  // One login at a time, decided here for the client, the core and the managers below it. A login of
  // `name`, asked when `logoutsBefore` logouts had been asked, begins when no other is starting or living
  // and no logout asked before it is still to be done; with `wait` it waits for their outcome first, and
  // a logout asked meanwhile ends it (201). A login living then refuses it with the core's
  // already-logged-in error (200 for the same user, 218 for another); nothing of that one changes. Once
  // it has begun `begun` runs, and the push reports and local notifications made from now on are its;
  // `id` names it.
  std::shared_ptr<QXError> beginLogin(const std::string& name, uint64_t logoutsBefore, bool wait,
                                      const std::function<void()>& begun, uint64_t& id);
  // What a login asked when `logoutsBefore` logouts had been asked meets now, under loginLock_: it may
  // begin, must wait (`seen` is the turn it saw), is refused by the login living, or a logout asked since
  // ended it.
  enum class LoginTurn { kBegin, kWait, kRefused, kEnded };
  LoginTurn loginTurnLocked(uint64_t logoutsBefore, bool wait, uint64_t& seen);
  // The core's already-logged-in error for a login of `name` while the standing one stands.
  std::shared_ptr<QXError> refusalLocked(const std::string& name);
  static std::shared_ptr<QXError> endedByLogout();
  // What waits for a login's outcome hears that it changed.
  void loginTurnChanged();
  // The core has logged the login `id` in: it lives, true, unless a logout or the server ended it
  // meanwhile (then false, and what of it is left is ended).
  bool goLiveLocked(uint64_t id);
  // The login `id` failed before it lived; a login begun since keeps everything.
  void loginFailed(uint64_t id);
  // Ends the login standing now: its saved and kept state, the core's login with `coreLogout`, its
  // stored token, its reports and its notifications. Under loginLock_. A login still starting keeps
  // its record, ended, until its own thread has its core call's outcome (see Login::ended).
  void endLoginLocked(bool coreLogout);
  // The login `id`'s own thread is done with it: the record it left goes, and what waits hears of it.
  void clearLoginLocked(uint64_t id);
  // The core's login ended (a logout, or the server's end of it with any code): when it is the living
  // login's, that login is cleaned up; a later login is left alone.
  void loginEnded();
  bool isInstalled();
  void savedUserInfoToKeyChain();
  void sendLoginStatisticsWithUsername(const std::string& name);
  void initializeManagers();
  void sendAutoLoginResult(std::shared_ptr<QXError> error);
  void setCurrentUsername(const std::string& name);

  std::shared_ptr<QXError> bindToken(TokenKind& kind);
  void rebindAfterDelay(TokenKind& kind, uint32_t seconds);
  void resetRetryTime(TokenKind& kind);
  uint32_t rebindDelayInterval(TokenKind& kind);
  std::shared_ptr<QXError> unbindDeviceToken();
  // An unbinding of the kind begins: what a binding under way answers is no longer kept. Its epoch.
  uint64_t beginUnbinding(TokenKind& kind);
  // The unbinding begun at `epoch` succeeded: the token is no longer bound, unless a login's end or
  // another unbinding came since.
  void unbound(TokenKind& kind, uint64_t epoch);

  Environment environment_;
  plat::Clock& clock_;
  std::unique_ptr<quorvix::QXChatClient> chatClient_;
  std::shared_ptr<quorvix::QXChatConfigs> chatConfigs_;
  quorvix::QXCallbackObserverHandle mHandle;
  std::unique_ptr<QXConnectionListener> connectListener_;
  std::unique_ptr<QXPushChatManager> pushChatManager_;
  std::shared_ptr<QXReachability> reachability_;
  std::shared_ptr<QXOptions> options_;
  std::unique_ptr<plat::SerialQueue> pingQueue_;
  std::shared_ptr<QXClientDelegate> selfDelegate_;
  bool initialized_ = false;
  std::recursive_mutex initializeLock_;
  std::unique_ptr<TokenKind> deviceToken_;
  std::unique_ptr<TokenKind> pushKitToken_;
  std::atomic<bool> isLoggedIn_{false};
  // The login starting or living now (id 0: none), under loginLock_, which is held through a login's
  // beginning, its going live and every end of it, so no end of one login reaches the next. It is the
  // one record of which login is current: the push reports and the notifications are keyed by its id.
  struct Login {
    uint64_t id = 0;
    std::string user;
    std::string tag;         // its notifications' login tag
    bool live = false;
    // A logout ended it before it lived. Its core call may still log the core in (one not yet begun
    // when the logout ran), so the record stands until its own thread has that call's outcome and has
    // logged out what the call made: no other login begins meanwhile.
    bool ended = false;
    uint64_t coreLogin = 0;  // the core's LoginInfo::login() of it, once live
  };
  std::recursive_mutex loginLock_;
  Login login_;
  // What a login waiting for another's outcome watches. Taken after loginLock_.
  std::mutex turnMutex_;
  std::condition_variable turnChanged_;
  uint64_t turnChanges_ = 0;     // moved on by every change of login_ and of the logouts below
  uint64_t logoutsAsked_ = 0;    // logouts asked so far
  uint64_t logoutsPending_ = 0;  // of them, those not yet done
  std::mutex pushManagerLock_;
  std::shared_ptr<QXPushManager> pushManager_;
  std::mutex usernameLock_;
  std::string currentUsername_;
  plat::EventCenter::ObserverId reachabilityObserver_ = 0;
  // Applies reachability changes to the core, in order; made at start-up.
  std::unique_ptr<plat::SerialQueue> networkQueue_;
  std::atomic<int32_t> networkStatus_{0};
  std::mutex pingTimerLock_;
  std::unique_ptr<plat::TimerSource> pingTimer_;
  std::mutex tokenExpireTimerLock_;
  std::unique_ptr<plat::TimerSource> tokenExpireTimer_;
  std::atomic<bool> isLoginWithKeltoToken_{false};
  std::mutex backgroundLock_;
  bool isBackground_ = false;
  uint64_t backgroundTaskId_ = 0;
#ifdef QX_TESTING
  std::function<void()> beforeCoreLogin_;
#endif
};

}  // namespace qxsdk
