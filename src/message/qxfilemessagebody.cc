/*
 * Describes a file attachment and converts it to and from JSON. A body built from a local path
 * takes its name and size from that file, while one built from a type alone starts empty and
 * pending until decoding or the setters fill it. The private part attached by init() does the
 * conversion through shared bodyjson helpers.
 */
#include "src/message/qxfilemessagebody.h"

#include "src/message/qxfilemessagebodycodec.h"
#include "src/utils/qxutils.h"

namespace quorvix {

class QXFileMessageBodyPrivate : public QXMessageBodyPrivate {
public:
    explicit QXFileMessageBodyPrivate(QXFileMessageBody* body) : QXMessageBodyPrivate(body) {}

    void encodeBody(QXJsonWriter& writer, bool withLocal) override {
        const auto& body = *static_cast<QXFileMessageBody*>(owner);
        bodyjson::attachment(writer, body, ATTR_TYPE_FILE);
        bodyjson::fileLength(writer, body);
        // The only step that depends on withLocal.
        bodyjson::localState(writer, body, withLocal);
    }

    void decodeBody(std::string json) override {
        auto& body = *static_cast<QXFileMessageBody*>(owner);
        rapidjson::Document doc;
        // Returning here leaves all fields as they were.
        if (!parseJson(doc, json)) return;
        bodyjson::readString(doc, ATTR_FILENAME, body, &QXFileMessageBody::setDisplayName);
        bodyjson::readString(doc, ATTR_URL, body, &QXFileMessageBody::setRemotePath);
        bodyjson::readFileLength(doc, body);
        bodyjson::readString(doc, ATTR_SECRET, body, &QXFileMessageBody::setSecretKey);
        bodyjson::readString(doc, ATTR_LOCALPATH, body, &QXFileMessageBody::setLocalPath);
        bodyjson::readDownloadStatus(doc, body);
    }
};

QXFileMessageBody::QXFileMessageBody(QXMessageBodyType type) : QXMessageBody(type) { init(); }

// The content is taken to be at hand already, so the status starts as SUCCEEDED instead of
// PENDING.
QXFileMessageBody::QXFileMessageBody(const std::string& localPath, QXMessageBodyType type)
    : QXMessageBody(type),
      mDisplayName(QXPathUtil::lastPathComponent(localPath)),
      mLocalPath(localPath),
      mFileLength(QXPathUtil::fileSize(localPath)),
      mDownloadStatus(SUCCEEDED) {
    init();
}

void QXFileMessageBody::init() { setPrivatePart(new QXFileMessageBodyPrivate(this)); }

}  // namespace quorvix
