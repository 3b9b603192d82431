/*
 * Writes and reads the JSON members that image, video and voice bodies have in common, on top of
 * the primitives in qxmessagebodyprivate.h. The writers append to an object that is already open,
 * so the order of the calls is the order of the members in the output. The readers touch the body
 * only when a member exists with the expected JSON type, so a decoder can run them one after
 * another over partial input.
 */
#pragma once

// Member groups the attachment bodies share in their JSON form.

#include <string>

#include "src/message/qxfilemessagebody.h"
#include "src/message/qxmessagebodykeys.h"
#include "src/message/qxmessagebodyprivate.h"

namespace quorvix {
namespace bodyjson {

// "type", "url", "filename" and, when there is one, "secret".
inline void attachment(QXJsonWriter& writer, const QXFileMessageBody& body, const std::string& typeName) {
    member(writer, ATTR_TYPE, typeName);
    member(writer, ATTR_URL, body.remotePath());
    member(writer, ATTR_FILENAME, body.displayName());
    // With the member left out, a decoder finds nothing to read and keeps the key it already
    // holds.
    if (!body.secretKey().empty()) member(writer, ATTR_SECRET, body.secretKey());
}

inline void fileLength(QXJsonWriter& writer, const QXFileMessageBody& body) {
    key(writer, ATTR_FILELEN);
    writer.Int64(body.fileLength());
}

// The members that only make sense on this device.
inline void localState(QXJsonWriter& writer, const QXFileMessageBody& body, bool withLocal) {
    if (!withLocal) return;
    member(writer, ATTR_LOCALPATH, body.localPath());
    key(writer, ATTR_ATTACHMENTDOWNLOADSTATUS);
    writer.Int(body.downloadStatus());
}

// The names are parameters because the image thumbnail uses other member names than the main size.
inline void size(QXJsonWriter& writer, const std::string& name, const std::string& widthName, double width,
                 const std::string& heightName, double height) {
    key(writer, name);
    writer.StartObject();
    key(writer, widthName);
    number(writer, width);
    key(writer, heightName);
    number(writer, height);
    writer.EndObject();
}

// Both members must be doubles, else nothing is read.
inline bool readSize(const rapidjson::Value& doc, const std::string& name, const std::string& widthName,
                     const std::string& heightName, double& width, double& height) {
    const rapidjson::Value* v = find(doc, name);
    if (v == nullptr || !v->IsObject()) return false;
    const rapidjson::Value* w = find(*v, widthName);
    const rapidjson::Value* h = find(*v, heightName);
    // A width of 640 fails this test while 640.0 passes. size() writes whole numbers in the second
    // form, so its output reads back. The null written for a non-finite value fails too.
    if (w == nullptr || h == nullptr || !w->IsDouble() || !h->IsDouble()) return false;
    // Assigned only after both checks, so the caller's pair is never half replaced.
    width = w->GetDouble();
    height = h->GetDouble();
    return true;
}

inline void readString(const rapidjson::Value& doc, const std::string& name, QXFileMessageBody& body,
                       void (QXFileMessageBody::*setter)(const std::string&)) {
    std::string value;
    // The setter runs only for a string member; otherwise the body keeps its value.
    if (readString(doc, name, value)) (body.*setter)(value);
}

inline void readFileLength(const rapidjson::Value& doc, QXFileMessageBody& body) {
    int64_t length = 0;
    if (readInt64(doc, ATTR_FILELEN, length)) body.setFileLength(length);
}

inline void readDownloadStatus(const rapidjson::Value& doc, QXFileMessageBody& body) {
    int32_t status = 0;
    if (readInt(doc, ATTR_ATTACHMENTDOWNLOADSTATUS, status)) {
        body.setDownloadStatus(static_cast<QXFileMessageBody::QXDownloadStatus>(status));
    }
}

}  // namespace bodyjson
}  // namespace quorvix
