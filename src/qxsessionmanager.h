#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/connectionerror.h"
#include "protocol/connectionlistener.h"
#include "protocol/logsink.h"
#include "src/qxchatconfigs.h"
#include "src/qxconnectionlistener.h"
#include "src/qxdnsmanager.h"
#include "src/qxerror.h"
#include "src/qxmanagerbase.h"
#include "src/qxnetworklistener.h"
#include "src/qxrequestreport.h"
#include "src/qxtaskqueue.h"
#include "src/utils/qxcallgate.h"
#include "src/utils/qxstl.h"
#include "src/utils/qxtimer.h"

namespace quorvix {

namespace protocol {
class ChatClient;
class JID;
}  // namespace protocol

class QXConfigManager;
class QXEncryptUtils;
class QXHttpCancel;

// Keyed one-shot waits that are armed before the step that ends them starts, so an
// answer that arrives before the waiter blocks is kept instead of lost. Results:
// 0 notified, 1 timed out, 2 cancelled. Waiters of one key share one wait.
class QXSessionWaits {
 public:
  enum Result : int32_t { NOTIFIED = 0, TIMED_OUT = 1, CANCELLED = 2 };

  // Registers the key (or keeps a pending registration).
  void prepare(const std::string& key);
  // Drops a registration nobody waits on.
  void discard(const std::string& key);
  // Waits for the key, registering it when needed; ms below 1 waits without limit.
  int wait(const std::string& key, int& value, long ms);
  bool isWaiting(const std::string& key);
  bool notify(const std::string& key, int value = 0);
  bool cancel(const std::string& key, int value);
  void removeAll(int value);

 private:
  struct Entry {
    int32_t state = -1;  // -1 pending, else a Result
    int32_t value = 0;
    int32_t waiters = 0;
  };
  bool finish(const std::string& key, int32_t state, int value);

  std::mutex mMutex;
  std::condition_variable mChanged;
  std::map<std::string, std::shared_ptr<Entry>> mEntries;
};

// Owns the client's one message-sync connection: login and logout, the connection's
// life on "ConnectionTaskQueue", reconnects with back-off, keep-alive, and state
// changes told to listeners on "CallbackTaskQueue".
class QXSessionManager : public protocol::ConnectionListener, protocol::LogHandler, public QXManagerBase {
 public:
  enum LoginType : int32_t { PASSWORD = 0, TOKEN = 1 };
  enum QXConnectResult : int32_t { CONNECTED = 0, CONNECT_FAILED = 1, CONNECT_TIMEOUT = 2, LOGGED_OUT = 3 };

  explicit QXSessionManager(std::shared_ptr<QXConfigManager> configManager);
  ~QXSessionManager() override;
  QXSessionManager(const QXSessionManager&) = delete;
  QXSessionManager& operator=(const QXSessionManager&) = delete;

  // protocol::ConnectionListener, on the connection thread.
  void onConnect(const std::string& reason) override;
  void onDisconnect(protocol::ConnectionError reason) override;
  bool onTLSConnect(const protocol::CertInfo& info) override;
  void onPong() override;
  void onRedirect(const std::string& host, int port) override;
  bool onVerifyServerCert(const std::vector<std::string>& certificates) override;

 private:
  void handleLog(protocol::LogLevel level, protocol::LogArea area, const std::string& message) override;

 public:
  virtual void onNetworkChanged(QXNetworkListener::QXNetworkType type, bool changed);
  void onInit() override;
  void onDestroy() override;

  // Login and logout.
  std::shared_ptr<QXError> login(const std::string& user, const std::string& secret, LoginType type);
  std::shared_ptr<QXError> autoLogin(const std::string& user, const std::string& secret, bool isToken);
  std::shared_ptr<QXError> login(const std::string& user, const std::string& secret, LoginType type,
                                 bool isAutoLogin, std::shared_ptr<QXRequestReport> report);
  void logout();
  int loginState();
  int connectState();
  // True from a logout until the next login begins: what the ended session's link still
  // delivers belongs to nobody.
  bool sessionEnded() const { return mSessionEnded.load(); }

