/*
 * Presents a core message to the application. A message is either built for sending, with its body
 * handed to the core, or wrapped around a core message that already exists. Properties are not
 * cached here: a getter asks the core and a setter writes straight to it, so holders of the same
 * core message see each other's changes. Only the body wrapper is kept beside it, and setBody must
 * keep the two in step. Custom attributes go through a pair of converters, one choosing the core's
 * attribute type from a value and one turning it back.
 */
#include "api/qxchatmessage.h"

#include "api/qxstringutil.h"
#include "src/message/qxcmdmessagebody.h"
#include "src/only_push/qxjsonstring.h"
#include "src/only_push/qxmessage.h"

namespace qxsdk {

namespace {

using quorvix::QXMessage;

// Picks the attribute type from the value's kind and, for numbers, from the type code the number
// carries. Containers and null have no plain attribute type, so they travel as JSON text. A number
// whose code is not listed below stores no attribute.
void storeAttribute(QXMessage& core, const std::string& key, const plat::Value& value) {
  switch (value.kind()) {
    case plat::Value::Kind::String: core.setAttribute(key, value.string()); return;
    case plat::Value::Kind::Array:
    case plat::Value::Kind::Dictionary: core.setAttribute(key, quorvix::QXJsonString(value.toJSON())); return;
    case plat::Value::Kind::Null: core.setAttribute(key, quorvix::QXJsonString("null")); return;
    case plat::Value::Kind::Number: break;
  }
  const int64_t bits = value.longLongValue();
  switch (value.objCType()) {
    case 'q':
    case 'Q': core.setAttribute(key, static_cast<long long>(bits)); return;
    case 'c':
      // A boolean may arrive under the char code, so 0 and 1 are stored as booleans and other
      // chars as int: 1 becomes true, 5 stays the number 5. A char that really meant 1 therefore
      // reads back as a boolean.
      if (bits == 0 || bits == 1) {
        core.setAttribute(key, bits == 1);
        return;
      }
      core.setAttribute(key, static_cast<int>(bits));
      return;
    case 's':
    case 'i': core.setAttribute(key, static_cast<int>(bits)); return;
    case 'C':
    case 'S':
    case 'I': core.setAttribute(key, static_cast<unsigned int>(bits)); return;
    case 'f': core.setAttribute(key, static_cast<float>(value.doubleValue())); return;
    case 'd': core.setAttribute(key, value.doubleValue()); return;
    default: return;
  }
}

// The reverse of storeAttribute. Each test asks for one exact stored type, so a number returns
// with the width and sign it was stored with. No value means a type not listed here or JSON that
// gave none, and ext() then skips the entry.
std::optional<plat::Value> readAttribute(const quorvix::QXAttributeValue& a) {
  if (a.is<std::string>()) return plat::Value(QXStringUtil::stdToNSString(a.value<std::string>()));
  if (a.is<long long>()) return plat::Value::number(static_cast<int64_t>(a.value<long long>()));
  if (a.is<int>()) return plat::Value::number(static_cast<int32_t>(a.value<int>()));
  if (a.is<unsigned int>()) return plat::Value::number(static_cast<uint32_t>(a.value<unsigned int>()));
  if (a.is<float>()) return plat::Value::number(a.value<float>());
  if (a.is<double>()) return plat::Value::number(a.value<double>());
  if (a.is<bool>()) return plat::Value::boolean(a.value<bool>());
  if (a.is<quorvix::QXJsonString>()) return plat::Value::fromJSON(a.value<quorvix::QXJsonString>().get());
  return std::nullopt;
}

}  // namespace

QXChatMessage::QXChatMessage(const std::string& conversationId, const std::string& from, const std::string& to,
                             std::shared_ptr<QXMessageBody> body, const std::optional<plat::Value>& ext)
    : body_(std::move(body)) {
  // A null body creates the message without one. If the core returns no message, core_ stays null;
  // the accessors below use it unchecked, so such an object must not be asked for its properties.
  core_ = QXMessage::createSendMessage(from, to, body_ ? body_->getCoreBody() : nullptr, QXMessage::SINGLE);
  if (!core_) return;
  if (ext && ext->isDictionary() && !ext->dictionary().empty()) setExt(ext);
  if (!conversationId.empty()) core_->setConversationId(conversationId);
}

QXChatMessage::QXChatMessage(std::shared_ptr<quorvix::QXMessage> core) : core_(std::move(core)) {
  if (!core_) return;
  QXMessage::Bodies bodies = core_->bodies();
  // Only a command body in first place gets a wrapper. For other messages body() is null although
  // the core message may well hold bodies. The type test is what makes the static cast on the next
  // line valid.
  if (!bodies.empty() && bodies.front() && bodies.front()->type() == quorvix::QXMessageBody::COMMAND) {
    body_ = std::make_shared<QXCmdMessageBody>(std::static_pointer_cast<quorvix::QXCmdMessageBody>(bodies.front()));
  }
}

// Compares pointers, not contents: handing in the object already held leaves the core untouched,
// even if that object was changed meanwhile.
void QXChatMessage::setBody(std::shared_ptr<QXMessageBody> body) {
  if (body == body_) return;
  body_ = std::move(body);
  core_->clearBodies();
  if (body_) core_->addBody(body_->getCoreBody());
}

std::string QXChatMessage::messageId() const { return QXStringUtil::stdToNSString(core_->msgId()); }
void QXChatMessage::setMessageId(const std::string& id) { core_->setMsgId(id); }
std::string QXChatMessage::conversationId() const { return QXStringUtil::stdToNSString(core_->conversationId()); }
void QXChatMessage::setConversationId(const std::string& id) { core_->setConversationId(id); }
int64_t QXChatMessage::direction() const { return core_->msgDirection(); }
// The number is cast to the core's enumeration without a range check, as in setChatType and
// setStatus, so callers must pass a value the core defines.
void QXChatMessage::setDirection(int64_t direction) {
  core_->setMsgDirection(static_cast<QXMessage::QXMessageDirection>(direction));
}
std::string QXChatMessage::from() const { return QXStringUtil::stdToNSString(core_->from()); }
void QXChatMessage::setFrom(const std::string& from) { core_->setFrom(from); }
std::string QXChatMessage::to() const { return QXStringUtil::stdToNSString(core_->to()); }
void QXChatMessage::setTo(const std::string& to) { core_->setTo(to); }
int64_t QXChatMessage::timestamp() const { return core_->timestamp(); }
void QXChatMessage::setTimestamp(int64_t milliseconds) { core_->setTimestamp(milliseconds); }
int64_t QXChatMessage::localTime() const { return core_->localTime(); }
void QXChatMessage::setLocalTime(int64_t milliseconds) { core_->setLocalTime(milliseconds); }
int64_t QXChatMessage::chatType() const { return core_->chatType(); }
void QXChatMessage::setChatType(int64_t type) { core_->setChatType(static_cast<QXMessage::QXChatType>(type)); }
int64_t QXChatMessage::status() const { return core_->status(); }
void QXChatMessage::setStatus(int64_t status) { core_->setStatus(static_cast<QXMessage::QXMessageStatus>(status)); }
bool QXChatMessage::onlineState() const { return core_->messageOnlineState(); }
bool QXChatMessage::isReadAcked() const { return core_->isReadAcked(); }
void QXChatMessage::setIsReadAcked(bool value) { core_->setIsReadAcked(value); }
bool QXChatMessage::isDeliverAcked() const { return core_->isDeliverAcked(); }
void QXChatMessage::setIsDeliverAcked(bool value) { core_->setIsDeliverAcked(value); }
bool QXChatMessage::isRead() const { return core_->isRead(); }
void QXChatMessage::setIsRead(bool value) { core_->setIsRead(value); }
bool QXChatMessage::isListened() const { return core_->isListened(); }
void QXChatMessage::setIsListened(bool value) { core_->setIsListened(value); }
bool QXChatMessage::isNeedGroupAck() const { return core_->isNeedGroupAck(); }
void QXChatMessage::setIsNeedGroupAck(bool value) { core_->setIsNeedGroupAck(value); }
int32_t QXChatMessage::groupAckCount() const { return core_->groupAckCount(); }
bool QXChatMessage::isChatThreadMessage() const { return core_->isThread(); }
void QXChatMessage::setIsChatThreadMessage(bool value) { core_->setIsThread(value); }

// Builds a fresh dictionary at each call, so changing the result does not change the message;
// setExt does that. If attributes exist but none can be read, the result is an empty dictionary,
// not none.
std::optional<plat::Value> QXChatMessage::ext() const {
  QXMessage::Ext attributes = core_->ext();
  if (attributes.empty()) return std::nullopt;
  plat::Value out{plat::Value::Dictionary()};
  for (const auto& entry : attributes) {
    if (!entry.second) continue;
    if (std::optional<plat::Value> value = readAttribute(*entry.second)) {
      out.set(QXStringUtil::stdToNSString(entry.first), std::move(*value));
    }
  }
  return out;
}

void QXChatMessage::setExt(const std::optional<plat::Value>& ext) {
  // Clearing comes first, so none or a value that is not a dictionary removes the attributes, and
  // keys absent from the new dictionary do not survive from the old one.
  core_->clearAttributes();
  if (!ext || !ext->isDictionary()) return;
  for (const auto& entry : ext->dictionary()) storeAttribute(*core_, entry.first, entry.second);
}

}  // namespace qxsdk
