#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvix {

// Network-state callback installed by the API layer; defined with the client.
class QXNetCallback;

// Servers of a private deployment, used when the fetched server list is off.
// Flags and numbers are atomics; texts are read and written through accessors
// under the record's mutex so a reader never sees a half-rewritten string.
class QXChatPrivateConfigs {
 public:
  QXChatPrivateConfigs() = default;
  QXChatPrivateConfigs(const QXChatPrivateConfigs&) = delete;
  QXChatPrivateConfigs& operator=(const QXChatPrivateConfigs&) = delete;
  virtual ~QXChatPrivateConfigs() = default;

  std::atomic<bool> enableDnsConfig{true};
  std::atomic<int32_t> chatPort{-1};

  std::string chatServer() const;
  void setChatServer(const std::string& value);
  std::string restServer() const;
  void setRestServer(const std::string& value);
  std::string resolverServer() const;
  void setResolverServer(const std::string& value);
  std::string chatDomain() const;
  void setChatDomain(const std::string& value);
  std::string groupDomain() const;
  void setGroupDomain(const std::string& value);
  std::string rtcUrlDomain() const;
  void setRtcUrlDomain(const std::string& value);

 private:
  std::string get(const std::string& field) const;
  void set(std::string& field, const std::string& value);

  mutable std::mutex mMutex;
  std::string mChatServer;
  std::string mRestServer;
  std::string mResolverServer;
  std::string mChatDomain;
  std::string mGroupDomain;
  std::string mRtcUrlDomain;
};

// The core's one options record. Written by the API layer while core threads
// read it: flags and numbers are atomics, texts and shared pointers go through
// accessors that copy under the record's mutex.
class QXChatConfigs {
 public:
  enum QXLogLevel : int32_t { LEVEL_DEBUG = 0, LEVEL_WARNING = 1, LEVEL_ERROR = 2 };
  enum OSType : int32_t { OS_IOS = 0, OS_ANDROID = 1, OS_LINUX = 2, OS_OSX = 3, OS_WIN = 4 };
  enum CheckType : int32_t { CHECK_ACCOUNT = 0, CHECK_SERVER_LIST = 1, CHECK_TOKEN = 2, CHECK_LOGIN = 3 };

  QXChatConfigs(const std::string& resourcePath, const std::string& workPath, const std::string& appKey,
                unsigned deviceId);
  QXChatConfigs(const QXChatConfigs&) = delete;
  QXChatConfigs& operator=(const QXChatConfigs&) = delete;
  virtual ~QXChatConfigs() = default;

  std::string resourcePath() const;
  void setResourcePath(const std::string& value);
  std::string workPath() const;
  void setWorkPath(const std::string& value);
  std::string logPath() const;
  void setLogPath(const std::string& value);
  std::string appdataPath() const;
  void setAppdataPath(const std::string& value);
  std::string appKey() const;
  void setAppKey(const std::string& value);

  std::atomic<uint32_t> deviceId{0};
  std::atomic<OSType> osType{OS_LINUX};

  std::string osVersion() const;
  void setOsVersion(const std::string& value);
  std::string sdkVersion() const;
  void setSdkVersion(const std::string& value);
  std::string clientResource() const;
  void setClientResource(const std::string& value);
  std::string deviceUuid() const;
  void setDeviceUuid(const std::string& value);
  std::string deviceName() const;
  void setDeviceName(const std::string& value);
  std::string serviceId() const;
  void setServiceId(const std::string& value);
  std::string deviceDid() const;
  void setDeviceDid(const std::string& value);

  std::shared_ptr<QXChatPrivateConfigs> privateConfigs() const;
  void setPrivateConfigs(std::shared_ptr<QXChatPrivateConfigs> value);

  std::atomic<bool> enableConsoleLog{false};
  std::atomic<bool> isSandboxMode{false};
  std::atomic<bool> isAutoAcceptFriendInvitation{false};
  std::atomic<bool> isAutoAcceptGroupInvitation{true};
  std::atomic<bool> enableDeliveryAck{false};
  std::atomic<bool> isDeleteMessagesWhenExitGroup{true};
  std::atomic<bool> isChatroomOwnerLeaveAllowed{true};
  std::atomic<bool> usingHttps{true};
  std::atomic<bool> isDeleteMessagesWhenExitChatRoom{true};
  std::atomic<bool> sortMessageByServerTime{true};
  std::atomic<bool> usingHttpsOnly{false};
  std::atomic<bool> isAutoTransferMessageAttachments{true};
  std::atomic<bool> isAutoDownloadThumbnail{true};
  std::atomic<bool> enableZeb{false};

  std::shared_ptr<QXNetCallback> netCallback() const;
  void setNetCallback(std::shared_ptr<QXNetCallback> callback);

  // Stores the level and applies it to the SDK log (not the message log).
  void setLogLevel(QXLogLevel level);
  QXLogLevel logLevel() const { return mLogLevel.load(); }

  std::string dnsURL() const;
  void setDnsURL(const std::string& value);
  std::string appId() const;
  void setAppId(const std::string& value);

  // User names whose remote debug commands may run; empty (the default): none runs.
  std::vector<std::string> debugCommandSenders() const;
  void setDebugCommandSenders(const std::vector<std::string>& senders);

 private:
  std::string get(const std::string& field) const;
  void set(std::string& field, const std::string& value);

  mutable std::mutex mMutex;
  std::string mResourcePath;
  std::string mWorkPath;
  std::string mLogPath;
  std::string mAppdataPath;
  std::string mAppKey;
  std::string mOsVersion;
  std::string mSdkVersion;
  std::string mClientResource;
  std::string mDeviceUuid;
  std::string mDeviceName;
  std::string mServiceId;
  std::string mDeviceDid;
  std::shared_ptr<QXChatPrivateConfigs> mPrivateConfigs;
  std::shared_ptr<QXNetCallback> mNetCallback;
  std::atomic<QXLogLevel> mLogLevel{LEVEL_DEBUG};
  std::string mDnsURL;
  std::string mAppId;
  std::vector<std::string> mDebugCommandSenders;
};

}  // namespace quorvix
