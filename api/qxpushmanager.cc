/*
 * Reads and changes the user's push settings through the core push manager, and reports
 * notifications that arrived or were tapped. Plain calls work on the caller's thread and return an
 * error, null for success; completion forms do their work on the global queue and answer on the
 * main queue. After a settings change the cached QXPushOptions is refilled from the core's configs
 * under optionsMutex_, and the ignored lists are saved under the user's name. Silent-mode calls
 * translate parameters and results between public and core types. Reports take a separate queue
 * and carry the login chosen when they were made.
 */
#include "api/qxpushmanager.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "api/qxclient.h"
#include "api/qxlog.h"
#include "api/qxreachability.h"
#include "platform/container.h"
#include "src/qxchatclient.h"
#include "src/qxpushmanager.h"
#include "src/utils/qxkeychainutil.h"

namespace qxsdk {

namespace {

// Limit for one getSilentModeForConversations call: 20 entries pass, 21 are refused with error
// 205. Entries without an id count too, since the size is checked before they are dropped.
constexpr size_t kMaxConversations = 20;

// Turns the core's convention, code 0 for success, into the public one, a null pointer. Callers
// here rely on it to tell success from failure.
std::shared_ptr<QXError> publicError(const quorvix::QXError& error) {
  if (error.mErrorCode == 0) return nullptr;
  return QXError::errorWithDescription(error.mDescription, error.mErrorCode);
}

// savedList uses the same code with another text, so tell this case by 201 and not by the
// description.
std::shared_ptr<QXError> notLogin() { return QXError::errorWithDescription("Not login", 201); }

// Empty pieces are kept: "a,,b" gives "a", "" and "b". An empty text gives one empty string, not
// an empty list, which is why savedList checks for empty text before calling.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
    out.push_back(text.substr(start, comma - start));
  }
  // start now stands just behind the last comma, or at 0 if there was none, so this adds the final
  // piece.
  out.push_back(text.substr(start));
  return out;
}

// The arguments are taken by value and copied into the block, because it runs after the caller's
// locals are gone. They are evaluated before the null check, so a call such as
// answerOnMain(completion, ignoreList(...)) does its work even without a completion.
template <typename Completion, typename... Args>
void answerOnMain(const Completion& completion, Args... args) {
  if (completion) plat::mainQueue().async([completion, args...] { completion(args...); });
}

}  // namespace

// The core client is a plain pointer that is not owned here and must outlive this object. This
// object must in turn outlive the blocks it queues, since they capture a bare this.
QXPushManager::QXPushManager(quorvix::QXChatClient* client, std::shared_ptr<QXReachability> reachability)
    : client_(client), reachability_(std::move(reachability)) {}

// The client is held weakly, so this manager does not keep it alive. Once it is gone the answer is
// false, and settingsUpdate then returns the not-login error.
bool QXPushManager::clientLoggedIn() {
  std::shared_ptr<QXClient> client = sdkClient_.lock();
  return client && client->isLoggedIn();
}

std::string QXPushManager::currentUsername() {
  std::shared_ptr<QXClient> client = sdkClient_.lock();
  return client ? client->currentUsername() : std::string();
}

// Asks the core for its login state, where clientLoggedIn asks the public client. savedList uses
// this one.
bool QXPushManager::coreLoggedIn() { return client_ && client_->isLoggedIn(); }

// Made on first use, so the result is never null. Callers get the cached object itself, and a
// later refresh shows through a pointer they already hold.
std::shared_ptr<QXPushOptions> QXPushManager::pushOptions() {
  std::lock_guard<std::mutex> lock(optionsMutex_);
  if (!pushOptions_) pushOptions_ = std::make_shared<QXPushOptions>();
  return pushOptions_;
}

// Only the cache lets go of the object. Whoever still holds it keeps the old values and gets no
// more refreshes, because the next pushOptions call makes a new one.
void QXPushManager::clearInfo() {
  std::lock_guard<std::mutex> lock(optionsMutex_);
  pushOptions_.reset();
}

void QXPushManager::updatePushOptions(const std::function<void(QXPushOptions&)>& change) {
  std::shared_ptr<QXPushOptions> options = pushOptions();
  // Taken only after pushOptions has returned, since that locks the same non-recursive mutex and
  // would deadlock. For the same reason the change function, which runs under this lock, must not
  // call back into pushOptions, clearInfo or updatePushOptions.
  std::lock_guard<std::mutex> lock(optionsMutex_);
  change(*options);
}

