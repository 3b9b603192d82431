/*
 * Keeps the client's settings in memory and stores the typed part of them on disk as JSON. init()
 * installs the options record first, because the work and resource paths come from it, then loads
 * the file into mConfigs and lastly creates the DNS manager that the URL builders ask for hosts. A
 * save has two steps: a numbered snapshot is taken under the map's lock, then written under
 * mSaveMutex on the caller's thread or on the save queue. The login record has its own lock and a
 * number that moves on when a login begins or ends, so tokens that arrive late can be recognised
 * and dropped.
 */
#include "src/qxconfigmanager.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "protocol/uid.h"
#include "src/only_push/qxdatabase.h"
#include "src/qxconstants.h"
#include "src/qxdnsmanager.h"
#include "src/utils/qxjson.h"
#include "src/utils/qxlog.h"
#include "src/utils/qxutils.h"

namespace quorvix {

namespace {

const std::string kOsVersion = "unkown";
const std::string kDefaultGroupDomain = "conference.quorvix.io";

// Returns false only when the file cannot be opened, leaving text as it was. A file that opens but
// is empty gives true, and init() then does not look for the shipped copy.
bool readWholeFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

QXConfigManager::QXConfigManager(std::shared_ptr<QXDatabase> storage, std::shared_ptr<QXPathUtil> paths,
                                 std::shared_ptr<QXAPClientManagerInterface> apClient)
    : mPathUtil(std::move(paths)),
      mStorage(std::move(storage)),
      mApClient(std::move(apClient)),
      mSaveQueue(new QXTaskQueue(1, "ConfigSaveQueue", QXTaskQueue::AtExit::kFinishQueued), QXTaskQueue::destroy) {}

// Queued tasks use this object's locks and members, so they must have run before the members are
// destroyed.
QXConfigManager::~QXConfigManager() { waitForBackgroundSaves(); }

void QXConfigManager::onInit() {}

// Takes a fresh snapshot, whose number is higher than that of an earlier background save still
// queued, so the older one skips its write.
void QXConfigManager::onDestroy() { saveConfigs(); }

void QXConfigManager::setClock(std::function<int64_t()> clock) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mClock = std::move(clock);
}

int64_t QXConfigManager::now() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mClock) return mClock();
    return QXTimeUtil::intTimestamp();
}

// Until mDnsManager is set at the end, the URL builders return an empty string. Values from the
// file are merged into mConfigs, so a key that the file lacks keeps what it had.
void QXConfigManager::init(std::shared_ptr<QXChatConfigs> options) {
    std::shared_ptr<QXChatPrivateConfigs> priv = options ? options->privateConfigs() : nullptr;
    QXLog::getInstance(0).getLogStream() << "dns config mode is "
                                         << ((priv && priv->enableDnsConfig.load()) ? "1" : "0");
    updateChatConfigs(options);
    QXLog::getInstance(0).getDebugLogStream() << "QXConfigManager::init() ";

    std::string text;
    const std::string workFile = workPath() + "/" + CONFIG_FILE;
    if (!readWholeFile(workFile, text)) {
        // Copy the shipped file once; without a resource path there is nothing to copy.
        const std::string resource = resourcePath();
        if (!resource.empty() && readWholeFile(resource + "/" + CONFIG_FILE, text)) {
            writeConfigFile(workFile, text);
        }
    }

    if (text.empty()) {
        QXLog::getInstance(0).getLogStream() << "No config file, do nothing";
    } else {
        rapidjson::Document doc;
        // Nested values are skipped, never written back: any depth parses.
        if (parseJson(doc, text, 0) && doc.IsObject()) {
            for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
                std::string key(it->name.GetString(), it->name.GetStringLength());
                const rapidjson::Value& v = it->value;
                // The JSON type picks the stored type: 3 becomes an int, 3.0 a double and true a
                // bool.
                if (v.IsString()) {
                    setConfig(key, std::string(v.GetString(), v.GetStringLength()));
                } else if (v.IsBool()) {
                    setConfig(key, v.GetBool());
                } else if (v.IsInt()) {
                    setConfig(key, v.GetInt());
                } else if (v.IsDouble()) {
                    setConfig(key, v.GetDouble());
                } else {
                    QXLog::getInstance(0).getErrorLogStream()
                        << "Error: not supported type: " << static_cast<int>(v.GetType());
                }
            }
            DumpConfig();
        }
    }

    auto dns = std::make_shared<QXDNSManager>(this, mApClient);
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mDnsManager = dns;
}

