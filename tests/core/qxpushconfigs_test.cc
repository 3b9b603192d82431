/*
 * Checks the push settings record in both directions: values put in by setters become the
 * parameter map of an update, and a server answer becomes a record again. The map is turned into
 * compact text before comparing, which works because its keys come out in a fixed order. The
 * reading tests go from texts that are refused, through objects with nothing usable in them, to a
 * full entity with valid and invalid members mixed. The last test covers the range check for times
 * and the defaults of the silent-mode records.
 */
#include "src/qxpushconfigs.h"

#include <gtest/gtest.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace quorvix {
namespace {

// The parameter map as compact JSON, keys in map order.
std::string toJson(const QXMap<std::string, QXAttributeValue>& params) {
    // The writer keeps a reference to the buffer, so the buffer has to be declared first and
    // outlive it.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    for (const auto& entry : params) {
        writer.Key(entry.first.c_str());
        // The value writes itself according to its own kind, so a number stays a number and a
        // string gets its quotes and escapes.
        entry.second.writeTo(writer);
    }
    writer.EndObject();
    // The characters belong to the buffer, which ends with this function; the std::string return
    // type takes a copy in time.
    return buffer.GetString();
}

// Style and status are plain integers here so that a table can also hold values outside the enums,
// such as -1 and 3.
std::string paramsOf(const std::string& name, int style, int status, int start, int end) {
    QXPushConfigs configs;
    configs.setDisplayName(name);
    configs.setDisplayStyle(static_cast<QXPushConfigs::QXPushDisplayStyle>(style));
    configs.setDisplayStatus(static_cast<QXPushConfigs::QXPushNoDisturbStatus>(status));
    configs.setNoDisturbingStartHour(start);
    configs.setNoDisturbingEndHour(end);
    return toJson(configs.toParametersWithoutIgnoredGroupIds());
}

