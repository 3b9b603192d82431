// Silent modes, notification language, push template: requests below the user entity.
#include <cctype>
#include <climits>

#include "src/qxconfigmanager.h"
#include "src/qxconstants.h"
#include "src/qxpushmanager.h"
#include "src/utils/qxjson.h"
#include "src/utils/qxlog.h"
#include "src/utils/qxutils.h"

namespace quorvix {

namespace {

// Both end in a slash because the encoded id is appended directly. They are suffixes, not full
// paths: _pushConfigBaseRequest places them below the entity path of the logged-in user.
const std::string kUserPath = "/notification/user/";
const std::string kGroupPath = "/notification/chatgroup/";

// Reads a decimal the way atoi does, without its overflow: leading white space
// and a sign are accepted and the number ends at the first other character.
int32_t leadingInt(const std::string& text) {
    // A text without leading digits gives 0, so this function cannot report bad input; a caller
    // has to check the range of the result. For example "08" gives 8, " -12x" gives -12 and ""
    // gives 0.
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    // The sign is consumed here whether it is plus or minus, so the digit loop starts behind it.
    // Only one sign is taken: in "+-5" the loop stops at the minus and the result is 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // The cap is one above INT_MAX so that the magnitude of INT_MIN can still be held until
        // the sign is applied. Capping after each digit also keeps the next multiplication by ten
        // far inside 64 bits, however long the text is. "4294967297" ends at 2147483648 here and
        // leaves as 2147483647 instead of wrapping round to 1.
        if (value > static_cast<int64_t>(INT_MAX) + 1) value = static_cast<int64_t>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    // Only a positive number can still be one too large at this point; a negative one stops at
    // -2147483648, which fits.
    if (value > INT_MAX) value = INT_MAX;
    return static_cast<int32_t>(value);
}

// Dots are unreserved characters, so encodeComponent leaves "." and ".." as they are. As path
// segments they mean the current and the parent level, and a URL normaliser would drop them and
// address another resource. Ids that merely contain dots, such as "a.b" or "...", pass.
bool isPathId(const std::string& id) { return id != "." && id != ".."; }

}  // namespace

// The user-wide setting has no level above it to fall back on, so DEFAULT goes out as "ALL" there,
// while a conversation sends "DEFAULT". The user-wide calls apply the same rule to answers by
// turning DEFAULT back into ALL.
std::string QXPushManager::_changeRemindTypeToString(QXPushConfigs::QXPushRemindType remindType, bool userWide) {
    switch (remindType) {
        case QXPushConfigs::DEFAULT: return userWide ? "ALL" : "DEFAULT";
        case QXPushConfigs::ALL: return "ALL";
        case QXPushConfigs::AT: return "AT";
        case QXPushConfigs::NONE: return "NONE";
    }
    // Reached only by a value outside the four cases, for instance an integer cast to the enum.
    return "";
}

// The comparison is exact and case-sensitive. Any other text, "DEFAULT" and the empty string
// included, gives DEFAULT and no error, so an unknown type in an answer does not fail the whole
// answer.
QXPushConfigs::QXPushRemindType QXPushManager::_changeStringToRemindType(const std::string& text) {
    if (text == "ALL") return QXPushConfigs::ALL;
    if (text == "AT") return QXPushConfigs::AT;
    if (text == "NONE") return QXPushConfigs::NONE;
    return QXPushConfigs::DEFAULT;
}

// Requires a non-null time, which _parseSilentModeParam checks before it calls. Each number is
// padded to two digits, so 8 hours and 5 minutes give "08:05". The range is not checked here
// either.
std::string QXPushManager::_changeSilentModeTimeToString(const std::shared_ptr<QXSilentModeTime>& time) {
    auto twoDigits = [](int32_t value) {
        std::string text = QXStringUtil::to_string(value);
        return text.size() < 2 ? "0" + text : text;
    };
    return twoDigits(time->hours) + ":" + twoDigits(time->minutes);
}

// Turns the setting chosen by paramType into one request entry; the other fields of param are
// ignored. Input it refuses sets 205 and adds nothing. A paramType outside the three cases also
// adds nothing but leaves the error at 0, so callers must test both the error and whether params
// is empty.
void QXPushManager::_parseSilentModeParam(const std::shared_ptr<QXSilentModeParam>& param, bool userWide,
                                          QXMap<std::string, QXAttributeValue>& params, QXError& error) {
    error.setErrorCode(0);
    if (!param) {
        error.setErrorCode(205);
        return;
    }
    switch (param->paramType) {
        case REMIND_TYPE:
            params.insert({PushIgnoreRemindType, QXAttributeValue(_changeRemindTypeToString(param->remindType, userWide))});
            break;
        case DURATION: {
            // The largest duration accepted is 10080 minutes, which is 7 days of 1440 minutes.
            // That makes 604800000 ms, so the upper end needs no separate check against the 32-bit
            // limit.
            if (param->silentModeDuration >= 10081) {
                QXLog::getInstance(0).getErrorLogStream() << "_parseSilentModeParam() : error: duration too big";
                error.setErrorCode(205);
                return;
            }
            // The milliseconds must fit the 32-bit field the service expects.
            int64_t ms = static_cast<int64_t>(param->silentModeDuration) * 60000;
            // Negative durations are passed on as long as they fit: -35791 minutes give
            // -2147460000 ms and are sent, -35792 give -2147520000 and are refused. The product is
            // formed in 64 bits so that this comparison sees the true value.
            if (ms < INT32_MIN) {
                QXLog::getInstance(0).getErrorLogStream() << "_parseSilentModeParam() : error: duration too small";
                error.setErrorCode(205);
                return;
            }
            // The two bounds above make this narrowing lossless; loosening either one would let
            // the cast change the number.
            params.insert({PushIgnoreDuration, QXAttributeValue(static_cast<int>(ms))});
            break;
        }
        case INTERVAL: {
            const auto& start = param->silentModeStartTime;
            const auto& end = param->silentModeEndTime;
            // Both times are needed, and this test has to come before the range checks, which
            // dereference them.
            if (!start || !end) {
                QXLog::getInstance(0).getErrorLogStream()
                    << "_parseSilentModeParam() : error: silentModeStartTime or silentModeEndTime is null";
                error.setErrorCode(205);
                return;
            }
            // The first argument selects the range to test against: true for hours, false for
            // minutes. Checking before formatting matters because the formatter would write any
            // number it is given.
            if (!QXSilentModeTime::timeDataIegal(true, start->hours) ||
                !QXSilentModeTime::timeDataIegal(false, start->minutes) ||
                !QXSilentModeTime::timeDataIegal(true, end->hours) ||
                !QXSilentModeTime::timeDataIegal(false, end->minutes)) {
                QXLog::getInstance(0).getErrorLogStream()
                    << "_parseSilentModeParam() : error: The number of minutes or hours in parameter "
                       "silentModeStartTime or parameter silentModeEndTime is incorrect";
                error.setErrorCode(205);
                return;
            }
            std::string interval = _changeSilentModeTimeToString(start) + "-" + _changeSilentModeTimeToString(end);
            // A span from 00:00 to 00:00 is sent as an empty string. Other spans with equal ends
            // are sent as text, for example "08:00-08:00".
            params.insert({PushIgnoreInterval, QXAttributeValue(interval == "00:00-00:00" ? std::string() : interval)});
            break;
        }
        default:
            break;
    }
}

std::string QXPushManager::conversationSuffix(const std::string& conversationId,
                                              QXConversation::QXConversationType conversationType) {
    // Every type other than CHAT takes the group path. The id is encoded with no exceptions, so a
    // slash in it cannot open a further path segment: the chat id "a/b" gives
    // "/notification/user/a%2Fb".
    return (conversationType == QXConversation::CHAT ? kUserPath : kGroupPath) + encodeComponent(conversationId);
}

// Checks and converts param, sends it as a PUT, and builds the returned item from the server's
// answer rather than from param. A null result comes with an error code: 205 for input refused
// before any request, 303 for an answer that cannot be read, or whatever the request itself
// reported.
std::shared_ptr<QXSilentModeItem> QXPushManager::setSilentModeForAll(std::shared_ptr<QXSilentModeParam> param,
                                                                     QXError& error) {
    QXMap<std::string, QXAttributeValue> params;
    _parseSilentModeParam(param, true, params, error);
    if (error.mErrorCode != 0) return nullptr;
    // Catches a paramType that the conversion does not know; without this test a PUT with no
    // setting in it would go out.
    if (params.empty()) {
        QXLog::getInstance(0).getErrorLogStream() << "setSilentModeForAll() error, param is empty";
        error.setErrorCode(205);
        return nullptr;
    }
    // The name is read once, so the request path and the conversationId of the returned item name
    // the same user.
    std::string user = mConfigManager->userName();
    std::string answer;
    _pushConfigBaseRequest(params, kUserPath + encodeComponent(user), "PUT", answer, error);
    if (error.mErrorCode != 0) {
        QXLog::getInstance(0).getErrorLogStream() << "setSilentModeForAll() " << "errorCode: " << error.mErrorCode
                                                  << " response : " << answer;
        return nullptr;
    }
    auto item = _parseSilentModeResponseData(answer, error);
    // The parser returns null only together with 303, as it fills in a default item before reading
    // any member. An answer that lacks a setting therefore still yields an item.
    if (!item) {
        QXLog::getInstance(0).getErrorLogStream() << "setSilentModeForAll() parseError :" << "errorCode: "
                                                  << error.mErrorCode << " response : " << answer;
        return nullptr;
    }
    // The parser knows only the settings in the answer, so whose they are is filled in here. The
    // user's own setting is presented as a CHAT conversation with the user's own name.
    item->conversationId = user;
    item->conversationType = QXConversation::CHAT;
    if (item->remindType == QXPushConfigs::DEFAULT) item->remindType = QXPushConfigs::ALL;
    QXLog::getInstance(0).getLogStream() << "setSilentModeForAll() response : " << answer;
    return item;
}

// The same path as setSilentModeForAll, with GET and no parameters, and the same completion of the
// item afterwards, so that both calls describe a setting in the same way.
std::shared_ptr<QXSilentModeItem> QXPushManager::getSilentModeForAll(QXError& error) {
    std::string user = mConfigManager->userName();
    std::string answer;
    _pushConfigBaseRequest(QXMap<std::string, QXAttributeValue>(), kUserPath + encodeComponent(user), "GET", answer,
                           error);
    if (error.mErrorCode != 0) {
        QXLog::getInstance(0).getErrorLogStream() << "getSilentModeForAll() " << "errorCode: " << error.mErrorCode
                                                  << " response : " << answer;
        return nullptr;
    }
    auto item = _parseSilentModeResponseData(answer, error);
    if (!item) {
        QXLog::getInstance(0).getErrorLogStream() << "getSilentModeForAll() : parseError " << "errorCode: "
                                                  << error.mErrorCode << " response : " << answer;
        return nullptr;
    }
    item->conversationId = user;
    item->conversationType = QXConversation::CHAT;
    if (item->remindType == QXPushConfigs::DEFAULT) item->remindType = QXPushConfigs::ALL;
    QXLog::getInstance(0).getLogStream() << "getSilentModeForAll() response : " << answer;
    return item;
}

std::shared_ptr<QXSilentModeItem> QXPushManager::setSilentModeForConversation(
    const std::string& conversationId, QXConversation::QXConversationType conversationType,
    std::shared_ptr<QXSilentModeParam> param, QXError& error) {
    // An empty id would leave the suffix at its bare prefix and name no conversation.
    if (conversationId.empty()) {
        QXLog::getInstance(0).getErrorLogStream() << "setSilentModeForConversation() error, conversationId is empty";
        error.setErrorCode(205);
        return nullptr;
    }
    if (!isPathId(conversationId)) {
        QXLog::getInstance(0).getErrorLogStream()
            << "setSilentModeForConversation() error, conversationId = " << conversationId;
        error.setErrorCode(205);
        return nullptr;
    }
    QXMap<std::string, QXAttributeValue> params;
    // The false marks a single conversation, which keeps DEFAULT apart from ALL in the request.
    _parseSilentModeParam(param, false, params, error);
    if (error.mErrorCode != 0) return nullptr;
    if (params.empty()) {
        QXLog::getInstance(0).getErrorLogStream()
            << "setSilentModeForConversation() error, conversationId = " << conversationId;
        error.setErrorCode(205);
        return nullptr;
    }
    std::string answer;
    _pushConfigBaseRequest(params, conversationSuffix(conversationId, conversationType), "PUT", answer, error);
    if (error.mErrorCode != 0) {
        QXLog::getInstance(0).getErrorLogStream() << "setSilentModeForConversation() conversationId : "
                                                  << conversationId << "errorCode: " << error.mErrorCode
                                                  << " response : " << answer;
        return nullptr;
    }
    auto item = _parseSilentModeResponseData(answer, error);
    if (!item) {
        QXLog::getInstance(0).getErrorLogStream() << "setSilentModeForConversation() parseError  conversationId : "
                                                  << conversationId << "errorCode: " << error.mErrorCode
                                                  << " response : " << answer;
        return nullptr;
    }
    // Unlike in the user-wide calls, a remindType of DEFAULT is left as it is, so the caller can
    // tell it from an explicit ALL.
    item->conversationId = conversationId;
    item->conversationType = conversationType;
    QXLog::getInstance(0).getLogStream() << "setSilentModeForConversation() conversationId : " << conversationId
                                         << "response : " << answer;
    return item;
}

std::shared_ptr<QXSilentModeItem> QXPushManager::getSilentModeForConversation(
    const std::string& conversationId, QXConversation::QXConversationType conversationType, QXError& error) {
    // Refused before the suffix is built, because encoding would not change a dot segment.
    if (!isPathId(conversationId)) {
        error.setErrorCode(205);
        return nullptr;
    }
    std::string answer;
    _pushConfigBaseRequest(QXMap<std::string, QXAttributeValue>(), conversationSuffix(conversationId, conversationType),
                           "GET", answer, error);
    if (error.mErrorCode != 0) {
        QXLog::getInstance(0).getErrorLogStream() << "getSilentModeForConversation() conversationId : "
                                                  << conversationId << "errorCode: " << error.mErrorCode
                                                  << " response : " << answer;
        return nullptr;
    }
    auto item = _parseSilentModeResponseData(answer, error);
    if (!item) {
        QXLog::getInstance(0).getErrorLogStream() << "getSilentModeForConversation() parseError conversationId : "
                                                  << conversationId << "errorCode: " << error.mErrorCode
                                                  << " response : " << answer;
        return nullptr;
    }
    item->conversationId = conversationId;
    item->conversationType = conversationType;
    QXLog::getInstance(0).getLogStream() << "getSilentModeForConversation() conversationId : " << conversationId
                                         << " response : " << answer;
    return item;
}

// Fetches the settings of many conversations in one GET. The map's values are lists of ids
// separated by commas, one for users and one for groups, and at least one must be non-empty. The
// result is keyed by conversation id. After an error it can still hold the items read before the
// failure, so the error has to be checked first.
QXSilentModeItemMap QXPushManager::getSilentModeForConversations(
    const std::map<std::string, std::string>& conversations, QXError& error) {
    QXSilentModeItemMap result;
    if (conversations.empty()) {
        QXLog::getInstance(0).getErrorLogStream() << "getSilentModeForConversations() error, conversationMap empty ";
        error.setErrorCode(205);
        return result;
    }
    std::string users;
    std::string groups;
    // Keys are matched by substring, so a key such as "userList" counts as the user list. If
    // several keys match, the last one in the map's sorted order decides.
    for (const auto& entry : conversations) {
        if (entry.first.find(PushIgnoreUser) != std::string::npos) users = entry.second;
        if (entry.first.find(PushIgnoreGroup) != std::string::npos) groups = entry.second;
    }
    if (users.empty() && groups.empty()) {
        QXLog::getInstance(0).getErrorLogStream()
            << "getSilentModeForConversations() error, conversationMap content empty ";
        error.setErrorCode(205);
        return result;
    }
    // Each list is one query value; ',' stays as the list separator.
    std::string suffix = "/notification";
    // Encoding the ids but keeping the comma turns "tom,a b" into "tom,a%20b". A question mark
    // inside an id is encoded as well, so the search below finds one only if the user list was
    // added. With users "a,b" and groups "g1" the suffix is "/notification?user=a,b&group=g1".
    if (!users.empty()) suffix += "?user=" + encodeComponent(users, ",");
    if (!groups.empty()) {
        suffix += suffix.find('?') != std::string::npos ? "&group=" : "?group=";
        suffix += encodeComponent(groups, ",");
    }
    std::string answer;
    _pushConfigBaseRequest(QXMap<std::string, QXAttributeValue>(), suffix, "GET", answer, error);
    if (error.mErrorCode != 0) {
        QXLog::getInstance(0).getErrorLogStream() << "getSilentModeForConversations() : " << "errorCode: "
                                                  << error.mErrorCode << " response : " << answer;
        return result;
    }
    result = _parseConversationsResponseDatas(answer, error);
    if (error.mErrorCode != 0) {
        QXLog::getInstance(0).getErrorLogStream() << "getSilentModeForConversations() parseError" << "errorCode : "
                                                  << error.mErrorCode << "response : " << answer;
    } else {
        QXLog::getInstance(0).getLogStream() << "getSilentModeForConversations() response : " << answer;
    }
    return result;
}

// Reads the answer for one setting. An object without ATTR_DATA counts as nothing set and gives
// the default item with no error, whereas a present ATTR_DATA that is not an object is an error.
std::shared_ptr<QXSilentModeItem> QXPushManager::_parseSilentModeResponseData(const std::string& answer,
                                                                              QXError& error) {
    error.setErrorCode(0);
    rapidjson::Document doc;
    if (!parseJson(doc, answer)) {
        error.setErrorCode(303);
        return nullptr;
    }
    // IsObject is tested first because HasMember may only be called on an object. The member
    // lookup below in turn relies on HasMember having succeeded.
    if (!doc.IsObject() || !doc.HasMember(ATTR_DATA.c_str())) {
        if (!doc.IsObject()) {
            error.setErrorCode(303);
            return nullptr;
        }
        auto item = std::make_shared<QXSilentModeItem>();
        item->resultDefaultData();
        return item;
    }
    const rapidjson::Value& data = doc[ATTR_DATA.c_str()];
    if (!data.IsObject()) {
        error.setErrorCode(303);
        return nullptr;
    }
    return _parseItemData(data, true, error);
}

// Reads up to three optional members and skips the absent ones; a member of the wrong type or form
// rejects the whole item with 303. With withDefaults the item exists from the start and members
// overwrite its defaults. Without it the item is created at the first member found, so null with
// no new error means that no setting was present. The error is not reset here.
std::shared_ptr<QXSilentModeItem> QXPushManager::_parseItemData(const rapidjson::Value& value, bool withDefaults,
                                                                QXError& error) {
    std::shared_ptr<QXSilentModeItem> item;
    auto ensure = [&item]() {
        if (!item) item = std::make_shared<QXSilentModeItem>();
    };
    if (withDefaults) {
        ensure();
        item->resultDefaultData();
    }
    if (!value.IsObject()) return item;
    auto type = value.FindMember(PushIgnoreRemindType.c_str());
    if (type != value.MemberEnd()) {
        if (!type->value.IsString()) {
            error.setErrorCode(303);
            return nullptr;
        }
        ensure();
        item->remindType = _changeStringToRemindType(std::string(type->value.GetString(), type->value.GetStringLength()));
    }
    auto duration = value.FindMember(PushIgnoreDuration.c_str());
    if (duration != value.MemberEnd()) {
        // A fraction or a quoted number is refused. The value is kept in 64 bits, so one above
        // 2147483647 is stored whole, although a request sends its duration in 32 bits.
        if (!duration->value.IsInt64()) {
            error.setErrorCode(303);
            return nullptr;
        }
        ensure();
        item->expireTimestamp = duration->value.GetInt64();
    }
    auto interval = value.FindMember(PushIgnoreInterval.c_str());
    if (interval != value.MemberEnd()) {
        if (!interval->value.IsString()) {
            error.setErrorCode(303);
            return nullptr;
        }
        std::string text(interval->value.GetString(), interval->value.GetStringLength());
        std::vector<std::string> parts;
        std::vector<std::string> startParts;
        std::vector<std::string> endParts;
        if (text.find('-') == std::string::npos) {
            error.setErrorCode(303);
            return nullptr;
        }
        // The expected form is the one _parseSilentModeParam sends. "22:00-07:30" splits into
        // "22:00" and "07:30", then into hours and minutes, and is stored as 22, 0 and 7, 30.
        QXStringUtil::split(text, "-", parts);
        if (parts.size() != 2) {
            error.setErrorCode(303);
            return nullptr;
        }
        QXStringUtil::split(parts[0], ":", startParts);
        QXStringUtil::split(parts[1], ":", endParts);
        if (startParts.size() != 2 || endParts.size() != 2) {
            error.setErrorCode(303);
            return nullptr;
        }
        int32_t startHour = leadingInt(startParts[0]);
        int32_t startMinute = leadingInt(startParts[1]);
        int32_t endHour = leadingInt(endParts[0]);
        int32_t endMinute = leadingInt(endParts[1]);
        // leadingInt limits a number only to 32 bits, so the hour and minute ranges are enforced
        // here. All four must pass before either time is stored, so an item has both ends or
        // neither of those from the answer.
        if (!QXSilentModeTime::timeDataIegal(true, startHour) || !QXSilentModeTime::timeDataIegal(false, startMinute) ||
            !QXSilentModeTime::timeDataIegal(true, endHour) || !QXSilentModeTime::timeDataIegal(false, endMinute)) {
            error.setErrorCode(303);
            return nullptr;
        }
        ensure();
        item->silentModeStartTime = std::make_shared<QXSilentModeTime>(startHour, startMinute);
        item->silentModeEndTime = std::make_shared<QXSilentModeTime>(endHour, endMinute);
    }
    return item;
}

// Needs an error of 0 on entry: it does not reset it, and a code left from before would be taken
// for a failure of the first item. Here ATTR_DATA is required, unlike in the answer for a single
// setting.
QXSilentModeItemMap QXPushManager::_parseConversationsResponseDatas(const std::string& answer, QXError& error) {
    QXSilentModeItemMap result;
    rapidjson::Document doc;
    if (!parseJson(doc, answer) || !doc.IsObject()) {
        error.setErrorCode(303);
        return result;
    }
    auto data = doc.FindMember(ATTR_DATA.c_str());
    if (data == doc.MemberEnd() || !data->value.IsObject()) {
        error.setErrorCode(303);
        return result;
    }
    struct Part {
        const std::string& key;
        QXConversation::QXConversationType type;
    };
    // Groups are read before users, and insert keeps an existing entry. If a group and a user
    // share an id, the group's item stays in the result.
    const Part parts[] = {{PushIgnoreGroup, QXConversation::GROUPCHAT}, {PushIgnoreUser, QXConversation::CHAT}};
    for (const Part& part : parts) {
        auto members = data->value.FindMember(part.key.c_str());
        if (members == data->value.MemberEnd()) continue;
        if (!members->value.IsObject()) {
            error.setErrorCode(303);
            return result;
        }
        for (auto it = members->value.MemberBegin(); it != members->value.MemberEnd(); ++it) {
            // An entry that is not an object is skipped and the rest is still read, while a badly
            // formed setting inside an object ends the parsing with 303.
            if (!it->value.IsObject()) continue;
            auto item = _parseItemData(it->value, false, error);
            if (error.mErrorCode != 0) {
                error.setErrorCode(303);
                return result;
            }
            // An entry with none of the three members gives no item, so its id is missing from the
            // result rather than listed with defaults.
            if (!item) continue;
            std::string id(it->name.GetString(), it->name.GetStringLength());
            item->conversationId = id;
            item->conversationType = part.type;
            // A one-to-one chat still at DEFAULT is reported as ALL; a group keeps DEFAULT.
            if (part.type == QXConversation::CHAT && item->remindType == QXPushConfigs::DEFAULT) {
                item->remindType = QXPushConfigs::ALL;
            }
            result.insert({id, item});
        }
    }
    return result;
}

// An empty result has two meanings told apart by the error: 0 when the key is absent or its text
// is empty, 303 when the answer or the member has the wrong form. The error is reset first, so an
// earlier code does not survive.
std::string QXPushManager::_parseDataStringMember(const std::string& answer, const std::string& key, QXError& error) {
    error.setErrorCode(0);
    rapidjson::Document doc;
    if (!parseJson(doc, answer) || !doc.IsObject()) {
        error.setErrorCode(303);
        return "";
    }
    auto data = doc.FindMember(ATTR_DATA.c_str());
    if (data == doc.MemberEnd() || !data->value.IsObject()) {
        error.setErrorCode(303);
        return "";
    }
    auto member = data->value.FindMember(key.c_str());
    if (member == data->value.MemberEnd()) return "";
    if (!member->value.IsString()) {
        error.setErrorCode(303);
        return "";
    }
    // The explicit length keeps text behind an embedded NUL, which a plain C string would cut off.
    return std::string(member->value.GetString(), member->value.GetStringLength());
}

std::string QXPushManager::_parseLanguageResponseData(const std::string& answer, QXError& error) {
    return _parseDataStringMember(answer, PushLanguage, error);
}

std::string QXPushManager::_parsePushTemplateResponseData(const std::string& answer, QXError& error) {
    return _parseDataStringMember(answer, PushTemplate, error);
}

void QXPushManager::setPreferredNotificationLanguage(const std::string& language, QXError& error) {
    QXMap<std::string, QXAttributeValue> params;
    // The request names this value differently from the answer, where _parseLanguageResponseData
    // looks under PushLanguage. The two keys cannot be merged into one constant.
    params.insert({"translationLanguage", QXAttributeValue(language)});
    std::string answer;
    // The suffix carries no user name, as the request already goes below the logged-in user's
    // entity path. The answer to the PUT is only logged, so success rests on the error code alone.
    _pushConfigBaseRequest(params, "/notification/language", "PUT", answer, error);
    if (error.mErrorCode != 0) {
        QXLog::getInstance(0).getErrorLogStream() << "setPreferredNotificationLanguage() " << "errorCode: "
                                                  << error.mErrorCode << " response : " << answer;
    } else {
        QXLog::getInstance(0).getLogStream() << "setPreferredNotificationLanguage() response : " << answer;
    }
}

std::string QXPushManager::getPreferredNotificationLanguage(QXError& error) {
    std::string answer;
    _pushConfigBaseRequest(QXMap<std::string, QXAttributeValue>(), "/notification/language", "GET", answer, error);
    if (error.mErrorCode != 0) {
        QXLog::getInstance(0).getErrorLogStream() << "getPreferredNotificationLanguage() " << "errorCode: "
                                                  << error.mErrorCode << " response : " << answer;
        return "";
    }
    // Parsing resets the error, which is why a failed request has to return before this point;
    // otherwise its code would be lost.
    std::string language = _parseLanguageResponseData(answer, error);
    if (error.mErrorCode != 0) {
        QXLog::getInstance(0).getErrorLogStream() << "getPreferredNotificationLanguage() parseError errorCode: "
                                                  << error.mErrorCode << " response : " << answer;
    } else {
        QXLog::getInstance(0).getLogStream() << "getPreferredNotificationLanguage() response : " << answer;
    }
    return language;
}

void QXPushManager::setPushTemplate(const std::string& templateName, QXError& error) {
    QXMap<std::string, QXAttributeValue> params;
    // Setting and reading the template use the same key, unlike the language calls. The name is
    // sent as given, with no check for an empty one.
    params.insert({PushTemplate, QXAttributeValue(templateName)});
    std::string answer;
    _pushConfigBaseRequest(params, "/notification/template", "PUT", answer, error);
    if (error.mErrorCode != 0) {
        QXLog::getInstance(0).getErrorLogStream() << "setPushTemplate() " << "errorCode: " << error.mErrorCode
                                                  << " response : " << answer;
    } else {
        QXLog::getInstance(0).getLogStream() << "setPushTemplate() response : " << answer;
    }
}

// An empty name with an error of 0 means the answer held no template name; a failed request or an
// unreadable answer also gives an empty name, but with the error set.
std::string QXPushManager::getPushTemplate(QXError& error) {
    std::string answer;
    _pushConfigBaseRequest(QXMap<std::string, QXAttributeValue>(), "/notification/template", "GET", answer, error);
    if (error.mErrorCode != 0) {
        QXLog::getInstance(0).getErrorLogStream() << "getPushTemplate() " << "errorCode: " << error.mErrorCode
                                                  << " response : " << answer;
        return "";
    }
    std::string name = _parsePushTemplateResponseData(answer, error);
    if (error.mErrorCode != 0) {
        QXLog::getInstance(0).getErrorLogStream() << "getPushTemplate() parseError errorCode: " << error.mErrorCode
                                                  << " response : " << answer;
    } else {
        QXLog::getInstance(0).getLogStream() << "getPushTemplate() response : " << answer;
    }
    return name;
}

}  // namespace quorvix
