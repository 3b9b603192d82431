// Keep-alive, presence, token renewal, protocol callbacks and manager hooks of the session manager.
#include <string>

#include "protocol/statistics.h"
#include "protocol/statisticsbody.h"
#include "protocol/uid.h"
#include "src/only_push/chatclient.h"
#include "src/qxconfigmanager.h"
#include "src/qxconstants.h"
#include "src/qxsessionmanager.h"
#include "src/utils/qxencryptutils.h"
#include "src/utils/qxlog.h"
#include "src/utils/qxutils.h"

namespace quorvix {

namespace {
// Looks after a session that already exists: it pings the server, sends usage data, passes on a
// renewed token, routes the protocol library's log and certificate callbacks, and quiets queues
// and timer before destruction. Pings and usage data go out only at connect state 2. A waiting
// ping and the pong callback meet through one shared wait key, while application listeners are
// told of pongs on the callback thread.
QXLog& sdkLog() { return QXLog::getInstance(0); }
}  // namespace

void QXSessionManager::sendPing() {
  if (connectState() != 2) return;
  mChatClient->sendPing();
}

// True means a pong came only when waitForPong is set; otherwise it says just that the ping was
// handed to the client. Do not wait on the thread that delivers onPong, since the pong could not
// get through.
bool QXSessionManager::sendPing(bool waitForPong, long timeoutMilliseconds) {
  if (connectState() != 2) return false;
  // Armed before the ping leaves, so a quick pong is not lost.
  if (waitForPong) mPingWaits->prepare(PING_PONG_IDENTIFIER);
  mChatClient->sendPing();
  if (!waitForPong) return true;
  int value = 0;
  // The key is the same for all pings, so a pong that answers someone else's ping also ends this
  // wait. A cancelled wait returns false like a timeout.
  int result = mPingWaits->wait(PING_PONG_IDENTIFIER, value, timeoutMilliseconds);
  if (result == QXSessionWaits::NOTIFIED) return true;
  sdkLog().getErrorLogStream() << "pong is not received after timeout : " << timeoutMilliseconds;
  return false;
}

void QXSessionManager::onPong() {
  // Done directly on the calling thread, so a blocked sendPing does not depend on how busy the
  // callback thread is.
  mPingWaits->notify(PING_PONG_IDENTIFIER, 0);
  postToCallbackThread([this] { notifyListeners([](QXConnectionListener* listener) { listener->onPong(); }); });
}

void QXSessionManager::setPresence(long chatTime, const std::string& location) {
  if (connectState() != 2) return;
  auto* body = new protocol::StatisticsBody();
  body->setOperation(protocol::StatisticsBody::INFORMATION);
  // The login time is the session's own; only the chat time and location come from the caller.
  body->setImTime(mLoginTime.load());
  body->setChatTime(chatTime);
  body->setLocation(location);
  protocol::Statistics meta(body);
  mChatClient->send(meta, nullptr, -1, true);
}

void QXSessionManager::renewToken() {
  // Nothing is fetched here, so the new token must already be stored in the config manager. One
  // copy supplies both name and token, which keeps the pair consistent.
  const QXConfigManager::LoginInfo info = mConfigManager->loginInfo();
  mChatClient->setJid(ownAddress(info.mUserName), TOKEN_PREFIX + info.mToken);
  sdkLog().getDebugLogStream() << "QXSessionManager renewToken success ";
}

void QXSessionManager::updateLogLevel() {
  sdkLog().getErrorLogStream() << "QXSessionManager::updateLogLevel";
  std::shared_ptr<QXChatConfigs> options = mConfigManager->getChatConfigs();
  protocol::LogLevel level = options ? static_cast<protocol::LogLevel>(options->logLevel()) : protocol::kLogDebug;
  // Removed first, so repeated calls leave a single registration with the current level.
  mChatClient->logSink().removeLogHandler(this);
  mChatClient->logSink().registerLogHandler(level, 0xffffff, this);
}

void QXSessionManager::handleLog(protocol::LogLevel level, protocol::LogArea area, const std::string& message) {
  // Streamed straight into the line: no text is built for a line the level filters out.
  auto write = [&](Logstream&& line) {
    line << "log: level: " << static_cast<int>(level) << ", area: " << static_cast<unsigned>(area) << ", " << message;
  };
  // Level 2, area 4 and message "x" give the error line "log: level: 2, area: 4, x". Levels
  // outside 0 to 2 write nothing.
  switch (static_cast<int>(level)) {
    case 0: write(sdkLog().getDebugLogStream()); break;
    case 1: write(sdkLog().getLogStream()); break;
    case 2: write(sdkLog().getErrorLogStream()); break;
    default: break;
  }
}

bool QXSessionManager::onTLSConnect(const protocol::CertInfo& info) {
  (void)info;
  return true;
}

bool QXSessionManager::onVerifyServerCert(const std::vector<std::string>& certificates) {
  std::string domain = mChatClient->getDomain();
  bool trusted = false;
  // One accepting listener is enough, and the condition stops the round there so a later one
  // cannot overturn it. With no listeners the answer stays false.
  mCallbackListeners.forEach([&] { return !trusted; },
                             [&](QXConnectionCallbackListener* listener) {
                               trusted = listener->onVerifyServerCert(certificates, domain);
                             });
  return trusted;
}

bool QXSessionManager::getEncryptionKey(const std::string& first, const std::string& second, unsigned char* key) {
  // The derivation needs a non-empty first text; an empty one gives no key.
  if (second.empty()) return false;
  // The two texts change places here: `second` is the derivation's first text, which is why it is
  // the one tested for being empty.
  return QXEncryptCalculateUtil::getAESKey(second, first, key, mEncryptUtils.get());
}

// The crypto interface offers no ECB encryptor, so there is nothing to encrypt with;
// these answer an empty text rather than pretend.
std::string QXSessionManager::ecbEncrypt(const std::string& text) {
  (void)text;
  return std::string();
}

std::string QXSessionManager::ecbDecrypt(const std::string& text) {
  (void)text;
  return std::string();
}

void QXSessionManager::clearTasksBeforeDestroy() {
  std::shared_ptr<QXTaskQueue::QXTaskQueueThread> thread;
  std::shared_ptr<QXTaskQueue> queue;
  {
    // Only the pointers are taken under the lock. clearTask can wait for a running task, and one
    // needing mQueueMutex would otherwise block for good; the shared pointers keep both objects
    // alive meanwhile.
    std::lock_guard<std::mutex> lock(mQueueMutex);
    thread = mCallbackThread;
    queue = mConnectionQueue;
  }
  if (thread) thread->clearTask();
  if (queue) queue->clearTask();
}

// The reconnect timer needs no setup here, as delayReconnect creates it on first use.
void QXSessionManager::onInit() {}

void QXSessionManager::onDestroy() {
  mIsReceiving = false;
  QXTimer* timer = nullptr;
  {
    // The timer's callback can reach delayReconnect, which takes this mutex, so the cancel happens
    // after it is released.
    std::lock_guard<std::mutex> lock(mTimerMutex);
    timer = mReconnectTimer;
  }
  if (timer && timer->isRunning()) timer->cancel();
}

}  // namespace quorvix