  // Lives from before a logout waits for the login mutex until it is done. A login in flight
  // meanwhile (one waiting for its answer or a REST answer, or for the mutex) ends at once with
  // 201 and leaves the session to the logout, and the session's requests in flight (the server
  // list's access-point wait, HTTP requests and TCP resolver exchange, the token and the security
  // info) are cancelled, so the logout never waits for a server's answer.
  class PendingLogout {
   public:
    explicit PendingLogout(QXSessionManager& session);
    ~PendingLogout();
    PendingLogout(const PendingLogout&) = delete;
    PendingLogout& operator=(const PendingLogout&) = delete;
    // The logout is done: called while it still holds the mutex a login waits for, so that login
    // is not ended by a logout that has finished. Later calls do nothing.
    void end();

   private:
    QXSessionManager& session_;
    bool ended_ = false;
  };

  // Listeners are called with no lock of ours held, as callbacks. No call begins after a removal
  // returns. Made outside any callback, every removal returns once no call to the listener runs, so
  // the caller may free it then, and a listener's call must not wait for such a remover; made from
  // inside a callback it returns at once, and a call on another thread may still run
  // (QXGatedListeners).
  void addConnectionListener(QXConnectionListener* listener);
  void removeConnectionListener(QXConnectionListener* listener);
  void addConnectionCallbackListener(QXConnectionCallbackListener* listener);
  void removeConnectionCallbackListener(QXConnectionCallbackListener* listener);

  // Told to the listeners only while the session it was made in lasts.
  void notifyStateChange(int code);
  void notifyConnectResult(QXConnectResult result);
  QXConnectResult waitConnectToServer(int seconds);
  bool checkConnect(QXError& error, std::shared_ptr<QXRequestReport> report);
  bool checkSessionStatusValid(QXError& error, std::shared_ptr<QXRequestReport> report);

  // Connecting, receiving, disconnecting.
  void doConnect(std::shared_ptr<QXRequestReport> report, bool shortTimeout);
  void startReceive();
  void stopReceive();
  void doDisconnect(bool onQueue);
  void disconnect();
  // Reconnects while logged in; a connect under way or posted is left to bring the link up.
  void reconnect(std::shared_ptr<QXRequestReport> report);
  void reconnect(const QXDNSManager::Host& host);
  // For a notification that saw the link down: reconnects at once only while logged in with no
  // link up, connecting or posted, no back-off in force and the network not known lost. A back-off
  // armed, or a loss being decided, dials when it is due; a lost network's return dials; after the
  // private deployment's limit stopped the retries nothing dials until a network change, an
  // explicit reconnect or a new login. A dial made here counts as an attempt.
  void reconnectWhenDown();
  // True when the idle link was closed and its reconnect armed; false leaves the link as it is.
  bool delayConnect(int idleSeconds, int delaySeconds);
  void disableServing();

  // Reconnect schedule and network. Arranges the retry of a network-class failure.
  void scheduleReconnect(bool updateServer, bool updateToken);
  int getDelayedTime();
  void delayReconnect(const std::function<void(QXTimer::Result)>& callback, int milliseconds);
  void doReconnect(bool updateToken);
  void cancelReconnectschedule();
  QXNetworkListener::QXNetworkType networkType();

  // Keep-alive, presence, token renewal.
  void sendPing();
  bool sendPing(bool waitForPong, long timeoutMilliseconds);
  void setPresence(long chatTime, const std::string& location);
  void renewToken();
  void updateLogLevel();
  bool getEncryptionKey(const std::string& first, const std::string& second, unsigned char* key);
  std::string ecbEncrypt(const std::string& text);
  std::string ecbDecrypt(const std::string& text);
  void clearTasksBeforeDestroy();

  // Self-check and account creation.
  std::shared_ptr<QXError> check(std::string userName, std::string password, QXChatConfigs::CheckType checkType);
  std::shared_ptr<QXError> createAccount(const std::string& userName, const std::string& password);

  // What the client implementation reaches through the manager.
  protocol::ChatClient* getChatClient() const { return mChatClient; }
  std::shared_ptr<QXTaskQueue::QXTaskQueueThread> getCallbackThread() const { return mCallbackThread; }
  int reconnectAttempts() const { return mReconnectAttempts.load(); }

 private:
  struct DisconnectRule;
  static DisconnectRule ruleFor(int reason);
  // What a disconnect of a logged-in session does after the link is down.
  void handleLostSession(const DisconnectRule& rule, uint64_t epoch);
  // For a link that ended: a login still waiting fails with `code`; one that has its answer but
  // not yet the session is left `lost` to handle once it has. True when the logged-in session
  // is the caller's to bring back.
  bool sessionTakesLoss(int code, int32_t lost);

