#include "api/qxpushclient.h"

namespace qxsdk {

void QXPushClient::initializeSDKWithOptions(const std::shared_ptr<QXPushClientOptions>& options,
                                            QXClient::ErrorCompletion completion) {
  std::shared_ptr<QXOptions> converted = changeOptionsToQXOptions(options);
  plat::globalQueue().async([converted, completion] {
    std::shared_ptr<QXError> error = QXClient::sharedClient()->initializeSDKWithOptions(converted);
    if (completion) completion(error);
  });
}

std::shared_ptr<QXOptions> QXPushClient::changeOptionsToQXOptions(const std::shared_ptr<QXPushClientOptions>& options) {
  if (!options) return nullptr;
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
