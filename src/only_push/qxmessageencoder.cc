/*
 * Converts messages to and from JSON. Encoding writes addresses, bodies and attributes into one
 * document. Decoding runs in two layers: the envelope's decoder checks the outer object, hands the
 * payload to the plain decoder, then overlays id, times, direction and flags, and derives
 * attachment paths last, because they depend on the conversation id. Malformed documents give null
 * and a masked log line, while unusable single bodies or attributes are skipped. The functions
 * keep no state between calls; the reaction and thread functions return empty results.
 */
#include "src/only_push/qxmessageencoder.h"

#include <cctype>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "src/message/qxcmdmessagebody.h"
#include "src/message/qxcustommessagebody.h"
#include "src/message/qxfilemessagebody.h"
#include "src/message/qximagemessagebody.h"
#include "src/message/qxlocationmessagebody.h"
#include "src/message/qxmessagebodykeys.h"
#include "src/message/qxmessagebodyprivate.h"
#include "src/message/qxtextmessagebody.h"
#include "src/message/qxvideomessagebody.h"
#include "src/message/qxvoicemessagebody.h"
#include "src/qxconfigmanager.h"
#include "src/qxconstants.h"
#include "src/utils/qxjson.h"
#include "src/utils/qxlog.h"
#include "src/utils/qxutils.h"

