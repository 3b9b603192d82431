#include "src/only_push/qxmessage.h"

#include <atomic>

#include "src/message/qxmessagebodykeys.h"
#include "src/utils/qxutils.h"

namespace quorvix {

namespace {
using Guard = std::lock_guard<std::recursive_mutex>;

std::atomic<uint16_t> gMessageCounter{0};

// Up to the first NUL, as the members have always been written.
void writeCString(rapidjson::Writer<rapidjson::StringBuffer>& writer, const std::string& text) {
    writer.String(text.c_str());
}
}  // namespace

void QXMessagePrivate::encode(rapidjson::Writer<rapidjson::StringBuffer>& writer) {
    const std::string from = mMessage->from();
    const std::string to = mMessage->to();
    writer.Key(ATTR_FROM.c_str());
    writeCString(writer, from);
    writer.Key(ATTR_TO.c_str());
    writeCString(writer, to);
}

std::string QXMessagePrivate::generateMessageId() {
    const int64_t t = QXTimeUtil::intTimestamp();
    const uint16_t s = gMessageCounter.fetch_add(1);
    const int64_t r = QXUtil::getRandom(10);
    return QXTimeUtil::strTimestamp(t * 10000 + (s % 1000) * 10 + r);
}

QXMessage::QXMessage(QXChatType chatType) : QXMessage(QXMessagePrivate::generateMessageId(), chatType) {}

QXMessage::QXMessage(const std::string& msgId, QXChatType chatType)
    : mMsgId(msgId),
      mChatType(chatType),
      mTimestamp(QXTimeUtil::intTimestamp()),
      mLocalTime(mTimestamp),
      mPrivate(new QXMessagePrivate(this)) {}

QXMessage::~QXMessage() = default;

std::shared_ptr<QXMessage> QXMessage::createSendMessage(const std::string& from, const std::string& to,
                                                        const std::shared_ptr<QXMessageBody>& body,
                                                        QXChatType chatType) {
    auto message = std::make_shared<QXMessage>(chatType);
    message->setFrom(from);
    message->setTo(to);
    message->setIsRead(true);
    message->setIsReadAcked(false);
    message->setIsNeedGroupAck(false);
    message->setIsDeliverAcked(false);
    message->addBody(body);
    message->setConversationId(to);
    message->setMsgDirection(SEND);
    return message;
}

std::shared_ptr<QXMessage> QXMessage::createReceiveMessage(const std::string& from, const std::string& to,
                                                           const std::shared_ptr<QXMessageBody>& body,
                                                           QXChatType chatType, const std::string& msgId) {
    auto message = msgId.empty() ? std::make_shared<QXMessage>(chatType) : std::make_shared<QXMessage>(msgId, chatType);
    message->setFrom(from);
    message->setTo(to);
    message->setIsRead(false);
    message->setIsReadAcked(false);
    message->setIsNeedGroupAck(false);
    message->setIsDeliverAcked(false);
    message->addBody(body);
    message->setStatus(SUCCEED);
    message->setConversationId(from);
    message->setMsgDirection(RECEIVE);
    return message;
}

#define QX_FIELD(TYPE, GETTER, SETTER, MEMBER)     \
    TYPE QXMessage::GETTER() const {               \
        Guard guard(mLock);                        \
        return MEMBER;                             \
    }                                              \
    void QXMessage::SETTER(TYPE value) {           \
        Guard guard(mLock);                        \
        MEMBER = value;                            \
    }

#define QX_REF_FIELD(GETTER, SETTER, MEMBER)                 \
    const std::string& QXMessage::GETTER() const {           \
        Guard guard(mLock);                                  \
        return MEMBER;                                       \
    }                                                        \
    void QXMessage::SETTER(const std::string& value) {       \
        Guard guard(mLock);                                  \
        MEMBER = value;                                      \
    }

QX_REF_FIELD(msgId, setMsgId, mMsgId)
QX_REF_FIELD(from, setFrom, mFrom)
QX_REF_FIELD(to, setTo, mTo)
QX_REF_FIELD(conversationId, setConversationId, mConversationId)
QX_REF_FIELD(mucParentId, setMucParentId, mMucParentId)
QX_REF_FIELD(msgParentId, setMsgParentId, mMsgParentId)
QX_FIELD(std::string, ackContent, setAckContent, mAckContent)
QX_FIELD(std::string, recallBy, setRecallBy, mRecallBy)
QX_FIELD(QXMessage::QXMessageStatus, status, setStatus, mStatus)
QX_FIELD(QXMessage::QXChatType, chatType, setChatType, mChatType)
QX_FIELD(QXMessage::QXMessageDirection, msgDirection, setMsgDirection, mMsgDirection)
QX_FIELD(bool, messageOnlineState, setMessageOnlineState, mMessageOnlineState)
QX_FIELD(bool, isRead, setIsRead, mIsRead)
QX_FIELD(bool, isListened, setIsListened, mIsListened)
QX_FIELD(bool, isReadAcked, setIsReadAcked, mIsReadAcked)
QX_FIELD(bool, isDeliverAcked, setIsDeliverAcked, mIsDeliverAcked)
QX_FIELD(bool, isNeedGroupAck, setIsNeedGroupAck, mIsNeedGroupAck)
QX_FIELD(bool, isThread, setIsThread, mIsThread)
QX_FIELD(int16_t, groupAckCount, setGroupAckCount, mGroupAckCount)
QX_FIELD(int64_t, timestamp, setTimestamp, mTimestamp)
QX_FIELD(int64_t, localTime, setLocalTime, mLocalTime)
QX_FIELD(std::shared_ptr<QXCallback>, callback, setCallback, mCallback)
QX_FIELD(std::shared_ptr<QXThreadEvent>, threadOverview, setThreadOverview, mThreadOverview)

#undef QX_FIELD
#undef QX_REF_FIELD

QXMessage::Bodies QXMessage::bodies() const {
    Guard guard(mLock);
    return mBodies;
}

void QXMessage::addBody(const std::shared_ptr<QXMessageBody>& body) {
    if (!body) return;
    Guard guard(mLock);
    mBodies.push_back(body);
}

void QXMessage::clearBodies() {
    Guard guard(mLock);
    mBodies.clear();
}

template <typename T>
void QXMessage::setAttributeValue(const std::string& key, const T& value) {
    Guard guard(mLock);
    auto it = mExt.find(key);
    if (it != mExt.end() && it->second) {
        it->second->setValue<T>(value);
        return;
    }
    auto attribute = std::make_shared<QXAttributeValue>();
    attribute->setValue<T>(value);
    mExt[key] = std::move(attribute);
}

template <typename T>
bool QXMessage::getAttributeValue(const std::string& key, T& out) const {
    Guard guard(mLock);
    auto it = mExt.find(key);
    if (it == mExt.end()) return false;
    out = it->second ? it->second->value<T>() : T();
    return true;
}

void QXMessage::setAttribute(const std::string& key, bool value) { setAttributeValue(key, value); }
void QXMessage::setAttribute(const std::string& key, int value) { setAttributeValue(key, value); }
void QXMessage::setAttribute(const std::string& key, unsigned int value) { setAttributeValue(key, value); }
void QXMessage::setAttribute(const std::string& key, long long value) { setAttributeValue(key, value); }
void QXMessage::setAttribute(const std::string& key, float value) { setAttributeValue(key, value); }
void QXMessage::setAttribute(const std::string& key, double value) { setAttributeValue(key, value); }
void QXMessage::setAttribute(const std::string& key, const std::string& value) { setAttributeValue(key, value); }
void QXMessage::setAttribute(const std::string& key, char* value) {
    setAttributeValue(key, std::string(value ? value : ""));
}
void QXMessage::setAttribute(const std::string& key, const char* value) {
    setAttributeValue(key, std::string(value ? value : ""));
}
void QXMessage::setAttribute(const std::string& key, const QXJsonString& value) { setAttributeValue(key, value); }

bool QXMessage::getAttribute(const std::string& key, bool& out) const { return getAttributeValue(key, out); }
bool QXMessage::getAttribute(const std::string& key, int& out) const { return getAttributeValue(key, out); }
bool QXMessage::getAttribute(const std::string& key, unsigned int& out) const { return getAttributeValue(key, out); }
bool QXMessage::getAttribute(const std::string& key, long long& out) const { return getAttributeValue(key, out); }
bool QXMessage::getAttribute(const std::string& key, float& out) const { return getAttributeValue(key, out); }
bool QXMessage::getAttribute(const std::string& key, double& out) const { return getAttributeValue(key, out); }
bool QXMessage::getAttribute(const std::string& key, std::string& out) const { return getAttributeValue(key, out); }
bool QXMessage::getAttribute(const std::string& key, QXJsonString& out) const { return getAttributeValue(key, out); }

void QXMessage::removeAttribute(const std::string& key) {
    Guard guard(mLock);
    mExt.erase(key);
}

void QXMessage::clearAttributes() {
    Guard guard(mLock);
    mExt.clear();
}

QXMessage::Ext QXMessage::ext() const {
    Guard guard(mLock);
    return mExt;
}

const QXMessage::Reactions& QXMessage::reactionList() const {
    Guard guard(mLock);
    return mReactionList;
}

void QXMessage::setReactionList(const Reactions&) {}
void QXMessage::addSelfReaction(const std::string&, const std::string&) {}
void QXMessage::removeSelfReaction(const std::string&, const std::string&) {}

std::shared_ptr<QXMessageReaction> QXMessage::getReaction(const std::string& reaction) const {
    Guard guard(mLock);
    auto it = mReactions.find(reaction);
    return it == mReactions.end() ? nullptr : it->second;
}

}  // namespace quorvix
