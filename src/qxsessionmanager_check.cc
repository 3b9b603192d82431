// Service self-check and account creation of the session manager.
#include <rapidjson/document.h>

#include <chrono>

#include "protocol/uid.h"
#include "src/only_push/chatclient.h"
#include "src/only_push/qxattributevalue.h"
#include "src/qxconfigmanager.h"
#include "src/qxdatareport.h"
#include "src/qxreportevent.h"
#include "src/qxsessionmanager.h"
#include "src/utils/qxhttprequest.h"
#include "src/utils/qxjson.h"
#include "src/utils/qxclock.h"
#include "src/utils/qxlog.h"
#include "src/utils/qxutils.h"

namespace quorvix {

namespace {

// Runs one step of a service check per call, or registers a new account over REST, and reports the
// outcome as an error object. The account step only tests its input, while the server list, token
// and login steps go through the config manager and the chat client. The login step is a real
// login: it uses the session's own login mutex, login state and waits, and success leaves the user
// logged in. Account creation leaves that login state alone and tries at most two addresses.
QXLog& sdkLog() { return QXLog::getInstance(0); }

// Durations the session reports are read on the core clock, like its timers.
int64_t steadyMs() { return qxNowMs(); }

// The login step holds mLoginMutex for this whole wait, so other users of that mutex, such as
// onNetworkChanged, can be held up for 50 seconds.
constexpr long kCheckLoginWaitMs = 50000;
// Given to each request separately, so two failing attempts can take about twice this.
constexpr long kCreateAccountTimeoutSeconds = 40;

}  // namespace

std::shared_ptr<QXError> QXSessionManager::check(std::string userName, std::string password,
                                                 QXChatConfigs::CheckType checkType) {
  auto result = std::make_shared<QXError>(0, "No error");
  switch (checkType) {
    case QXChatConfigs::CHECK_ACCOUNT: {
      std::string appKey = mConfigManager->appKey();
      // The search starts at index 1, so something must stand before the '#': "org#app" passes
      // with the mark at index 3, while "#app" is refused. The first test that fails decides the
      // code.
      if (appKey.empty() || appKey.find('#', 1) == std::string::npos) {
        result->setErrorCode(100);
      } else if (userName.empty() || !QXStringUtil::regexUsername(userName)) {
        result->setErrorCode(101);
      } else if (password.empty()) {
        result->setErrorCode(102);
      }
      break;
    }
    case QXChatConfigs::CHECK_SERVER_LIST: {
      std::shared_ptr<QXDNSManager> dns = mConfigManager->getDnsManager();
      // Without a DNS manager the step ends with 304, the code scheduleReconnect also uses for
      // that case.
      result = dns ? dns->getDnsListFromServer(nullptr) : std::make_shared<QXError>(304, "");
      if (result->mErrorCode != 0) {
        sdkLog().getDebugLogStream() << "QXServiceChecker, Get DNS list from http server failed.";
      } else {
        sdkLog().getDebugLogStream() << "QXServiceChecker, Get DNS list from http server success.";
      }
      break;
    }
    case QXChatConfigs::CHECK_TOKEN: {
      int tokenResult = mConfigManager->fetchToken(userName, password, nullptr);
      if (tokenResult != 0) {
        sdkLog().getDebugLogStream() << "QXServiceChecker, Fetch token from server failed.";
      } else {
        sdkLog().getDebugLogStream() << "QXServiceChecker, Fetch token from server success.";
      }
      std::string key;
      int type = 0;
      // This outcome is only logged. The step answers with the token result alone, so a token code
      // of 0 stays 0 even when this fetch fails.
      int status = mConfigManager->fetchEncryptionInfo(key, type, nullptr);
      if (status != 0) {
        sdkLog().getDebugLogStream() << "QXServiceChecker, fetch encryption info from server failed status: "
                                     << status;
      } else {
        sdkLog().getDebugLogStream() << "QXServiceChecker, fetch encryption info from server success.";
      }
      mChatClient->setEncryptPublicKey(key);
      mChatClient->setEncryptType(static_cast<protocol::EncryptType>(type));
      result->setErrorCode(tokenResult);
      break;
    }
    case QXChatConfigs::CHECK_LOGIN: {
      // Serialised with login and logout, and never taken over a live session.
      std::lock_guard<std::recursive_mutex> loginLock(mLoginMutex);
      if (loginState() != 0) {
        // Any state but 0 means a login is active or under way: 200 tells the caller it is the
        // same user, 218 that it is another one.
        result->setErrorCode(userName == currentLoginUser() ? 200 : 218);
        break;
      }
      const std::string waitKey = loginWaitKey(mChatClient->beginLogin());
      setLoginUser(userName);
      mConfigManager->beginLoginInfo([&](QXConfigManager::LoginInfo& info) {
        info.mUserName = userName;
        info.mPassword = password;
      });

      QXDNSManager::Host host;
      std::shared_ptr<QXDNSManager> dns = mConfigManager->getDnsManager();
      if (dns) dns->getCurrentHost(QXDNSManager::IM, host, true);
      mChatClient->setPassword(ownAddress(userName), password);
      mChatClient->setServer(host.address(), host.port);

      // Set before connecting, because scheduleReconnect gives up at state 0 and a link that fails
      // during the wait would then not be retried.
      setLoginState(1);
      // Prepared before the connect starts, so an answer that comes before the wait begins is not
      // lost.
      mLoginWaits->prepare(waitKey);
      doConnect(nullptr, true);
      int value = 0;
      // Whatever notifies this key must not need mLoginMutex from another thread first, or the
      // wait runs to its limit.
      int outcome = mLoginWaits->wait(waitKey, value, kCheckLoginWaitMs);
      if (outcome == QXSessionWaits::NOTIFIED) {
        sdkLog().getDebugLogStream() << "QXServiceChecker, login success";
        // The session is kept, so a second login check for the same user returns 200.
        setLoginState(2);
      } else if (outcome == QXSessionWaits::TIMED_OUT) {
        sdkLog().getDebugLogStream() << "QXServiceChecker, login timeout";
        // Back to 0 first, so that a loss reported while the login is being ended arms no
        // reconnect.
        setLoginState(0);
        mChatClient->endLogin();
      } else {
        sdkLog().getDebugLogStream() << "QXServiceChecker, login cancelled";
        setLoginState(0);
        mChatClient->endLogin();
      }
      result = std::make_shared<QXError>(outcome, "");
      break;
    }
    default:
      // Not a step of the check.
      result->setErrorCode(1);
      break;
  }
  return result;
}

// Sends the name and password to the main address and, after a failure that names no known cause,
// once more to the backup. The call blocks until an attempt settles the result.
std::shared_ptr<QXError> QXSessionManager::createAccount(const std::string& userName, const std::string& password) {
  sdkLog().getDebugLogStream() << "QXSessionManager::createAccount()";
  // Normalised before the check, so the name tested is the name sent: " Alice " becomes "alice". A
  // refused name returns here without any request or report.
  std::string name = QXStringUtil::trimWhiteSpace(QXStringUtil::lowercaseString(userName));
  if (!QXStringUtil::regexUsername(name)) return std::make_shared<QXError>(101, "");

  std::string url = mConfigManager->restBaseUrl(true, false) + "/users";
  QXDataReport::get_instance()->setUid(userName);

  QXMap<std::string, QXAttributeValue> params;
  params.insert_or_assign("username", QXAttributeValue(name));
  params.insert_or_assign("password", QXAttributeValue(password));
  auto report = std::make_shared<QXRequestReport>(QXReportEvent::USER_CREATE);
  int64_t start = steadyMs();

  auto result = std::make_shared<QXError>(0, "");
  // If the first attempt gets a 500 with no known error text, the result is 208 and the backup
  // address is taken; a 201 from there then ends the loop with code 0.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    QXHttpRequest request(url, QXVector<std::string>(), params, kCreateAccountTimeoutSeconds);
    // Reset per attempt, otherwise a success on the backup would still return the first attempt's
    // 208.
    result = std::make_shared<QXError>(0, "");
    std::string response;
    long long status = request.perform(response);
    report->requestCollectRestEvent("Rest_CreateAccount", attempt, request.httpTimeSpent(),
                                    static_cast<int32_t>(status), request.getErrorDesc(), url, request.httpMethod());
    if (status >= 200 && status <= 299) {
      sdkLog().getDebugLogStream() << "http response: " << response;
      break;
    }
    sdkLog().getErrorLogStream() << "QXSessionManager::createAccount()" << " code: " << status
                                 << " http response: " << response;
    std::string error;
    std::string description;
    rapidjson::Document document;
    // A body that is not a JSON object leaves both texts empty, which leads to the general failure
    // below. The string checks matter because RapidJSON's GetString requires a string value.
    if (parseJson(document, response) && document.IsObject()) {
      auto it = document.FindMember("error");
      if (it != document.MemberEnd() && it->value.IsString()) error = it->value.GetString();
      it = document.FindMember("error_description");
      if (it != document.MemberEnd() && it->value.IsString()) description = it->value.GetString();
    }
    // Tested before the general argument error, so a reply that carries both gives 105 and not
    // 205. Like the two refusals below, it ends the loop without asking the backup.
    if (status == 400 && description == "USERNAME_TOO_LONG") {
      result = std::make_shared<QXError>(105, "USERNAME_TOO_LONG");
      break;
    }
    if (error == "illegal_argument") {
      result = std::make_shared<QXError>(205, "");
      break;
    }
    if (error == "duplicate_unique_property_exists") {
      result = std::make_shared<QXError>(203, "");
      break;
    }
    std::string text = request.getErrorDesc().empty() ? "Registration failed." : request.getErrorDesc();
    result = std::make_shared<QXError>(208, text);
    std::string backup = mConfigManager->restBaseUrl(true, true);
    // With no backup address the 208 just set is the final result.
    if (backup.empty()) break;
    url = backup + "/users";
  }
  // Reached by every way out of the loop; the time covers both attempts, and the code is that of
  // the last one.
  report->reportOperationInfo(steadyMs() - start, result->mErrorCode, result->mDescription);
  return result;
}

}  // namespace quorvix
