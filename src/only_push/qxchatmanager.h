#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/only_push/chatclient.h"
#include "src/only_push/qxchatmanagerinterface.h"
#include "src/only_push/qxchatmanagerlistener.h"
#include "src/qxconnectionlistener.h"
#include "src/qxmanagerbase.h"
#include "src/qxrequestreport.h"
#include "src/qxtaskqueue.h"
#include "src/utils/qxcallgate.h"
#include "src/utils/qxstl.h"

namespace quorvix {

class QXConfigManager;
class QXSessionManager;
class QXDatabase;
class QXSemaphoreTracker;
class QXTimer;
class QXConversationManager;

namespace protocol {
class Message;
}

// Key of the online flag in a message's envelope meta.
extern const std::string KEY_MESSAGE_ONLINE_STATE;

// Private command actions and the remote debug commands among them.
extern const std::string COMMAND_QX_PREFIX;
extern const std::string COMMAND_QUORVIX_PREFIX;
extern const std::string COMMAND_RETRIEVE_DNS;
extern const std::string COMMAND_UPLOAD_DNS;
extern const std::string COMMAND_CHANGE_APPKEY;
extern const std::string COMMAND_CHANGE_SERVERS;
extern const std::string COMMAND_START_DEBUG;
extern const std::string COMMAND_STOP_DEBUG;
extern const std::string COMMAND_UPLOAD_LOG;
extern const std::string COMMAND_PRINT_USER;
extern const std::string COMMAND_DELAY_CONNECT;
extern const std::string COMMAND_STOP_REPORTDATA;
extern const std::string COMMAND_START_REPORTDATA;
extern const std::string KEY_DELAY_SECONDS;
extern const std::string KEY_IDLE_SECONDS;
extern const std::string KEY_SERVING_TYPE;

// The message manager of the push build. It receives every synced batch from the
// protocol client, keeps only the library's private command messages, runs the remote
// debug commands among them, and hands the kept ones per conversation to its listeners
// on the session's callback thread.
class QXChatManager : public QXChatManagerInterface,
                      public QXManagerBase,
                      public protocol::ChatHandler,
                      public protocol::SyncTrackHandler,
                      public QXConnectionListener {
 public:
  QXChatManager(std::shared_ptr<QXConfigManager> configManager, std::shared_ptr<QXSessionManager> sessionManager,
                std::shared_ptr<QXDatabase> database);
  ~QXChatManager() override;
  QXChatManager(const QXChatManager&) = delete;
  QXChatManager& operator=(const QXChatManager&) = delete;

  // QXChatManagerInterface
  void sendMessage(const MessagePtr& message) override;
  void sendReadAckForMessage(const MessagePtr& message) override;
  void sendReadAckForGroupMessage(const MessagePtr& message, const std::string& content) override;
  void sendReadAckForConversation(const std::string& conversationId, QXError& error) override;
  void recallMessage(const MessagePtr& message, QXError& error) override;
  void resendMessage(const MessagePtr& message) override;
  void downloadMessageThumbnail(const MessagePtr& message) override;
  void downloadMessageAttachments(const MessagePtr& message) override;
  std::shared_ptr<QXGroupReadAckCursorResult> fetchGroupReadAcks(const std::string& messageId,
                                                                 const std::string& groupId, QXError& error,
                                                                 int pageSize, int* totalCount,
                                                                 const std::string& cursor) override;
  void removeConversation(const std::string& conversationId, bool removeMessages, bool isThread) override;
  std::shared_ptr<QXError> deleteConversationFromServer(const std::string& conversationId,
                                                        QXConversation::QXConversationType type,
                                                        bool isDeleteMessages) override;
  void removeConversations(const ConversationList& conversations, bool removeMessages) override;
  std::shared_ptr<QXConversation> conversationWithType(const std::string& conversationId,
                                                       QXConversation::QXConversationType type, bool createIfNotExist,
                                                       bool isThread) override;
  ConversationList getConversations() override;
  ConversationList getConversationsFromServer(QXError& error) override;
  ConversationList loadAllConversationsFromDB() override;
  void addListener(QXChatManagerListener* listener) override;
  // No call to the listener begins after it returns. Made outside any callback, it returns once no
  // call to the listener runs, so the caller may free it then, and a listener's call must not wait
  // for such a remover; made from inside a callback it returns at once, and a call on another thread
  // may still run (QXGatedListeners).
  void removeListener(QXChatManagerListener* listener) override;
  // removeListener for every listener.
  void clearListeners() override;
  void setEncryptProvider(QXEncryptProviderInterface* provider) override;
  QXEncryptProviderInterface* getEncryptProvider(bool create) override;
  bool insertMessages(const MessageList& messages) override;
  std::shared_ptr<QXMessageCursorResult> fetchHistoryMessages(const std::string& conversationId,
                                                              QXConversation::QXConversationType type, QXError& error,
                                                              const std::string& startMessageId, int pageSize,
                                                              QXConversation::QXMessageSearchDirection direction) override;
  MessagePtr getMessage(const std::string& messageId) override;
  bool updateParticipant(const std::string& from, const std::string& to) override;
  void uploadLog() override;
  MessageList loadMoreMessages(int64_t timestamp, QXMessageBody::QXMessageBodyType bodyType, int count,
                               const std::string& sender, QXConversation::QXMessageSearchDirection direction) override;
  MessageList loadMoreMessages(int64_t timestamp, const std::string& keywords, int count, const std::string& sender,
                               QXConversation::QXMessageSearchDirection direction) override;
  bool removeMessagesBeforeTimestamp(int64_t timestamp) override;
  void reportMessage(const std::string& messageId, const std::string& tag, const std::string& reason,
                     QXError& error) override;
  std::shared_ptr<QXError> fetchSupportLanguages(LanguageList& languages) override;
  std::shared_ptr<QXError> translateMessage(const MessagePtr& message,
                                            const std::vector<std::string>& languages) override;

  // QXManagerBase
  void onInit() override;
  // At logout: ends the login's hand-overs at once, in one step with the check made just before each
  // listener call. A call that has not passed that check by then is never made; one that has may
  // still begin, or still run, after this returns, and nothing here waits for it. Then cancels the
  // manager's waits.
  void onDestroy() override;

  // protocol::ChatHandler, on the connection thread.
  void handleMessageList(const std::vector<protocol::Message*>& messages, bool, const std::string&) override;
  // A synced page taken one message at a time; the same batch as handleMessageList.
  void handleMessageSource(protocol::MessageSource& source) override;
  void handleGroupReadAckStr(std::string) override;
  // protocol::SyncTrackHandler
  void handleSync(const protocol::SyncDL& sync) override;
  // QXConnectionListener
  void onConnect(const std::string& reason) override;
  void onDisconnect(std::shared_ptr<QXError> error) override;

  // Inbound helpers.
  MessagePtr translateMessage(const protocol::Message* message);
  bool isCommandMessage(const MessagePtr& message);
  // Hands the messages over on the callback thread unless a logout comes first.
  void callbackReceievedPrivateMessages(MessageList messages);
  // For a listener inside onReceivePrivateMessages, on its thread: false once a logout has ended
  // the login the messages came with, so the rest of them can be dropped; true outside a hand-over.
  static bool handOverStillCurrent();
  bool getOnlineStateByMeta(const std::string& meta);
  bool isLoginUser(const std::string& name);

  // Remote debug commands: true when the message is a private command (delivered).
  bool handleDebugCommand(const MessagePtr& message);
  void uploadLogUUID(const std::string& uuid, std::shared_ptr<QXRequestReport> report);
  // The server side of deleteConversationFromServer; nothing is kept on a server here.
  std::shared_ptr<QXError> deleteServerConversation(const std::string& conversationId,
                                                    QXConversation::QXConversationType type, bool isDeleteMessages);

  std::shared_ptr<QXSemaphoreTracker> semaphoreTracker() const { return mSemaphoreTracker; }
  uint64_t receivedCount() const { return mReceivedCount.load(); }

 private:
  // The listener set lives apart from the manager so that a delivery still queued
  // when the manager goes away finds an empty set instead of a freed one.
  using ListenerSet = QXGatedListeners<QXChatManagerListener>;
  // Which login the hand-overs belong to: a logout moves it on. A batch is checked against it in
  // one atomic read just before its listeners are called, so a batch not yet handed over when the
  // logout begins is dropped, while one whose listeners are already running finishes; the logout
  // never waits for a listener. Lives apart from the manager like the listener set.
  struct SessionGate {
    std::atomic<uint64_t> session{0};
  };

  // What translation needs of the login, read once per batch.
  struct LoginView {
    std::string userName;
    std::string clientResource;
  };
  LoginView loginView();
  MessagePtr translate(const protocol::Message* message, const LoginView& login);
  // One batch being taken in.
  struct Intake;
  Intake beginBatch(size_t size);
  void take(Intake& intake, const protocol::Message* message);
  void flush(Intake& intake);
  void handOver(MessageList messages, uint64_t session);

  bool senderMayDebug(const std::string& sender);
  void runDebugCommand(const std::string& action, const MessagePtr& message);
  void retrieveDns();
  void delayConnect(const MessagePtr& message);
  std::string nextBundleName();

  std::shared_ptr<ListenerSet> mListeners;
  std::shared_ptr<SessionGate> mGate;
  std::shared_ptr<QXSemaphoreTracker> mSemaphoreTracker;
  QXConversationManager* mConversationManager = nullptr;
  std::shared_ptr<QXConfigManager> mConfigManager;
  std::shared_ptr<QXSessionManager> mSessionManager;
  std::shared_ptr<QXDatabase> mDatabase;
  std::shared_ptr<QXTaskQueue::QXTaskQueueThread> mCallbackThread;
  std::shared_ptr<QXTaskQueue> mFastQueue;
  std::shared_ptr<QXTaskQueue> mSlowQueue;
  std::atomic<QXEncryptProviderInterface*> mEncryptProvider{nullptr};
  std::mutex mTimerMutex;  // guards creating, restarting and deleting the delay timer
  QXTimer* mDelayTimer = nullptr;
  std::atomic<uint64_t> mReceivedCount{0};
};

}  // namespace quorvix