// Copies what the core now holds into the cache, so it has to run after the core call that made
// the change. The configs, the cache object and the user name are fetched before the lock, which
// keeps calls to the client out of it. With no configs the cached values stay, and the ignored
// lists are still saved.
void QXPushManager::refreshOptions() {
  std::shared_ptr<quorvix::QXPushConfigs> configs = client_->getPushManager()->getPushConfigs();
  std::shared_ptr<QXPushOptions> options = pushOptions();
  const std::string user = currentUsername();
  std::lock_guard<std::mutex> lock(optionsMutex_);
  if (configs) options->updateWithCorePtr(configs);
  options->saveIgnoredGroupIdsWithUserName(user);
  options->saveIgnoredUIdsWithUserName(user);
}

// The common path of the settings calls: check the login, run the core call, then refresh the
// cache only if it succeeded. The call reports failure through the error alone, so one that leaves
// the code at 0 counts as success. It runs before this method returns, so it may capture the
// caller's locals by reference.
std::shared_ptr<QXError> QXPushManager::settingsUpdate(const std::function<void(quorvix::QXError&)>& call) {
  if (!clientLoggedIn()) return notLogin();
  quorvix::QXError error(0, "");
  call(error);
  if (error.mErrorCode != 0) return publicError(error);
  refreshOptions();
  return nullptr;
}

// OFF refers to the do-not-disturb mode: switching that off is what lets pushes through. Both
// hours are passed as -1, which is no hour of the day.
std::shared_ptr<QXError> QXPushManager::enableOfflinePush() {
  return settingsUpdate([this](quorvix::QXError& error) {
    auto core = client_->getPushManager();
    auto configs = core->getPushConfigs();
    // The core call sets the display style together with the mode, so the present style is sent
    // along to keep it. Without configs the simple banner is used.
    auto style = configs ? configs->getDisplayStyle() : quorvix::QXPushConfigs::SIMPLE_BANNER;
    core->updatePushNoDisturbing(style, quorvix::QXPushConfigs::OFF, -1, -1, error);
  });
}

// Sets a do-not-disturb window instead of switching push off altogether. The hours go to the core
// unchecked, so 22 and 7 arrive there as 22 and 7.
std::shared_ptr<QXError> QXPushManager::disableOfflinePushStart(int32_t start, int32_t end) {
  return settingsUpdate([this, start, end](quorvix::QXError& error) {
    auto core = client_->getPushManager();
    auto configs = core->getPushConfigs();
    auto style = configs ? configs->getDisplayStyle() : quorvix::QXPushConfigs::SIMPLE_BANNER;
    core->updatePushNoDisturbing(style, quorvix::QXPushConfigs::CUSTOM_HOURS, start, end, error);
  });
}

// Only 0 means the simple banner; any other number, 1 or -1 alike, gives the message summary.
std::shared_ptr<QXError> QXPushManager::updatePushDisplayStyle(int64_t style) {
  return settingsUpdate([this, style](quorvix::QXError& error) {
    client_->getPushManager()->updatePushDisplayStyle(
        style != 0 ? quorvix::QXPushConfigs::MESSAGE_SUMMARY : quorvix::QXPushConfigs::SIMPLE_BANNER, error);
  });
}

void QXPushManager::updatePushDisplayStyle(int64_t style, ErrorCompletion completion) {
  plat::globalQueue().async([this, style, completion] { answerOnMain(completion, updatePushDisplayStyle(style)); });
}

// A name equal to the cached one returns success without a core call. The login is checked first,
// so a logged-out caller gets error 201 even for an unchanged name. A null name is sent as an
// empty string; if the cache has no name at all, that still counts as a change.
std::shared_ptr<QXError> QXPushManager::updatePushDisplayName(const std::optional<std::string>& name) {
  if (!clientLoggedIn()) return notLogin();
  const std::string text = name.value_or("");
  {
    std::shared_ptr<QXPushOptions> options = pushOptions();
    std::lock_guard<std::mutex> lock(optionsMutex_);
    if (options->displayName() && *options->displayName() == text) return nullptr;
  }
  // The lock above must be released by now, because a successful settingsUpdate ends in
  // refreshOptions, which takes the same mutex.
  return settingsUpdate(
      [this, &text](quorvix::QXError& error) { client_->getPushManager()->updatePushNickName(text, error); });
}

void QXPushManager::updatePushDisplayName(
    const std::optional<std::string>& name,
    std::function<void(std::optional<std::string>, std::shared_ptr<QXError>)> completion) {
  // The completion gets the name as the caller gave it, on failure too: a null name comes back
  // null although an empty string was sent.
  plat::globalQueue().async([this, name, completion] { answerOnMain(completion, name, updatePushDisplayName(name)); });
}

