#pragma once

#include <cstdint>
#include <string>

#include "src/message/qxmessagebody.h"

namespace quorvix {

// A body whose content is a file held by the service; also the base of the image,
// video and voice bodies.
class QXFileMessageBody : public QXMessageBody {
public:
    // Other values are carried unchanged.
    enum QXDownloadStatus : int32_t {
        SUCCEEDED = 1,
        PENDING = 3,
    };

    explicit QXFileMessageBody(QXMessageBodyType type);
    // Display name and length come from the local file.
    QXFileMessageBody(const std::string& localPath, QXMessageBodyType type);
    void dummy() const override {}

    std::string displayName() const { return mDisplayName; }
    void setDisplayName(const std::string& name) { mDisplayName = name; }
    const std::string& localPath() const { return mLocalPath; }
    void setLocalPath(const std::string& path) { mLocalPath = path; }
    const std::string& remotePath() const { return mRemotePath; }
    void setRemotePath(const std::string& path) { mRemotePath = path; }
    const std::string& secretKey() const { return mSecretKey; }
    void setSecretKey(const std::string& key) { mSecretKey = key; }
    int64_t fileLength() const { return mFileLength; }
    void setFileLength(int64_t length) { mFileLength = length; }
    QXDownloadStatus downloadStatus() const { return mDownloadStatus; }
    void setDownloadStatus(QXDownloadStatus status) { mDownloadStatus = status; }

private:
    void init();

    std::string mDisplayName;
    std::string mLocalPath;
    std::string mRemotePath;
    std::string mSecretKey;
    int64_t mFileLength = 0;
    QXDownloadStatus mDownloadStatus = PENDING;
};

}  // namespace quorvix
