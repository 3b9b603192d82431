/*
 * Converts a video body to and from JSON and installs that codec in both constructors. The file
 * members go through the shared attachment helpers, while duration and thumbnail are handled here.
 * The thumbnail is described by paths, a key and a status only, without a name, length or size of
 * its own. Decoding changes only the fields whose members are present with the right type.
 */
#include "src/message/qxvideomessagebody.h"

#include "src/message/qxfilemessagebodycodec.h"

namespace quorvix {

class QXVideoMessageBodyPrivate : public QXMessageBodyPrivate {
public:
    explicit QXVideoMessageBodyPrivate(QXVideoMessageBody* body) : QXMessageBodyPrivate(body) {}

    void encodeBody(QXJsonWriter& writer, bool withLocal) override {
        const auto& body = *static_cast<QXVideoMessageBody*>(owner);
        bodyjson::attachment(writer, body, ATTR_TYPE_VIDEO);
        bodyjson::size(writer, ATTR_SIZE, ATTR_SIZE_WIDTH, body.size().width, ATTR_SIZE_HEIGHT, body.size().height);
        // The duration goes under the member name "length" and is written even when it is 0.
        bodyjson::key(writer, ATTR_DURATION);
        writer.Int(body.duration());
        bodyjson::fileLength(writer, body);
        bodyjson::localState(writer, body, withLocal);
        // Written even when empty, unlike the image body, which leaves its thumbnail's remote
        // members out in that case.
        bodyjson::member(writer, ATTR_THUMB_REMOTE, body.thumbnailRemotePath());
        if (!body.thumbnailSecretKey().empty()) {
            bodyjson::member(writer, ATTR_THUMB_SECRET, body.thumbnailSecretKey());
        }
        if (withLocal) {
            bodyjson::member(writer, ATTR_THUMB_LOCALPATH, body.thumbnailLocalPath());
            bodyjson::key(writer, ATTR_THUMB_DOWNLOADSTATUS);
            writer.Int(body.thumbnailDownloadStatus());
        }
    }

    void decodeBody(std::string json) override {
        auto& body = *static_cast<QXVideoMessageBody*>(owner);
        rapidjson::Document doc;
        if (!parseJson(doc, json)) return;
        bodyjson::readString(doc, ATTR_FILENAME, body, &QXFileMessageBody::setDisplayName);
        bodyjson::readString(doc, ATTR_URL, body, &QXFileMessageBody::setRemotePath);
        // Used for the duration and again for the thumbnail status. That works because readInt
        // writes to it only on success, and a failed read is never used.
        int32_t number = 0;
        if (bodyjson::readInt(doc, ATTR_DURATION, number)) body.setDuration(number);
        bodyjson::readFileLength(doc, body);
        bodyjson::readString(doc, ATTR_SECRET, body, &QXFileMessageBody::setSecretKey);
        // Starting from the present size is harmless when reading fails, since setSize is then not
        // called.
        QXVideoMessageBody::Size size = body.size();
        if (bodyjson::readSize(doc, ATTR_SIZE, ATTR_SIZE_WIDTH, ATTR_SIZE_HEIGHT, size.width, size.height)) {
            body.setSize(size);
        }
        bodyjson::readString(doc, ATTR_LOCALPATH, body, &QXFileMessageBody::setLocalPath);
        bodyjson::readDownloadStatus(doc, body);
        std::string text;
        // There is no fallback to the video's own url here: without "thumb" the body keeps the
        // thumbnail path it had.
        if (bodyjson::readString(doc, ATTR_THUMB_REMOTE, text)) body.setThumbnailRemotePath(text);
        if (bodyjson::readString(doc, ATTR_THUMB_SECRET, text)) body.setThumbnailSecretKey(text);
        if (bodyjson::readString(doc, ATTR_THUMB_LOCALPATH, text)) body.setThumbnailLocalPath(text);
        if (bodyjson::readInt(doc, ATTR_THUMB_DOWNLOADSTATUS, number)) {
            body.setThumbnailDownloadStatus(static_cast<QXFileMessageBody::QXDownloadStatus>(number));
        }
    }
};

QXVideoMessageBody::QXVideoMessageBody() : QXFileMessageBody(VIDEO) { init(); }

QXVideoMessageBody::QXVideoMessageBody(const std::string& localPath, const std::string& thumbnailLocalPath)
    : QXFileMessageBody(localPath, VIDEO),
      mThumbnailLocalPath(thumbnailLocalPath),
      mThumbnailDownloadStatus(SUCCEEDED) {
    init();
}

void QXVideoMessageBody::init() { setPrivatePart(new QXVideoMessageBodyPrivate(this)); }

}  // namespace quorvix
