// The whole core client as an application creates it, pointed at a loopback push service through
// its server list, with a work directory of its own; for the end-to-end benchmarks.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <memory>
#include <string>

#include "src/only_push/qxchatmanager.h"
#include "src/only_push/qxchatmanagerlistener.h"
#include "src/qxchatclient.h"
#include "src/qxchatconfigs.h"
#include "src/qxdnsmanager.h"
#include "src/utils/qxkeystore.h"
#include "src/utils/qxutils.h"

namespace benchref {

class FullClient {
 public:
  // Default options but for the service's addresses; `listener` hears the chat manager.
  FullClient(const std::string& appKey, const std::string& serverListUrl,
             quorvix::QXChatManagerListener* listener)
      : listener_(listener) {
    char pattern[] = "/tmp/qx_bench_client_XXXXXX";
    if (mkdtemp(pattern)) dir_ = pattern;
    quorvix::QXFileKeyStore::setDirectory(dir_ + "/keys");
    auto options = std::make_shared<quorvix::QXChatConfigs>("", dir_, appKey, 0);
    options->setDeviceUuid("bench-device");
    options->setDnsURL(serverListUrl);
    quorvix::QXDNSManager::Settings settings = quorvix::QXDNSManager::defaultSettings();
    settings.dnsUrl = settings.dnsUrlHttps = settings.dnsIp = serverListUrl;
    settings.resolverIp1 = settings.resolverIp2 = settings.tcpResolverAddress = "127.0.0.1";
    settings.apWaitMs = 1;
    settings.httpTimeoutSeconds = 5;
    quorvix::QXDNSManager::setDefaultSettings(settings);
    client_ = quorvix::QXChatClient::create(options);
    if (listener_) client_->getChatManager()->addListener(listener_);
  }
  ~FullClient() {
    client_->logout();
    if (listener_) client_->getChatManager()->removeListener(listener_);
    delete client_;
    if (!dir_.empty()) quorvix::QXPathUtil::removeFile(dir_);
  }
  FullClient(const FullClient&) = delete;
  FullClient& operator=(const FullClient&) = delete;

  // The login's error code; 0 on success.
  int login(const std::string& user) {
    std::shared_ptr<quorvix::QXError> result = client_->login(user, "secret");
    return result ? result->mErrorCode : -1;
  }
  quorvix::QXChatClient& client() { return *client_; }

 private:
  std::string dir_;
  quorvix::QXChatManagerListener* listener_;
  quorvix::QXChatClient* client_ = nullptr;
};

}  // namespace benchref
