/*
 * Converts an image body to and from JSON and sets up the state of its thumbnail. Both
 * constructors end in init(), which installs the codec, and the codec then works on the body
 * through its accessors. The main image goes mostly through the shared attachment helpers, while
 * the thumbnail members are handled here under names of their own. Decoding reads the main image
 * first, because the thumbnail's remote path and key can fall back to it.
 */
#include "src/message/qximagemessagebody.h"

#include "src/message/qxfilemessagebodycodec.h"
#include "src/utils/qxutils.h"

namespace quorvix {

class QXImageMessageBodyPrivate : public QXMessageBodyPrivate {
public:
    explicit QXImageMessageBodyPrivate(QXImageMessageBody* body) : QXMessageBodyPrivate(body) {}

    void encodeBody(QXJsonWriter& writer, bool withLocal) override {
        // The cast holds because the codec's constructor accepts nothing but a QXImageMessageBody
        // as owner.
        const auto& body = *static_cast<QXImageMessageBody*>(owner);
        bodyjson::attachment(writer, body, ATTR_TYPE_IMG);
        bodyjson::size(writer, ATTR_SIZE, ATTR_SIZE_WIDTH, body.size().width, ATTR_SIZE_HEIGHT, body.size().height);
        bodyjson::fileLength(writer, body);
        bodyjson::localState(writer, body, withLocal);
        // Without a remote path the whole group is left out, file name, length and size included.
        // The local path and status further down do not depend on it.
        if (!body.thumbnailRemotePath().empty()) {
            bodyjson::member(writer, ATTR_THUMB_REMOTE, body.thumbnailRemotePath());
            if (!body.thumbnailSecretKey().empty()) {
                bodyjson::member(writer, ATTR_THUMB_SECRET, body.thumbnailSecretKey());
            }
            bodyjson::member(writer, ATTR_THUMB_FILENAME, body.thumbnailDisplayName());
            bodyjson::key(writer, ATTR_THUMB_FILELEN);
            writer.Int64(body.thumbnailFileLength());
            bodyjson::size(writer, ATTR_THUMB_SIZE, ATTR_THUMB_SIZE_WIDTH, body.thumbnailSize().width,
                           ATTR_THUMB_SIZE_HEIGHT, body.thumbnailSize().height);
        }
        if (withLocal) {
            bodyjson::member(writer, ATTR_THUMB_LOCALPATH, body.thumbnailLocalPath());
            bodyjson::key(writer, ATTR_THUMB_DOWNLOADSTATUS);
            writer.Int(body.thumbnailDownloadStatus());
        }
    }

    void decodeBody(std::string json) override {
        auto& body = *static_cast<QXImageMessageBody*>(owner);
        rapidjson::Document doc;
        // Returning here leaves the body as it was, so the thumbnail fallbacks below do not run
        // either.
        if (!parseJson(doc, json)) return;
        bodyjson::readString(doc, ATTR_FILENAME, body, &QXFileMessageBody::setDisplayName);
        bodyjson::readString(doc, ATTR_URL, body, &QXFileMessageBody::setRemotePath);
        bodyjson::readFileLength(doc, body);
        bodyjson::readString(doc, ATTR_SECRET, body, &QXFileMessageBody::setSecretKey);
        QXImageMessageBody::Size size = body.size();
        if (bodyjson::readSize(doc, ATTR_SIZE, ATTR_SIZE_WIDTH, ATTR_SIZE_HEIGHT, size.width, size.height)) {
            body.setSize(size);
        }
        bodyjson::readString(doc, ATTR_LOCALPATH, body, &QXFileMessageBody::setLocalPath);
        bodyjson::readDownloadStatus(doc, body);

        // Without its own thumbnail the image stands for one, as read just above.
        std::string text;
        // Unlike the other fields, the remote path and key are assigned on every successful parse.
        // With "url" u, "secret" s and no thumbnail members, the thumbnail gets path u and key s,
        // whatever it held before.
        body.setThumbnailRemotePath(bodyjson::readString(doc, ATTR_THUMB_REMOTE, text) ? text : body.remotePath());
        body.setThumbnailSecretKey(bodyjson::readString(doc, ATTR_THUMB_SECRET, text) ? text : body.secretKey());
        // One text variable can serve all these reads: readString replaces it completely on
        // success and leaves it alone on failure, when it is not used.
        if (bodyjson::readString(doc, ATTR_THUMB_LOCALPATH, text)) body.setThumbnailLocalPath(text);
        if (bodyjson::readString(doc, ATTR_THUMB_FILENAME, text)) body.setThumbnailDisplayName(text);
        int64_t length = 0;
        if (bodyjson::readInt64(doc, ATTR_THUMB_FILELEN, length)) body.setThumbnailFileLength(length);
        int32_t status = 0;
        // The status comes after the local path and the length, because its setter may measure the
        // file at that path when the length is still unknown.
        if (bodyjson::readInt(doc, ATTR_THUMB_DOWNLOADSTATUS, status)) {
            body.setThumbnailDownloadStatus(static_cast<QXFileMessageBody::QXDownloadStatus>(status));
        }
        QXImageMessageBody::Size thumbSize = body.thumbnailSize();
        if (bodyjson::readSize(doc, ATTR_THUMB_SIZE, ATTR_THUMB_SIZE_WIDTH, ATTR_THUMB_SIZE_HEIGHT, thumbSize.width,
                               thumbSize.height)) {
            body.setThumbnailSize(thumbSize);
        }
    }
};

QXImageMessageBody::QXImageMessageBody() : QXFileMessageBody(IMAGE) { init(); }

QXImageMessageBody::QXImageMessageBody(const std::string& localPath, const std::string& thumbnailLocalPath)
    : QXFileMessageBody(localPath, IMAGE),
      mThumbnailDisplayName(QXPathUtil::lastPathComponent(thumbnailLocalPath)),
      mThumbnailLocalPath(thumbnailLocalPath),
      mThumbnailFileLength(QXPathUtil::fileSize(thumbnailLocalPath)),
      mThumbnailDownloadStatus(SUCCEEDED) {
    // The initializers worked on an empty path here. Path, name and length are replaced together
    // so that all three describe the same file.
    if (thumbnailLocalPath.empty() && !localPath.empty()) {
        mThumbnailLocalPath = localPath;
        mThumbnailDisplayName = QXPathUtil::lastPathComponent(localPath);
        mThumbnailFileLength = QXPathUtil::fileSize(localPath);
    }
    init();
}

void QXImageMessageBody::setThumbnailDownloadStatus(QXDownloadStatus status) {
    // A positive length is kept, so one read from JSON is not overwritten by the size of the local
    // file. Zero and negative lengths count as unknown.
    if (status == SUCCEEDED && mThumbnailFileLength <= 0) {
        mThumbnailFileLength = QXPathUtil::fileSize(mThumbnailLocalPath);
    }
    mThumbnailDownloadStatus = status;
}

// The body owns the codec from here on and deletes it in its base destructor; the codec only holds
// a plain pointer back.
void QXImageMessageBody::init() { setPrivatePart(new QXImageMessageBodyPrivate(this)); }

}  // namespace quorvix
