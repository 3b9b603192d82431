// Remote debug commands of the chat manager and the log upload they (and the API layer) use.
#include <rapidjson/document.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>

#include "src/message/qxcmdmessagebody.h"
#include "src/only_push/qxchatmanager.h"
#include "src/only_push/qxmessage.h"
#include "src/qxconfigmanager.h"
#include "src/qxdatareport.h"
#include "src/qxdnsmanager.h"
#include "src/qxsessionmanager.h"
#include "src/utils/qxclock.h"
#include "src/utils/qxhttprequest.h"
#include "src/utils/qxjson.h"
#include "src/utils/qxlog.h"
#include "src/utils/qxtimer.h"
#include "src/utils/qxutils.h"

namespace quorvix {

// The command constants below begin with this prefix too, so a known action passes the filter in
// handleDebugCommand before runDebugCommand compares it as a whole string. A command named without
// either prefix would never reach that comparison.
const std::string COMMAND_QX_PREFIX = "qx_";
const std::string COMMAND_QUORVIX_PREFIX = "quorvix::";
const std::string COMMAND_RETRIEVE_DNS = "qx_retrieve_dns";
const std::string COMMAND_UPLOAD_DNS = "qx_upload_dns";
const std::string COMMAND_CHANGE_APPKEY = "qx_change_appkey";
const std::string COMMAND_CHANGE_SERVERS = "qx_change_servers";
const std::string COMMAND_START_DEBUG = "qx_start_debug";
const std::string COMMAND_STOP_DEBUG = "qx_stop_debug";
const std::string COMMAND_UPLOAD_LOG = "qx_upload_log";
const std::string COMMAND_PRINT_USER = "qx_print_user";
const std::string COMMAND_DELAY_CONNECT = "qx_delay_connect";
const std::string COMMAND_STOP_REPORTDATA = "qx_stop_reportdata";
const std::string COMMAND_START_REPORTDATA = "qx_start_reportdata";
const std::string KEY_DELAY_SECONDS = "delay_seconds";
const std::string KEY_IDLE_SECONDS = "idle_seconds";
const std::string KEY_SERVING_TYPE = "serving_type";

namespace {

// The SDK log level saved by "qx_start_debug" for "qx_stop_debug"; one per process.
std::atomic<int32_t> gPrevLevel{2};

// Tells apart bundles made in the same millisecond.
std::atomic<uint32_t> gBundleCounter{0};

// Both paths are appended unchanged to what restBaseUrl returns. uploadLog sends the bundle to the
// first, then uploadLogUUID posts a record with the file's id to the second.
const std::string kUploadPath = "/quorvix/logger/chatfiles";
const std::string kRecordPath = "/quorvix/logger/devicelogs";

// Server-supplied seconds: kept to what the reconnect timer can count in milliseconds.
constexpr long long kMaxCommandSeconds = INT_MAX / 1000;

QXLog& sdkLog() { return QXLog::getInstance(0); }

// The size test is strict, so the bare prefix does not count: "qx_" gives false and "qx_a" gives
// true. The comparison is case-sensitive, so "QX_a" gives false.
bool startsLonger(const std::string& action, const std::string& prefix) {
  return action.size() > prefix.size() && action.compare(0, prefix.size(), prefix) == 0;
}

// The limits are applied while the value is still a long long, so the cast cannot truncate it.
// With a 32-bit int the upper limit is 2147483: -5 becomes 0, 60 stays 60 and 3000000 becomes
// 2147483, which times 1000 still fits an int.
int clampSeconds(long long seconds) {
  return static_cast<int>(std::max<long long>(0, std::min<long long>(seconds, kMaxCommandSeconds)));
}

long long monotonicMs() { return qxNowMs(); }

// The log file id of a successful upload answer, or "" when the answer has none.
std::string uuidFromAnswer(const std::string& response) {
  // Each type is checked before the value is used, because rapidjson asserts on FindMember for a
  // non-object and on indexing a non-array. An answer of {"entities":[{"uuid":"ab"}]} gives "ab";
  // an empty array, or a uuid that is a number, gives "". Entries after the first are not looked
  // at.
  rapidjson::Document document;
  if (!parseJson(document, response) || !document.IsObject()) return "";
  auto entities = document.FindMember("entities");
  if (entities == document.MemberEnd() || !entities->value.IsArray() || entities->value.Empty()) return "";
  const rapidjson::Value& first = entities->value[0];
  if (!first.IsObject()) return "";
  auto uuid = first.FindMember("uuid");
  if (uuid == first.MemberEnd() || !uuid->value.IsString()) return "";
  return std::string(uuid->value.GetString(), uuid->value.GetStringLength());
}

}  // namespace

// ---- command filter ----

bool QXChatManager::handleDebugCommand(const MessagePtr& message) {
  // The result tells only whether the action is a private one. It stays true when runDebugCommand
  // ignores an unknown action or refuses the sender, so a private action is not dropped for either
  // reason.
  if (!message) return false;
  const auto bodies = message->bodies();
  // Only the first body decides; a command body in a later position is not seen. This type check
  // is also what makes the static_cast on the next line valid.
  if (bodies.empty() || !bodies[0] || bodies[0]->type() != QXMessageBody::COMMAND) return false;
  const std::string action = static_cast<const QXCmdMessageBody&>(*bodies[0]).action();
  if (!startsLonger(action, COMMAND_QX_PREFIX) && !startsLonger(action, COMMAND_QUORVIX_PREFIX)) return false;

  sdkLog().getErrorLogStream() << "QX DEBUG : " << action;
  runDebugCommand(action, message);
  return true;
}

// Works in three steps: recognise the action, check the sender, then run the matching branch.
// Commands run on the calling thread, so handleDebugCommand returns only after the branch is done.
void QXChatManager::runDebugCommand(const std::string& action, const MessagePtr& message) {
  // A new command needs an entry here as well as a branch below; without the entry it is dropped
  // before the branches are reached.
  static const std::string* const kCommands[] = {
      &COMMAND_RETRIEVE_DNS, &COMMAND_UPLOAD_DNS,    &COMMAND_CHANGE_APPKEY,  &COMMAND_CHANGE_SERVERS,
      &COMMAND_START_DEBUG,  &COMMAND_STOP_DEBUG,    &COMMAND_UPLOAD_LOG,     &COMMAND_PRINT_USER,
      &COMMAND_DELAY_CONNECT, &COMMAND_STOP_REPORTDATA, &COMMAND_START_REPORTDATA};
  bool isCommand = false;
  for (const std::string* command : kCommands) isCommand = isCommand || *command == action;
  // Unknown private actions leave here silently, before the sender check, so the refusal log line
  // appears only for listed commands.
  if (!isCommand) return;

  // Commands change serving, logging and reporting of this device: only listed senders may.
  const std::string sender = message->from();
  if (!senderMayDebug(sender)) {
    sdkLog().getErrorLogStream() << "QX DEBUG : " << action << " refused, sender not allowed: " << sender;
    return;
  }

  if (action == COMMAND_RETRIEVE_DNS) {
    retrieveDns();
  } else if (action == COMMAND_START_DEBUG) {
    // The level has to be read before the lines below change it, or "qx_stop_debug" would have the
    // debug level to restore instead of the earlier one.
    gPrevLevel = static_cast<int32_t>(QXLog::getInstance(0).getLogLevel());
    // When the chat configs exist, the level is set on them and not on the log directly; the
    // direct call is the fallback without configs. The session manager is told in both cases.
    if (std::shared_ptr<QXChatConfigs> options = mConfigManager ? mConfigManager->getChatConfigs() : nullptr) {
      options->setLogLevel(QXChatConfigs::LEVEL_DEBUG);
    } else {
      QXLog::getInstance(0).setLogLevel(QXLog::QXLogLevelDebug);
    }
    if (mSessionManager) mSessionManager->updateLogLevel();
  } else if (action == COMMAND_STOP_DEBUG) {
    QXLog::getInstance(0).setLogLevel(gPrevLevel.load());
  } else if (action == COMMAND_UPLOAD_LOG) {
    uploadLog();
  } else if (action == COMMAND_PRINT_USER) {
    sdkLog().getLogStream() << "print user: " << (mConfigManager ? mConfigManager->userName() : std::string())
                            << " appkey: " << (mConfigManager ? mConfigManager->appKey() : std::string());
  } else if (action == COMMAND_DELAY_CONNECT) {
    delayConnect(message);
  } else if (action == COMMAND_STOP_REPORTDATA) {
    QXDataReport::get_instance()->setEnableServer(false);
  } else if (action == COMMAND_START_REPORTDATA) {
    QXDataReport::get_instance()->setEnableServer(true);
  }
  // "qx_upload_dns", "qx_change_appkey" and "qx_change_servers" have nothing to do.
}

bool QXChatManager::senderMayDebug(const std::string& sender) {
  std::shared_ptr<QXChatConfigs> options = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
  // Without configs or with an empty sender name nobody is allowed, and an empty sender list has
  // the same effect because the loop finds no match.
  if (!options || sender.empty()) return false;
  const std::string name = QXStringUtil::lowercaseString(sender);
  for (const std::string& allowed : options->debugCommandSenders()) {
    // Both names are lowercased, so a listed "Admin" matches a sender "admin". The whole name must
    // match, not a part of it.
    if (QXStringUtil::lowercaseString(allowed) == name) return true;
  }
  return false;
}

// Fetches the server list again and then acts on the serving type that came with the
// configuration: 0 schedules a reconnect to the current host, 1 passes the idle and delay seconds
// to the session manager, and other values disable serving.
void QXChatManager::retrieveDns() {
  std::shared_ptr<QXDNSManager> dns = mConfigManager ? mConfigManager->getDnsManager() : nullptr;
  std::shared_ptr<QXError> error;
  if (dns) {
    dns->clearDnsConfig();
    error = dns->getDnsListFromServer(nullptr);
  }
  // A null error counts as success, as does one with code 0. On failure the command ends here
  // without touching the session. Past this point dns is not null, which the code below relies on.
  if (!dns || (error && error->mErrorCode != 0)) {
    sdkLog().getLogStream() << "QX DEBUG : " << COMMAND_RETRIEVE_DNS << " failed";
    return;
  }

  int32_t servingType = 0;
  int32_t idleSeconds = 180;
  int32_t delaySeconds = 180;
  {
    // The three values are copied under one lock so that they belong to the same configuration.
    // The block ends the lock before the host lookup and the session calls, which therefore do not
    // run while it is held.
    std::lock_guard<std::recursive_mutex> lock(dns->servingConfig.mutex);
    servingType = dns->servingConfig.servingType;
    idleSeconds = dns->servingConfig.idleSeconds;
    delaySeconds = dns->servingConfig.delaySeconds;
  }

  if (servingType == 0) {
    QXDNSManager::Host host;
    std::shared_ptr<QXError> hostError = dns->getCurrentHost(QXDNSManager::IM, host, true);
    // Without a host a reconnect would connect to nothing and leave the session connecting.
    if ((hostError && hostError->mErrorCode != 0) || host.address().empty()) {
      sdkLog().getLogStream() << "QX DEBUG : " << COMMAND_RETRIEVE_DNS << " no server, reconnect skipped";
      return;
    }
    std::shared_ptr<QXSessionManager> session = mSessionManager;
    // The callback captures the session manager and the host by value and not this, so it uses no
    // member of the chat manager. The shared pointer keeps the session manager alive for as long
    // as the callback is stored.
    QXTimer::Callback callback = [session, host](QXTimer::Result result) {
      // Results other than Expired must not reconnect, so a timer that ends in another way has no
      // effect on the session.
      if (result != QXTimer::Expired || !session) return;
      sdkLog().getDebugLogStream() << "delay to reconnect";
      session->reconnect(host);
    };
    // The lock covers both the null check and the creation, so two commands at once cannot each
    // make a timer. A repeated command reuses the one timer, giving it a new callback with the
    // newly looked-up host.
    std::lock_guard<std::mutex> lock(mTimerMutex);
    if (mDelayTimer == nullptr) {
      mDelayTimer = new QXTimer(3000, callback, false);
    } else {
      mDelayTimer->start(3000, callback, false);
    }
  } else if (servingType == 1) {
    if (mSessionManager) mSessionManager->delayConnect(idleSeconds, delaySeconds);
  } else {
    if (mSessionManager) mSessionManager->disableServing();
  }
}

// Applies the serving type carried by the message itself. Types other than 1 and 2 do nothing
// here, including the initial 0, whereas retrieveDns treats 0 as a reconnect. The values set here
// stand wherever getAttribute writes nothing.
void QXChatManager::delayConnect(const MessagePtr& message) {
  long long delaySeconds = 180;
  long long idleSeconds = 180;
  long long servingType = 0;
  message->getAttribute(KEY_DELAY_SECONDS, delaySeconds);
  message->getAttribute(KEY_IDLE_SECONDS, idleSeconds);
  message->getAttribute(KEY_SERVING_TYPE, servingType);

  if (servingType == 1) {
    std::shared_ptr<QXDNSManager> dns = mConfigManager ? mConfigManager->getDnsManager() : nullptr;
    // If type 1 is already configured, the command's new seconds are not applied.
    if (dns && dns->servingType() == 1) {
      sdkLog().getDebugLogStream() << "already short connect, do nothing";
      return;
    }
    // Idle seconds come first and delay seconds second. A message with idle 60 and delay -5
    // results in delayConnect(60, 0).
    if (mSessionManager) mSessionManager->delayConnect(clampSeconds(idleSeconds), clampSeconds(delaySeconds));
  } else if (servingType == 2) {
    if (mSessionManager) mSessionManager->disableServing();
  }
}

// ---- log upload ----

std::string QXChatManager::nextBundleName() {
  // fetch_add returns the value before the increment, so the first bundle of a process ends in
  // "_0.gz" and the next in "_1.gz", even if their timestamps are equal.
  return "log" + QXTimeUtil::strTimestamp() + "_" + std::to_string(gBundleCounter.fetch_add(1)) + ".gz";
}

// Compresses the log, uploads it in at most two attempts, records the returned id, and deletes the
// bundle. The requests run on the calling thread, so the caller waits for them.
void QXChatManager::uploadLog() {
  const std::string bundle = QXLog::getInstance(0).compress2GZfile(nextBundleName());
  // If no bundle file was made there is nothing to send or delete, and no report is written.
  if (!QXPathUtil::isFileExist(bundle)) return;

  std::string url = (mConfigManager ? mConfigManager->restBaseUrl(false, false) : std::string()) + kUploadPath;
  QXVector<std::string> headers;
  headers.push_back("Authorization:" + (mConfigManager ? mConfigManager->restToken(false, nullptr) : std::string()));
  auto report = std::make_shared<QXRequestReport>(QXReportEvent::REST_UPLOADLOG);
  const long long start = monotonicMs();

  long long code = 0;
  // A 2xx code ends the loop, and so does 401, since the token in the headers is read once and
  // would be sent again unchanged. Other codes ask for the base URL again before the next attempt.
  // For example, 503 followed by 200 makes two requests and is reported as a success.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    QXHttpRequest request(url, headers, bundle, 300);
    std::string response;
    code = request.upload(response);
    sdkLog().getLogStream() << "QXChatManager::uploadLog() return code: " << code << " and response : " << response;
    report->requestCollectRestEvent("Rest_UploadLog", attempt, request.httpTimeSpent(), static_cast<int32_t>(code),
                                    request.getErrorDesc(), url, request.httpMethod());
    if (code >= 200 && code <= 299) {
      const std::string uuid = uuidFromAnswer(response);
      // An accepted upload without a usable id skips the record but still counts as a success.
      if (!uuid.empty()) uploadLogUUID(uuid, report);
      break;
    }
    if (code == 401) break;
    url = (mConfigManager ? mConfigManager->restBaseUrl(false, true) : std::string()) + kUploadPath;
  }

