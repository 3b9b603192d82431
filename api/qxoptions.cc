/*
 * Keeps the SDK's settings in process-wide objects, one per options type, and carries changes
 * through to the core's configs. A QXOptions setter stores the value in its own field and then,
 * once configs are attached, writes it to them as well, so settings can be made before the core
 * exists. The push options sit one layer above: while the client has an options object they read
 * from it and write to it, otherwise they use their own fields. Constructing QXOptions also moves
 * the work directory from its old place, before workPath() can create the new one.
 */
#include "api/qxoptions.h"

#include <filesystem>
#include <system_error>

#include "api/qxclient.h"
#include "api/qxlog.h"
#include "platform/backup_exclusion.h"
#include "platform/container.h"
#include "src/qxchatconfigs.h"

namespace qxsdk {

namespace {

const char kWorkDirectory[] = "TessellarSDK";

// One lock guards the slots of both options types. As a function-local static it is built on first
// use, so calls made during static initialization find it ready.
std::mutex& sharedMutex() {
  static std::mutex mutex;
  return mutex;
}

// The process-wide object of a kind, made once with the first non-empty key.
template <typename Options>
std::shared_ptr<Options>& sharedSlot() {
  // Each Options type gets its own static, so the two types never share an object. The reference
  // may be used only while sharedMutex() is held.
  static std::shared_ptr<Options> options;
  return options;
}

// Later keys are not compared or applied: after a first call with "a", a call with "b" returns the
// object set up with "a". Construction runs under the lock, which is not recursive, so neither the
// constructor nor setupAppkey may come back here.
template <typename Options>
std::shared_ptr<Options> sharedWithAppkey(const std::string& appkey) {
  if (appkey.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(sharedMutex());
  std::shared_ptr<Options>& slot = sharedSlot<Options>();
  if (!slot) {
    slot = std::make_shared<Options>();
    slot->setupAppkey(appkey);
  }
  return slot;
}

// Drops only the slot's reference: holders of the old object keep it, and the next call with a key
// makes a new one.
template <typename Options>
void resetShared() {
  std::lock_guard<std::mutex> lock(sharedMutex());
  sharedSlot<Options>().reset();
}

// The client's options object, which the push client options follow once it exists.
std::shared_ptr<QXOptions> clientOptions() { return QXClient::sharedClient()->options(); }

}  // namespace

// Migration has to come first: workPath() creates the new directory, and migration gives up once
// that exists.
QXOptions::QXOptions() { workPathMigrationTo354(); }

std::shared_ptr<QXOptions> QXOptions::optionsWithAppkey(const std::string& appkey) {
  return sharedWithAppkey<QXOptions>(appkey);
}

#ifdef QX_TESTING
void QXOptions::resetSharedForTesting() { resetShared<QXOptions>(); }
#endif

// Only swaps the pointer; values stored earlier are not copied into the new configs here.
void QXOptions::setClientConfigs(std::shared_ptr<quorvix::QXChatConfigs> configs) {
  std::lock_guard<std::mutex> lock(lock_);
  clientConfigs_ = std::move(configs);
}

// Returns a counted reference taken under the lock, so a caller can go on using these configs
// while another thread replaces them.
std::shared_ptr<quorvix::QXChatConfigs> QXOptions::clientConfigs() const {
  std::lock_guard<std::mutex> lock(lock_);
  return clientConfigs_;
}

// The lock is released before write runs, so write may use configs without blocking other users of
// lock_. With no configs attached nothing is written and the value stays in the option's field
// alone.
template <typename F>
void QXOptions::writeCore(F write) {
  if (std::shared_ptr<quorvix::QXChatConfigs> configs = clientConfigs()) write(*configs);
}

// Creates the parent directory but not the work directory itself: migration needs the parent for
// its rename and must still be able to see whether the target is there.
std::string QXOptions::workPathWithNotCreate() {
  const std::string support = plat::Container::applicationSupportDirectory();
  std::error_code ignored;
  if (!std::filesystem::exists(support, ignored)) std::filesystem::create_directories(support, ignored);
  return support + "/" + kWorkDirectory;
}

std::string QXOptions::workPath() {
  // Once computed, the path is returned without looking at the disk again, so a directory deleted
  // later is not recreated by this object.
  if (!workPath_.empty()) return workPath_;
  workPath_ = workPathWithNotCreate();
  std::error_code error;
  if (!std::filesystem::exists(workPath_, error)) {
    // A false result gets one more try. The error_code overloads report failure without throwing,
    // and the path is returned whatever the outcome.
    if (!std::filesystem::create_directories(workPath_, error)) std::filesystem::create_directories(workPath_, error);
  }
  plat::BackupExclusion::exclude(workPath_);
  return workPath_;
}

// Moves the directory whole or not at all; contents are never merged. Failures are logged and
// leave the old directory in place, and filesystem errors don't throw out of the constructor.
void QXOptions::workPathMigrationTo354() {
  const std::string old = plat::Container::root() + "/Documents/" + kWorkDirectory;
  std::error_code error;
  if (!std::filesystem::exists(old, error)) return;
  const std::string target = workPathWithNotCreate();
  // An existing target wins. Without this check, rename could replace an empty directory there.
  if (std::filesystem::exists(target, error)) {
    QXLog::log("workPathMigrationTo354 error:{target exists: " + target + "}");
    return;
  }
  std::filesystem::rename(old, target, error);
  if (error) {
    QXLog::log("workPathMigrationTo354 error:{" + error.message() + "}");
    return;
  }
  // Reached only after a successful rename, when the old path is normally gone already; remove_all
  // then removes nothing and reports no error.
  std::filesystem::remove_all(old, error);
}

// Server settings live in a nested private object that may be null; the value is then kept only in
// the field here.
void QXOptions::setEnableDnsConfig(bool value) {
  enableDnsConfig_ = value;
  writeCore([&](quorvix::QXChatConfigs& c) {
    if (auto p = c.privateConfigs()) p->enableDnsConfig = value;
  });
}

void QXOptions::setChatPort(int32_t value) {
  chatPort_ = value;
  writeCore([&](quorvix::QXChatConfigs& c) {
    if (auto p = c.privateConfigs()) p->chatPort = value;
  });
}

// None stays none in the field, so the getter can tell it from an empty text, while the core
// receives "" for both.
void QXOptions::setChatServer(const std::optional<std::string>& value) {
  chatServer_ = value;
  writeCore([&](quorvix::QXChatConfigs& c) {
    if (auto p = c.privateConfigs()) p->setChatServer(value.value_or(""));
  });
}

void QXOptions::setRestServer(const std::optional<std::string>& value) {
  restServer_ = value;
  writeCore([&](quorvix::QXChatConfigs& c) {
    if (auto p = c.privateConfigs()) p->setRestServer(value.value_or(""));
  });
}

// This flag is read and written under lock_, and it is not passed to the core configs.
bool QXOptions::isAutoLogin() const {
  std::lock_guard<std::mutex> lock(lock_);
  return isAutoLogin_;
}

void QXOptions::setIsAutoLogin(bool value) {
  std::lock_guard<std::mutex> lock(lock_);
  isAutoLogin_ = value;
}

// Defines a setter that fills the field first and then the core's counterpart, whose name may
// differ from the option's.
#define QX_OPTION_WRITES_THROUGH(setter, field, coreField) \
  void QXOptions::setter(bool value) {                     \
    field = value;                                         \
    writeCore([&](quorvix::QXChatConfigs& c) { c.coreField = value; }); \
  }

// Several options below come in pairs that write one core field, where the last write wins while
// each option keeps its own value. After setAutoDownloadThumbnail(true) and
// setIsAutoDownloadThumbnail(false), the core holds false but autoDownloadThumbnail_ is still
// true.
QX_OPTION_WRITES_THROUGH(setSortMessageByServerTime, sortMessageByServerTime_, sortMessageByServerTime)
QX_OPTION_WRITES_THROUGH(setEnableConsoleLog, enableConsoleLog_, enableConsoleLog)
QX_OPTION_WRITES_THROUGH(setUsingHttpsOnly, usingHttpsOnly_, usingHttpsOnly)
QX_OPTION_WRITES_THROUGH(setDeleteMessagesOnLeaveGroup, deleteMessagesOnLeaveGroup_, isDeleteMessagesWhenExitGroup)
QX_OPTION_WRITES_THROUGH(setDeleteMessagesOnLeaveChatroom, deleteMessagesOnLeaveChatroom_,
                         isDeleteMessagesWhenExitChatRoom)
QX_OPTION_WRITES_THROUGH(setCanChatroomOwnerLeave, canChatroomOwnerLeave_, isChatroomOwnerLeaveAllowed)
QX_OPTION_WRITES_THROUGH(setAutoAcceptGroupInvitation, autoAcceptGroupInvitation_, isAutoAcceptGroupInvitation)
QX_OPTION_WRITES_THROUGH(setAutoAcceptFriendInvitation, autoAcceptFriendInvitation_, isAutoAcceptFriendInvitation)
QX_OPTION_WRITES_THROUGH(setAutoDownloadThumbnail, autoDownloadThumbnail_, isAutoDownloadThumbnail)
QX_OPTION_WRITES_THROUGH(setEnableDeliveryAck, enableDeliveryAck_, enableDeliveryAck)
QX_OPTION_WRITES_THROUGH(setIsAutoTransferMessageAttachments, isAutoTransferMessageAttachments_,
                         isAutoTransferMessageAttachments)
QX_OPTION_WRITES_THROUGH(setIsDeleteMessagesWhenExitGroup, isDeleteMessagesWhenExitGroup_,
                         isDeleteMessagesWhenExitGroup)
QX_OPTION_WRITES_THROUGH(setIsDeleteMessagesWhenExitChatRoom, isDeleteMessagesWhenExitChatRoom_,
                         isDeleteMessagesWhenExitChatRoom)
QX_OPTION_WRITES_THROUGH(setIsChatroomOwnerLeaveAllowed, isChatroomOwnerLeaveAllowed_, isChatroomOwnerLeaveAllowed)
QX_OPTION_WRITES_THROUGH(setIsAutoAcceptGroupInvitation, isAutoAcceptGroupInvitation_, isAutoAcceptGroupInvitation)
QX_OPTION_WRITES_THROUGH(setIsAutoAcceptFriendInvitation, isAutoAcceptFriendInvitation_,
                         isAutoAcceptFriendInvitation)
QX_OPTION_WRITES_THROUGH(setIsAutoDownloadThumbnail, isAutoDownloadThumbnail_, isAutoDownloadThumbnail)
QX_OPTION_WRITES_THROUGH(setUsingHttps, usingHttps_, usingHttps)

#undef QX_OPTION_WRITES_THROUGH

void QXOptions::setLogLevel(int64_t value) {
  logLevel_ = value;
  writeCore([&](quorvix::QXChatConfigs& c) {
    c.setLogLevel(static_cast<quorvix::QXChatConfigs::QXLogLevel>(value));
  });
}

std::shared_ptr<QXPushClientOptions> QXPushClientOptions::optionsWithAppkey(const std::string& appkey) {
  return sharedWithAppkey<QXPushClientOptions>(appkey);
}

#ifdef QX_TESTING
void QXPushClientOptions::resetSharedForTesting() { resetShared<QXPushClientOptions>(); }
#endif

// The client's key takes precedence over the one this object was set up with.
std::string QXPushClientOptions::appkey() const {
  auto o = clientOptions();
  return o ? o->appkey() : appkey_;
}

// The client's options are looked up on each call, so the getter switches to them as soon as they
// exist. The setter always fills the local field too, but a value set before then is not copied to
// the client here: set chatServer to "x" early, and the getter later returns whatever the client
// holds. The second macro does the same for plain values.
#define QX_FOLLOWS_CLIENT(Type, getter, setter, field)        \
  Type QXPushClientOptions::getter() const {                  \
    auto o = clientOptions();                                 \
    return o ? Type(o->getter()) : field;                     \
  }                                                           \
  void QXPushClientOptions::setter(const Type& value) {       \
    field = value;                                            \
    if (auto o = clientOptions()) o->setter(value);           \
  }

QX_FOLLOWS_CLIENT(std::optional<std::string>, apnsCertName, setApnsCertName, apnsCertName_)
QX_FOLLOWS_CLIENT(std::optional<std::string>, chatServer, setChatServer, chatServer_)
QX_FOLLOWS_CLIENT(std::optional<std::string>, restServer, setRestServer, restServer_)

#undef QX_FOLLOWS_CLIENT

#define QX_FOLLOWS_CLIENT_VALUE(Type, getter, setter, field) \
  Type QXPushClientOptions::getter() const {                 \
    auto o = clientOptions();                                \
    return o ? o->getter() : field;                          \
  }                                                          \
  void QXPushClientOptions::setter(Type value) {             \
    field = value;                                           \
    if (auto o = clientOptions()) o->setter(value);          \
  }

QX_FOLLOWS_CLIENT_VALUE(int64_t, logLevel, setLogLevel, logLevel_)
QX_FOLLOWS_CLIENT_VALUE(bool, enableConsoleLog, setEnableConsoleLog, enableConsoleLog_)
QX_FOLLOWS_CLIENT_VALUE(bool, isAutoLogin, setIsAutoLogin, isAutoLogin_)
QX_FOLLOWS_CLIENT_VALUE(bool, enableZeb, setEnableZeb, enableZeb_)
QX_FOLLOWS_CLIENT_VALUE(bool, usingHttpsOnly, setUsingHttpsOnly, usingHttpsOnly_)
QX_FOLLOWS_CLIENT_VALUE(bool, enableDnsConfig, setEnableDnsConfig, enableDnsConfig_)
QX_FOLLOWS_CLIENT_VALUE(int32_t, chatPort, setChatPort, chatPort_)

#undef QX_FOLLOWS_CLIENT_VALUE

}  // namespace qxsdk
