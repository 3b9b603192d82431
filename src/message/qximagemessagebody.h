/*
 * Holds an image attachment together with a second set of file attributes for its thumbnail. The
 * accessors are plain storage except setThumbnailDownloadStatus, which may also fill in the length
 * from the file at the thumbnail's local path. That path therefore has to be set before the
 * status.
 */
#pragma once

#include <cstdint>
#include <string>

#include "src/message/qxfilemessagebody.h"

namespace quorvix {

class QXImageMessageBody : public QXFileMessageBody {
public:
    // Stays 0 by 0 until set or decoded, and the main size is encoded even then.
    struct Size {
        double width = 0;
        double height = 0;
    };

    QXImageMessageBody();
    // Without a thumbnail file the image serves as its own thumbnail.
    QXImageMessageBody(const std::string& localPath, const std::string& thumbnailLocalPath);

    const std::string& thumbnailDisplayName() const { return mThumbnailDisplayName; }
    void setThumbnailDisplayName(const std::string& name) { mThumbnailDisplayName = name; }
    const std::string& thumbnailLocalPath() const { return mThumbnailLocalPath; }
    void setThumbnailLocalPath(const std::string& path) { mThumbnailLocalPath = path; }
    const std::string& thumbnailRemotePath() const { return mThumbnailRemotePath; }
    // An empty path keeps the thumbnail's remote members out of the encoded JSON.
    void setThumbnailRemotePath(const std::string& path) { mThumbnailRemotePath = path; }
    const std::string& thumbnailSecretKey() const { return mThumbnailSecretKey; }
    void setThumbnailSecretKey(const std::string& key) { mThumbnailSecretKey = key; }
    const Size& thumbnailSize() const { return mThumbnailSize; }
    void setThumbnailSize(const Size& size) { mThumbnailSize = size; }
    int64_t thumbnailFileLength() const { return mThumbnailFileLength; }
    void setThumbnailFileLength(int64_t length) { mThumbnailFileLength = length; }
    QXDownloadStatus thumbnailDownloadStatus() const { return mThumbnailDownloadStatus; }
    // A thumbnail that becomes present without a known length takes its file's size.
    void setThumbnailDownloadStatus(QXDownloadStatus status);
    const Size& size() const { return mSize; }
    void setSize(const Size& size) { mSize = size; }

private:
    // Runs in both constructors, so a finished body has its codec.
    void init();

    std::string mThumbnailDisplayName;
    std::string mThumbnailLocalPath;
    std::string mThumbnailRemotePath;
    std::string mThumbnailSecretKey;
    Size mThumbnailSize;
    // Zero or less means unknown and lets setThumbnailDownloadStatus measure the file.
    int64_t mThumbnailFileLength = 0;
    // The constructor that takes paths starts with SUCCEEDED instead.
    QXDownloadStatus mThumbnailDownloadStatus = PENDING;
    Size mSize;
};

}  // namespace quorvix