namespace quorvix {

// Sits beside an attribute inside its "ext" element. The encoder writes it for QXJsonString values
// and the decoder tests for it; without it a round trip would bring such a value back as a plain
// string.
const std::string IS_JSONSTRING = "IsJsonString";

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Longest piece of rejected input that goes into a log line.
constexpr size_t kLoggedPrefix = 64;

// Writes the value out anew, so whitespace between tokens in the original input is gone from the
// result.
std::string toJson(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string text(const rapidjson::Value& value) { return std::string(value.GetString(), value.GetStringLength()); }

// The object must really be a JSON object, so callers check IsObject first. The result points into
// the document and is valid only while that document lives unchanged; null means the name is
// absent.
const rapidjson::Value* member(const rapidjson::Value& object, const std::string& name) {
    auto it = object.FindMember(rapidjson::StringRef(name.data(), name.size()));
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// Never returns null: a type that matches none of the names becomes an empty text body, which
// decodeBody then fills.
std::shared_ptr<QXMessageBody> newBody(const std::string& type) {
    if (type == ATTR_TYPE_IMG) return std::make_shared<QXImageMessageBody>();
    if (type == ATTR_TYPE_VIDEO) return std::make_shared<QXVideoMessageBody>();
    if (type == ATTR_TYPE_LOCATION) return std::make_shared<QXLocationMessageBody>();
    if (type == ATTR_TYPE_VOICE) return std::make_shared<QXVoiceMessageBody>();
    if (type == ATTR_TYPE_FILE) return std::make_shared<QXFileMessageBody>(QXMessageBody::FILE);
    if (type == ATTR_TYPE_COMMAND) return std::make_shared<QXCmdMessageBody>();
    if (type == ATTR_TYPE_CUSTOM) return std::make_shared<QXCustomMessageBody>();
    return std::make_shared<QXTextMessageBody>("");
}

// One "ext" member as an attribute; jsonString says the element's "IsJsonString"
// marks its string as JSON text.
void readAttribute(QXMessage& message, const std::string& key, const rapidjson::Value& value, bool jsonString) {
    // These have no scalar attribute kind, so they are kept as JSON text: the member "a": [1, 2]
    // is stored as a QXJsonString holding [1,2].
    if (value.IsNull() || value.IsObject() || value.IsArray()) {
        message.setAttribute(key, QXJsonString(toJson(value)));
    } else if (value.IsString()) {
        if (jsonString) {
            message.setAttribute(key, QXJsonString(text(value)));
        } else {
            message.setAttribute(key, text(value));
        }
    } else if (value.IsBool()) {
        // From here the narrowest kind that holds the number wins, so the order of the tests
        // matters: 5 passes both IsInt and IsUint and is stored as int, 3000000000 exceeds int and
        // becomes unsigned, and 5000000000 falls through to long long.
        message.setAttribute(key, value.GetBool());
    } else if (value.IsInt()) {
        message.setAttribute(key, value.GetInt());
    } else if (value.IsUint()) {
        message.setAttribute(key, value.GetUint());
    } else if (value.IsDouble()) {
        message.setAttribute(key, value.GetDouble());
    } else if (value.IsInt64()) {
        message.setAttribute(key, static_cast<long long>(value.GetInt64()));
    }
    // Integers from 2^63 to 2^64 - 1 fit no attribute kind and are dropped.
}

// Accepts two shapes: the array of objects that encodeToJson writes, and a plain object with one
// member per attribute. The marker has no special meaning in the plain shape. Any other JSON kind
// adds no attributes.
void readExt(QXMessage& message, const rapidjson::Value& ext) {
    if (ext.IsArray()) {
        for (const auto& element : ext.GetArray()) {
            if (!element.IsObject() || element.MemberCount() == 0) continue;
            // Looked up before the members are walked, so the marker works wherever it stands in
            // the element. Its presence alone counts; its value is not read.
            const bool jsonString = member(element, IS_JSONSTRING) != nullptr;
            for (const auto& m : element.GetObject()) {
                const std::string key = text(m.name);
                // The marker describes its neighbours and must not become an attribute itself.
                if (key == IS_JSONSTRING) continue;
                readAttribute(message, key, m.value, jsonString);
            }
        }
    } else if (ext.IsObject()) {
        for (const auto& m : ext.GetObject()) readAttribute(message, text(m.name), m.value, false);
    }
}

// "report.final.pdf" -> ".pdf"; only letters and digits survive after the dot.
std::string safeExtension(const std::string& displayName) {
    const size_t dot = displayName.find_last_of('.');
    if (dot == std::string::npos) return "";
    std::string extension;
    for (size_t i = dot + 1; i < displayName.size(); ++i) {
        // The cast keeps bytes above 0x7F from reaching isalnum as negative values, which is
        // undefined behaviour; the bound below drops them even if the locale counts them as
        // letters.
        const unsigned char c = static_cast<unsigned char>(displayName[i]);
        if (std::isalnum(c) && c < 0x80) extension.push_back(static_cast<char>(c));
    }
    // "photo." and "photo.--" give no extension rather than a lone dot.
    return extension.empty() ? "" : "." + extension;
}

// Derives local paths for file-like bodies from their remote paths. The conversation id must
// already be set, since it selects the directory. Without a path util the bodies are left as
// decoded.
void setAttachmentPaths(QXMessage& message, QXConfigManager& config) {
    if (!config.mPathUtil) return;
    bool userRefused = false, conversationRefused = false;
    const std::string user = QXMessageEncoder::safePathComponent(config.userName(), &userRefused);
    const std::string conversation =
        QXMessageEncoder::safePathComponent(std::string(message.conversationId()), &conversationRefused);
    // Both names are levels of the directory shared by the attachments, so refusing either one
    // leaves every body without a derived path.
    if (userRefused || conversationRefused) {
        QXLog::getInstance(0).getWarningLogStream()
            << "QXMessageEncoder::decodeMessageFromJson: unsafe attachment directory, local paths not set";
        return;
    }
    const std::string dir = config.mPathUtil->userAttachmentsPathForConversation(user, conversation);

    for (const auto& body : message.bodies()) {
        const auto type = body->type();
        if (type != QXMessageBody::IMAGE && type != QXMessageBody::VIDEO && type != QXMessageBody::VOICE &&
            type != QXMessageBody::FILE) {
            continue;
        }
        // The cast relies on the type test above: the four types that pass it belong to
        // QXFileMessageBody or classes derived from it.
        auto& file = static_cast<QXFileMessageBody&>(*body);
        const std::string remoteName = QXPathUtil::lastPathComponent(file.remotePath());
        bool refused = false;
        const std::string name = QXMessageEncoder::safePathComponent(remoteName, &refused);
        // With a last remote component of "abc123" and the display name "photo.jpg" the file
        // becomes dir/abc123.jpg. A refused name skips only this path; the thumbnail below gets
        // its own check.
        if (!refused) file.setLocalPath(dir + "/" + name + safeExtension(file.displayName()));

        std::string thumbRemote;
        if (type == QXMessageBody::IMAGE) {
            thumbRemote = static_cast<QXImageMessageBody&>(file).thumbnailRemotePath();
        } else if (type == QXMessageBody::VIDEO) {
            thumbRemote = static_cast<QXVideoMessageBody&>(file).thumbnailRemotePath();
        } else {
            continue;
        }
        std::string thumbName = QXPathUtil::lastPathComponent(thumbRemote);
        // Keeps the thumbnail from landing on the attachment's own file: if both remote paths end
        // in "abc123" and the display name has no extension, the two local paths would otherwise
        // be equal.
        if (thumbName == remoteName) thumbName = "thumb_" + thumbName;
        thumbName = QXMessageEncoder::safePathComponent(thumbName, &refused);
        if (refused) continue;
        if (type == QXMessageBody::IMAGE) {
            static_cast<QXImageMessageBody&>(file).setThumbnailLocalPath(dir + "/" + thumbName);
        } else {
            static_cast<QXVideoMessageBody&>(file).setThumbnailLocalPath(dir + "/" + thumbName);
        }
    }
}

}  // namespace

// Scans the raw text instead of parsing it, because it is also called for input the parser
// rejected. For example {"secret":"ab"} becomes {"secret":"**"} (length 15).
std::string QXMessageEncoder::loggableJson(const std::string& json) {
    std::string masked = json;
    for (const char* key : {"\"secret\"", "\"thumb_secret\""}) {
        // The needle includes the quotes, so "secret" does not match inside "thumb_secret"; that
        // is why both keys are listed.
        const std::string needle = key;
        size_t pos = 0;
        while ((pos = masked.find(needle, pos)) != std::string::npos) {
            size_t i = pos + needle.size();
            while (i < masked.size() && (masked[i] == ' ' || masked[i] == ':' || masked[i] == '\t' ||
                                         masked[i] == '\n' || masked[i] == '\r')) {
                ++i;
            }
            if (i < masked.size() && masked[i] == '"') {
                for (++i; i < masked.size() && masked[i] != '"'; ++i) {
                    // An escape is masked as a pair, so that an escaped quote does not end the
                    // value early: a\"b turns into four asterisks.
                    if (masked[i] == '\\' && i + 1 < masked.size()) masked[i++] = '*';
                    masked[i] = '*';
                }
            }
            pos = i;
        }
    }
    // A text of 100 bytes is logged as its first 64, then "..." and the length 100, which is taken
    // from the input and not from the cut copy.
    if (masked.size() > kLoggedPrefix) masked = masked.substr(0, kLoggedPrefix) + "...";
    return masked + " (length " + std::to_string(json.size()) + ")";
}

std::string QXMessageEncoder::safePathComponent(const std::string& component, bool* refused) {
    std::string safe;
    safe.reserve(component.size());
    for (char c : component) {
        if (c != '/' && c != '\\' && c != '\0') safe.push_back(c);
    }
    // Tested after the removal, because stripping can produce these names: "./." becomes "..". An
    // empty input also returns empty but is not refused, so callers must look at the flag and not
    // at the result.
    const bool bad = safe == "." || safe == "..";
    if (refused != nullptr) *refused = bad;
    return bad ? std::string() : safe;
}

std::string QXMessageEncoder::encodeToJson(QXMessage& message, bool withLocal) {
    const QXMessage::Bodies bodies = message.bodies();
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    // Writes bare members, so it has to run while the outer object is open.
    message.mPrivate->encode(writer);

    writer.Key(ATTR_BODIES.c_str());
    writer.StartArray();
    for (const auto& body : bodies) {
        writer.StartObject();
        // A body that cannot be encoded leaves an empty object in the array; decodeFromJson later
        // skips that element because it has no type.
        if (body && body->privatePart() != nullptr) body->privatePart()->encodeBody(writer, withLocal);
        writer.EndObject();
    }
    writer.EndArray();

    if (!message.ext().empty()) {
        writer.Key(ATTR_EXT.c_str());
        writer.StartArray();
        for (const auto& entry : message.ext()) {
            // Each attribute gets an object of its own. readExt applies the marker to a whole
            // element, so sharing one object would mark the neighbouring strings as JSON text too.
            writer.StartObject();
            writer.Key(entry.first.data(), static_cast<rapidjson::SizeType>(entry.first.size()));
            // A key must be followed by a value even when the value cannot write itself.
            if (!entry.second || !entry.second->write(&writer)) writer.Null();
            if (entry.second && entry.second->is<QXJsonString>()) {
                writer.Key(IS_JSONSTRING.c_str());
                writer.Bool(true);
            }
            writer.EndObject();
        }
        writer.EndArray();
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::shared_ptr<QXMessage> QXMessageEncoder::decodeFromJson(const std::string& json, std::shared_ptr<QXConfigManager>) {
    rapidjson::Document doc;
    // The order matters: member() may only be called once the root is known to be an object.
    if (!parseJson(doc, json) || !doc.IsObject() || member(doc, ATTR_BODIES) == nullptr) {
        QXLog::getInstance(0).getErrorLogStream()
            << "QXMessageEncoder::decodeFromJson: parse failed json: " << loggableJson(json);
        return nullptr;
    }
    // The id and chat type are starting values. The document's "type" may change the chat type,
    // and decodeMessageFromJson replaces the id with the envelope's.
    auto message = std::make_shared<QXMessage>("", QXMessage::SINGLE);
    const rapidjson::Value* value = member(doc, ATTR_FROM);
    if (value != nullptr && value->IsString()) message->setFrom(text(*value));
    value = member(doc, ATTR_TO);
    if (value != nullptr && value->IsString()) message->setTo(text(*value));
    value = member(doc, ATTR_TYPE);
    if (value != nullptr && value->IsString()) {
        const std::string type = text(*value);
        if (type == "groupchat") {
            message->setChatType(QXMessage::GROUP);
        } else if (type == "chatroom") {
            message->setChatType(QXMessage::CHATROOM);
        } else {
            message->setChatType(QXMessage::SINGLE);
        }
    }

    // The check at the top guarantees that the member exists, but not its kind. If it is no array,
    // the message is still returned, without bodies.
    const rapidjson::Value& bodies = *member(doc, ATTR_BODIES);
    if (bodies.IsArray()) {
        for (const auto& element : bodies.GetArray()) {
            if (!element.IsObject()) continue;
            const rapidjson::Value* type = member(element, ATTR_TYPE);
            if (type == nullptr || !type->IsString()) continue;
            std::shared_ptr<QXMessageBody> body = newBody(text(*type));
            // decodeBody takes text, so the parsed element is written out again for it.
            body->privatePart()->decodeBody(toJson(element));
            message->addBody(body);
        }
    }

    value = member(doc, ATTR_EXT);
    if (value != nullptr) readExt(*message, *value);
    return message;
}

// Reads the envelope first, then the payload, then sets what depends on the local user. The
// envelope's "to" only has to be present; the address used below comes from the payload.
std::shared_ptr<QXMessage> QXMessageEncoder::decodeMessageFromJson(const std::string& json,
                                                                   std::shared_ptr<QXConfigManager> config) {
    rapidjson::Document doc;
    const rapidjson::Value* payload = nullptr;
    const rapidjson::Value* id = nullptr;
    const rapidjson::Value* timestamp = nullptr;
    // Any failure here leaves the three pointers null, so the single check below covers bad text,
    // a wrong root and missing members alike. The pointers refer into doc, which must outlive
    // their last use.
    if (parseJson(doc, json) && doc.IsObject() && member(doc, ATTR_TO) != nullptr) {
        payload = member(doc, ATTR_PAYLOAD);
        id = member(doc, ATTR_ID);
        timestamp = member(doc, ATTR_GROUPACKS_USERLIST_TIMESTAMP);
    }
    if (payload == nullptr || id == nullptr || !id->IsString() || timestamp == nullptr || !timestamp->IsInt64()) {
        QXLog::getInstance(0).getErrorLogStream()
            << "QXMessageEncoder::decodeMessageFromJson failed messageJson:" << loggableJson(json);
        return nullptr;
    }
    std::shared_ptr<QXMessage> message = decodeFromJson(toJson(*payload), config);
    if (!message) {
        QXLog::getInstance(0).getErrorLogStream()
            << "QXMessageEncoder::decodeMessageFromJson parse payload failed messageJson:" << loggableJson(json);
        return nullptr;
    }
    message->setMsgId(text(*id));
    message->setLocalTime(timestamp->GetInt64());
    message->setTimestamp(timestamp->GetInt64());
    message->setIsListened(false);

    const std::string user = config ? config->userName() : std::string();
    const std::string from = message->from();
    const std::string to = message->to();
    // The conversation is named after the other side. For user "bob", a message from "alice" to
    // "bob" and one from "bob" to "alice" both get "alice"; one sent to group "g1" gets "g1".
    message->setConversationId(to == user ? from : to);
    message->setIsReadAcked(false);
    message->setIsDeliverAcked(false);
    message->setIsNeedGroupAck(false);
    message->setStatus(QXMessage::SUCCEED);
    message->setMsgDirection(QXMessage::RECEIVE);
    message->setIsRead(true);
    // Without a manager the login name and the attachment directory are unknown, so the message
    // stays marked as received and gets no derived paths.
    if (!config) return message;

    if (from == config->loginInfo().mUserName) message->setMsgDirection(QXMessage::SEND);
    // Has to follow setConversationId, whose value it reads for the directory.
    setAttachmentPaths(*message, *config);
    return message;
}

std::string QXMessageEncoder::encodeReactionToJson(QXMessage&) { return std::string(); }

std::string QXMessageEncoder::encodeMessageThreadToJson(QXMessage&) { return std::string(); }

std::shared_ptr<QXMessageReaction> QXMessageEncoder::decodeReactionFromJson(const rapidjson::Value&) {
    return nullptr;
}

std::vector<std::shared_ptr<QXMessageReaction>> QXMessageEncoder::decodeReactionListFromJson(
    const rapidjson::Value&) {
    return {};
}

std::vector<std::shared_ptr<QXMessageReaction>> QXMessageEncoder::decodeReactionListFromJson(const std::string& json) {
    rapidjson::Document doc;
    // The parse result is not checked because the overload called next ignores its argument and
    // returns an empty list.
    parseJson(doc, json);
    return decodeReactionListFromJson(static_cast<const rapidjson::Value&>(doc));
}

std::shared_ptr<QXThreadEvent> QXMessageEncoder::decodeThreadOverview(const std::string&,
                                                                      std::shared_ptr<QXConfigManager>) {
    return nullptr;
}

std::shared_ptr<QXThreadEvent> QXMessageEncoder::decodeThreadNotify(const std::string&,
                                                                    std::shared_ptr<QXConfigManager>) {
    return nullptr;
}

}  // namespace quorvix
