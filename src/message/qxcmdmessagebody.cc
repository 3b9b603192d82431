/*
 * Turns a command body into JSON and back. init() attaches a private part to each new body, and
 * that part, being a friend, reads and writes the action and parameters directly.
 */
#include "src/message/qxcmdmessagebody.h"

#include "src/message/qxmessagebodykeys.h"
#include "src/message/qxmessagebodyprivate.h"

namespace quorvix {

class QXCmdMessageBodyPrivate : public QXMessageBodyPrivate {
public:
    explicit QXCmdMessageBodyPrivate(QXCmdMessageBody* body) : QXMessageBodyPrivate(body) {}

    void encodeBody(QXJsonWriter& writer, bool) override {
        auto* body = static_cast<QXCmdMessageBody*>(owner);
        bodyjson::member(writer, ATTR_TYPE, ATTR_TYPE_COMMAND);
        bodyjson::member(writer, ATTR_ACTION, body->mAction);
        // Empty parameters leave the key out altogether.
        if (!body->mParams.empty()) bodyjson::pairs(writer, ATTR_PARAMS, body->mParams);
    }

    void decodeBody(std::string json) override {
        auto* body = static_cast<QXCmdMessageBody*>(owner);
        rapidjson::Document doc;
        // On a parse failure the body keeps its action and parameters.
        if (!parseJson(doc, json)) return;
        bodyjson::readString(doc, ATTR_ACTION, body->mAction);
        bodyjson::readPairs(doc, ATTR_PARAMS, body->mParams);
    }
};

QXCmdMessageBody::QXCmdMessageBody() : QXMessageBody(COMMAND) { init(); }

QXCmdMessageBody::QXCmdMessageBody(const std::string& action) : QXMessageBody(COMMAND), mAction(action) { init(); }

// Shared by both constructors so that neither leaves the body without its codec.
void QXCmdMessageBody::init() { setPrivatePart(new QXCmdMessageBodyPrivate(this)); }

}  // namespace quorvix
