#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/qxmessagebody.h"
#include "platform/value.h"

namespace quorvix {
class QXMessage;
}

namespace qxsdk {

// A message as the application sees it: every property is read from and written to the core
// message it wraps, texts as UTF-8.
class QXChatMessage {
 public:
  // A new outgoing single-chat message; an empty conversation id keeps the receiver as it.
  QXChatMessage(const std::string& conversationId, const std::string& from, const std::string& to,
                std::shared_ptr<QXMessageBody> body, const std::optional<plat::Value>& ext);
  // Wraps the core message; a first body that is a command becomes `body()`.
  explicit QXChatMessage(std::shared_ptr<quorvix::QXMessage> core);

  std::shared_ptr<quorvix::QXMessage> getCoreMessage() const { return core_; }
  std::shared_ptr<QXMessageBody> body() const { return body_; }
  // Replaces the core message's bodies with this one (none for null).
  void setBody(std::shared_ptr<QXMessageBody> body);

  std::string messageId() const;
  void setMessageId(const std::string& id);
  std::string conversationId() const;
  void setConversationId(const std::string& id);
  int64_t direction() const;
  void setDirection(int64_t direction);
  std::string from() const;
  void setFrom(const std::string& from);
  std::string to() const;
  void setTo(const std::string& to);
  int64_t timestamp() const;
  void setTimestamp(int64_t milliseconds);
  int64_t localTime() const;
  void setLocalTime(int64_t milliseconds);
  int64_t chatType() const;
  void setChatType(int64_t type);
  int64_t status() const;
  void setStatus(int64_t status);
  bool onlineState() const;
  bool isReadAcked() const;
  void setIsReadAcked(bool value);
  bool isDeliverAcked() const;
  void setIsDeliverAcked(bool value);
  bool isRead() const;
  void setIsRead(bool value);
  bool isListened() const;
  void setIsListened(bool value);
  bool isNeedGroupAck() const;
  void setIsNeedGroupAck(bool value);
  int32_t groupAckCount() const;
  bool isChatThreadMessage() const;
  void setIsChatThreadMessage(bool value);

  // None when the message has no attributes. JSON-string attributes come back parsed; one that
  // does not parse, and attributes of other kinds than those setExt writes, are left out.
  std::optional<plat::Value> ext() const;
  // Replaces every attribute with the dictionary's entries, each typed by its value.
  void setExt(const std::optional<plat::Value>& ext);

 private:
  std::shared_ptr<QXMessageBody> body_;
  std::shared_ptr<quorvix::QXMessage> core_;
};

}  // namespace qxsdk