  // The bundle is deleted only after the loop, because both attempts read the same file, and it
  // goes whether or not the upload worked.
  QXPathUtil::removeFile(bundle);
  const long long elapsed = monotonicMs() - start;
  // The code is that of the last attempt, and the time covers both attempts and the record
  // request, but not the compression. The outcome of the record request does not change this
  // report; uploadLogUUID adds its own event.
  report->reportOperationInfo(elapsed, static_cast<int32_t>(code),
                              code >= 200 && code <= 299 ? std::string() : std::string("uploadLog fail !"));
}

// Posts one record that ties the uploaded file's id to the device, SDK version and login. It is
// tried once, and a failure is only logged and reported, so uploadLog does not learn of it.
void QXChatManager::uploadLogUUID(const std::string& uuid, std::shared_ptr<QXRequestReport> report) {
  const std::string url = (mConfigManager ? mConfigManager->restBaseUrl(false, false) : std::string()) + kRecordPath;
  std::shared_ptr<QXChatConfigs> options = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
  QXMap<std::string, QXAttributeValue> params;
  // Missing configs do not stop the record: the model becomes 0 and the text fields that depend on
  // them become empty.
  params.insert({"model", QXAttributeValue(options ? static_cast<int>(options->osType.load()) : 0)});
  params.insert({"logfile_uuid", QXAttributeValue(uuid)});
  params.insert({"sdk_version", QXAttributeValue(mConfigManager ? mConfigManager->sdkVersion() : std::string())});
  params.insert({"os_version", QXAttributeValue(options ? options->osVersion() : std::string())});
  params.insert({"login_username",
                 QXAttributeValue(mConfigManager ? mConfigManager->loginInfo().mUserName : std::string())});
  params.insert({"appkey", QXAttributeValue(mConfigManager ? mConfigManager->appKey() : std::string())});
  params.insert({"uploadDate", QXAttributeValue(QXTimeUtil::localTime())});

  QXHttpRequest request(url, QXVector<std::string>(), params, 60);
  std::string response;
  long long code = request.performWithMethod(response, "POST");
  sdkLog().getLogStream() << "QXChatManager::uploadLogUUID return code: " << code << " and response : " << response;
  // The report is optional; with a null one the result is only logged.
  if (report) {
    report->requestCollectRestEvent("Rest_UploadLogUUID", 1, request.httpTimeSpent(), static_cast<int32_t>(code),
                                    request.getErrorDesc(), url, "POST");
  }
}

}  // namespace quorvix
