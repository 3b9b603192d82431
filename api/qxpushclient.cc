/*
 * Starts the library and gives the shared client's calls the names an application sees, so that
 * connect stands for login and disConnect for logout. Start-up runs in two parts: the notification
 * delegate and the options are dealt with on the calling thread, then the client is started on the
 * global queue. The class keeps no state of its own; what it changes lives in the shared client,
 * the shared options and the notification manager.
 */
#include "api/qxpushclient.h"

namespace qxsdk {

void QXPushClient::initializeSDKWithOptions(const std::shared_ptr<QXPushClientOptions>& options,
                                            const std::shared_ptr<QXLocalNotificationDelegate>& launchDelegate,
                                            QXClient::ErrorCompletion completion) {
  std::shared_ptr<QXLocalNotificationManager> notifications = QXLocalNotificationManager::sharedManager();
  // A tap that launches the application may come before the start-up below has run: its report waits
  // for it, and then belongs to the login the start-up's auto-login begins.
  notifications->beginStartUp();
  // Must come after beginStartUp: once the delegate is in place a tap can arrive at any time, and
  // one that came before the mark would not be held back.
  notifications->launchWithDelegate(launchDelegate);
  // The facade is read now, so finish setting it up before this call. A null result is not stopped
  // here but handed to the client, whose answer goes to the completion.
  std::shared_ptr<QXOptions> converted = changeOptionsToQXOptions(options);
  plat::globalQueue().async([converted, completion, notifications] {
    std::shared_ptr<QXError> error = QXClient::sharedClient()->initializeSDKWithOptions(converted);
    // Called whether or not the start failed, or reports held back since beginStartUp would go on
    // waiting. It comes before the completion, so application code there finds the start-up
    // already closed.
    notifications->endStartUp();
    if (completion) completion(error);
  });
}

// Writes into the process-wide object and returns that same object, not a copy. A second
// conversion therefore overwrites the settings of the first, for holders of the earlier pointer
// too.
std::shared_ptr<QXOptions> QXPushClient::changeOptionsToQXOptions(const std::shared_ptr<QXPushClientOptions>& options) {
  if (!options) return nullptr;
  // Once the object exists, another key brings back the same object, and none of the lines below
  // changes its key.
  std::shared_ptr<QXOptions> out = QXOptions::optionsWithAppkey(options->appkey());
  if (!out) return nullptr;
  out->setEnableConsoleLog(options->enableConsoleLog());
  out->setApnsCertName(options->apnsCertName());
  out->setLogLevel(options->logLevel());
  out->setUsingHttpsOnly(options->usingHttpsOnly());
  out->setIsAutoLogin(options->isAutoLogin());
  out->setEnableZeb(options->enableZeb());
  out->setEnableDnsConfig(options->enableDnsConfig());
  out->setChatPort(options->chatPort());
  out->setChatServer(options->chatServer());
  out->setRestServer(options->restServer());
  return out;
}

void QXPushClient::registerWithUsername(const std::string& name, const std::string& password,
                                        QXClient::UserCompletion completion) {
  QXClient::sharedClient()->registerWithUsername(name, password, std::move(completion));
}

void QXPushClient::connectWithUsername(const std::string& name, const std::string& password,
                                       QXClient::UserCompletion completion) {
  QXClient::sharedClient()->loginWithUsername(name, password, std::move(completion));
}

void QXPushClient::connectWithUsernameToken(const std::string& name, const std::string& token,
                                            QXClient::UserCompletion completion) {
  QXClient::sharedClient()->loginWithUsernameToken(name, token, std::move(completion));
}

void QXPushClient::connectWithUsernameKeltoToken(const std::string& name, const std::string& keltoToken,
                                                 QXClient::UserCompletion completion) {
  QXClient::sharedClient()->loginWithUsernameKeltoToken(name, keltoToken, std::move(completion));
}

// Answers through its return value, so the calling thread waits for the client. uploadLogToServer
// and getLogFilesPath work the same way and have completion forms beside them; this one has none
// here.
std::shared_ptr<QXError> QXPushClient::renewToken(const std::string& keltoToken) {
  return QXClient::sharedClient()->renewToken(keltoToken);
}

std::shared_ptr<QXError> QXPushClient::uploadLogToServer() { return QXClient::sharedClient()->uploadLogToServer(); }

void QXPushClient::uploadDebugLogToServerWithCompletion(QXClient::ErrorCompletion completion) {
  QXClient::sharedClient()->uploadDebugLogToServerWithCompletion(std::move(completion));
}

std::string QXPushClient::getLogFilesPath(std::shared_ptr<QXError>* error) {
  return QXClient::sharedClient()->getLogFilesPath(error);
}

void QXPushClient::getLogFilesPathWithCompletion(
    std::function<void(std::string, std::shared_ptr<QXError>)> completion) {
  QXClient::sharedClient()->getLogFilesPathWithCompletion(std::move(completion));
}

void QXPushClient::log(const std::string& text) { QXClient::sharedClient()->log(text); }

void QXPushClient::applicationDidEnterBackground() { QXClient::sharedClient()->applicationDidEnterBackground(); }

void QXPushClient::applicationWillEnterForeground() { QXClient::sharedClient()->applicationWillEnterForeground(); }

// Goes to the client's logout, so it is more than closing the connection. The flag is passed on as
// given.
void QXPushClient::disConnect(bool unbindDeviceToken, QXClient::ErrorCompletion completion) {
  QXClient::sharedClient()->logout(unbindDeviceToken, std::move(completion));
}

std::string QXPushClient::getCurrentUsername() { return QXClient::sharedClient()->currentUsername(); }

void QXPushClient::bindDeviceToken(const std::optional<QXPushToken>& token, QXClient::ErrorCompletion completion) {
  QXClient::sharedClient()->registerForRemoteNotificationsWithDeviceToken(token, std::move(completion));
}

void QXPushClient::addConnectDelegate(const std::shared_ptr<QXClientDelegate>& delegate, plat::Queue* queue) {
  QXClient::sharedClient()->addDelegate(delegate, queue);
}

void QXPushClient::removeConnectDelegate(const std::shared_ptr<QXClientDelegate>& delegate) {
  QXClient::sharedClient()->removeDelegate(delegate);
}

}  // namespace qxsdk