TEST(PushConfigsTest, DefaultsAndParameterTable) {
    QXPushConfigs defaults;
    EXPECT_EQ("", defaults.getDisplayName());
    EXPECT_EQ(0, defaults.getDisplayStyle());
    EXPECT_EQ(QXPushConfigs::OFF, defaults.getDisplayStatus());
    // -1 stands for an hour that is not set, and then neither hour is among the parameters.
    EXPECT_EQ(-1, defaults.getNoDisturbingStartHour());
    EXPECT_EQ(-1, defaults.getNoDisturbingEndHour());
    EXPECT_EQ("{\"notification_display_style\":0,\"notification_no_disturbing\":0}",
              toJson(defaults.toParametersWithoutIgnoredGroupIds()));

    // Status 0 and 1 are both sent as 1, 2 is sent as 0, and -1 leaves the member out, as a style
    // of -1 does. The hours go together or not at all: 22 to 7 and 0 to 24 are sent, while equal
    // hours (8 and 8), 25 or -1 drop both. With status 2 they are left out even when valid, as in
    // the row with 1 and 2.
    struct Case {
        std::string name;
        int style, status, start, end;
        std::string json;
    } cases[] = {
        {"", 0, 1, 22, 7,
         "{\"notification_display_style\":0,\"notification_no_disturbing\":1,"
         "\"notification_no_disturbing_end\":7,\"notification_no_disturbing_start\":22}"},
        {"", 0, 1, 8, 8, "{\"notification_display_style\":0,\"notification_no_disturbing\":1}"},
        {"", 0, 1, 25, 7, "{\"notification_display_style\":0,\"notification_no_disturbing\":1}"},
        {"", 0, 1, -1, 7, "{\"notification_display_style\":0,\"notification_no_disturbing\":1}"},
        {"", 0, 0, 0, 24,
         "{\"notification_display_style\":0,\"notification_no_disturbing\":1,"
         "\"notification_no_disturbing_end\":24,\"notification_no_disturbing_start\":0}"},
        {"", 0, 0, -1, -1, "{\"notification_display_style\":0,\"notification_no_disturbing\":1}"},
        {"", -1, 2, 1, 2, "{\"notification_no_disturbing\":0}"},
        {"", 3, -1, 1, 2,
         "{\"notification_display_style\":3,\"notification_no_disturbing_end\":2,\"notification_no_disturbing_start\":1}"},
        {"Bo \"b\"", 1, 2, 1, 2,
         "{\"nickname\":\"Bo \\\"b\\\"\",\"notification_display_style\":1,\"notification_no_disturbing\":0}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.json, paramsOf(c.name, c.style, c.status, c.start, c.end))
            << c.style << " " << c.status << " " << c.start << " " << c.end;
    }

    QXPushConfigs lists;
    lists.setIgnoreUIds({"u1"});
    lists.setIgnoredGroupIds({"g1"});
    // Handing the record its own list back must leave the list as it was.
    lists.setIgnoredGroupIds(lists.getIgnoredGroupIds());
    EXPECT_EQ(std::vector<std::string>{"g1"}, lists.getIgnoredGroupIds());
    // Neither the ignored users nor the ignored groups are part of this map.
    EXPECT_EQ("{\"notification_display_style\":0,\"notification_no_disturbing\":0}",
              toJson(lists.toParametersWithoutIgnoredGroupIds()));
}

// "null", 5 and "s" are valid JSON, so it is the missing object and not a parse error that refuses
// them.
TEST(PushConfigsTest, FromStringRejectsWhatIsNoObject) {
    for (const char* text : {"", "[]", "x", "{", "5", "\"s\"", "null"}) {
        EXPECT_EQ(nullptr, QXPushConfigs::pushConfigsFromString(text)) << text;
    }
    // Any object shape gives a record with defaults for what is missing.
    for (const char* text : {"{}", "{\"entities\":[]}", "{\"entities\":{}}", "{\"entities\":[5]}",
                             "{\"entities\":[{}]}", "{\"entities\":[[1]]}"}) {
        auto configs = QXPushConfigs::pushConfigsFromString(text);
        // An empty list, a list of numbers or "entities" of the wrong type is no error, only a
        // lack of data.
        ASSERT_NE(nullptr, configs) << text;
        EXPECT_EQ("{\"notification_display_style\":0,\"notification_no_disturbing\":0}",
                  toJson(configs->toParametersWithoutIgnoredGroupIds()))
            << text;
        EXPECT_TRUE(configs->getIgnoreUIds().empty());
    }
}

// Only the first entity is read, so the name "Second" must not appear. Members of the wrong type
// are passed over one by one and the rest of the entity still counts.
TEST(PushConfigsTest, FromStringReadsTheFirstEntity) {
    auto configs = QXPushConfigs::pushConfigsFromString(
        "{\"entities\":[{\"nickname\":\"Bob\",\"notification_display_style\":1,"
        "\"notification_no_disturbing\":true,\"notification_no_disturbing_start\":22,"
        "\"notification_no_disturbing_end\":7,"
        "\"notification_ignore_g1\":true,\"notification_ignore_g2\":false,\"notification_ignore_\":true,"
        "\"notification_ignore_g3\":\"true\",\"notification_ignore_g0\":true,"
        "\"notification_ignored_users\":[\"u1\",\"\",5,\"u2\"]},"
        "{\"nickname\":\"Second\"}]}");
    ASSERT_NE(nullptr, configs);
    EXPECT_EQ("Bob", configs->getDisplayName());
    EXPECT_EQ(1, configs->getDisplayStyle());
    EXPECT_EQ(QXPushConfigs::CUSTOM_HOURS, configs->getDisplayStatus());
    EXPECT_EQ(22, configs->getNoDisturbingStartHour());
    EXPECT_EQ(7, configs->getNoDisturbingEndHour());
    // Member order, not name order.
    EXPECT_EQ((std::vector<std::string>{"g1", "g0"}), configs->getIgnoredGroupIds());
    // The empty string and the number 5 are skipped, and the order of the remaining users is kept.
    EXPECT_EQ((std::vector<std::string>{"u1", "u2"}), configs->getIgnoreUIds());
}

// The flag must be the boolean true to switch the quiet time on: the number 1 counts as off, and
// when it is off the hours are not taken over and stay -1. When it is on, 0 to 24 means ALL_DAY
// and everything else CUSTOM_HOURS, even with an hour missing or written as a string or as 2.5.
TEST(PushConfigsTest, FromStringNoDisturbTable) {
    struct Case {
        std::string members;
        int status, start, end;
    } cases[] = {
        {"\"notification_no_disturbing\":true,\"notification_no_disturbing_start\":0,"
         "\"notification_no_disturbing_end\":24",
         QXPushConfigs::ALL_DAY, 0, 24},
        {"\"notification_no_disturbing\":true,\"notification_no_disturbing_start\":0", QXPushConfigs::CUSTOM_HOURS, 0,
         -1},
        {"\"notification_no_disturbing\":false,\"notification_no_disturbing_start\":0,"
         "\"notification_no_disturbing_end\":24",
         QXPushConfigs::OFF, -1, -1},
        {"\"notification_no_disturbing\":1,\"notification_no_disturbing_start\":3", QXPushConfigs::OFF, -1, -1},
        {"\"notification_no_disturbing\":true,\"notification_no_disturbing_start\":\"0\","
         "\"notification_no_disturbing_end\":2.5",
         QXPushConfigs::CUSTOM_HOURS, -1, -1},
        {"\"notification_display_style\":\"1\",\"notification_ignored_users\":[]", QXPushConfigs::OFF, -1, -1},
    };
    for (const Case& c : cases) {
        auto configs = QXPushConfigs::pushConfigsFromString("{\"entities\":[{" + c.members + "}]}");
        ASSERT_NE(nullptr, configs) << c.members;
        EXPECT_EQ(c.status, configs->getDisplayStatus()) << c.members;
        EXPECT_EQ(c.start, configs->getNoDisturbingStartHour()) << c.members;
        EXPECT_EQ(c.end, configs->getNoDisturbingEndHour()) << c.members;
        // One row gives the style as the string "1", which is not converted, so the default stays.
        EXPECT_EQ(0, configs->getDisplayStyle()) << c.members;
        EXPECT_TRUE(configs->getIgnoreUIds().empty());
    }
}

// The first argument chooses the limit: true checks an hour against 24, false a minute against 60.
// Both ends are included, so 24 and 60 pass while 25, 61 and negative values do not.
TEST(PushConfigsTest, TimeRangeCheckAndSilentModeRecords) {
    EXPECT_TRUE(QXSilentModeTime::timeDataIegal(true, 24));
    EXPECT_TRUE(QXSilentModeTime::timeDataIegal(true, 0));
    EXPECT_TRUE(QXSilentModeTime::timeDataIegal(false, 60));
    EXPECT_FALSE(QXSilentModeTime::timeDataIegal(true, 25));
    EXPECT_FALSE(QXSilentModeTime::timeDataIegal(false, 61));
    EXPECT_FALSE(QXSilentModeTime::timeDataIegal(true, -1));
    EXPECT_FALSE(QXSilentModeTime::timeDataIegal(false, INT32_MIN));

    QXSilentModeParam param;
    EXPECT_EQ(0, param.paramType);
    EXPECT_EQ(0, param.silentModeDuration);
    EXPECT_EQ(0, param.remindType);
    EXPECT_EQ(nullptr, param.silentModeStartTime);
    EXPECT_EQ(nullptr, param.silentModeEndTime);

    QXSilentModeItem item;
    EXPECT_EQ(nullptr, item.silentModeStartTime);
    // Values other than the defaults are put in first, so that the reset below has something to
    // change.
    item.expireTimestamp = 9;
    item.remindType = QXPushConfigs::NONE;
    item.silentModeStartTime = std::make_shared<QXSilentModeTime>(22, 5);
    item.conversationId = "g1";
    item.conversationType = QXConversation::GROUPCHAT;
    // The reset clears expiry, type and times but keeps the id and type of the conversation. It
    // also creates the end time, which was null before, so both times can be read afterwards.
    item.resultDefaultData();
    EXPECT_EQ(0, item.expireTimestamp);
    EXPECT_EQ(QXPushConfigs::DEFAULT, item.remindType);
    ASSERT_NE(nullptr, item.silentModeStartTime);
    ASSERT_NE(nullptr, item.silentModeEndTime);
    EXPECT_EQ(0, item.silentModeStartTime->hours);
    EXPECT_EQ(0, item.silentModeStartTime->minutes);
    EXPECT_EQ(0, item.silentModeEndTime->hours);
    EXPECT_EQ("g1", item.conversationId);
    EXPECT_EQ(QXConversation::GROUPCHAT, item.conversationType);
}

}  // namespace
}  // namespace quorvix
