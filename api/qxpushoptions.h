#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plat {
class KeyedArchive;
}  // namespace plat

namespace quorvix {
class QXPushConfigs;
class QXSilentModeItem;
}  // namespace quorvix

namespace qxsdk {

// The user's push settings as last fetched from the server.
class QXPushOptions {
 public:
  bool silentModeEnabled() const { return silentModeEnabled_; }
  bool isNoDisturbEnable() const { return isNoDisturbEnable_; }
  const std::optional<std::string>& displayName() const { return displayName_; }
  int64_t displayStyle() const { return displayStyle_; }
  int64_t silentModeStart() const { return silentModeStart_; }
  int64_t silentModeEnd() const { return silentModeEnd_; }
  int64_t noDisturbingStartH() const { return noDisturbingStartH_; }
  int64_t noDisturbingEndH() const { return noDisturbingEndH_; }
  const std::optional<std::string>& nickname() const { return nickname_; }
  void setNickname(const std::optional<std::string>& nickname) { nickname_ = nickname; }
  int64_t noDisturbStatus() const { return noDisturbStatus_; }
  void setNoDisturbStatus(int64_t status) { noDisturbStatus_ = status; }
  void setIgnoredGroupIds(std::optional<std::vector<std::string>> ids) { ignoredGroupIds_ = std::move(ids); }
  void setIgnoreUsers(std::optional<std::vector<std::string>> ids) { ignoreUIds_ = std::move(ids); }

  // Every field from the record; a null record changes nothing.
  void updateWithCorePtr(const std::shared_ptr<quorvix::QXPushConfigs>& configs);
  // A new core record of the settings, its ignore lists empty.
  std::shared_ptr<quorvix::QXPushConfigs> toCorePtrWithoutIgnoredGroupIds() const;

  void saveIgnoredGroupIdsWithUserName(const std::string& userName) const;
  void saveIgnoredUIdsWithUserName(const std::string& userName) const;
  // Stores the ids joined with "," under "<user>_IgnoredGroupIds" / "<user>_IgnoredUIds" in the
  // user defaults; an empty list removes the entry. Nothing happens without a user or a list.
  static void saveIgnoredGroupIds(const std::optional<std::vector<std::string>>& ids, const std::string& userName);
  static void saveIgnoredUIds(const std::optional<std::vector<std::string>>& ids, const std::string& userName);

 private:
  std::optional<std::vector<std::string>> ignoredGroupIds_;
  std::optional<std::vector<std::string>> ignoreUIds_;
  bool silentModeEnabled_ = false;
  bool isNoDisturbEnable_ = false;
  std::optional<std::string> displayName_;
  int64_t displayStyle_ = 0;
  int64_t silentModeStart_ = -1;
  int64_t silentModeEnd_ = -1;
  int64_t noDisturbingStartH_ = -1;
  int64_t noDisturbingEndH_ = -1;
  std::optional<std::string> nickname_;
  int64_t noDisturbStatus_ = 2;
};

// A time of day; the core checks the ranges when a request is made.
class QXSilentModeTime {
 public:
  static constexpr const char* kClassName = "QXSilentModeTime";

  QXSilentModeTime(int32_t hours = 0, int32_t minutes = 0) : hours_(hours), minutes_(minutes) {}
  int32_t hours() const { return hours_; }
  int32_t minutes() const { return minutes_; }
  void setHours(int32_t hours) { hours_ = hours; }
  void setMinutes(int32_t minutes) { minutes_ = minutes; }

  // "hours" and "minutes" as 32-bit integers.
  void encodeWithCoder(plat::KeyedArchive& coder) const;
  static std::shared_ptr<QXSilentModeTime> initWithCoder(const plat::KeyedArchive& coder);

 private:
  int32_t hours_;
  int32_t minutes_;
};

// A silent-mode request: 0 by remind type (0 "ALL", 1 "AT", 2 "NONE"), 1 by duration in minutes,
// 2 by a daily interval.
class QXSilentModeParam {
 public:
  explicit QXSilentModeParam(int64_t paramType = 0) : paramType_(paramType) {}
  int64_t paramType() const { return paramType_; }
  int32_t silentModeDuration = 0;
  int64_t remindType = 0;
  std::shared_ptr<QXSilentModeTime> silentModeStartTime;
  std::shared_ptr<QXSilentModeTime> silentModeEndTime;

 private:
  int64_t paramType_;
};

// A silent-mode setting as the server reports it. Copies share the time objects.
class QXSilentModeResult {
 public:
  static constexpr const char* kClassName = "QXSilentModeResult";

  // Null for a null item.
  static std::shared_ptr<QXSilentModeResult> dateWithCorePtr(const std::shared_ptr<quorvix::QXSilentModeItem>& item);

  // Every field; the two types go as 32-bit integers and come back widened with their sign.
  void encodeWithCoder(plat::KeyedArchive& coder) const;
  static std::shared_ptr<QXSilentModeResult> initWithCoder(const plat::KeyedArchive& coder);

  bool isConversationRemindTypeEnabled = false;
  double expireTimestamp = 0;
  int64_t remindType = 0;
  std::shared_ptr<QXSilentModeTime> silentModeStartTime;
  std::shared_ptr<QXSilentModeTime> silentModeEndTime;
  std::string conversationID;
  int64_t conversationType = 0;
};

}  // namespace qxsdk