void QXConfigManager::updateChatConfigs(std::shared_ptr<QXChatConfigs> options) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mChatConfigs = std::move(options);
}

// Hands out a shared pointer, so a caller's record stays alive even if updateChatConfigs()
// replaces it meanwhile. Take it once per operation to read related settings from the same record.
std::shared_ptr<QXChatConfigs> QXConfigManager::getChatConfigs() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mChatConfigs;
}

void QXConfigManager::updatePaths() {
    std::shared_ptr<QXChatConfigs> options = getChatConfigs();
    if (!options) return;
    auto paths = std::make_shared<QXPathUtil>(options->workPath(), options->logPath(), options->appdataPath());
    bool console = options->enableConsoleLog.load();
    QXLog::getInstance(0).setConsoleLog(console);
    QXLog::getInstance(1).setConsoleLog(console);
    QXLog::getInstance(0).setLogPath(paths->logPath());
    QXLog::getInstance(1).setLogPath(paths->logPath());
    QXLog::getInstance(0).getLogStream() << "QXConfigManager::onInit(): logPath: " << paths->logPath();
    mPathUtil = paths;
}

void QXConfigManager::removeConfig(const std::string& key) { mConfigs.erase(key); }

void QXConfigManager::clearConfigs() { mConfigs.clear(); }

bool QXConfigManager::writeConfigFile(const std::string& path, const std::string& text) {
    // Write a sibling temporary file and rename it over the target, so a crash
    // leaves either the old file or the new one.
    std::string tmpl = path + ".XXXXXX";
    // mkstemp replaces the six X characters in place, so it needs a writable, null-terminated
    // buffer. The name sits beside the target because rename is atomic only within one file
    // system.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return false;
    // mkstemp gives access to the owner only; the mode is widened before the rename puts the file
    // under its real name.
    bool ok = fchmod(fd, 0644) == 0;
    size_t done = 0;
    // write may take only part of the text: of 10000 bytes it might accept 4096, and the next
    // round then offers the remaining 5904. An interrupted call is repeated, while a result of 0
    // counts as failure so that the loop cannot spin.
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a power loss could leave the real name on
    // an incomplete file.
    ok = ok && fsync(fd) == 0;
    // close stands first in the expression so that the descriptor is released after a failure too.
    ok = (close(fd) == 0) && ok;
    if (ok) ok = rename(name.data(), path.c_str()) == 0;
    if (!ok) unlink(name.data());
    return ok;
}

std::pair<uint64_t, std::string> QXConfigManager::snapshotConfigs() {
    QXLog::getInstance(0).getDebugLogStream() << "saveConfigs()";
    rapidjson::StringBuffer buffer;
    uint64_t number;
    {
        rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
        std::lock_guard<std::recursive_mutex> lock(mConfigs.mutex());
        // Numbered under the same lock that freezes the map, so a higher number means a later
        // state of it.
        number = ++mLastSnapshot;
        writer.StartObject();
        for (auto it = mConfigs.begin(); it != mConfigs.end(); ++it) {
            writer.Key(it->first.c_str(), static_cast<rapidjson::SizeType>(it->first.size()));
            // A key needs a value for the JSON to stay valid, so an entry that cannot be written
            // becomes null, which init() skips on the next load.
            if (!it->second || !it->second->writeTo(writer)) writer.Null();
        }
        writer.EndObject();
    }
    std::string text(buffer.GetString(), buffer.GetSize());
    QXLog::getInstance(0).getDebugLogStream() << "write to config file: " << text;
    return {number, std::move(text)};
}

