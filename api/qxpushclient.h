#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/qxclient.h"
#include "api/qxoptions.h"

namespace qxsdk {

// The application's front door: starts the library from push client options and forwards every
// other call unchanged to the shared client.
class QXPushClient {
 public:
  static constexpr const char* kVersion = "1.0.0";

  // Converts the options and starts the client on the global queue; the completion runs there.
  static void initializeSDKWithOptions(const std::shared_ptr<QXPushClientOptions>& options,
                                       QXClient::ErrorCompletion completion);
  // The shared QXOptions with the facade's settings copied in; null for an empty app key.
  static std::shared_ptr<QXOptions> changeOptionsToQXOptions(const std::shared_ptr<QXPushClientOptions>& options);

  static void registerWithUsername(const std::string& name, const std::string& password,
                                   QXClient::UserCompletion completion);
  static void connectWithUsername(const std::string& name, const std::string& password,
                                  QXClient::UserCompletion completion);
  static void connectWithUsernameToken(const std::string& name, const std::string& token,
                                       QXClient::UserCompletion completion);
  static void disConnect(bool unbindDeviceToken, QXClient::ErrorCompletion completion);
  static std::string getVersion() { return kVersion; }
  static std::string getCurrentUsername();
  static void bindDeviceToken(const std::optional<QXPushToken>& token, QXClient::ErrorCompletion completion);
  static void addConnectDelegate(const std::shared_ptr<QXClientDelegate>& delegate, plat::Queue* queue);
  static void removeConnectDelegate(const std::shared_ptr<QXClientDelegate>& delegate);
};

}  // namespace qxsdk
