#pragma once

#include <string>
#include <vector>

#include "protocol/basenode.h"
#include "protocol/generated/messagebody.pb.h"
#include "protocol/keyvalue.h"

namespace quorvix {
namespace protocol {

// One content of a chat body. The schema content is what gets serialised; the key-value
// lists mirror its `params` and `custom_exts` for callers to iterate.
class MessageBodyContent : public BaseNode {
public:
    enum ContentType {
        TEXT = 0,
        IMAGE = 1,
        VIDEO = 2,
        LOCATION = 3,
        VOICE = 4,
        FILE = 5,
        COMMAND = 6,
        CUSTOM = 7,
    };

    struct Size {
        double width;
        double height;
    };

    explicit MessageBodyContent(ContentType type);
    explicit MessageBodyContent(const quorvix::pb::MessageBody_Content& content);
    explicit MessageBodyContent(const std::string& bytes);
    ~MessageBodyContent() override;

    MessageBodyContent(const MessageBodyContent&) = delete;
    MessageBodyContent& operator=(const MessageBodyContent&) = delete;

    // The `type` field, -1 when absent.
    int type() const;
    const quorvix::pb::MessageBody_Content& pb() const { return *pb_; }

    const std::string& text() const;
    void setText(const std::string& text);
    double latitude() const;
    void setLatitude(double latitude);
    double longitude() const;
    void setLongitude(double longitude);
    const std::string& address() const;
    void setAddress(const std::string& address);
    const std::string& buildingName() const;
    void setBuildingName(const std::string& name);
    const std::string& displayName() const;
    void setDisplayName(const std::string& name);
    const std::string& remotePath() const;
    void setRemotePath(const std::string& path);
    const std::string& secretKey() const;
    void setSecretKey(const std::string& key);
    // The schema field is int32: the 32-bit pattern of the setter's value is stored.
    int fileLength() const;
    void setFileLength(unsigned int length);
    const std::string& action() const;
    void setAction(const std::string& action);

    const std::vector<KeyValue*>& commandParams() const { return commandParams_; }
    // Takes ownership; null is ignored.
    void addCommandParam(KeyValue* param);

    const std::string& event() const;
    void setEvent(const std::string& event);
    const std::vector<KeyValue*>& customExts() const { return customExts_; }
    // Takes ownership; null is ignored.
    void addCustomExt(KeyValue* ext);

    int duration() const;
    void setDuration(unsigned int duration);
    // {0, 0} when absent. A size with a side not above 0 removes the field.
    Size size() const;
    void setSize(const Size& size);

    // The thumbnail texts are removed, not stored empty, when set to an empty text.
    const std::string& thumbnailRemotePath() const;
    void setThumbnailRemotePath(const std::string& path);
    const std::string& thumbnailSecretKey() const;
    void setThumbnailSecretKey(const std::string& key);
    const std::string& thumbnailDisplayName() const;
    void setThumbnailDisplayName(const std::string& name);
    int thumbnailFileLength() const;
    void setThumbnailFileLength(unsigned int length);
    Size thumbnailSize() const;
    void setThumbnailSize(const Size& size);

    std::string toString() override;

private:
    void buildLists();

    quorvix::pb::MessageBody_Content* pb_;
    std::vector<KeyValue*> commandParams_;
    std::vector<KeyValue*> customExts_;
};

}  // namespace protocol
}  // namespace quorvix
