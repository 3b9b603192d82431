/*
 * Converts a voice body to and from JSON, using the shared attachment helpers for everything
 * except the duration. Both constructors install the codec through init(). Decoding leaves each
 * field alone whose member is missing or has another type.
 */
#include "src/message/qxvoicemessagebody.h"

#include "src/message/qxfilemessagebodycodec.h"

namespace quorvix {

class QXVoiceMessageBodyPrivate : public QXMessageBodyPrivate {
public:
    explicit QXVoiceMessageBodyPrivate(QXVoiceMessageBody* body) : QXMessageBodyPrivate(body) {}

    void encodeBody(QXJsonWriter& writer, bool withLocal) override {
        const auto& body = *static_cast<QXVoiceMessageBody*>(owner);
        // The type is written as "audio", although the class speaks of voice.
        bodyjson::attachment(writer, body, ATTR_TYPE_VOICE);
        bodyjson::key(writer, ATTR_DURATION);
        // Written as an integer, which is also the only form decodeBody accepts: 5 is read, 5.0 is
        // not.
        writer.Int(body.duration());
        bodyjson::fileLength(writer, body);
        bodyjson::localState(writer, body, withLocal);
    }

    void decodeBody(std::string json) override {
        auto& body = *static_cast<QXVoiceMessageBody*>(owner);
        rapidjson::Document doc;
        // Text that does not parse leaves the whole body unchanged.
        if (!parseJson(doc, json)) return;
        bodyjson::readString(doc, ATTR_FILENAME, body, &QXFileMessageBody::setDisplayName);
        bodyjson::readString(doc, ATTR_URL, body, &QXFileMessageBody::setRemotePath);
        int32_t duration = 0;
        if (bodyjson::readInt(doc, ATTR_DURATION, duration)) body.setDuration(duration);
        bodyjson::readFileLength(doc, body);
        bodyjson::readString(doc, ATTR_SECRET, body, &QXFileMessageBody::setSecretKey);
        bodyjson::readString(doc, ATTR_LOCALPATH, body, &QXFileMessageBody::setLocalPath);
        bodyjson::readDownloadStatus(doc, body);
    }
};

QXVoiceMessageBody::QXVoiceMessageBody() : QXFileMessageBody(VOICE) { init(); }

QXVoiceMessageBody::QXVoiceMessageBody(const std::string& localPath, int32_t duration)
    : QXFileMessageBody(localPath, VOICE), mDuration(duration) {
    init();
}

void QXVoiceMessageBody::init() { setPrivatePart(new QXVoiceMessageBodyPrivate(this)); }

}  // namespace quorvix
