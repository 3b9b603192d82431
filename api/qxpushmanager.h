#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/qxerror.h"
#include "api/qxpushoptions.h"
#include "platform/serial_queue.h"

namespace quorvix {
class QXChatClient;
class QXPushManager;
class QXSilentModeItem;
class QXSilentModeParam;
}  // namespace quorvix

namespace qxsdk {

class QXClient;
class QXReachability;

// Whose a report is: the login starting or living now, the client's login `login` (that of an
// arrival's command), or the login of the user of `tag` starting or living now (that of the
// notification tapped; the tag names the app key and the user).
struct QXReportOwner {
  enum Kind { kCurrent, kLogin, kUser };
  Kind kind = kCurrent;
  std::string tag;
  uint64_t login = 0;
};

// What a several-conversation silent-mode query needs of a conversation.
struct QXSilentModeConversation {
  std::optional<std::string> conversationId;
  int64_t type = 0;  // 0 one-to-one, anything else a group
};

// The user's push settings over the core push manager. Synchronous operations block the
// caller for the REST call; the completion variants work on the global queue and answer on the
// main queue. Reports go out one at a time on the serial queue "pushManager".
class QXPushManager {
 public:
  using ErrorCompletion = std::function<void(std::shared_ptr<QXError>)>;
  using ResultCompletion = std::function<void(std::shared_ptr<QXSilentModeResult>, std::shared_ptr<QXError>)>;
  using TextCompletion = std::function<void(std::string, std::shared_ptr<QXError>)>;

  QXPushManager(quorvix::QXChatClient* client, std::shared_ptr<QXReachability> reachability);
  void setSdkClient(std::weak_ptr<QXClient> client) { sdkClient_ = std::move(client); }

  std::shared_ptr<QXError> enableOfflinePush();
  std::shared_ptr<QXError> disableOfflinePushStart(int32_t start, int32_t end);
  std::shared_ptr<QXError> updatePushServiceForGroups(const std::vector<std::optional<std::string>>& ids,
                                                      bool disablePush);
  void updatePushServiceForGroups(const std::vector<std::optional<std::string>>& ids, bool disablePush,
                                  ErrorCompletion completion);
  std::shared_ptr<QXError> updatePushServiceForUsers(const std::vector<std::optional<std::string>>& ids,
                                                     bool disablePush);
  void updatePushServiceForUsers(const std::vector<std::optional<std::string>>& ids, bool disablePush,
                                 ErrorCompletion completion);
  std::shared_ptr<QXError> updatePushDisplayStyle(int64_t style);
  void updatePushDisplayStyle(int64_t style, ErrorCompletion completion);
  std::shared_ptr<QXError> updatePushDisplayName(const std::optional<std::string>& name);
  void updatePushDisplayName(const std::optional<std::string>& name,
                             std::function<void(std::optional<std::string>, std::shared_ptr<QXError>)> completion);
  // The options object in every case; the error through `error` when given.
  std::shared_ptr<QXPushOptions> getPushOptionsFromServerWithError(std::shared_ptr<QXError>* error);
  void getPushNotificationOptionsFromServerWithCompletion(
      std::function<void(std::shared_ptr<QXPushOptions>, std::shared_ptr<QXError>)> completion);

  void setSilentModeForAll(std::shared_ptr<QXSilentModeParam> param, ResultCompletion completion);
  void getSilentModeForAllWithCompletion(ResultCompletion completion);
  void setSilentModeForConversation(const std::optional<std::string>& conversationId, int64_t conversationType,
                                    std::shared_ptr<QXSilentModeParam> param, ResultCompletion completion);
  void getSilentModeForConversation(const std::optional<std::string>& conversationId, int64_t conversationType,
                                    ResultCompletion completion);
  void clearRemindTypeForConversation(const std::optional<std::string>& conversationId, int64_t conversationType,
                                      ResultCompletion completion);
  // 1 to 20 conversations, or "Illegal argument" 205 at once on the caller's thread.
  void getSilentModeForConversations(
      const std::optional<std::vector<QXSilentModeConversation>>& conversations,
      std::function<void(std::optional<std::map<std::string, std::shared_ptr<QXSilentModeResult>>>,
                         std::shared_ptr<QXError>)>
          completion);
  void setPreferredNotificationLanguage(const std::optional<std::string>& language, ErrorCompletion completion);
  void getPreferredNotificationLanguageCompletion(TextCompletion completion);
  void setPushTemplate(const std::optional<std::string>& templateName, ErrorCompletion completion);
  void getPushTemplate(TextCompletion completion);

  // Made on first read, once.
  std::shared_ptr<QXPushOptions> pushOptions();
  std::vector<std::string> noPushUIds() { return getNoPushUIds(nullptr); }
  std::vector<std::string> noPushGroups() { return getNoPushGroups(nullptr); }
  std::vector<std::string> getNoPushGroups(std::shared_ptr<QXError>* error);
  std::vector<std::string> getNoPushUIds(std::shared_ptr<QXError>* error);

  // Queues a report of a notification's arrival (action 0) or tap (1). `report` is JSON text
  // (an object with "QPush" contributes its entries) or none. It belongs to `owner`'s login as it
  // stands now; it goes out with that login's token once that login is in, and not at all when there
  // is none or once it has failed or ended.
  void reportNotification(const std::optional<std::string>& report, std::optional<int64_t> action,
                          const QXReportOwner& owner = {});
  // Changes the options object under its lock.
  void updatePushOptions(const std::function<void(QXPushOptions&)>& change);
  // Drops the options object; the next read makes a fresh one.
  void clearInfo();

  static std::shared_ptr<quorvix::QXSilentModeParam> changeToLinuxParam(const std::shared_ptr<QXSilentModeParam>& p);
  static int32_t changeToLinuxRemindType(int64_t remindType);
  static int32_t changeToLinuxParamType(int64_t paramType);

  // Runs queued reports; for tests that wait for them.
  plat::SerialQueue& workQueue() { return workQueue_; }

 private:
  bool clientLoggedIn();
  std::string currentUsername();
  bool coreLoggedIn();
  std::shared_ptr<QXError> settingsUpdate(const std::function<void(quorvix::QXError&)>& call);
  void refreshOptions();
  std::shared_ptr<QXError> ignoreList(const std::vector<std::optional<std::string>>& ids, bool disable, bool groups);
  std::vector<std::string> savedList(const char* suffix, std::shared_ptr<QXError>* error);
  void silentMode(const std::function<std::shared_ptr<quorvix::QXSilentModeItem>(quorvix::QXError&)>& call,
                  ResultCompletion completion);

  // A core text setting written or read on the global queue, answered on the main queue.
  void setText(void (quorvix::QXPushManager::*set)(const std::string&, quorvix::QXError&),
               const std::optional<std::string>& text, ErrorCompletion completion);
  void getText(std::string (quorvix::QXPushManager::*get)(quorvix::QXError&), TextCompletion completion);

  quorvix::QXChatClient* client_;
  std::shared_ptr<QXReachability> reachability_;
  std::weak_ptr<QXClient> sdkClient_;
  std::mutex optionsMutex_;
  std::shared_ptr<QXPushOptions> pushOptions_;
  plat::SerialQueue workQueue_{"pushManager"};
};

}  // namespace qxsdk
