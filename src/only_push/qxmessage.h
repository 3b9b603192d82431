#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "src/message/qxmessagebody.h"
#include "src/only_push/qxattributevalue.h"
#include "src/only_push/qxjsonstring.h"
#include "src/qxbaseobject.h"

namespace quorvix {

// Held for callers only; they carry no behaviour in the push build.
class QXCallback {};
class QXThreadEvent {};
class QXMessageReaction {};

class QXMessage;

// Writes the message's own members into the message JSON document.
class QXMessagePrivate {
public:
    explicit QXMessagePrivate(QXMessage* message) : mMessage(message) {}
    virtual ~QXMessagePrivate() = default;
    // "from" and "to", into the object the writer has open.
    virtual void encode(rapidjson::Writer<rapidjson::StringBuffer>& writer);

    // Decimal of ms × 10000 + (counter mod 1000) × 10 + a random digit.
    static std::string generateMessageId();

private:
    QXMessage* mMessage;  // not owned
};

// One message: addresses, flags, times, bodies and typed extension attributes.
// Every accessor takes the message's lock for its own access; a sequence of calls is
// not atomic.
class QXMessage : public QXBaseObject {
public:
    enum QXMessageStatus : int32_t { NEW = 0, DELIVERING = 1, SUCCEED = 2, FAIL = 3 };
    enum QXChatType : int32_t { SINGLE = 0, GROUP = 1, CHATROOM = 2 };
    enum QXMessageDirection : int32_t { SEND = 0, RECEIVE = 1 };

    using Bodies = std::vector<std::shared_ptr<QXMessageBody>>;
    using Ext = std::map<std::string, std::shared_ptr<QXAttributeValue>>;
    using Reactions = std::vector<std::shared_ptr<QXMessageReaction>>;

    explicit QXMessage(QXChatType chatType);
    QXMessage(const std::string& msgId, QXChatType chatType);
    ~QXMessage() override;
    QXMessage(const QXMessage&) = delete;
    QXMessage& operator=(const QXMessage&) = delete;

    static std::shared_ptr<QXMessage> createSendMessage(const std::string& from, const std::string& to,
                                                        const std::shared_ptr<QXMessageBody>& body,
                                                        QXChatType chatType);
    // An empty id is replaced by a generated one.
    static std::shared_ptr<QXMessage> createReceiveMessage(const std::string& from, const std::string& to,
                                                           const std::shared_ptr<QXMessageBody>& body,
                                                           QXChatType chatType, const std::string& msgId);

    // The references below outlive the lock: reading one while another thread sets the
    // same field is a race. Take a copy where that can happen.
    const std::string& msgId() const;
    const std::string& from() const;
    const std::string& to() const;
    const std::string& conversationId() const;
    const std::string& mucParentId() const;
    const std::string& msgParentId() const;
    void setMsgId(const std::string& value);
    void setFrom(const std::string& value);
    void setTo(const std::string& value);
    void setConversationId(const std::string& value);
    void setMucParentId(const std::string& value);
    void setMsgParentId(const std::string& value);

    std::string ackContent() const;
    void setAckContent(std::string value);
    std::string recallBy() const;
    void setRecallBy(std::string value);

    QXMessageStatus status() const;
    void setStatus(QXMessageStatus value);
    QXChatType chatType() const;
    void setChatType(QXChatType value);
    QXMessageDirection msgDirection() const;
    void setMsgDirection(QXMessageDirection value);

    bool messageOnlineState() const;
    void setMessageOnlineState(bool value);
    bool isRead() const;
    void setIsRead(bool value);
    bool isListened() const;
    void setIsListened(bool value);
    bool isReadAcked() const;
    void setIsReadAcked(bool value);
    bool isDeliverAcked() const;
    void setIsDeliverAcked(bool value);
    bool isNeedGroupAck() const;
    void setIsNeedGroupAck(bool value);
    bool isThread() const;
    void setIsThread(bool value);

    int16_t groupAckCount() const;
    void setGroupAckCount(int16_t value);
    int64_t timestamp() const;
    void setTimestamp(int64_t value);
    int64_t localTime() const;
    void setLocalTime(int64_t value);

    std::shared_ptr<QXCallback> callback() const;
    void setCallback(std::shared_ptr<QXCallback> value);
    std::shared_ptr<QXThreadEvent> threadOverview() const;
    void setThreadOverview(std::shared_ptr<QXThreadEvent> value);

    Bodies bodies() const;
    // A null body is ignored.
    void addBody(const std::shared_ptr<QXMessageBody>& body);
    void clearBodies();

    // An existing value object is changed in place, so earlier ext() copies see it.
    void setAttribute(const std::string& key, bool value);
    void setAttribute(const std::string& key, int value);
    void setAttribute(const std::string& key, unsigned int value);
    void setAttribute(const std::string& key, long long value);
    void setAttribute(const std::string& key, float value);
    void setAttribute(const std::string& key, double value);
    void setAttribute(const std::string& key, const std::string& value);
    void setAttribute(const std::string& key, char* value);
    void setAttribute(const std::string& key, const char* value);
    void setAttribute(const std::string& key, const QXJsonString& value);

    // The stored text read as the asked kind; false (out untouched) for a missing key.
    bool getAttribute(const std::string& key, bool& out) const;
    bool getAttribute(const std::string& key, int& out) const;
    bool getAttribute(const std::string& key, unsigned int& out) const;
    bool getAttribute(const std::string& key, long long& out) const;
    bool getAttribute(const std::string& key, float& out) const;
    bool getAttribute(const std::string& key, double& out) const;
    bool getAttribute(const std::string& key, std::string& out) const;
    bool getAttribute(const std::string& key, QXJsonString& out) const;

    void removeAttribute(const std::string& key);
    void clearAttributes();
    // A copy of the map; the value objects are shared with the message.
    Ext ext() const;

    // Reactions are never filled in the push build.
    const Reactions& reactionList() const;
    void setReactionList(const Reactions& list);
    void addSelfReaction(const std::string& reaction, const std::string& user);
    void removeSelfReaction(const std::string& reaction, const std::string& user);
    std::shared_ptr<QXMessageReaction> getReaction(const std::string& reaction) const;

private:
    friend class QXMessageEncoder;

    template <typename T>
    void setAttributeValue(const std::string& key, const T& value);
    template <typename T>
    bool getAttributeValue(const std::string& key, T& out) const;

    mutable std::recursive_mutex mLock;
    std::string mMsgId;
    std::string mFrom;
    std::string mTo;
    std::string mConversationId;
    std::string mRecallBy;
    QXMessageStatus mStatus = NEW;
    QXChatType mChatType;
    QXMessageDirection mMsgDirection = SEND;
    bool mMessageOnlineState = true;
    bool mIsRead = false;
    bool mIsListened = false;
    bool mIsReadAcked = false;
    bool mIsDeliverAcked = false;
    bool mIsNeedGroupAck = false;
    int16_t mGroupAckCount = 0;
    std::string mAckContent;
    int64_t mTimestamp;
    int64_t mLocalTime;
    Bodies mBodies;
    Ext mExt;
    std::shared_ptr<QXCallback> mCallback;
    bool mIsThread = false;
    std::string mMucParentId;
    std::string mMsgParentId;
    std::shared_ptr<QXThreadEvent> mThreadOverview;
    std::unique_ptr<QXMessagePrivate> mPrivate;
    Reactions mReactionList;
    std::map<std::string, std::shared_ptr<QXMessageReaction>> mReactions;
};

}  // namespace quorvix