// The cached options come back in every case, also when not logged in or when the fetch failed, so
// only the error tells fresh values from old ones. Success is judged by whether the core returned
// configs; without them the error is 303.
std::shared_ptr<QXPushOptions> QXPushManager::getPushOptionsFromServerWithError(std::shared_ptr<QXError>* error) {
  std::shared_ptr<QXError> result;
  if (!clientLoggedIn()) {
    result = notLogin();
  } else {
    quorvix::QXError coreError(0, "");
    auto configs = client_->getPushManager()->getUserConfigsFromServer(coreError);
    if (configs) {
      refreshOptions();
    } else {
      result = QXError::errorWithDescription("Server unknown error", 303);
    }
  }
  // Written on success too, as null, so an error left in the caller's variable does not survive.
  if (error) *error = result;
  return pushOptions();
}

void QXPushManager::getPushNotificationOptionsFromServerWithCompletion(
    std::function<void(std::shared_ptr<QXPushOptions>, std::shared_ptr<QXError>)> completion) {
  plat::globalQueue().async([this, completion] {
    std::shared_ptr<QXError> error;
    auto options = getPushOptionsFromServerWithError(&error);
    answerOnMain(completion, options, error);
  });
}

// Shared by the group and user calls; the flag picks the core call and the list to save. After a
// success it saves the list the core then holds, not the ids passed in. The cached QXPushOptions
// is not refreshed here.
std::shared_ptr<QXError> QXPushManager::ignoreList(const std::vector<std::optional<std::string>>& ids, bool disable,
                                                   bool groups) {
  std::vector<std::string> list;
  // A null id becomes an empty string, so the list keeps its length and order.
  for (const auto& id : ids) list.push_back(id.value_or(""));
  quorvix::QXError error(0, "");
  auto core = client_->getPushManager();
  if (groups) {
    core->ignoreGroupsPush(list, disable, error);
  } else {
    core->ignoreUsersPush(list, disable, error);
  }
  if (error.mErrorCode != 0) return publicError(error);
  auto configs = core->getPushConfigs();
  // The core has already accepted the change, so missing configs only mean there is no list to
  // save, and the call still counts as a success.
  if (!configs) return nullptr;
  if (groups) {
    QXPushOptions::saveIgnoredGroupIds(configs->getIgnoredGroupIds(), currentUsername());
  } else {
    QXPushOptions::saveIgnoredUIds(configs->getIgnoreUIds(), currentUsername());
  }
  return nullptr;
}

std::shared_ptr<QXError> QXPushManager::updatePushServiceForGroups(const std::vector<std::optional<std::string>>& ids,
                                                                   bool disablePush) {
  return ignoreList(ids, disablePush, true);
}

void QXPushManager::updatePushServiceForGroups(const std::vector<std::optional<std::string>>& ids, bool disablePush,
                                               ErrorCompletion completion) {
  // The ids are copied into the block, because the caller's vector may be gone when it runs.
  plat::globalQueue().async(
      [this, ids, disablePush, completion] { answerOnMain(completion, ignoreList(ids, disablePush, true)); });
}

std::shared_ptr<QXError> QXPushManager::updatePushServiceForUsers(const std::vector<std::optional<std::string>>& ids,
                                                                  bool disablePush) {
  return ignoreList(ids, disablePush, false);
}

void QXPushManager::updatePushServiceForUsers(const std::vector<std::optional<std::string>>& ids, bool disablePush,
                                              ErrorCompletion completion) {
  plat::globalQueue().async(
      [this, ids, disablePush, completion] { answerOnMain(completion, ignoreList(ids, disablePush, false)); });
}

