/*
 * Converts a text body, with its target languages and translations, to and from JSON. The codec is
 * a friend and works on the body's fields directly. When decoding, an array of translations
 * decides both the translations and the languages, and the plain language list is used only
 * without such an array. Empty results never replace what the body already holds.
 */
#include "src/message/qxtextmessagebody.h"

#include "src/message/qxmessagebodykeys.h"
#include "src/message/qxmessagebodyprivate.h"

namespace quorvix {

class QXTextMessageBodyPrivate : public QXMessageBodyPrivate {
public:
    explicit QXTextMessageBodyPrivate(QXTextMessageBody* body) : QXMessageBodyPrivate(body) {}

    void encodeBody(QXJsonWriter& writer, bool) override {
        auto* body = static_cast<QXTextMessageBody*>(owner);
        bodyjson::member(writer, ATTR_TYPE, ATTR_TYPE_TXT);
        bodyjson::member(writer, ATTR_MSG, body->mText);
        // Both lists are left out when empty. This matters for "translations", since even an empty
        // array there would keep decodeBody from reading the languages.
        if (!body->targetLanguages.empty()) {
            bodyjson::key(writer, ATTR_TARGETLANGUAGES);
            writer.StartArray();
            for (const std::string& code : body->targetLanguages) bodyjson::string(writer, code);
            writer.EndArray();
        }
        if (!body->translations.empty()) {
            bodyjson::key(writer, ATTR_TRANSLATIONS);
            writer.StartArray();
            // Entries come out sorted by code, because they are stored in a map; the language list
            // above keeps its own order.
            for (const auto& entry : body->translations) {
                writer.StartObject();
                bodyjson::member(writer, "code", entry.first);
                bodyjson::member(writer, "text", entry.second);
                writer.EndObject();
            }
            writer.EndArray();
        }
    }

    void decodeBody(std::string json) override {
        auto* body = static_cast<QXTextMessageBody*>(owner);
        rapidjson::Document doc;
        if (!parseJson(doc, json)) return;
        bodyjson::readString(doc, ATTR_MSG, body->mText);

        const rapidjson::Value* translations = bodyjson::find(doc, ATTR_TRANSLATIONS);
        if (translations != nullptr && translations->IsArray()) {
            std::map<std::string, std::string> map;
            std::vector<std::string> codes;
            for (const auto& entry : translations->GetArray()) {
                std::string code, text;
                // An entry counts only with both strings present. Anything else is skipped without
                // giving up on the rest.
                if (!entry.IsObject() || !bodyjson::readString(entry, "code", code) ||
                    !bodyjson::readString(entry, "text", text)) {
                    continue;
                }
                // A repeated code keeps its last text but appears in the list each time. The
                // entries fr/a, de/b, fr/c give the languages fr, de, fr and the translations
                // de/b, fr/c.
                map[code] = text;
                codes.push_back(code);
            }
            if (!codes.empty()) body->targetLanguages = std::move(codes);
            if (!map.empty()) body->translations = std::move(map);
            // The translation codes stand for the language list; "targetLanguages" is not read.
            return;
        }

        const rapidjson::Value* languages = bodyjson::find(doc, ATTR_TARGETLANGUAGES);
        if (languages != nullptr && languages->IsArray()) {
            std::vector<std::string> codes;
            for (const auto& code : languages->GetArray()) {
                if (code.IsString()) codes.emplace_back(code.GetString(), code.GetStringLength());
            }
            // An array without a single string leaves the earlier languages in place.
            if (!codes.empty()) body->targetLanguages = std::move(codes);
        }
    }
};

QXTextMessageBody::QXTextMessageBody(const std::string& text) : QXMessageBody(TEXT), mText(text) { init(); }

void QXTextMessageBody::init() { setPrivatePart(new QXTextMessageBodyPrivate(this)); }

}  // namespace quorvix
