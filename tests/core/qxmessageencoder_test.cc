/*
 * Checks how chat messages turn into JSON text and back: the tests build or parse small documents
 * and compare exact text, attribute kinds, bodies, log lines and local file paths. The plain tests
 * use the two-way codec with no config, while the fixture tests add a config logged in as "me",
 * from which direction, conversation and attachment directory follow. Log lines come in on another
 * thread, so a rejection is checked by waiting for its text. Decoding answers a null pointer for a
 * refused document, so a null check comes before a decoded message is used in most tests.
 */
#include "src/only_push/qxmessageencoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "src/message/qxcmdmessagebody.h"
#include "src/message/qxfilemessagebody.h"
#include "src/message/qximagemessagebody.h"
#include "src/message/qxtextmessagebody.h"
#include "src/message/qxvideomessagebody.h"
#include "src/qxconfigmanager.h"
#include "src/utils/qxlog.h"
#include "src/utils/qxutils.h"

namespace quorvix {
namespace {

// SDK-log lines arrive on the log's callback queue.
class Lines : public QXLogCallbackInterface {
public:
    // The constructor body runs after the members are built, so a line that arrives at once
    // already finds a usable mutex and vector.
    Lines() { QXLog::getInstance(0).addLogCallback(this); }
    // Unregistering happens in the destructor body, while the mutex and the vector still exist.
    ~Lines() override { QXLog::getInstance(0).removeLogCallback(this); }
    void onLogLine(const std::string& line) override {
        // The callback thread appends here while the test thread scans in waitFor, so both hold
        // the same mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
        cv_.notify_all();
    }
    // The first line holding the text, waiting at most 3 s; "" when none came.
    std::string waitFor(const std::string& text) {
        // The condition is tested before the first wait, so a line that came earlier is found at
        // once. Lines are kept and scanned from the start, so asking twice for the same text gives
        // the same first match.
        std::unique_lock<std::mutex> lock(mutex_);
        std::string found;
        // The result of the wait is not needed: after a timeout the captured string is still
        // empty, and the caller's own check then fails.
        cv_.wait_for(lock, std::chrono::seconds(3), [&] {
            for (const auto& l : lines_) {
                if (l.find(text) != std::string::npos) {
                    found = l;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// A null result means the key is absent, which the tests use as an expectation of its own. The map
// is held in a local so that the iterator stays valid, and the returned shared pointer outlives
// it.
std::shared_ptr<QXAttributeValue> attribute(const QXMessage& message, const std::string& key) {
    const auto ext = message.ext();
    auto it = ext.find(key);
    return it == ext.end() ? nullptr : it->second;
}

TEST(MessageEncoderTest, EncodesMembersInOrder) {
    // Neither the id "m" nor the chat type shows up in the encoded text below.
    QXMessage message("m", QXMessage::SINGLE);
    message.setFrom("a");
    message.setTo("b");
    // Without bodies the array is still written, but without attributes the "ext" member is left
    // out.
    EXPECT_EQ(R"({"from":"a","to":"b","bodies":[]})", QXMessageEncoder::encodeToJson(message, false));

    auto cmd = std::make_shared<QXCmdMessageBody>("qx_custom_notification");
    cmd->setParams({{"k", "v"}});
    message.addBody(std::make_shared<QXTextMessageBody>("hi"));
    message.addBody(cmd);
    message.setAttribute("z", 1);
    message.setAttribute("j", QXJsonString(R"({"n":[1]})"));
    // The length is given because a plain literal would end at the zero byte. The encoded value
    // stops there as well, so these three bytes leave as "x".
    message.setAttribute("a", std::string("x\0y", 3));
    message.setAttribute("d", 0.5);
    // Bodies keep the order in which they were added, while attributes set as z, j, a, d leave in
    // key order a, d, j, z, each in an object of its own. The JSON string is written as an escaped
    // string with a marker member beside it, which is what lets the decoder tell it from ordinary
    // text.
    EXPECT_EQ(R"({"from":"a","to":"b","bodies":[{"type":"txt","msg":"hi"},)"
              R"({"type":"cmd","action":"qx_custom_notification","param":[{"k":"v"}]}],)"
              R"("ext":[{"a":"x"},{"d":0.5},{"j":"{\"n\":[1]}","IsJsonString":true},{"z":1}]})",
              QXMessageEncoder::encodeToJson(message, false));
}

// A round trip keeps the value but not the C++ number type, because the decoder chooses the kind
// from the number itself. 5u fits an int and comes back as one; 3000000000 is above 2147483647 but
// fits 32 unsigned bits, so the long long returns as unsigned int; a float returns as double.
TEST(MessageEncoderTest, AttributesComeBackByTheirJsonKind) {
    QXMessage message("m", QXMessage::SINGLE);
    message.setAttribute("json", QXJsonString(R"({"k":1})"));
    message.setAttribute("uint", 5u);
    message.setAttribute("ll", 3000000000LL);
    message.setAttribute("float", 0.25f);
    message.setAttribute("bool", true);
    auto back = QXMessageEncoder::decodeFromJson(QXMessageEncoder::encodeToJson(message, false), nullptr);
    ASSERT_NE(nullptr, back);
    EXPECT_TRUE(attribute(*back, "json")->is<QXJsonString>());
    EXPECT_EQ(R"({"k":1})", attribute(*back, "json")->value<std::string>());
    EXPECT_TRUE(attribute(*back, "uint")->is<int>());
    EXPECT_TRUE(attribute(*back, "ll")->is<unsigned int>());
    EXPECT_TRUE(attribute(*back, "float")->is<double>());
    EXPECT_TRUE(attribute(*back, "bool")->is<bool>());
    // Five were set and five return: the marker written beside "json" is not counted as an
    // attribute.
    EXPECT_EQ(5u, back->ext().size());
}

// Whole numbers get the first kind that holds them, tried as int, unsigned int and 64-bit. So
// -3000000000, too low for int and negative, becomes INT64, and 2^64, past every integer kind,
// becomes a double printed with six digits. Null and objects are kept as JSON text, with the
// blanks of {"a": [1, 2]} removed.
TEST(MessageEncoderTest, ExtValueKinds) {
    struct Case {
        const char* json;  // value of "k"
        QXAttributeValue::QXValueType kind;
        std::string text;
    } cases[] = {
        {"-1", QXAttributeValue::INT, "-1"},
        {"3000000000", QXAttributeValue::UINT, "3000000000"},
        {"-3000000000", QXAttributeValue::INT64, "-3000000000"},
        {"9223372036854775807", QXAttributeValue::INT64, "9223372036854775807"},
        {"1.5", QXAttributeValue::DOUBLE, "1.5"},
        {"18446744073709551616", QXAttributeValue::DOUBLE, "1.84467e+19"},
        {"false", QXAttributeValue::BOOL, "0"},
        {"null", QXAttributeValue::JSON_STRING, "null"},
        {R"({"a": [1, 2]})", QXAttributeValue::JSON_STRING, R"({"a":[1,2]})"},
        {R"("s")", QXAttributeValue::STRING, "s"},
    };
    // The value is asked for its kinds one after the other; when none answers, NULLTYPE is
    // returned, which no row expects.
    auto kindOf = [](const QXAttributeValue& v) {
        if (v.is<int>()) return QXAttributeValue::INT;
        if (v.is<unsigned int>()) return QXAttributeValue::UINT;
        if (v.is<long long>()) return QXAttributeValue::INT64;
        if (v.is<double>()) return QXAttributeValue::DOUBLE;
        if (v.is<bool>()) return QXAttributeValue::BOOL;
        if (v.is<QXJsonString>()) return QXAttributeValue::JSON_STRING;
        if (v.is<std::string>()) return QXAttributeValue::STRING;
        return QXAttributeValue::NULLTYPE;
    };
    for (const Case& c : cases) {
        // Each value is tried in both shapes that "ext" can have. For -1 these are [{"k":-1}] and
        // {"k":-1}, and both must give the same kind and text.
        for (const std::string& ext : {std::string(R"([{"k":)") + c.json + "}]", std::string(R"({"k":)") + c.json + "}"}) {
            // The empty "bodies" has to be there, since a document without that member is refused.
            auto message = QXMessageEncoder::decodeFromJson(R"({"bodies":[],"ext":)" + ext + "}", nullptr);
            ASSERT_NE(nullptr, message) << ext;
            auto value = attribute(*message, "k");
            ASSERT_NE(nullptr, value) << ext;
            EXPECT_EQ(c.kind, kindOf(*value)) << ext;
            EXPECT_EQ(c.text, value->value<std::string>()) << ext;
        }
    }
    // 2^63 .. 2^64-1 fit no kind; the marker makes a string JSON only in the array form.
    auto message = QXMessageEncoder::decodeFromJson(
        R"({"bodies":[],"ext":[{"big":9223372036854775808},{"max":18446744073709551615},)"
        R"({"s":"[1]","IsJsonString":false},{"t":"[2]"},5,{}]})",
        nullptr);
    // The unusable entries, among them the bare 5 and the empty object, are passed over one by one
    // and do not make the whole message fail.
    ASSERT_NE(nullptr, message);
    EXPECT_EQ(nullptr, attribute(*message, "big"));
    EXPECT_EQ(nullptr, attribute(*message, "max"));
    // In the array form the marker belongs to its neighbour and is not stored under its own name.
    EXPECT_EQ(nullptr, attribute(*message, "IsJsonString"));
    // The marker counts by being present, not by its value: even with false the string is taken as
    // JSON.
    EXPECT_TRUE(attribute(*message, "s")->is<QXJsonString>());
    EXPECT_TRUE(attribute(*message, "t")->is<std::string>());
    message = QXMessageEncoder::decodeFromJson(R"({"bodies":[],"ext":{"s":"[1]","IsJsonString":true,"k":1,"k":2}})",
                                               nullptr);
    EXPECT_TRUE(attribute(*message, "s")->is<std::string>());
    // In the object form the marker is a key like the others, so it is kept as a bool attribute.
    EXPECT_TRUE(attribute(*message, "IsJsonString")->is<bool>());
    EXPECT_EQ(2, attribute(*message, "k")->value<int>());  // the later one wins
}

// Of the seven entries four survive. Those without a type, with a numeric type, or that are no
// object at all are dropped without failing the message, so the later bodies move up: "cmd" is the
// sixth entry but ends at index 2.
TEST(MessageEncoderTest, DecodesBodiesAndChatType) {
    auto message = QXMessageEncoder::decodeFromJson(
        R"({"from":"f","to":"t","type":"groupchat","bodies":[{"type":"txt","msg":"a"},{"type":"img","url":"u"},)"
        R"({"msg":"no type"},7,{"type":1},{"type":"cmd","action":"act"},{"type":"foo","msg":"b"}]})",
        nullptr);
    ASSERT_NE(nullptr, message);
    EXPECT_EQ("f", message->from());
    EXPECT_EQ("t", message->to());
    EXPECT_EQ("", message->msgId());
    EXPECT_EQ(QXMessage::GROUP, message->chatType());
    const auto bodies = message->bodies();
    // This has to stop the test on a mismatch, because the lines below index into the list.
    ASSERT_EQ(4u, bodies.size());
    EXPECT_EQ(QXMessageBody::TEXT, bodies[0]->type());
    EXPECT_EQ(QXMessageBody::IMAGE, bodies[1]->type());
    // The image names no thumbnail, so its own url serves as the thumbnail's remote path.
    EXPECT_EQ("u", std::static_pointer_cast<QXImageMessageBody>(bodies[1])->thumbnailRemotePath());
    EXPECT_EQ("act", std::static_pointer_cast<QXCmdMessageBody>(bodies[2])->action());
    // The type "foo" is not known, yet it is a string, so the entry is read as a text body.
    EXPECT_EQ("b", std::static_pointer_cast<QXTextMessageBody>(bodies[3])->text());

    // A chat type that is not known, such as "room", falls back to SINGLE. Here "bodies" is an
    // object instead of an array, which is accepted too.
    for (auto [type, expected] : {std::pair<const char*, QXMessage::QXChatType>{"chat", QXMessage::SINGLE},
                                  {"chatroom", QXMessage::CHATROOM},
                                  {"room", QXMessage::SINGLE}}) {
        auto m = QXMessageEncoder::decodeFromJson(std::string(R"({"type":")") + type + R"(","bodies":{}})", nullptr);
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(expected, m->chatType()) << type;
    }
}

// Every refusal must return null and leave a log line that shows the document in shortened form,
// with secret values masked and the original length at the end.
TEST(MessageEncoderTest, RejectionsLogWithoutSecrets) {
    Lines lines;
    EXPECT_EQ(nullptr, QXMessageEncoder::decodeFromJson(R"({"from":"a","to":"b"})", nullptr));
    std::string line = lines.waitFor("QXMessageEncoder::decodeFromJson: parse failed json: ");
    EXPECT_NE(std::string::npos, line.find(R"({"from":"a","to":"b"} (length 21))")) << line;

    // This envelope is refused because it has no id and no timestamp, so its whole text goes to
    // the log together with the file's secret.
    const std::string secretDoc = R"({"payload":{"bodies":[{"type":"file","secret":"TOPSECRET"}]},"to":"b"})";
    EXPECT_EQ(nullptr, QXMessageEncoder::decodeMessageFromJson(secretDoc, nullptr));
    line = lines.waitFor("QXMessageEncoder::decodeMessageFromJson failed messageJson:");
    EXPECT_EQ(std::string::npos, line.find("TOPSECRET")) << line;
    // This check also proves that a line came at all: the search above finds nothing in an empty
    // string either and would pass by itself. The length is that of the full document, not of the
    // masked text.
    EXPECT_NE(std::string::npos, line.find("(length " + std::to_string(secretDoc.size()) + ")")) << line;

    // The outer members are all in order here and only the payload has the wrong shape, so a
    // different log text is expected than above.
    EXPECT_EQ(nullptr, QXMessageEncoder::decodeMessageFromJson(R"({"payload":[],"to":"b","id":"1","timestamp":2})",
                                                               nullptr));
    EXPECT_NE("", lines.waitFor("QXMessageEncoder::decodeMessageFromJson parse payload failed messageJson:"));

    // The escaped quote does not end the secret, so nothing after it leaks out: the six raw
    // characters ab\"cd become six stars and 12345 becomes five. Blanks around the colon are kept,
    // and 44 is the length of the input.
    EXPECT_EQ(R"({"secret":"******","thumb_secret" : "*****"} (length 44))",
              QXMessageEncoder::loggableJson(R"({"secret":"ab\"cd","thumb_secret" : "12345"})"));
    // At most 64 characters are shown; one more and the text is cut and gets the dots.
    EXPECT_EQ(std::string(64, 'x') + "... (length 65)", QXMessageEncoder::loggableJson(std::string(65, 'x')));

    // Nesting is limited, so that a hostile depth of 100000 arrays ends in a refusal and not in an
    // exhausted stack, while 500 levels still pass. Brackets inside a string do not count as
    // levels, which the last document with 1000 of them shows.
    const std::string deep = R"({"bodies":[],"ext":[{"k":)" + std::string(100000, '[') + std::string(100000, ']') + "}]}";
    EXPECT_EQ(nullptr, QXMessageEncoder::decodeFromJson(deep, nullptr));
    auto nested = QXMessageEncoder::decodeFromJson(
        R"({"bodies":[],"ext":[{"k":)" + std::string(500, '[') + std::string(500, ']') + "}]}", nullptr);
    ASSERT_NE(nullptr, nested);
    EXPECT_EQ(std::string(500, '[') + std::string(500, ']'), attribute(*nested, "k")->value<std::string>());
    EXPECT_NE(nullptr, QXMessageEncoder::decodeFromJson(R"({"bodies":[],"ext":{"k":")" + std::string(1000, '[') + R"("}})",
                                                        nullptr));

    // After the three broken texts each envelope breaks one rule: no "to", an id that is a number,
    // a timestamp written as 2.0 and so no integer, and no id.
    for (const char* bad : {"", "[]", "{", R"({"payload":{"bodies":[]},"id":"1","timestamp":2})",
                            R"({"payload":{"bodies":[]},"to":"b","id":1,"timestamp":2})",
                            R"({"payload":{"bodies":[]},"to":"b","id":"1","timestamp":2.0})",
                            R"({"payload":{"bodies":[]},"to":"b","timestamp":2})"}) {
        EXPECT_EQ(nullptr, QXMessageEncoder::decodeMessageFromJson(bad, nullptr)) << bad;
    }
}

// Gives the decoder a config with a logged-in user and a directory tree of its own, so that
// envelopes are finished as they would be on a device.
class EnvelopeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test runs that go on at the same time out of each other's
        // directory.
        root_ = ::testing::TempDir() + "qxenvelope_" + std::to_string(::getpid());
        auto paths = std::make_shared<QXPathUtil>(root_, root_ + "/log", root_ + "/appdata");
        config_ = std::make_shared<QXConfigManager>(nullptr, paths, nullptr);
        // The decoder compares this name with sender and receiver, and it is also the directory
        // level between "appdata" and the conversation.
        config_->editLoginInfo([](QXConfigManager::LoginInfo& info) { info.mUserName = "me"; });
    }
    void TearDown() override { QXPathUtil::removeFile(root_); }

    // The arguments are pasted in without escaping, so they must already be valid inside JSON. The
    // outer "to" is "x" on purpose: the conversation must come from the payload's own from and to.
    std::shared_ptr<QXMessage> decode(const std::string& from, const std::string& to, const std::string& bodies) {
        return QXMessageEncoder::decodeMessageFromJson(R"({"payload":{"from":")" + from + R"(","to":")" + to +
                                                           R"(","bodies":[)" + bodies +
                                                           R"(]},"to":"x","id":"42","timestamp":1700000000123})",
                                                       config_);
    }
    // Repeats the layout that the decoder is expected to use: application data, then user, then
    // conversation.
    std::string dir(const std::string& conversation) const { return root_ + "/appdata/me/" + conversation; }

    std::string root_;
    std::shared_ptr<QXConfigManager> config_;
};

TEST_F(EnvelopeTest, FinishesTheMessageForLocalUse) {
    auto in = decode("peer", "me", "");
    ASSERT_NE(nullptr, in);
    EXPECT_EQ("42", in->msgId());
    EXPECT_EQ(1700000000123, in->timestamp());
    // The envelope carries one time only, and it serves as both the server's time and the local
    // time.
    EXPECT_EQ(1700000000123, in->localTime());
    // The conversation is named after the other side: the sender for a received message, and the
    // receiver for one sent by "me", as the second message shows.
    EXPECT_EQ("peer", in->conversationId());
    EXPECT_EQ(QXMessage::RECEIVE, in->msgDirection());
    EXPECT_EQ(QXMessage::SUCCEED, in->status());
    EXPECT_TRUE(in->isRead());
    EXPECT_FALSE(in->isListened());
    // The directory is made although this message has no attachment to put there.
    EXPECT_TRUE(QXPathUtil::isDirectory(dir("peer")));

    auto out = decode("me", "peer", "");
    ASSERT_NE(nullptr, out);
    EXPECT_EQ("peer", out->conversationId());
    EXPECT_EQ(QXMessage::SEND, out->msgDirection());

    auto bare = QXMessageEncoder::decodeMessageFromJson(
        R"({"payload":{"from":"a","to":"b","bodies":[{"type":"file","url":"u/n"}]},"to":"b","id":"1","timestamp":2})",
        nullptr);
    ASSERT_NE(nullptr, bare);
    // With no config there is no user to compare with, so the conversation is the receiver, and an
    // attachment gets no local path because no directory is known.
    EXPECT_EQ("b", bare->conversationId());
    EXPECT_EQ("", std::static_pointer_cast<QXFileMessageBody>(bare->bodies()[0])->localPath());
}

// A local name is the last part of the url plus the extension of the given filename, under the
// conversation's directory. Each body tries another way in which these two parts could be missing,
// odd or lead out of that directory.
TEST_F(EnvelopeTest, AttachmentPathsStayInsideTheConversationDirectory) {
    auto message = decode("peer", "me",
                          R"({"type":"file","url":"https://h/chatfiles/abc123","filename":"report.final.pdf"},)"
                          R"({"type":"file","url":"https://h/chatfiles/abc123","filename":"README"},)"
                          R"({"type":"img","url":"https://h/abc","thumb":"https://h/t/abc","filename":"p.png"},)"
                          R"({"type":"video","url":"https://h/v1","thumb":"https://h/t1","filename":"v.mp4"},)"
                          R"({"type":"audio","url":"https://h/a1","filename":"x.amr"},)"
                          R"({"type":"file","url":"https://h/abc","filename":"report./../../x"},)"
                          R"({"type":"file","url":"https://h/..","filename":"a.pdf","localPath":"/kept"},)"
                          R"({"type":"img","url":"https://h/.\\.","thumb":"..","filename":"p.p/ng"})");
    ASSERT_NE(nullptr, message);
    const auto bodies = message->bodies();
    ASSERT_EQ(8u, bodies.size());
    auto file = [&](size_t i) { return std::static_pointer_cast<QXFileMessageBody>(bodies[i]); };
    const std::string d = dir("peer");
    // Only the text after the last dot counts, so "report.final.pdf" gives ".pdf"; "README" has no
    // dot and adds nothing.
    EXPECT_EQ(d + "/abc123.pdf", file(0)->localPath());
    EXPECT_EQ(d + "/abc123", file(1)->localPath());
    EXPECT_EQ(d + "/abc.png", file(2)->localPath());
    // The url and the thumbnail address both end in "abc"; the prefix sets the image's thumbnail
    // apart. A video's thumbnail, below, gets no prefix.
    EXPECT_EQ(d + "/thumb_abc", std::static_pointer_cast<QXImageMessageBody>(bodies[2])->thumbnailLocalPath());
    EXPECT_EQ(d + "/v1.mp4", file(3)->localPath());
    EXPECT_EQ(d + "/t1", std::static_pointer_cast<QXVideoMessageBody>(bodies[3])->thumbnailLocalPath());
    EXPECT_EQ(d + "/a1.amr", file(4)->localPath());
    // The text after the last dot is "/x"; with its slash removed it can no longer name a
    // directory and becomes ".x".
    EXPECT_EQ(d + "/abc.x", file(5)->localPath());
    EXPECT_EQ("/kept", file(6)->localPath());  // ".." is refused
    // "https://h/.\." ends in ".\." -> "." after '\\' goes: refused; the thumbnail ".." too.
    EXPECT_EQ("", file(7)->localPath());
    EXPECT_EQ("", std::static_pointer_cast<QXImageMessageBody>(bodies[7])->thumbnailLocalPath());

    // A conversation named ".." would leave the user's directory.
    auto escaping = decode("..", "me", R"({"type":"file","url":"https://h/n","filename":"a.pdf"})");
    // The message itself is still delivered; only the path is withheld.
    ASSERT_NE(nullptr, escaping);
    EXPECT_EQ("", std::static_pointer_cast<QXFileMessageBody>(escaping->bodies()[0])->localPath());
}

// These calls answer with an empty result whatever they are given, even a list that has an
// element.
TEST(MessageEncoderTest, ReactionAndThreadCodecsAreEmpty) {
    QXMessage message(QXMessage::SINGLE);
    EXPECT_EQ("", QXMessageEncoder::encodeReactionToJson(message));
    EXPECT_EQ("", QXMessageEncoder::encodeMessageThreadToJson(message));
    EXPECT_TRUE(QXMessageEncoder::decodeReactionListFromJson(std::string("[1]")).empty());
    EXPECT_EQ(nullptr, QXMessageEncoder::decodeReactionFromJson(rapidjson::Value()));
    EXPECT_EQ(nullptr, QXMessageEncoder::decodeThreadOverview("{}", nullptr));
    EXPECT_EQ(nullptr, QXMessageEncoder::decodeThreadNotify("{}", nullptr));
}

}  // namespace
}  // namespace quorvix