// Reads a saved list without asking the server. User defaults come first; a list found only in the
// key chain is moved to the defaults on the way.
std::vector<std::string> QXPushManager::savedList(const char* suffix, std::shared_ptr<QXError>* error) {
  std::vector<std::string> result;
  if (!coreLoggedIn()) {
    if (error) *error = QXError::errorWithDescription("User not login", 201);
    return result;
  }
  // The user name keeps accounts apart: for user "amy" and suffix "_IgnoredUIds" the key is
  // "amy_IgnoredUIds", and a stored "b,c" is returned as "b" and "c".
  const std::string key = currentUsername() + suffix;
  plat::UserDefaults& defaults = plat::UserDefaults::standard();
  quorvix::QXKeyChainUtil& keyChain = quorvix::QXKeyChainUtil::shareKeyChain();
  std::optional<std::string> stored = defaults.string(key);
  std::optional<std::string> kept = keyChain.objectForKey(key);
  if (stored && !stored->empty()) {
    result = split(*stored);
  } else if (kept && !kept->empty()) {
    // The defaults are written and synchronized before the key-chain entry is removed below, so
    // the list is not dropped from its old place before it is in the new one.
    defaults.setString(key, *kept);
    defaults.synchronize();
    result = split(*kept);
  }
  // Also runs when the defaults already had a list; the key-chain copy is then removed without
  // being used.
  if (kept && !kept->empty()) keyChain.removeObjectForKey(key);
  if (error) error->reset();
  return result;
}

std::vector<std::string> QXPushManager::getNoPushGroups(std::shared_ptr<QXError>* error) {
  // The suffix is part of the stored key, so changing it would leave lists saved earlier out of
  // reach.
  return savedList("_IgnoredGroupIds", error);
}

std::vector<std::string> QXPushManager::getNoPushUIds(std::shared_ptr<QXError>* error) {
  return savedList("_IgnoredUIds", error);
}

// Shifts 0, 1 and 2 to 1, 2 and 3 and gives 0 for anything else. The unsigned cast lets one
// comparison catch negative input too: -1 becomes a huge number and so gives 0.
int32_t QXPushManager::changeToLinuxRemindType(int64_t remindType) {
  const uint64_t v = static_cast<uint64_t>(remindType);
  return v < 3 ? static_cast<int32_t>(v + 1) : 0;
}

int32_t QXPushManager::changeToLinuxParamType(int64_t paramType) {
  return paramType == 0 ? 0 : paramType == 1 ? 1 : 2;
}

// Copies only the field that belongs to the parameter type and leaves the others as the core's
// constructor set them. Null comes back for a null parameter, and for a time window that lacks an
// end, such as a start of 22:00 alone.
std::shared_ptr<quorvix::QXSilentModeParam> QXPushManager::changeToLinuxParam(
    const std::shared_ptr<QXSilentModeParam>& p) {
  if (!p) return nullptr;
  auto core = std::make_shared<quorvix::QXSilentModeParam>();
  core->paramType = static_cast<quorvix::QXSilentModeParamType>(changeToLinuxParamType(p->paramType()));
  switch (p->paramType()) {
    case 0:
      core->remindType = static_cast<quorvix::QXPushConfigs::QXPushRemindType>(changeToLinuxRemindType(p->remindType));
      break;
    case 1:
      core->silentModeDuration = p->silentModeDuration;
      break;
    case 2:
      if (!p->silentModeStartTime || !p->silentModeEndTime) return nullptr;
      core->silentModeStartTime = std::make_shared<quorvix::QXSilentModeTime>(p->silentModeStartTime->hours(),
                                                                              p->silentModeStartTime->minutes());
      core->silentModeEndTime = std::make_shared<quorvix::QXSilentModeTime>(p->silentModeEndTime->hours(),
                                                                            p->silentModeEndTime->minutes());
      break;
    default:
      break;
  }
  return core;
}

// The common path of the silent-mode calls. The call is copied into the block and runs on the
// global queue, so whatever it captures must be held by value. On failure the item is not
// converted, and the completion gets a null result with the error.
void QXPushManager::silentMode(
    const std::function<std::shared_ptr<quorvix::QXSilentModeItem>(quorvix::QXError&)>& call,
    ResultCompletion completion) {
  plat::globalQueue().async([call, completion] {
    quorvix::QXError error(0, "");
    auto item = call(error);
    std::shared_ptr<QXError> failure = publicError(error);
    std::shared_ptr<QXSilentModeResult> result = failure ? nullptr : QXSilentModeResult::dateWithCorePtr(item);
    answerOnMain(completion, result, failure);
  });
}

void QXPushManager::setSilentModeForAll(std::shared_ptr<QXSilentModeParam> param, ResultCompletion completion) {
  // Converted on the calling thread, so changes the caller makes to the parameter afterwards do
  // not reach the queued call.
  auto core = changeToLinuxParam(param);
  silentMode([this, core](quorvix::QXError& e) { return client_->getPushManager()->setSilentModeForAll(core, e); },
             completion);
}

void QXPushManager::getSilentModeForAllWithCompletion(ResultCompletion completion) {
  silentMode([this](quorvix::QXError& e) { return client_->getPushManager()->getSilentModeForAll(e); }, completion);
}

