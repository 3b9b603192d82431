/*
 * Implements the locked accessors of the two option records, which let API threads change settings
 * while core threads read them. Each text getter and setter goes through its record's get or set
 * helper, which copies the string under that record's mutex. The two records have separate
 * mutexes, so locking one does not hold up the other. Shared pointers and the sender list are
 * copied in the same way, while the log level is an atomic that is also pushed to QXLog.
 */
#include "src/qxchatconfigs.h"

#include "src/utils/qxlog.h"

namespace quorvix {

// The field must be a member of this record, since mMutex guards nothing else. It arrives by
// reference, so no characters are read before the lock is held, and the returned copy is complete
// before the guard releases it.
std::string QXChatPrivateConfigs::get(const std::string& field) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return field;
}

// Each call locks on its own, so a group of settings is not changed as one: a reader between
// setChatServer and setChatDomain sees the new server with the old domain. The mutex is not
// recursive, so neither helper may be called while it is held.
void QXChatPrivateConfigs::set(std::string& field, const std::string& value) {
  std::lock_guard<std::mutex> lock(mMutex);
  field = value;
}

std::string QXChatPrivateConfigs::chatServer() const { return get(mChatServer); }
void QXChatPrivateConfigs::setChatServer(const std::string& value) { set(mChatServer, value); }

std::string QXChatPrivateConfigs::restServer() const { return get(mRestServer); }
void QXChatPrivateConfigs::setRestServer(const std::string& value) { set(mRestServer, value); }

std::string QXChatPrivateConfigs::resolverServer() const { return get(mResolverServer); }
void QXChatPrivateConfigs::setResolverServer(const std::string& value) { set(mResolverServer, value); }

std::string QXChatPrivateConfigs::chatDomain() const { return get(mChatDomain); }
void QXChatPrivateConfigs::setChatDomain(const std::string& value) { set(mChatDomain, value); }

std::string QXChatPrivateConfigs::groupDomain() const { return get(mGroupDomain); }
void QXChatPrivateConfigs::setGroupDomain(const std::string& value) { set(mGroupDomain, value); }

std::string QXChatPrivateConfigs::rtcUrlDomain() const { return get(mRtcUrlDomain); }
void QXChatPrivateConfigs::setRtcUrlDomain(const std::string& value) { set(mRtcUrlDomain, value); }

// In deviceId(deviceId) the outer name is the member and the inner one the parameter. The private
// record is created here, so privateConfigs() is non-null from the start, until a caller sets
// null.
QXChatConfigs::QXChatConfigs(const std::string& resourcePath, const std::string& workPath,
                             const std::string& appKey, unsigned deviceId)
    : deviceId(deviceId),
      mResourcePath(resourcePath),
      mWorkPath(workPath),
      mAppKey(appKey),
      mPrivateConfigs(std::make_shared<QXChatPrivateConfigs>()) {}

// Follows the same rule as the private record's helper, but under this record's own mutex.
std::string QXChatConfigs::get(const std::string& field) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return field;
}

void QXChatConfigs::set(std::string& field, const std::string& value) {
  std::lock_guard<std::mutex> lock(mMutex);
  field = value;
}

std::string QXChatConfigs::resourcePath() const { return get(mResourcePath); }
void QXChatConfigs::setResourcePath(const std::string& value) { set(mResourcePath, value); }

std::string QXChatConfigs::workPath() const { return get(mWorkPath); }
void QXChatConfigs::setWorkPath(const std::string& value) { set(mWorkPath, value); }

std::string QXChatConfigs::logPath() const { return get(mLogPath); }
void QXChatConfigs::setLogPath(const std::string& value) { set(mLogPath, value); }

std::string QXChatConfigs::appdataPath() const { return get(mAppdataPath); }
void QXChatConfigs::setAppdataPath(const std::string& value) { set(mAppdataPath, value); }

std::string QXChatConfigs::appKey() const { return get(mAppKey); }
void QXChatConfigs::setAppKey(const std::string& value) { set(mAppKey, value); }

std::string QXChatConfigs::osVersion() const { return get(mOsVersion); }
void QXChatConfigs::setOsVersion(const std::string& value) { set(mOsVersion, value); }

std::string QXChatConfigs::sdkVersion() const { return get(mSdkVersion); }
void QXChatConfigs::setSdkVersion(const std::string& value) { set(mSdkVersion, value); }

std::string QXChatConfigs::clientResource() const { return get(mClientResource); }
void QXChatConfigs::setClientResource(const std::string& value) { set(mClientResource, value); }

std::string QXChatConfigs::deviceUuid() const { return get(mDeviceUuid); }
void QXChatConfigs::setDeviceUuid(const std::string& value) { set(mDeviceUuid, value); }

std::string QXChatConfigs::deviceName() const { return get(mDeviceName); }
void QXChatConfigs::setDeviceName(const std::string& value) { set(mDeviceName, value); }

std::string QXChatConfigs::serviceId() const { return get(mServiceId); }
void QXChatConfigs::setServiceId(const std::string& value) { set(mServiceId, value); }

std::string QXChatConfigs::deviceDid() const { return get(mDeviceDid); }
void QXChatConfigs::setDeviceDid(const std::string& value) { set(mDeviceDid, value); }

std::string QXChatConfigs::dnsURL() const { return get(mDnsURL); }
void QXChatConfigs::setDnsURL(const std::string& value) { set(mDnsURL, value); }

std::string QXChatConfigs::appId() const { return get(mAppId); }
void QXChatConfigs::setAppId(const std::string& value) { set(mAppId, value); }

std::vector<std::string> QXChatConfigs::debugCommandSenders() const {
  std::lock_guard<std::mutex> lock(mMutex);
  // Returns a copy of the whole list, so the caller can walk it without the lock while a setter
  // replaces the original.
  return mDebugCommandSenders;
}

void QXChatConfigs::setDebugCommandSenders(const std::vector<std::string>& senders) {
  std::lock_guard<std::mutex> lock(mMutex);
  mDebugCommandSenders = senders;
}

// The lock covers only the copying of the pointer. A caller that keeps the result goes on using
// that record even after setPrivateConfigs has installed another, so fetch it again to see a
// replacement.
std::shared_ptr<QXChatPrivateConfigs> QXChatConfigs::privateConfigs() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mPrivateConfigs;
}

void QXChatConfigs::setPrivateConfigs(std::shared_ptr<QXChatPrivateConfigs> value) {
  std::lock_guard<std::mutex> lock(mMutex);
  mPrivateConfigs = std::move(value);
}

std::shared_ptr<QXNetCallback> QXChatConfigs::netCallback() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mNetCallback;
}

void QXChatConfigs::setNetCallback(std::shared_ptr<QXNetCallback> callback) {
  // Declared before the locked block so that it outlives the lock. If the old callback's
  // destructor called an accessor of this record while mMutex was held, it would deadlock.
  std::shared_ptr<QXNetCallback> old;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    old.swap(mNetCallback);
    // The swap has left mNetCallback empty, so this assignment destroys nothing while the lock is
    // held.
    mNetCallback = std::move(callback);
  }
  // The old callback is released outside the lock: its destructor is foreign code.
}

void QXChatConfigs::setLogLevel(QXLogLevel level) {
  // The atomic serves logLevel() without the mutex. The constructor does not push its default to
  // the log, so the log's level follows this record only once this method has been called.
  mLogLevel.store(level);
  QXLog::getInstance(0).setLogLevel(static_cast<int>(level));
}

}  // namespace quorvix
