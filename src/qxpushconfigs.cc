/*
 * Turns push settings into the parameters of an update and reads them back from the service's
 * JSON, beside a few helpers of the silent-mode types. Reading is lenient: text that is no JSON
 * object gives null, while a missing member or one of the wrong type leaves its field at the
 * default. Nothing here locks, so an object shared between threads needs its callers' own care.
 */
#include "src/qxpushconfigs.h"
#include "src/utils/qxjson.h"

#include <rapidjson/document.h>

namespace quorvix {

namespace {

bool hourInRange(int32_t hour) { return hour >= 0 && hour <= 24; }

}  // namespace

QXPushConfigs::QXPushConfigs() = default;
QXPushConfigs::~QXPushConfigs() = default;

// Unset values add no key: an empty name, a negative style or a negative status. A freshly made
// object therefore gives just the display style 0 and no-disturbing 0.
QXMap<std::string, QXAttributeValue> QXPushConfigs::toParametersWithoutIgnoredGroupIds() const {
    QXMap<std::string, QXAttributeValue> params;
    if (!mDisplayName.empty()) params.insert({PushNickname, QXAttributeValue(mDisplayName)});
    if (mDisplayStyle >= 0) params.insert({PushDisplayStyle, QXAttributeValue(static_cast<int>(mDisplayStyle))});
    if (mNoDisturbStatus >= 0) {
        params.insert({PushNoDisturbing, QXAttributeValue(mNoDisturbStatus != OFF ? 1 : 0)});
        if (mNoDisturbStatus == OFF) return params;
    }
    // The hours go out as a pair or not at all. 22 and 7 pass, since the start may be the later
    // one; 8 and 8, or an hour still at -1, drop both keys.
    if (hourInRange(mNoDisturbStartHour) && hourInRange(mNoDisturbEndHour) &&
        mNoDisturbStartHour != mNoDisturbEndHour) {
        params.insert({PushNoDisturbingStartH, QXAttributeValue(static_cast<int>(mNoDisturbStartHour))});
        params.insert({PushNoDisturbingEndH, QXAttributeValue(static_cast<int>(mNoDisturbEndHour))});
    }
    return params;
}

std::shared_ptr<QXPushConfigs> QXPushConfigs::pushConfigsFromString(const std::string& text) {
    if (text.empty()) return nullptr;
    rapidjson::Document doc;
    if (!parseJson(doc, text) || !doc.IsObject()) return nullptr;

    auto configs = std::make_shared<QXPushConfigs>();
    auto entities = doc.FindMember(PushEntity.c_str());
    // An answer without a usable first entity gives an object with defaults, not null, so callers
    // can tell it from unreadable text.
    if (entities == doc.MemberEnd() || !entities->value.IsArray() || entities->value.Empty()) return configs;
    const rapidjson::Value& entity = entities->value[0];
    if (!entity.IsObject() || entity.MemberCount() == 0) return configs;

    auto nickname = entity.FindMember(PushNickname.c_str());
    if (nickname != entity.MemberEnd() && nickname->value.IsString()) {
        configs->mDisplayName.assign(nickname->value.GetString(), nickname->value.GetStringLength());
    }
    auto style = entity.FindMember(PushDisplayStyle.c_str());
    if (style != entity.MemberEnd() && style->value.IsInt()) {
        configs->mDisplayStyle = static_cast<QXPushDisplayStyle>(style->value.GetInt());
    }
    auto noDisturb = entity.FindMember(PushNoDisturbing.c_str());
    if (noDisturb != entity.MemberEnd() && noDisturb->value.IsBool()) {
        if (noDisturb->value.GetBool()) {
            auto start = entity.FindMember(PushNoDisturbingStartH.c_str());
            if (start != entity.MemberEnd() && start->value.IsInt()) configs->mNoDisturbStartHour = start->value.GetInt();
            auto end = entity.FindMember(PushNoDisturbingEndH.c_str());
            if (end != entity.MemberEnd() && end->value.IsInt()) configs->mNoDisturbEndHour = end->value.GetInt();
            // The status is derived from the hours: 0 and 24 give ALL_DAY, 22 and 7 give
            // CUSTOM_HOURS, and so does a switch that is on without hours, which leaves both at
            // -1.
            configs->mNoDisturbStatus =
                (configs->mNoDisturbStartHour == 0 && configs->mNoDisturbEndHour == 24) ? ALL_DAY : CUSTOM_HOURS;
        } else {
            configs->mNoDisturbStatus = OFF;
        }
    }

    std::vector<std::string> groups;
    for (auto it = entity.MemberBegin(); it != entity.MemberEnd(); ++it) {
        std::string name(it->name.GetString(), it->name.GetStringLength());
        // The name must be longer than the prefix, so no empty group id is added.
        if (name.size() <= PushIgnoreGroupPrefix.size() || name.compare(0, PushIgnoreGroupPrefix.size(), PushIgnoreGroupPrefix) != 0) {
            continue;
        }
        if (!it->value.IsBool() || !it->value.GetBool()) continue;
        groups.push_back(name.substr(PushIgnoreGroupPrefix.size()));
    }
    if (!groups.empty()) configs->mIgnoredGroupIds = std::move(groups);

    auto users = entity.FindMember(PushIgnoredUsers.c_str());
    if (users != entity.MemberEnd() && users->value.IsArray()) {
        std::vector<std::string> ids;
        for (const auto& item : users->value.GetArray()) {
            if (item.IsString() && item.GetStringLength() > 0) ids.emplace_back(item.GetString(), item.GetStringLength());
        }
        if (!ids.empty()) configs->mIgnoredUserIds = std::move(ids);
    }
    return configs;
}

bool QXSilentModeTime::timeDataIegal(bool isHour, int32_t value) {
    // Compared as unsigned so a negative value fails.
    return static_cast<uint32_t>(value) <= (isHour ? 24u : 60u);
}

QXSilentModeParam::QXSilentModeParam() = default;
QXSilentModeParam::~QXSilentModeParam() = default;

QXSilentModeItem::QXSilentModeItem() = default;
QXSilentModeItem::~QXSilentModeItem() = default;

// New time objects are made, so a holder of the earlier ones keeps them unchanged. The
// conversation's id and type stay as they are.
void QXSilentModeItem::resultDefaultData() {
    expireTimestamp = 0;
    remindType = QXPushConfigs::DEFAULT;
    silentModeStartTime = std::make_shared<QXSilentModeTime>(0, 0);
    silentModeEndTime = std::make_shared<QXSilentModeTime>(0, 0);
}

}  // namespace quorvix
