#pragma once

#include <string>
#include <vector>

#include "protocol/basenode.h"
#include "protocol/generated/messagebody.pb.h"
#include "protocol/keyvalue.h"
#include "protocol/messagebodycontent.h"
#include "protocol/messageconfig.h"
#include "protocol/uid.h"

namespace quorvix {
namespace protocol {

// A chat message body. The schema message is what gets serialised; the content and
// key-value lists mirror its `contents` and `ext` fields, one owned wrapper per element.
class MessageBody : public BaseNode {
public:
    enum Type {
        NORMAL = 0,
        CHAT = 1,
        GROUPCHAT = 2,
        CHATROOM = 3,
        READ_ACK = 4,
        DELIVER_ACK = 5,
        RECALL = 6,
        CHANNEL_ACK = 7,
    };

    MessageBody();
    explicit MessageBody(Type type);
    // Takes ownership of `content` (may be null).
    MessageBody(Type type, const JID& from, const JID& to, MessageBodyContent* content);
    // An acknowledgement; `ack_message_id` is set only when not 0.
    MessageBody(Type type, const JID& from, const JID& to, unsigned long long ackMessageId);
    explicit MessageBody(const quorvix::pb::MessageBody& body);
    ~MessageBody() override;

    MessageBody(const MessageBody&) = delete;
    MessageBody& operator=(const MessageBody&) = delete;

    // On success the body holds the decoded message and one wrapper per element. On failure the
    // wrapper lists are left alone; the schema message keeps what was read before the error.
    bool parseFromString(const std::string& bytes);

    void clearContents();
    void clearExts();

    // The `type` field, -1 when absent.
    int type() const;
    JID from() const;
    JID to() const;

    const std::vector<MessageBodyContent*>& contents() const { return contents_; }
    const std::vector<KeyValue*>& exts() const { return exts_; }
    // Both take ownership; null is ignored.
    void addContent(MessageBodyContent* content);
    void addExt(KeyValue* kv);

    bool isNeedGroupAck() const;
    void setIsNeedGroupAck(bool need);

    std::string ackContent() const;
    void setAckContent(const std::string& content);
    unsigned long long messageId() const;
    std::string meta() const;
    void setMeta(const std::string& bytes);

    std::string serialize2String() const;
    // Heap copy of the schema message; the caller owns it.
    quorvix::pb::MessageBody* clone() const;

    std::string toString() override;

private:
    void buildWrappers();
    void deleteWrappers();

    quorvix::pb::MessageBody* pb_;
    std::vector<MessageBodyContent*> contents_;
    std::vector<KeyValue*> exts_;
    MessageConfig* config_;
};

}  // namespace protocol
}  // namespace quorvix
