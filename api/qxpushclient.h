#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/qxclient.h"
#include "api/qxlocalnotificationmanager.h"
#include "api/qxoptions.h"

namespace qxsdk {

// The application's front door: starts the library from push client options and forwards every
// other call unchanged to the shared client.
class QXPushClient {
 public:
  static constexpr const char* kVersion = "1.0.0";

  // Makes the local-notification manager the notification center's delegate (with the launch
  // delegate, when given) on the calling thread, converts the options and starts the client on the
  // global queue; the completion runs there.
  static void initializeSDKWithOptions(const std::shared_ptr<QXPushClientOptions>& options,
                                       const std::shared_ptr<QXLocalNotificationDelegate>& launchDelegate,
                                       QXClient::ErrorCompletion completion);
  static void initializeSDKWithOptions(const std::shared_ptr<QXPushClientOptions>& options,
                                       QXClient::ErrorCompletion completion) {
    initializeSDKWithOptions(options, nullptr, std::move(completion));
  }
  // The shared QXOptions with the facade's settings copied in; null for an empty app key.
  static std::shared_ptr<QXOptions> changeOptionsToQXOptions(const std::shared_ptr<QXPushClientOptions>& options);

  static void registerWithUsername(const std::string& name, const std::string& password,
                                   QXClient::UserCompletion completion);
  static void connectWithUsername(const std::string& name, const std::string& password,
                                  QXClient::UserCompletion completion);
  static void connectWithUsernameToken(const std::string& name, const std::string& token,
                                       QXClient::UserCompletion completion);
  static void connectWithUsernameKeltoToken(const std::string& name, const std::string& keltoToken,
                                            QXClient::UserCompletion completion);
  static std::shared_ptr<QXError> renewToken(const std::string& keltoToken);
  static void disConnect(bool unbindDeviceToken, QXClient::ErrorCompletion completion);
  static std::shared_ptr<QXError> uploadLogToServer();
  static void uploadDebugLogToServerWithCompletion(QXClient::ErrorCompletion completion);
  static std::string getLogFilesPath(std::shared_ptr<QXError>* error);
  static void getLogFilesPathWithCompletion(std::function<void(std::string, std::shared_ptr<QXError>)> completion);
  static void log(const std::string& text);
  static void applicationDidEnterBackground();
  static void applicationWillEnterForeground();
  static std::string getVersion() { return kVersion; }
  static std::string getCurrentUsername();
  static void bindDeviceToken(const std::optional<QXPushToken>& token, QXClient::ErrorCompletion completion);
  static void addConnectDelegate(const std::shared_ptr<QXClientDelegate>& delegate, plat::Queue* queue);
  static void removeConnectDelegate(const std::shared_ptr<QXClientDelegate>& delegate);
};

}  // namespace qxsdk