  // What a reconnect leaves alone: a link on its way always; with kKeepLive also one that is
  // up; with kRestartConnecting only a connect posted and not begun (one begun is dialled again).
  enum class LiveLink { kKeepConnecting, kKeepLive, kRestartConnecting };
  // True when it posted a connect. `cancelTimer` false leaves a pending reconnect timer to the
  // connect, which cancels it when it starts.
  bool reconnectLink(std::shared_ptr<QXRequestReport> report, LiveLink keep, bool cancelTimer = true);
  // A connect is posted behind every disconnect still queued.
  bool connectComing();

  // A login waits under the tag of its own protocol-client login (ChatClient::beginLogin), so an
  // event of another login's link never ends it.
  static std::string loginWaitKey(uint64_t login);
  // `login`: the protocol client's login the connect was posted for.
  void connectTask(std::shared_ptr<QXRequestReport> report, bool shortTimeout, uint64_t login);
  void receiveTurn(uint64_t generation);
  // Wakes the receive wait unless the task is the receive loop's own next turn. False when the queue is gone.
  bool postToConnectionQueue(std::function<void()> task, bool wakeReceive = true);
  void postToCallbackThread(std::function<void()> task);
  // A change of the session with this epoch; dropped on the callback thread once that session has
  // ended, since its end was told in its place (onSessionEnded).
  void notifyStateChange(int code, uint64_t epoch);
  // The network went: the link is taken down on its own thread and the loss told from there, so a
  // login answer read before then is told first and the state heard last is the link's.
  void loseNetwork();
  // doDisconnect, with `then` run once the link is down.
  void doDisconnect(bool onQueue, const std::function<void()>& then);
  // Calls each connection listener in turn, on the callback thread.
  void notifyListeners(const std::function<void(QXConnectionListener*)>& call);
  // Every link's end comes here, a redirect's before it is counted: a link that stayed up
  // kSettledLinkMs after its answer starts the back-off and the redirect count over.
  void linkEnding();
  void clearLogin();
  // The logout proper, under the login mutex.
  void endSession();
  bool logoutPending() const { return mPendingLogouts.load() > 0; }
  void setLoginState(int state);
  void setConnectState(int state);
  std::string currentLoginUser();
  void setLoginUser(const std::string& user);
  bool isPrivateDeployment();
  bool dnsSwitchOn();
  void resetServingConfig();
  bool shortConnectionIdle();
  protocol::JID ownAddress(const std::string& user);
  void updateDeviceResource();
  void cancelReconnectTimer();
  // The server ended the login, as `code` tells: on the connection thread (a timer callback or a
  // holder of the login mutex may call this), the login ends and then the listeners hear the code,
  // so what they clean up is not written again by anything of that login. Nothing happens once
  // the login has ended otherwise.
  void endLoginForServer(int code);
  // Whether a failure's retry is held to the private deployment's limit.
  enum class Failure { kNetwork, kOther };
  // Failed attempts in a row after which a private deployment stops retrying network failures.
  static constexpr int32_t kPrivateRetryLimit = 20;
  // The one place that decides every delayed reconnect after a failure, whichever path it came
  // from: a network-class failure in a private deployment with the limit reached is not retried;
  // otherwise the back-off is armed.
  void scheduleReconnect(bool updateServer, bool updateToken, Failure failure);
  bool retryLimitReached();
  // Held while a failure is being decided (the link is already down, the back-off not yet armed),
  // so a notification's reconnect does not dial in between.
  class RetryHold {
   public:
    explicit RetryHold(QXSessionManager& session);
    ~RetryHold();
    RetryHold(const RetryHold&) = delete;
    RetryHold& operator=(const RetryHold&) = delete;

   private:
    QXSessionManager& session_;
  };
  // Arms the back-off's next delay, with `retry` run when it is due, unless a retry is already on its
  // way; false then, and no attempt is counted.
  bool armBackOff(const std::function<void()>& retry);
  // A retry is on its way while its delay runs or once its connect is posted: another report of the
  // same loss, or a re-check meanwhile, leaves it as it is.
  bool retryOnItsWay();
  // The delay of the back-off with this mark has run out; its retry runs now.
  void backOffDue(uint64_t mark);
  // Clears the back-off with this mark unless a later one replaced it.
  void endBackOff(uint64_t mark);
  // A redirect that is not followed ends the link like a failed connect.
  void refuseRedirect();
  void retryAfterRefusedRedirect();
  // Fetches a new token for the stored login before a reconnect and logs the outcome;
  // 202 and 204 mean the login is gone, so the session is logged out. Returns the code.
  int fetchTokenForReconnect();
  // The canceller of the current session's REST requests; a login starts a new one.
  std::shared_ptr<QXHttpCancel> sessionRequests();
  std::shared_ptr<QXHttpCancel> beginSessionRequests();
  int64_t nowMs() const;