void QXPushManager::setSilentModeForConversation(const std::optional<std::string>& conversationId,
                                                 int64_t conversationType, std::shared_ptr<QXSilentModeParam> param,
                                                 ResultCompletion completion) {
  auto core = changeToLinuxParam(param);
  const std::string id = conversationId.value_or("");
  // The number is cast without translation, so the public conversation types must keep the same
  // values as the core's enum.
  const auto type = static_cast<quorvix::QXConversation::QXConversationType>(conversationType);
  silentMode(
      [this, core, id, type](quorvix::QXError& e) {
        return client_->getPushManager()->setSilentModeForConversation(id, type, core, e);
      },
      completion);
}

void QXPushManager::getSilentModeForConversation(const std::optional<std::string>& conversationId,
                                                 int64_t conversationType, ResultCompletion completion) {
  const std::string id = conversationId.value_or("");
  const auto type = static_cast<quorvix::QXConversation::QXConversationType>(conversationType);
  silentMode(
      [this, id, type](quorvix::QXError& e) {
        return client_->getPushManager()->getSilentModeForConversation(id, type, e);
      },
      completion);
}

// Clearing is done as a set: the conversation gets the remind type DEFAULT through the same core
// call as setSilentModeForConversation.
void QXPushManager::clearRemindTypeForConversation(const std::optional<std::string>& conversationId,
                                                   int64_t conversationType, ResultCompletion completion) {
  auto core = std::make_shared<quorvix::QXSilentModeParam>();
  core->paramType = quorvix::REMIND_TYPE;
  core->remindType = quorvix::QXPushConfigs::DEFAULT;
  const std::string id = conversationId.value_or("");
  const auto type = static_cast<quorvix::QXConversation::QXConversationType>(conversationType);
  silentMode(
      [this, core, id, type](quorvix::QXError& e) {
        return client_->getPushManager()->setSilentModeForConversation(id, type, core, e);
      },
      completion);
}

void QXPushManager::getSilentModeForConversations(
    const std::optional<std::vector<QXSilentModeConversation>>& conversations,
    std::function<void(std::optional<std::map<std::string, std::shared_ptr<QXSilentModeResult>>>,
                       std::shared_ptr<QXError>)>
        completion) {
  if (!conversations || conversations->empty() || conversations->size() > kMaxConversations) {
    // This answer comes at once on the calling thread, unlike the later ones, which go through the
    // main queue.
    if (completion) completion(std::nullopt, QXError::errorWithDescription("Illegal argument", 205));
    return;
  }
  std::string users;
  std::string groups;
  // Type 0 goes to the users and every other type to the groups. With (0, "amy"), (1, "g1") and
  // (0, "bob") the request becomes user = "amy,bob" and group = "g1".
  for (const QXSilentModeConversation& c : *conversations) {
    // Skipped so that no empty piece gets between the commas.
    if (!c.conversationId || c.conversationId->empty()) continue;
    std::string& list = c.type == 0 ? users : groups;
    list += (list.empty() ? "" : ",") + *c.conversationId;
  }
  std::map<std::string, std::string> request;
  // A kind without ids gets no key at all, rather than an empty list.
  if (!users.empty()) request["user"] = users;
  if (!groups.empty()) request["group"] = groups;
  plat::globalQueue().async([this, request, completion] {
    quorvix::QXError error(0, "");
    auto items = client_->getPushManager()->getSilentModeForConversations(request, error);
    if (error.mErrorCode != 0) {
      answerOnMain(completion, std::optional<std::map<std::string, std::shared_ptr<QXSilentModeResult>>>(),
                   publicError(error));
      return;
    }
    std::map<std::string, std::shared_ptr<QXSilentModeResult>> results;
    for (const auto& [id, item] : items) {
      // An item that converts to null is left out, so the map can hold fewer entries than were
      // asked for. Look ids up instead of assuming they are there.
      if (auto result = QXSilentModeResult::dateWithCorePtr(item)) results[id] = result;
    }
    answerOnMain(completion, std::optional<std::map<std::string, std::shared_ptr<QXSilentModeResult>>>(results),
                 std::shared_ptr<QXError>());
  });
}

// Runs one of the core's text setters, chosen by a member pointer, so the language and template
// calls share their queueing and error handling. A null text is sent as an empty string.
void QXPushManager::setText(void (quorvix::QXPushManager::*set)(const std::string&, quorvix::QXError&),
                            const std::optional<std::string>& text, ErrorCompletion completion) {
  const std::string value = text.value_or("");
  plat::globalQueue().async([this, set, value, completion] {
    quorvix::QXError error(0, "");
    (client_->getPushManager()->*set)(value, error);
    answerOnMain(completion, publicError(error));
  });
}