void QXConfigManager::writeSnapshot(uint64_t number, const std::string& text) {
    std::lock_guard<std::mutex> lock(mSaveMutex);
    // With snapshot 4 queued, a direct saveConfigs() may take number 5 and write it first. When 4
    // runs at last, 4 < 5 holds and it returns, so the older settings do not replace the newer
    // ones.
    if (number < mWrittenSnapshot) return;
    mWrittenSnapshot = number;
    writeConfigFile(workPath() + "/" + CONFIG_FILE, text);
}

void QXConfigManager::saveConfigs() {
    auto [number, text] = snapshotConfigs();
    writeSnapshot(number, text);
}

// The snapshot is taken on the calling thread, so settings changed after this call are not in it;
// only the disk write is deferred.
void QXConfigManager::saveConfigsInBackground() {
    auto snapshot = std::make_shared<std::pair<uint64_t, std::string>>(snapshotConfigs());
    mSaveQueue->addTask([this, snapshot] { writeSnapshot(snapshot->first, snapshot->second); });
}

void QXConfigManager::addBackgroundSave(std::function<void()> save) { mSaveQueue->addTask(std::move(save)); }

// Adds a marker task and waits for it; on the one-thread queue it runs after the tasks added
// before. Calling this from a task on that queue would deadlock, as its only thread would wait for
// itself.
void QXConfigManager::waitForBackgroundSaves() {
    // std::promise cannot be copied but a std::function must be, hence the shared pointer. It also
    // keeps the promise alive until set_value() has returned in the worker.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> written = done->get_future();
    mSaveQueue->addTask([done] { done->set_value(); });
    written.wait();
}

void QXConfigManager::DumpConfig() {
    std::lock_guard<std::recursive_mutex> lock(mConfigs.mutex());
    QXLog::getInstance(0).getDebugLogStream() << "----------------------begin of config----------------------";
    for (auto it = mConfigs.begin(); it != mConfigs.end(); ++it) {
        const std::shared_ptr<QXAttributeValue>& v = it->second;
        std::ostringstream value;
        if (v && v->is<int>()) {
            value << v->value<int>();
        } else if (v && v->is<bool>()) {
            value << (v->value<bool>() ? "1" : "0");
        } else if (v && v->is<double>()) {
            value << v->value<double>();
        } else if (v && v->is<std::string>()) {
            value << v->value<std::string>();
        } else {
            QXLog::getInstance(0).getErrorLogStream() << "Error: unkown type";
            continue;
        }
        QXLog::getInstance(0).getDebugLogStream() << "key: " << it->first << " value: " << value.str();
    }
    QXLog::getInstance(0).getDebugLogStream() << "----------------------end of config----------------------";
}

// The copy includes the login number, so user, password, token and number belong to one login.
// Calling userName() and then password() can straddle a change of login.
const QXConfigManager::LoginInfo QXConfigManager::loginInfo() const {
    std::lock_guard<std::mutex> lock(mLoginMutex);
    return mLoginInfo;
}

void QXConfigManager::editLoginInfo(const std::function<void(LoginInfo&)>& edit) {
    std::lock_guard<std::mutex> lock(mLoginMutex);
    edit(mLoginInfo);
}

void QXConfigManager::beginLoginInfo(const std::function<void(LoginInfo&)>& edit) {
    // After a token save that runs: the save belongs to the login this ends.
    std::lock_guard<std::mutex> saving(mTokenSaveMutex);
    std::lock_guard<std::mutex> lock(mLoginMutex);
    // A fetch begun under login 3 later calls storeToken() with 3; once the number here is 4, that
    // token is refused.
    ++mLoginInfo.mLogin;
    edit(mLoginInfo);
}