  protocol::ChatClient* mChatClient = nullptr;
  QXGatedListeners<QXConnectionListener> mConnectionListeners;
  QXGatedListeners<QXConnectionCallbackListener> mCallbackListeners;
  std::shared_ptr<QXConfigManager> mConfigManager;
  QXTimer* mReconnectTimer = nullptr;
  std::atomic<int32_t> mReconnectAttempts{-1};
  std::shared_ptr<QXSessionWaits> mLoginWaits;
  std::atomic<bool> mIsReceiving{false};
  std::atomic<bool> mIsAutoLogin{false};
  std::atomic<int64_t> mConnectStartTime{-1};
  int32_t mConnectState = 0;
  std::recursive_mutex mConnectStateMutex;
  int32_t mLoginState = 0;
  std::recursive_mutex mLoginStateMutex;
  std::string mLoginUser;  // under mLoginStateMutex
  std::recursive_mutex mLoginMutex;
  std::shared_ptr<QXTaskQueue::QXTaskQueueThread> mCallbackThread;
  std::shared_ptr<QXTaskQueue> mConnectionQueue;
  std::atomic<int64_t> mLoginTime{0};
  std::atomic<int32_t> mNetworkType{1};
  std::shared_ptr<QXSessionWaits> mPingWaits;
  std::shared_ptr<QXSessionWaits> mConnectSemaphore;
  std::atomic<int32_t> mDnsRefetchCount{0};
  // Redirects followed since the login or since a link that settled (linkEnding).
  std::atomic<int32_t> mRedirectsInRow{0};
  // Clock time the current link's login was answered; -1 once it has ended or while unanswered.
  std::atomic<int64_t> mLinkUpAt{-1};
  // Reason of a disconnect that came after a manual login's answer but before the login
  // took the session over (-1: none, or kLostByRefusedRedirect); the login handles it once it has.
  static constexpr int32_t kLostByRefusedRedirect = -2;
  std::atomic<int32_t> mLostDuringLogin{-1};
  std::unique_ptr<QXEncryptUtils> mEncryptUtils;
  std::atomic<int32_t> mLoginType{PASSWORD};

  // Each successful connect starts a new receive loop; turns of an older loop end.
  std::atomic<uint64_t> mReceiveGeneration{0};
  std::mutex mQueueMutex;   // guards the two queue pointers while they are taken down
  std::mutex mTimerMutex;   // guards creating and deleting mReconnectTimer
  std::atomic<bool> mDestroying{false};
  // Raised by every logout; a delayed reconnect armed for an earlier session does nothing.
  std::atomic<uint64_t> mSessionEpoch{0};
  std::atomic<int32_t> mPendingLogouts{0};
  std::mutex mSessionRequestsMutex;
  std::shared_ptr<QXHttpCancel> mSessionRequests;  // under mSessionRequestsMutex
  std::atomic<bool> mSessionEnded{false};
  // Connect and disconnect tasks posted and not yet started.
  std::atomic<int32_t> mConnectsQueued{0};
  std::atomic<int32_t> mDisconnectsQueued{0};
  // Guards the four below. Taken after the login mutex and before the timer's, the link tasks'
  // and the queue's; a reconnect timer's callback takes it only while its back-off is armed.
  std::recursive_mutex mRetryMutex;
  int32_t mRetryHolds = 0;
  // From arming until the retry's connect is posted (or the retry armed again).
  bool mBackOffArmed = false;
  // From arming until the delay runs out: the part a new report must not restart.
  bool mBackOffWaiting = false;
  uint64_t mBackOffMark = 0;
  // Posting a connect or disconnect task and noting its kind are one step under it.
  std::mutex mLinkTaskMutex;
  bool mConnectPostedLast = false;  // under mLinkTaskMutex

  friend class QXSessionManagerPeer;
};

// The data report's network code for a network type.
int getNetworkType(QXNetworkListener::QXNetworkType type);

}  // namespace quorvix