void QXPushManager::getText(std::string (quorvix::QXPushManager::*get)(quorvix::QXError&),
                            TextCompletion completion) {
  plat::globalQueue().async([this, get, completion] {
    quorvix::QXError error(0, "");
    std::string text = (client_->getPushManager()->*get)(error);
    // The text is handed over as the core returned it, also when there is an error, so check the
    // error first.
    answerOnMain(completion, text, publicError(error));
  });
}

void QXPushManager::setPreferredNotificationLanguage(const std::optional<std::string>& language,
                                                     ErrorCompletion completion) {
  setText(&quorvix::QXPushManager::setPreferredNotificationLanguage, language, std::move(completion));
}

void QXPushManager::getPreferredNotificationLanguageCompletion(TextCompletion completion) {
  getText(&quorvix::QXPushManager::getPreferredNotificationLanguage, std::move(completion));
}

void QXPushManager::setPushTemplate(const std::optional<std::string>& templateName, ErrorCompletion completion) {
  setText(&quorvix::QXPushManager::setPushTemplate, templateName, std::move(completion));
}

void QXPushManager::getPushTemplate(TextCompletion completion) {
  getText(&quorvix::QXPushManager::getPushTemplate, std::move(completion));
}

// Builds a JSON body from the notification's payload and the action, then sends it through the
// core. With action 1, {"QPush":{"id":"7"}} becomes {"id":"7","action":"click"}.
void QXPushManager::reportNotification(const std::optional<std::string>& report, std::optional<int64_t> action,
                                       const QXReportOwner& owner) {
  // The report belongs to the login it is made in, not to the one current when its turn comes.
  quorvix::QXPushManager* core = client_->getPushManager();
  // Picks the login by what the owner carries: a user tag, a login number, or neither, which means
  // the login current at this call.
  const quorvix::QXPushManager::ReportLogin login =
      owner.kind == QXReportOwner::kUser    ? core->reportLoginOfUser(owner.tag)
      : owner.kind == QXReportOwner::kLogin ? core->reportLogin(owner.login)
                                          : core->reportLogin();
  workQueue_.async([this, report, action, login] {
    rapidjson::Document body(rapidjson::kObjectType);
    auto& alloc = body.GetAllocator();
    if (report) {
      rapidjson::Document parsed;
      parsed.Parse(report->c_str());
      if (!parsed.HasParseError() && parsed.IsObject() && parsed.HasMember("QPush") && parsed["QPush"].IsObject()) {
        for (auto& entry : parsed["QPush"].GetObject()) {
          // Name and value are copied with the body's allocator, because the parsed document and
          // its memory are gone before the body is written out.
          body.AddMember(rapidjson::Value(entry.name, alloc), rapidjson::Value(entry.value, alloc), alloc);
        }
      } else if (!parsed.HasParseError() && !parsed.IsNull()) {
        // Valid JSON without a QPush object is kept whole under "report", so [1,2] becomes
        // {"report":[1,2]}. A JSON null adds nothing.
        body.AddMember("report", rapidjson::Value(parsed, alloc), alloc);
      } else if (parsed.HasParseError()) {
        // Text that does not parse is sent as a plain string, so the report is not lost. An empty
        // text lands here too, as rapidjson treats it as a parse error.
        body.AddMember("report", rapidjson::Value(report->c_str(), alloc), alloc);
      }
    }
    std::shared_ptr<QXError> failure;
    // A missing action counts as 0 and is reported as "arrive".
    const int64_t value = action.value_or(0);
    if (value == 0 || value == 1) {
      body.AddMember("action", rapidjson::Value(value == 1 ? "click" : "arrive", alloc), alloc);
      rapidjson::StringBuffer text;
      rapidjson::Writer<rapidjson::StringBuffer> writer(text);
      body.Accept(writer);
      quorvix::QXError error(0, "");
      client_->getPushManager()->reportPushAction(text.GetString(), login, error);
      failure = publicError(error);
    } else {
      // With any other action nothing is sent.
      failure = QXError::errorWithDescription("reportPush action error", 1);
    }
    // The caller has no completion to hear from, so the log is the only place a failure shows.
    if (failure) QXLog::log("reportPushAction error:" + failure->errorDescription());
  });
}

}  // namespace qxsdk
