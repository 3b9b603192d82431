/*
 * Holds the library's settings in two process-wide objects: QXOptions, the full set the client is
 * started with, and QXPushClientOptions, the smaller set an application fills in. At start-up
 * QXPushClient reads the small object through its getters and writes each value into the full one,
 * over the defaults given here. A setting the small object lacks, such as autoDownloadThumbnail,
 * keeps what QXOptions holds. Accessors with a body here touch just their own field and take no
 * lock; the others are defined out of line.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvix {
// A forward declaration is enough to hold and pass on a shared_ptr, so users of this header need
// not include the core's headers. Code that looks inside the record must include its definition.
class QXChatConfigs;
}

namespace qxsdk {

// Every setting of the library with its default. Once the client has started it holds the
// core's options record, and each setter writes through to it so the running core sees changes.
class QXOptions {
 public:
  QXOptions();

  // The process-wide options object: made with the first non-empty key, then returned for any key.
  // Null for an empty key.
  static std::shared_ptr<QXOptions> optionsWithAppkey(const std::string& appkey);

  // The reference points into this object, so a later setupAppkey changes what its holder sees.
  // Copy the string to keep a value.
  const std::string& appkey() const { return appkey_; }
  // Changes the key of this one object. optionsWithAppkey makes no second object for a second key,
  // so asking it for another key is no substitute for this call.
  void setupAppkey(const std::string& appkey) { appkey_ = appkey; }
  void setClientConfigs(std::shared_ptr<quorvix::QXChatConfigs> configs);
  // Returns a shared_ptr by value, so the caller's copy keeps the record alive even if
  // setClientConfigs puts another in its place meanwhile.
  std::shared_ptr<quorvix::QXChatConfigs> clientConfigs() const;

  // <application support>/TessellarSDK, created when missing and kept out of backups, unless a path was set.
  std::string workPath();
  // Stored as given: the path is not checked and no directory is made here.
  void setWorkPath(const std::string& path) { workPath_ = path; }

  bool enableDnsConfig() const { return enableDnsConfig_; }
  void setEnableDnsConfig(bool value);
  int32_t chatPort() const { return chatPort_; }
  void setChatPort(int32_t value);
  // An empty optional means that no server was set, which stays distinct from a server set to an
  // empty string. The same holds for the other optional strings.
  const std::optional<std::string>& chatServer() const { return chatServer_; }
  void setChatServer(const std::optional<std::string>& value);
  const std::optional<std::string>& restServer() const { return restServer_; }
  void setRestServer(const std::optional<std::string>& value);
  const std::optional<std::string>& dnsURL() const { return dnsURL_; }
  // Kept in this object alone: this setter passes nothing to clientConfigs_. The same goes for the
  // other setters whose body is a plain assignment in this header.
  void setDnsURL(const std::optional<std::string>& value) { dnsURL_ = value; }

  bool isAutoLogin() const;
  void setIsAutoLogin(bool value);

  bool sortMessageByServerTime() const { return sortMessageByServerTime_; }
  void setSortMessageByServerTime(bool value);
  bool enableConsoleLog() const { return enableConsoleLog_; }
  void setEnableConsoleLog(bool value);
  bool usingHttpsOnly() const { return usingHttpsOnly_; }
  void setUsingHttpsOnly(bool value);
  bool deleteMessagesOnLeaveGroup() const { return deleteMessagesOnLeaveGroup_; }
  void setDeleteMessagesOnLeaveGroup(bool value);
  bool deleteMessagesOnLeaveChatroom() const { return deleteMessagesOnLeaveChatroom_; }
  void setDeleteMessagesOnLeaveChatroom(bool value);
  bool canChatroomOwnerLeave() const { return canChatroomOwnerLeave_; }
  void setCanChatroomOwnerLeave(bool value);
  bool autoAcceptGroupInvitation() const { return autoAcceptGroupInvitation_; }
  void setAutoAcceptGroupInvitation(bool value);
  bool autoAcceptFriendInvitation() const { return autoAcceptFriendInvitation_; }
  void setAutoAcceptFriendInvitation(bool value);
  bool autoDownloadThumbnail() const { return autoDownloadThumbnail_; }
  void setAutoDownloadThumbnail(bool value);
  bool enableRequireReadAck() const { return enableRequireReadAck_; }
  void setEnableRequireReadAck(bool value) { enableRequireReadAck_ = value; }
  bool enableDeliveryAck() const { return enableDeliveryAck_; }
  void setEnableDeliveryAck(bool value);
  bool isAutoTransferMessageAttachments() const { return isAutoTransferMessageAttachments_; }
  void setIsAutoTransferMessageAttachments(bool value);
  bool enableZeb() const { return enableZeb_; }
  void setEnableZeb(bool value) { enableZeb_ = value; }
  // Has a field of its own beside deleteMessagesOnLeaveGroup_, and each getter reads its own. The
  // pairs start with equal defaults, and agree later only as far as their setters keep them so.
  bool isDeleteMessagesWhenExitGroup() const { return isDeleteMessagesWhenExitGroup_; }
  void setIsDeleteMessagesWhenExitGroup(bool value);
  bool isDeleteMessagesWhenExitChatRoom() const { return isDeleteMessagesWhenExitChatRoom_; }
  void setIsDeleteMessagesWhenExitChatRoom(bool value);
  bool isChatroomOwnerLeaveAllowed() const { return isChatroomOwnerLeaveAllowed_; }
  void setIsChatroomOwnerLeaveAllowed(bool value);
  bool isAutoAcceptGroupInvitation() const { return isAutoAcceptGroupInvitation_; }
  void setIsAutoAcceptGroupInvitation(bool value);
  bool isAutoAcceptFriendInvitation() const { return isAutoAcceptFriendInvitation_; }
  void setIsAutoAcceptFriendInvitation(bool value);
  bool isAutoDownloadThumbnail() const { return isAutoDownloadThumbnail_; }
  void setIsAutoDownloadThumbnail(bool value);
  bool isSandboxMode() const { return isSandboxMode_; }
  void setIsSandboxMode(bool value) { isSandboxMode_ = value; }
  bool usingHttps() const { return usingHttps_; }
  void setUsingHttps(bool value);
  int64_t logLevel() const { return logLevel_; }
  void setLogLevel(int64_t value);
  const std::optional<std::string>& apnsCertName() const { return apnsCertName_; }
  void setApnsCertName(const std::optional<std::string>& value) { apnsCertName_ = value; }
  const std::optional<std::string>& pushKitCertName() const { return pushKitCertName_; }
  void setPushKitCertName(const std::optional<std::string>& value) { pushKitCertName_ = value; }

  // Moves an older <Documents>/TessellarSDK under application support.
  void workPathMigrationTo354();

#ifdef QX_TESTING
  // Exists only where QX_TESTING is defined, so the code that defines it and the code that calls
  // it must both be built with that macro.
  static void resetSharedForTesting();
#endif

 private:
  static std::string workPathWithNotCreate();
  // The body is not in this header, so only code that can see the definition can instantiate it. A
  // setter that uses it must therefore be defined out of line, next to that body.
  template <typename F>
  void writeCore(F write);

  std::string workPath_;
  bool enableDnsConfig_ = true;
  // No port number is negative, so -1 cannot be mistaken for a chosen port. A start through the
  // facade replaces it: a facade left at its defaults carries its 0 over.
  int32_t chatPort_ = -1;
  std::optional<std::string> chatServer_;
  std::optional<std::string> restServer_;
  std::optional<std::string> dnsURL_;
  // The facade's own default is false, and changeOptionsToQXOptions copies that over this one.
  // True therefore holds only while nothing has been copied in. usingHttpsOnly_ differs between
  // the two classes in the same way.
  bool isAutoLogin_ = true;
  bool sortMessageByServerTime_ = true;
  std::shared_ptr<quorvix::QXChatConfigs> clientConfigs_;
  // Mutable so that const members can lock it too.
  mutable std::mutex lock_;
  bool enableConsoleLog_ = false;
  bool usingHttpsOnly_ = true;
  bool deleteMessagesOnLeaveGroup_ = true;
  bool deleteMessagesOnLeaveChatroom_ = true;
  bool canChatroomOwnerLeave_ = true;
  bool autoAcceptGroupInvitation_ = true;
  bool autoAcceptFriendInvitation_ = false;
  bool autoDownloadThumbnail_ = true;
  bool enableRequireReadAck_ = true;
  bool enableDeliveryAck_ = false;
  bool isAutoTransferMessageAttachments_ = true;
  bool enableZeb_ = false;
  bool isDeleteMessagesWhenExitGroup_ = true;
  bool isDeleteMessagesWhenExitChatRoom_ = true;
  bool isChatroomOwnerLeaveAllowed_ = true;
  bool isAutoAcceptGroupInvitation_ = true;
  bool isAutoAcceptFriendInvitation_ = false;
  bool isAutoDownloadThumbnail_ = true;
  bool isSandboxMode_ = false;
  bool usingHttps_ = true;
  std::string appkey_;
  int64_t logLevel_ = 0;
  std::optional<std::string> apnsCertName_;
  std::optional<std::string> pushKitCertName_;
};

// The few settings the facade shows. Until the client has an options object they live here;
// afterwards they are read from and written through to the client's object.
class QXPushClientOptions {
 public:
  // The process-wide object, as for QXOptions; it starts with enableDnsConfig on.
  static std::shared_ptr<QXPushClientOptions> optionsWithAppkey(const std::string& appkey);

  std::string appkey() const;
  // Set the key before start-up: with an empty one the conversion to QXOptions gives null.
  void setupAppkey(const std::string& appkey) { appkey_ = appkey; }
  int64_t logLevel() const;
  void setLogLevel(int64_t value);
  // Returned by value, where QXOptions returns a reference: the string may come from this object
  // or from the client's, and the caller controls the lifetime of neither.
  std::optional<std::string> apnsCertName() const;
  void setApnsCertName(const std::optional<std::string>& value);
  bool enableConsoleLog() const;
  void setEnableConsoleLog(bool value);
  bool isAutoLogin() const;
  void setIsAutoLogin(bool value);
  bool enableZeb() const;
  void setEnableZeb(bool value);
  bool usingHttpsOnly() const;
  void setUsingHttpsOnly(bool value);
  bool enableDnsConfig() const;
  void setEnableDnsConfig(bool value);
  int32_t chatPort() const;
  void setChatPort(int32_t value);
  std::optional<std::string> chatServer() const;
  void setChatServer(const std::optional<std::string>& value);
  std::optional<std::string> restServer() const;
  void setRestServer(const std::optional<std::string>& value);

#ifdef QX_TESTING
  static void resetSharedForTesting();
#endif

 private:
  std::string appkey_;
  bool enableDnsConfig_ = true;  // set on by optionsWithAppkey, the only maker
  int32_t chatPort_ = 0;
  std::optional<std::string> chatServer_;
  std::optional<std::string> restServer_;
  bool enableConsoleLog_ = false;
  bool isAutoLogin_ = false;
  bool enableZeb_ = false;
  bool usingHttpsOnly_ = false;
  int64_t logLevel_ = 0;
  std::optional<std::string> apnsCertName_;
};

}  // namespace qxsdk
