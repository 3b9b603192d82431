/*
 * Holds a video attachment with its duration, its picture size and the state of a thumbnail. The
 * accessors for these only store and return values; no setter adjusts another field. The
 * attributes of the video file itself are kept by the base class.
 */
#pragma once

#include <cstdint>
#include <string>

#include "src/message/qxfilemessagebody.h"

namespace quorvix {

class QXVideoMessageBody : public QXFileMessageBody {
public:
    struct Size {
        double width = 0;
        double height = 0;
    };

    QXVideoMessageBody();
    // Takes no duration or size, so set both before encoding if the receiver needs them.
    QXVideoMessageBody(const std::string& localPath, const std::string& thumbnailLocalPath);

    const std::string& thumbnailLocalPath() const { return mThumbnailLocalPath; }
    void setThumbnailLocalPath(const std::string& path) { mThumbnailLocalPath = path; }
    const std::string& thumbnailRemotePath() const { return mThumbnailRemotePath; }
    void setThumbnailRemotePath(const std::string& path) { mThumbnailRemotePath = path; }
    const std::string& thumbnailSecretKey() const { return mThumbnailSecretKey; }
    void setThumbnailSecretKey(const std::string& key) { mThumbnailSecretKey = key; }
    QXDownloadStatus thumbnailDownloadStatus() const { return mThumbnailDownloadStatus; }
    // Stores the status only; no thumbnail length is kept that would need filling in.
    void setThumbnailDownloadStatus(QXDownloadStatus status) { mThumbnailDownloadStatus = status; }
    const Size& size() const { return mSize; }
    void setSize(const Size& size) { mSize = size; }
    // In whatever unit the creator uses.
    int32_t duration() const { return mDuration; }
    void setDuration(int32_t duration) { mDuration = duration; }

private:
    void init();

    std::string mThumbnailLocalPath;
    std::string mThumbnailRemotePath;
    std::string mThumbnailSecretKey;
    // Applies to the default constructor; the one with paths starts with SUCCEEDED.
    QXDownloadStatus mThumbnailDownloadStatus = PENDING;
    Size mSize;
    int32_t mDuration = 0;
};

}  // namespace quorvix
