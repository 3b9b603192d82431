/*
 * Converts the core's push records into the SDK's own settings and silent-mode objects, and writes
 * settings back into a new core record. Ignore lists reach the user defaults only through the save
 * methods, which share one helper; updating the options changes them in memory alone. Silent-mode
 * results and their times also go to and from a keyed archive. Nothing here takes a lock, so
 * threads sharing one options object must be kept apart by its holder.
 */
#include "api/qxpushoptions.h"

#include "platform/container.h"
#include "platform/keyed_archive.h"
#include "src/qxpushconfigs.h"

namespace qxsdk {

namespace {

// No list and an empty list differ: no list leaves the stored entry as it was, an empty one clears
// it. For user "ann" and suffix "_IgnoredUIds", the ids "a" and "b" are stored as "a,b" under
// "ann_IgnoredUIds".
void saveList(const std::optional<std::vector<std::string>>& ids, const std::string& userName,
              const char* suffix) {
  if (userName.empty() || !ids) return;
  const std::string key = userName + suffix;
  plat::UserDefaults& defaults = plat::UserDefaults::standard();
  if (!ids->empty()) {
    std::string joined;
    for (const std::string& id : *ids) joined += (joined.empty() ? "" : ",") + id;
    defaults.setString(key, joined);
    defaults.synchronize();
    return;
  }
  // Removes and synchronizes only when a non-empty entry exists, so clearing an already clear list
  // writes nothing.
  std::optional<std::string> stored = defaults.string(key);
  if (stored && !stored->empty()) {
    defaults.remove(key);
    defaults.synchronize();
  }
}

}  // namespace

// The nickname is not taken from the record and keeps its value.
void QXPushOptions::updateWithCorePtr(const std::shared_ptr<quorvix::QXPushConfigs>& configs) {
  if (!configs) return;
  displayName_ = configs->getDisplayName();
  displayStyle_ = static_cast<uint32_t>(configs->getDisplayStyle());
  noDisturbStatus_ = static_cast<uint32_t>(configs->getDisplayStatus());
  // The silent-mode and no-disturbing fields are two names for the same values, so each pair must
  // be set together.
  silentModeStart_ = noDisturbingStartH_ = configs->getNoDisturbingStartHour();
  silentModeEnd_ = noDisturbingEndH_ = configs->getNoDisturbingEndHour();
  // Every status except OFF counts as enabled.
  silentModeEnabled_ = isNoDisturbEnable_ = configs->getDisplayStatus() != quorvix::QXPushConfigs::OFF;
  setIgnoredGroupIds(configs->getIgnoredGroupIds());
  setIgnoreUsers(configs->getIgnoreUIds());
}

// The status comes from noDisturbStatus_, not from the enabled flags, so a value given to
// setNoDisturbStatus reaches the record while those flags stay unchanged. Hours never fetched go
// out as -1, and a missing display name as an empty string.
std::shared_ptr<quorvix::QXPushConfigs> QXPushOptions::toCorePtrWithoutIgnoredGroupIds() const {
  auto configs = std::make_shared<quorvix::QXPushConfigs>();
  configs->setDisplayName(displayName_.value_or(""));
  configs->setDisplayStyle(static_cast<quorvix::QXPushConfigs::QXPushDisplayStyle>(displayStyle_));
  configs->setDisplayStatus(static_cast<quorvix::QXPushConfigs::QXPushNoDisturbStatus>(noDisturbStatus_));
  configs->setNoDisturbingStartHour(static_cast<int32_t>(silentModeStart_));
  configs->setNoDisturbingEndHour(static_cast<int32_t>(silentModeEnd_));
  return configs;
}

void QXPushOptions::saveIgnoredGroupIdsWithUserName(const std::string& userName) const {
  saveIgnoredGroupIds(ignoredGroupIds_, userName);
}

void QXPushOptions::saveIgnoredUIdsWithUserName(const std::string& userName) const {
  saveIgnoredUIds(ignoreUIds_, userName);
}

void QXPushOptions::saveIgnoredGroupIds(const std::optional<std::vector<std::string>>& ids,
                                        const std::string& userName) {
  saveList(ids, userName, "_IgnoredGroupIds");
}

void QXPushOptions::saveIgnoredUIds(const std::optional<std::vector<std::string>>& ids,
                                    const std::string& userName) {
  saveList(ids, userName, "_IgnoredUIds");
}

std::shared_ptr<QXSilentModeResult> QXSilentModeResult::dateWithCorePtr(
    const std::shared_ptr<quorvix::QXSilentModeItem>& item) {
  if (!item) return nullptr;
  auto result = std::make_shared<QXSilentModeResult>();
  result->conversationID = item->conversationId;
  result->conversationType = static_cast<uint32_t>(item->conversationType);
  result->expireTimestamp = static_cast<double>(item->expireTimestamp);
  // Core values 1 to 3 become 0 to 2, so 2 gives remindType 1 with the flag set. Anything else
  // gives 0 with the flag clear; since 0 is also a real type, readers must check the flag first.
  const int32_t remind = item->remindType;
  result->isConversationRemindTypeEnabled = remind >= 1 && remind <= 3;
  result->remindType = result->isConversationRemindTypeEnabled ? remind - 1 : 0;
  // An absent time stays null, which keeps it distinct from midnight, 0:00.
  if (item->silentModeStartTime) {
    result->silentModeStartTime = std::make_shared<QXSilentModeTime>(item->silentModeStartTime->hours,
                                                                     item->silentModeStartTime->minutes);
  }
  if (item->silentModeEndTime) {
    result->silentModeEndTime =
        std::make_shared<QXSilentModeTime>(item->silentModeEndTime->hours, item->silentModeEndTime->minutes);
  }
  return result;
}

// The key strings must match those in initWithCoder, or a field is lost on reading.
void QXSilentModeResult::encodeWithCoder(plat::KeyedArchive& coder) const {
  coder.encodeInt32("remindType", static_cast<int32_t>(remindType));
  coder.encodeDouble("expireTimestamp", expireTimestamp);
  coder.encodeObject("silentModeStartTime", silentModeStartTime);
  coder.encodeObject("silentModeEndTime", silentModeEndTime);
  coder.encodeString("conversationID", conversationID);
  coder.encodeInt32("conversationType", static_cast<int32_t>(conversationType));
  coder.encodeBool("isConversationRemindTypeEnabled", isConversationRemindTypeEnabled);
}

std::shared_ptr<QXSilentModeResult> QXSilentModeResult::initWithCoder(const plat::KeyedArchive& coder) {
  auto result = std::make_shared<QXSilentModeResult>();
  result->remindType = coder.decodeInt32("remindType");
  result->expireTimestamp = coder.decodeDouble("expireTimestamp");
  result->silentModeStartTime = coder.decodeObject<QXSilentModeTime>("silentModeStartTime");
  result->silentModeEndTime = coder.decodeObject<QXSilentModeTime>("silentModeEndTime");
  // A missing id is read as an empty string, because the field cannot hold "none".
  result->conversationID = coder.decodeString("conversationID").value_or("");
  result->conversationType = coder.decodeInt32("conversationType");
  result->isConversationRemindTypeEnabled = coder.decodeBool("isConversationRemindTypeEnabled");
  return result;
}

void QXSilentModeTime::encodeWithCoder(plat::KeyedArchive& coder) const {
  coder.encodeInt32("hours", hours_);
  coder.encodeInt32("minutes", minutes_);
}

std::shared_ptr<QXSilentModeTime> QXSilentModeTime::initWithCoder(const plat::KeyedArchive& coder) {
  return std::make_shared<QXSilentModeTime>(coder.decodeInt32("hours"), coder.decodeInt32("minutes"));
}

}  // namespace qxsdk
