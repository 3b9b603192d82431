/*
 * Converts a custom-event body to and from JSON. Both constructors call init(), which attaches the
 * private part; through its owner pointer that part writes the event and the extension pairs and,
 * on decoding, fills them in.
 */
#include "src/message/qxcustommessagebody.h"

#include "src/message/qxmessagebodykeys.h"
#include "src/message/qxmessagebodyprivate.h"

namespace quorvix {

class QXCustomMessageBodyPrivate : public QXMessageBodyPrivate {
public:
    explicit QXCustomMessageBodyPrivate(QXCustomMessageBody* body) : QXMessageBodyPrivate(body) {}

    void encodeBody(QXJsonWriter& writer, bool) override {
        // The cast holds as long as owner is the QXCustomMessageBody given to the constructor.
        auto* body = static_cast<QXCustomMessageBody*>(owner);
        bodyjson::member(writer, ATTR_TYPE, ATTR_TYPE_CUSTOM);
        bodyjson::member(writer, ATTR_CUSTOM_EVENT, body->mEvent);
        // An empty list writes no key.
        if (!body->mExts.empty()) bodyjson::pairs(writer, ATTR_CUSTOM_EXTS, body->mExts);
    }

    void decodeBody(std::string json) override {
        auto* body = static_cast<QXCustomMessageBody*>(owner);
        rapidjson::Document doc;
        // Text that does not parse changes nothing in the body.
        if (!parseJson(doc, json)) return;
        bodyjson::readString(doc, ATTR_CUSTOM_EVENT, body->mEvent);
        bodyjson::readPairs(doc, ATTR_CUSTOM_EXTS, body->mExts);
    }
};

QXCustomMessageBody::QXCustomMessageBody() : QXMessageBody(CUSTOM) { init(); }

QXCustomMessageBody::QXCustomMessageBody(const std::string& event) : QXMessageBody(CUSTOM), mEvent(event) { init(); }

void QXCustomMessageBody::init() { setPrivatePart(new QXCustomMessageBodyPrivate(this)); }

}  // namespace quorvix