void QXConfigManager::clearLoginInfo() {
    beginLoginInfo([](LoginInfo& info) {
        info.mUserName.clear();
        info.mPassword.clear();
        info.mToken.clear();
        // Set to 0 and not -1: tokenOf() asks storage for a token only at -1, so an emptied record
        // does not pull one in.
        info.mTokenTime = 0;
    });
}

// The answer can be stale as soon as the lock is released. The queued token save therefore calls
// this with mTokenSaveMutex held, which the end of a login also needs.
bool QXConfigManager::loginLasts(uint64_t login) const {
    std::lock_guard<std::mutex> lock(mLoginMutex);
    return mLoginInfo.mLogin == login;
}

// When both locks are needed, mTokenSaveMutex comes before mLoginMutex, as in beginLoginInfo();
// the reverse order could deadlock.
bool QXConfigManager::storeToken(uint64_t login, const std::string& token, int64_t time, TokenSave save) {
    // Held through a save before return, so the login's end waits for it.
    std::unique_lock<std::mutex> saving(mTokenSaveMutex, std::defer_lock);
    if (save == TokenSave::kBeforeReturn) saving.lock();
    // Copied together with the login check, so the save below goes to the user whose login was
    // checked. The login lock is released before that save, so readers of the record do not wait
    // for the store.
    std::string user;
    {
        std::lock_guard<std::mutex> lock(mLoginMutex);
        if (mLoginInfo.mLogin != login) return false;
        mLoginInfo.mToken = token;
        mLoginInfo.mTokenTime = time;
        user = mLoginInfo.mUserName;
    }
    if (save == TokenSave::kQueued) saveTokenInBackground(login, user, token, time);
    if (save == TokenSave::kBeforeReturn && mStorage) mStorage->saveToken(user, token, time);
    return true;
}

std::string QXConfigManager::userName() const {
    std::lock_guard<std::mutex> lock(mLoginMutex);
    return mLoginInfo.mUserName;
}

std::string QXConfigManager::password() const {
    std::lock_guard<std::mutex> lock(mLoginMutex);
    return mLoginInfo.mPassword;
}

std::string QXConfigManager::resourcePath() const {
    auto options = getChatConfigs();
    return options ? options->resourcePath() : std::string();
}

std::string QXConfigManager::workPath() const {
    auto options = getChatConfigs();
    return options ? options->workPath() : std::string();
}

std::string QXConfigManager::appKey() const {
    auto options = getChatConfigs();
    return options ? options->appKey() : std::string();
}

bool QXConfigManager::sandbox() const {
    auto options = getChatConfigs();
    return options && options->isSandboxMode.load();
}

// A missing options record and an empty field both lead to the default. OSVersion(),
// clientResource(), chatDomain() and groupDomain() follow the same pattern.
std::string QXConfigManager::sdkVersion() const {
    auto options = getChatConfigs();
    std::string v = options ? options->sdkVersion() : std::string();
    return v.empty() ? MSYNC_VERSION : v;
}

std::string QXConfigManager::OSVersion() const {
    auto options = getChatConfigs();
    std::string v = options ? options->osVersion() : std::string();
    return v.empty() ? kOsVersion : v;
}

std::string QXConfigManager::clientResource() const {
    auto options = getChatConfigs();
    std::string v = options ? options->clientResource() : std::string();
    return v.empty() ? DEFAULT_RESOURCE : v;
}

std::string QXConfigManager::chatDomain() const {
    auto options = getChatConfigs();
    auto priv = options ? options->privateConfigs() : nullptr;
    std::string v = priv ? priv->chatDomain() : std::string();
    return v.empty() ? std::string(protocol::kDefaultChatDomain) : v;
}

