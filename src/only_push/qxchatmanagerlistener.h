#pragma once

#include <memory>
#include <string>
#include <vector>

#include "src/qxerror.h"

namespace quorvix {

class QXMessage;
class QXConversation;
class QXGroupReadAck;

// Hears the chat manager. Every callback defaults to doing nothing; in this build only
// onReceivePrivateMessages is ever called, on the session's "CallbackTaskQueue" thread.
class QXChatManagerListener {
 public:
  using MessageList = std::vector<std::shared_ptr<QXMessage>>;

  virtual ~QXChatManagerListener() = default;
  virtual void onReceiveMessages(const MessageList& messages) { (void)messages; }
  virtual void onReceiveCmdMessages(const MessageList& messages) { (void)messages; }
  virtual void onMessageStatusChanged(const std::shared_ptr<QXMessage>& message, std::shared_ptr<QXError> error) {
    (void)message;
    (void)error;
  }
  virtual void onMessageAttachmentsStatusChanged(const std::shared_ptr<QXMessage>& message,
                                                 std::shared_ptr<QXError> error) {
    (void)message;
    (void)error;
  }
  virtual void onReceiveHasReadAcks(const MessageList& messages) { (void)messages; }
  virtual void onReceiveReadAcksForGroupMessage(const std::vector<std::shared_ptr<QXGroupReadAck>>& acks) {
    (void)acks;
  }
  virtual void onReceiveHasDeliveredAcks(const MessageList& messages) { (void)messages; }
  virtual void onReceiveRecallMessages(const MessageList& messages) { (void)messages; }
  virtual void onReceiveReadAckForConversation(const std::string& from, const std::string& to) {
    (void)from;
    (void)to;
  }
  virtual void onUpdateConversationList(const std::vector<std::shared_ptr<QXConversation>>& conversations) {
    (void)conversations;
  }
  virtual void onUpdateGroupAcks() {}
  // The library's private command messages of one conversation, in arrival order.
  virtual void onReceivePrivateMessages(const MessageList& messages) { (void)messages; }
};

}  // namespace quorvix
