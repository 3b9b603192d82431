#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/only_push/qxattributevalue.h"
#include "src/qxconversation.h"
#include "src/utils/qxstl.h"

namespace quorvix {

// Keys of the user entity's push settings.
inline const std::string PushEntity = "entities";
inline const std::string PushNickname = "nickname";
inline const std::string PushDisplayStyle = "notification_display_style";
inline const std::string PushNoDisturbing = "notification_no_disturbing";
inline const std::string PushNoDisturbingStartH = "notification_no_disturbing_start";
inline const std::string PushNoDisturbingEndH = "notification_no_disturbing_end";
// One boolean member per ignored group: this prefix followed by the group id.
inline const std::string PushIgnoreGroupPrefix = "notification_ignore_";
inline const std::string PushIgnoredUsers = "notification_ignored_users";

// The user's push options as the service keeps them on the user entity.
class QXPushConfigs {
public:
    // Passed through unchanged; a negative style counts as unset.
    enum QXPushDisplayStyle : int32_t { SIMPLE_BANNER = 0, MESSAGE_SUMMARY = 1 };
    enum QXPushNoDisturbStatus : int32_t { ALL_DAY = 0, CUSTOM_HOURS = 1, OFF = 2 };
    enum QXPushRemindType : int32_t { DEFAULT = 0, ALL = 1, AT = 2, NONE = 3 };

    QXPushConfigs();
    virtual ~QXPushConfigs();

    std::string getDisplayName() const { return mDisplayName; }
    void setDisplayName(const std::string& name) { mDisplayName = name; }
    QXPushDisplayStyle getDisplayStyle() const { return mDisplayStyle; }
    void setDisplayStyle(QXPushDisplayStyle style) { mDisplayStyle = style; }
    // The no-disturb status.
    QXPushNoDisturbStatus getDisplayStatus() const { return mNoDisturbStatus; }
    void setDisplayStatus(QXPushNoDisturbStatus status) { mNoDisturbStatus = status; }
    int32_t getNoDisturbingStartHour() const { return mNoDisturbStartHour; }
    void setNoDisturbingStartHour(int32_t hour) { mNoDisturbStartHour = hour; }
    int32_t getNoDisturbingEndHour() const { return mNoDisturbEndHour; }
    void setNoDisturbingEndHour(int32_t hour) { mNoDisturbEndHour = hour; }
    std::vector<std::string> getIgnoreUIds() const { return mIgnoredUserIds; }
    void setIgnoreUIds(std::vector<std::string> ids) { mIgnoredUserIds = std::move(ids); }
    std::vector<std::string> getIgnoredGroupIds() const { return mIgnoredGroupIds; }
    void setIgnoredGroupIds(std::vector<std::string> ids) { mIgnoredGroupIds = std::move(ids); }

    // Parameters of the settings update; ignored users and groups are never part of it.
    QXMap<std::string, QXAttributeValue> toParametersWithoutIgnoredGroupIds() const;

    // Null when the text is no JSON object; otherwise defaults for whatever is missing.
    static std::shared_ptr<QXPushConfigs> pushConfigsFromString(const std::string& text);

private:
    std::string mDisplayName;
    QXPushDisplayStyle mDisplayStyle = SIMPLE_BANNER;
    QXPushNoDisturbStatus mNoDisturbStatus = OFF;
    int32_t mNoDisturbStartHour = -1;
    int32_t mNoDisturbEndHour = -1;
    std::vector<std::string> mIgnoredUserIds;
    std::vector<std::string> mIgnoredGroupIds;
};

enum QXSilentModeParamType : int32_t { REMIND_TYPE = 0, DURATION = 1, INTERVAL = 2 };

// A time of day.
class QXSilentModeTime {
public:
    QXSilentModeTime(int32_t hours, int32_t minutes) : hours(hours), minutes(minutes) {}

    // Hours 0..24 or minutes 0..60, both bounds included.
    static bool timeDataIegal(bool isHour, int32_t value);

    int32_t hours;
    int32_t minutes;
};

// One request to change a silent mode; only the field named by paramType is read.
class QXSilentModeParam {
public:
    QXSilentModeParam();
    virtual ~QXSilentModeParam();

    QXSilentModeParamType paramType = REMIND_TYPE;
    int32_t silentModeDuration = 0;  // minutes
    QXPushConfigs::QXPushRemindType remindType = QXPushConfigs::DEFAULT;
    std::shared_ptr<QXSilentModeTime> silentModeStartTime;
    std::shared_ptr<QXSilentModeTime> silentModeEndTime;
};

// The silent-mode state of the user or of one conversation as the service reports it.
class QXSilentModeItem {
public:
    QXSilentModeItem();
    virtual ~QXSilentModeItem();

    // The service's default: remind type DEFAULT, no expiry, both times 00:00.
    void resultDefaultData();

    int64_t expireTimestamp = 0;
    QXPushConfigs::QXPushRemindType remindType = QXPushConfigs::DEFAULT;
    std::shared_ptr<QXSilentModeTime> silentModeStartTime;
    std::shared_ptr<QXSilentModeTime> silentModeEndTime;
    std::string conversationId;
    QXConversation::QXConversationType conversationType = QXConversation::CHAT;
};

}  // namespace quorvix