std::string QXConfigManager::groupDomain() const {
    auto options = getChatConfigs();
    auto priv = options ? options->privateConfigs() : nullptr;
    std::string v = priv ? priv->groupDomain() : std::string();
    return v.empty() ? kDefaultGroupDomain : v;
}

std::string QXConfigManager::rtcUrlDomain() {
    auto options = getChatConfigs();
    auto priv = options ? options->privateConfigs() : nullptr;
    return priv ? priv->rtcUrlDomain() : std::string();
}

void QXConfigManager::setDeviceResource(const std::string& resource) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mDeviceResource = QXStringUtil::lowercaseString(resource);
    if (mChatConfigs) mChatConfigs->setClientResource(mDeviceResource);
}

std::string QXConfigManager::deviceResource() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mDeviceResource;
}

std::shared_ptr<QXDNSManager> QXConfigManager::getDnsManager() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mDnsManager;
}

bool QXConfigManager::servingDisabled() const {
    std::shared_ptr<QXDNSManager> dns = getDnsManager();
    return dns && dns->servingType() == 2;
}

// With the key org#app the result is /org/app. Only the first # is replaced, so a#b#c gives
// /a/b#c.
std::string QXConfigManager::appPath() const {
    // "org#app" becomes "org/app"; a key without '#' is used unchanged.
    std::string key = appKey();
    size_t hash = key.find('#');
    if (hash != std::string::npos) key[hash] = '/';
    return "/" + key;
}

std::string QXConfigManager::restBaseUrl(bool appendAppKeyPath, bool useBackup) {
    QXLog::getInstance(0).getDebugLogStream() << "restBaseUrl()";
    if (useBackup) QXLog::getInstance(0).getDebugLogStream() << "restBaseUrl(), using backup channel";
    std::shared_ptr<QXDNSManager> dns = getDnsManager();
    if (!dns) return "";
    QXDNSManager::Host host;
    std::shared_ptr<QXError> error = dns->getHostWithPriority(useBackup ? 2 : 1, QXDNSManager::REST, host, true);
    if (!error || error->mErrorCode != 0) return "";
    if (dns->servingType() == 2) return "";
    std::string url = host.toUrl();
    if (appendAppKeyPath) url += appPath();
    return url;
}

// Makes the same lookup as restBaseUrl() with useBackup set, so a change to one belongs in the
// other.
std::string QXConfigManager::restBackupUrl(bool appendAppKeyPath) {
    std::shared_ptr<QXDNSManager> dns = getDnsManager();
    if (!dns) return "";
    QXDNSManager::Host host;
    std::shared_ptr<QXError> error = dns->getHostWithPriority(2, QXDNSManager::REST, host, true);
    if (!error || error->mErrorCode != 0) return "";
    if (dns->servingType() == 2) return "";
    std::string url = host.toUrl();
    if (appendAppKeyPath) url += appPath();
    return url;
}

std::string QXConfigManager::monitorBaseUrl() {
    std::shared_ptr<QXDNSManager> dns = getDnsManager();
    if (!dns) return "";
    QXDNSManager::Host host;
    std::shared_ptr<QXError> error = dns->getCurrentHost(QXDNSManager::MONITOR, host, true);
    if (!error || error->mErrorCode != 0) return "";
    if (dns->servingType() == 2) return "";
    return host.toUrl();
}

// Does not test servingType() as restBaseUrl() does; fetchTokenForUser() asks servingDisabled()
// before it calls this.
std::string QXConfigManager::getHttpsRestBaseUrl(bool appendAppKeyPath, bool useBackup) {
    std::shared_ptr<QXDNSManager> dns = getDnsManager();
    if (!dns) return "";
    QXDNSManager::Host host;
    std::shared_ptr<QXError> error = dns->getHttpsHostWithPriority(host, useBackup ? 2 : 1, true);
    if (!error || error->mErrorCode != 0) return "";
    std::string url = host.toUrl();
    if (appendAppKeyPath) url += appPath();
    return url;
}

}  // namespace quorvix
