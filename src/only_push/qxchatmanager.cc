/*
 * Takes batches of messages from the protocol client, translates them into QXMessage objects and
 * delivers the command messages among them to the listeners on the session's callback thread. A
 * batch runs through beginBatch(), take() for each message, flush() and handOver(), with an Intake
 * carrying its state between them. Each delivery is stamped with the session number held in the
 * shared gate; onDestroy() raises that number, so deliveries still queued from before are dropped.
 * Store queries go straight to the database and fall back to a fixed answer when there is none.
 * The sending and server operations do no work here and return at once, in part with an empty
 * result or code 0.
 */
#include "src/only_push/qxchatmanager.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <utility>

#include "protocol/keyvalue.h"
#include "protocol/message.h"
#include "protocol/messagebody.h"
#include "protocol/messagebodycontent.h"
#include "src/message/qxcmdmessagebody.h"
#include "src/only_push/qxdatabase.h"
#include "src/only_push/qxmessage.h"
#include "src/qxconfigmanager.h"
#include "src/qxconversation_manager.h"
#include "src/qxsemaphoretracker.h"
#include "src/qxsessionmanager.h"
#include "src/utils/qxjson.h"
#include "src/utils/qxlog.h"
#include "src/utils/qxtimer.h"
#include "src/utils/qxutils.h"

namespace quorvix {

const std::string KEY_MESSAGE_ONLINE_STATE = "is_online";

namespace {

// kNone stands for acknowledgements, recalls and messages that cannot be translated. take()
// compares the kinds of neighbouring messages to decide when to flush.
enum class Kind { kNone, kPlain, kCommand };

// Code 0 with an empty text, not the table's text for 0.
std::shared_ptr<QXError> successError() {
  auto error = std::make_shared<QXError>(0, "");
  error->mDescription.clear();
  return error;
}

}  // namespace

// The listener set and the gate are shared objects because queued deliveries hold them too and may
// run after this manager is gone. Without a session manager mCallbackThread stays null, and
// handOver() then drops whatever it is given.
QXChatManager::QXChatManager(std::shared_ptr<QXConfigManager> configManager,
                             std::shared_ptr<QXSessionManager> sessionManager, std::shared_ptr<QXDatabase> database)
    : mListeners(std::make_shared<ListenerSet>()),
      mGate(std::make_shared<SessionGate>()),
      mConfigManager(std::move(configManager)),
      mSessionManager(std::move(sessionManager)),
      mDatabase(std::move(database)) {
  if (mSessionManager) {
    mCallbackThread = mSessionManager->getCallbackThread();
    // The client receives a raw pointer to this object, so the destructor has to take it back.
    if (protocol::ChatClient* client = mSessionManager->getChatClient()) client->registerChatHandler(this);
  }
  mSemaphoreTracker = std::make_shared<QXSemaphoreTracker>();
  // Both queues are released through QXTaskQueue::destroy instead of a plain delete.
  mFastQueue = std::shared_ptr<QXTaskQueue>(new QXTaskQueue(1, "FastMessageQueue"), QXTaskQueue::destroy);
  mSlowQueue = std::shared_ptr<QXTaskQueue>(new QXTaskQueue(2, "SlowMessageQueue"), QXTaskQueue::destroy);
}

// The queues go first, then the protocol client loses its pointers to this object, then the
// listeners are cleared, and the timer goes last.
QXChatManager::~QXChatManager() {
  mFastQueue.reset();
  mSlowQueue.reset();
  if (mSessionManager) {
    if (protocol::ChatClient* client = mSessionManager->getChatClient()) {
      client->removeChatHandler(this);
      client->removeSyncHandler(this);
    }
  }
  clearListeners();
  QXTimer* timer = nullptr;
  {
    std::lock_guard<std::mutex> lock(mTimerMutex);
    timer = mDelayTimer;
    // Nulled under the lock, so code that reads mDelayTimer under the same mutex never finds a
    // timer that is being deleted.
    mDelayTimer = nullptr;
  }
  // Deleted outside the lock: a reconnect callback in progress finishes first.
  delete timer;
}

// ---- life cycle and connection ----

void QXChatManager::onInit() {}

void QXChatManager::onDestroy() {
  // Outdates the hand-overs stamped so far: a task queued with session 4 finds 5 in the gate when
  // it runs and drops its messages. This does not wait for a listener call already in progress.
  ++mGate->session;
  mSemaphoreTracker->removeAll(-1);
}

void QXChatManager::onConnect(const std::string& reason) { (void)reason; }

void QXChatManager::onDisconnect(std::shared_ptr<QXError> error) {
  // A null error is treated like any other disconnect; code 201 alone leaves the tracker
  // untouched.
  if (!error || error->mErrorCode != 201) mSemaphoreTracker->removeAll(-3);
}

void QXChatManager::handleGroupReadAckStr(std::string) {}

void QXChatManager::handleSync(const protocol::SyncDL& sync) { (void)sync; }

// ---- listeners ----

void QXChatManager::addListener(QXChatManagerListener* listener) { mListeners->add(listener); }

// Waits for a call to this listener that is running on another thread, so the caller must not hold
// a lock which that callback needs.
void QXChatManager::removeListener(QXChatManagerListener* listener) { mListeners->remove(listener, "removeListener"); }

void QXChatManager::clearListeners() { mListeners->clear("clearListeners"); }

// ---- inbound ----

struct QXChatManager::Intake {
  // Read once per batch, so all its messages are translated against the same user and device.
  LoginView login;
  // Keyed by conversation id. Arrival order is kept within a conversation, but flush() goes
  // through the conversations in key order.
  std::map<std::string, MessageList> pending;
  // Kind of the last message that had a body; kNone at the start of the batch.
  Kind previous = Kind::kNone;
  uint64_t session = 0;
  bool sessionEnded = false;
};

QXChatManager::Intake QXChatManager::beginBatch(size_t size) {
  // fetch_add returns the count before the addition, so size is added again for the log: 10
  // earlier messages and a batch of 3 give 13. Batches dropped after a logout are counted as well.
  uint64_t total = mReceivedCount.fetch_add(size) + size;
  QXLog::getInstance(1).getMsgLogStream() << "msg received: " << size << " total: " << total;
  Intake intake;
  // Read before the session's state: a logout between the two reads still finds this batch's
  // session outdated when it is handed over.
  intake.session = mGate->session.load();
  // With no session manager the session counts as running.
  intake.sessionEnded = mSessionManager && mSessionManager->sessionEnded();
  if (intake.sessionEnded) {
    QXLog::getInstance(0).getDebugLogStream() << "batch after logout dropped";
  } else {
    intake.login = loginView();
  }
  return intake;
}

// The messages are only read here and are not deleted; null entries in the list are skipped by
// take().
void QXChatManager::handleMessageList(const std::vector<protocol::Message*>& messages, bool, const std::string&) {
  Intake intake = beginBatch(messages.size());
  if (intake.sessionEnded) return;
  for (const protocol::Message* protocolMessage : messages) take(intake, protocolMessage);
  flush(intake);
}

// A null from next() ends the batch, unlike a null entry in handleMessageList(), which is merely
// passed over.
void QXChatManager::handleMessageSource(protocol::MessageSource& source) {
  // Each message is dropped once taken in: only what is kept for delivery stays.
  Intake intake = beginBatch(source.size());
  // The source is left undrained in this case.
  if (intake.sessionEnded) return;
  while (std::unique_ptr<protocol::Message> protocolMessage = source.next()) take(intake, protocolMessage.get());
  flush(intake);
}

// Sorts one message into a kind and keeps it only if it is a command to be delivered. A message
// that is null or has no body returns early and does not affect the grouping.
void QXChatManager::take(Intake& intake, const protocol::Message* protocolMessage) {
  if (protocolMessage == nullptr) return;
  const protocol::MessageBody* body = protocolMessage->messageBody();
  if (body == nullptr) return;

  Kind kind = Kind::kNone;
  switch (body->type()) {
    // These types keep kNone, so one of them arriving after a command still ends the run and sends
    // out what is pending.
    case protocol::MessageBody::READ_ACK:
    case protocol::MessageBody::DELIVER_ACK:
    case protocol::MessageBody::RECALL:
    case protocol::MessageBody::CHANNEL_ACK:
      break;
    default: {
      // Null for a body type outside CHAT to CHATROOM; the message then counts as kNone.
      MessagePtr message = translate(protocolMessage, intake.login);
      if (!message) break;
      // Plain messages are not stored for delivery. Their only effect is to end a run of commands.
      if (!isCommandMessage(message)) {
        kind = Kind::kPlain;
        break;
      }
      kind = Kind::kCommand;
      // A false answer drops the message, yet it still counts as a command and does not split the
      // run. std::move is only a cast here, so conversationId() is still read from a valid
      // pointer.
      if (handleDebugCommand(message)) intake.pending[message->conversationId()].push_back(std::move(message));
      break;
    }
  }
  // Runs after the message was stored, so a command that follows a plain message goes out at once.
  // For C1, C2, P, C3, C4 in one conversation, P sends out C1 and C2 together, C3 goes alone, and
  // C4 waits for the flush at the end of the batch.
  if (intake.previous != Kind::kNone && intake.previous != kind) flush(intake);
  intake.previous = kind;
}

void QXChatManager::flush(Intake& intake) {
  // Each conversation becomes a task of its own, stamped with the session read when the batch
  // began and not with the current one.
  for (auto& conversation : intake.pending) handOver(std::move(conversation.second), intake.session);
  // The keys survive the move, so without this the next flush would hand over emptied lists again.
  intake.pending.clear();
}

QXChatManager::LoginView QXChatManager::loginView() {
  LoginView view;
  // Without a config manager both names stay empty.
  if (mConfigManager) {
    view.userName = mConfigManager->userName();
    view.clientResource = mConfigManager->clientResource();
  }
  return view;
}

// Entry for a single message outside a batch. The null check belongs here because translate()
// dereferences its argument at once.
QXChatManager::MessagePtr QXChatManager::translateMessage(const protocol::Message* message) {
  if (message == nullptr) return nullptr;
  return translate(message, loginView());
}

// Works out direction, names, attributes and conversation of one message. Only command contents
// become bodies, so a message of other content comes out with no body and is classed as plain by
// take().
QXChatManager::MessagePtr QXChatManager::translate(const protocol::Message* protocolMessage,
                                                   const LoginView& login) {
  const protocol::MessageBody* body = protocolMessage->messageBody();
  if (body == nullptr) return nullptr;
  const int bodyType = body->type();
  // This check also keeps the cast to a chat type below within range.
  if (bodyType < protocol::MessageBody::CHAT || bodyType > protocol::MessageBody::CHATROOM) return nullptr;

  // Held as locals because the name references below point into them.
  const protocol::JID bodyFrom = body->from();
  const protocol::JID bodyTo = body->to();
  const protocol::JID envelopeFrom = protocolMessage->from();
  const std::string& fromName = bodyFrom.userName();
  const std::string& toName = bodyTo.userName();
  // Used only to decide the direction. The message is created with the body's own names, and gaps
  // are filled from the envelope further down.
  const std::string& sender = fromName.empty() ? envelopeFrom.userName() : fromName;
  // Body types are numbered one above the matching chat types.
  const auto chatType = static_cast<QXMessage::QXChatType>(bodyType - 1);
  const std::string msgId = QXTimeUtil::strTimestamp(static_cast<int64_t>(protocolMessage->messageId()));

  MessagePtr message;
  std::string deviceConversationId;
  // Only the sender is lower-cased, so the stored user name must already be lower case for the
  // user's own messages to be recognised.
  if (QXStringUtil::lowercaseString(sender) == login.userName) {
    const std::string& resource = envelopeFrom.clientResource();
    // Example: anna is logged in with resource phone. A message from anna/tablet to anna is
    // treated as received, in conversation "anna/tablet". If the resource is phone or missing, or
    // the message goes to ben, it is treated as sent.
    if (sender == QXStringUtil::lowercaseString(toName) && !resource.empty() &&
        resource != login.clientResource) {
      // One of the user's own devices writing to this one.
      deviceConversationId = sender + "/" + resource;
    } else {
      // createSendMessage() takes no id, so the id from the protocol message is set separately.
      message = QXMessage::createSendMessage(fromName, toName, nullptr, chatType);
      message->setMsgId(msgId);
    }
  }
  if (!message) message = QXMessage::createReceiveMessage(fromName, toName, nullptr, chatType, msgId);

  message->setTimestamp(static_cast<int64_t>(protocolMessage->timestamp()));
  // The clock of this device at translation, which can be later than the timestamp carried by the
  // message.
  message->setLocalTime(QXTimeUtil::intTimestamp());
  message->setMessageOnlineState(getOnlineStateByMeta(protocolMessage->meta()));

  // The route belongs to the whole message, so every command body in it gets the same flag.
  const bool onlineOnly = protocolMessage->routeType() == protocol::Meta::ROUTE_ONLINE;
  for (const protocol::MessageBodyContent* content : body->contents()) {
    if (content == nullptr || content->type() != protocol::MessageBodyContent::COMMAND) continue;
    QXCmdMessageBody::Params params;
    for (const protocol::KeyValue* kv : content->commandParams()) {
      // Parameters that are not strings are left out.
      if (kv != nullptr && kv->valueType() == protocol::KeyValue::STRING) {
        params.emplace_back(kv->key(), kv->value<std::string>());
      }
    }
    auto command = std::make_shared<QXCmdMessageBody>(content->action());
    command->setParams(params);
    command->isDeliverOnlineOnly = onlineOnly;
    message->addBody(command);
  }

  for (const protocol::KeyValue* kv : body->exts()) {
    if (kv == nullptr) continue;
    const std::string& key = kv->key();
    // Each case must read the type that its tag names; values of other types are skipped.
    switch (kv->valueType()) {
      case protocol::KeyValue::BOOL: message->setAttribute(key, kv->value<bool>()); break;
      case protocol::KeyValue::INT: message->setAttribute(key, kv->value<int>()); break;
      case protocol::KeyValue::UINT: message->setAttribute(key, kv->value<unsigned int>()); break;
      case protocol::KeyValue::LLINT: message->setAttribute(key, kv->value<long long>()); break;
      case protocol::KeyValue::FLOAT: message->setAttribute(key, kv->value<float>()); break;
      case protocol::KeyValue::DOUBLE: message->setAttribute(key, kv->value<double>()); break;
      case protocol::KeyValue::STRING: message->setAttribute(key, kv->value<std::string>()); break;
      // The wrapper keeps JSON text distinct from an ordinary string attribute.
      case protocol::KeyValue::JSON_STRING: message->setAttribute(key, QXJsonString(kv->value<std::string>())); break;
      default: break;
    }
  }

  const std::string bodyMeta = body->meta();
  if (!bodyMeta.empty()) {
    rapidjson::Document document;
    // The parsed document serves only this log line; malformed meta does not stop the message.
    if (!parseJson(document, bodyMeta) || !document.IsObject()) {
      QXLog::getInstance(0).getDebugLogStream() << "messagebody's meta parse error or is not object";
    }
  }

  // Must come before the conversation id is chosen, since that reads both names.
  if (message->from().empty()) message->setFrom(envelopeFrom.userName());
  if (message->to().empty()) message->setTo(protocolMessage->to().userName());
  message->setStatus(QXMessage::SUCCEED);

  // For login user anna, ben to anna gives "ben", anna to ben gives "ben", and ben to group g7
  // gives "g7". The id of an own device, found above, takes precedence.
  if (!deviceConversationId.empty()) {
    message->setConversationId(deviceConversationId);
  } else if (message->to() == login.userName) {
    message->setConversationId(message->from());
  } else {
    message->setConversationId(message->to());
  }
  message->setIsNeedGroupAck(body->isNeedGroupAck());
  return message;
}

// One command body is enough, whatever else the message holds.
bool QXChatManager::isCommandMessage(const MessagePtr& message) {
  if (!message) return false;
  for (const auto& body : message->bodies()) {
    if (body && body->type() == QXMessageBody::COMMAND) return true;
  }
  return false;
}

// Stamps the messages with the session current at this call, so the caller must not pass messages
// of an earlier one.
void QXChatManager::callbackReceievedPrivateMessages(MessageList messages) {
  handOver(std::move(messages), mGate->session.load());
}

namespace {

// The hand-over running on this thread, for handOverStillCurrent().
thread_local const std::atomic<uint64_t>* tHandingSession = nullptr;
// Session number the running hand-over was stamped with; it has meaning only while tHandingSession
// is set.
thread_local uint64_t tHandingFor = 0;

// Marks the thread for the length of one hand-over. The earlier values are put back on every exit,
// including an exception, so scopes can nest. The counter is not owned and must outlive the scope,
// which the gate captured by the task ensures.
class HandingScope {
 public:
  HandingScope(const std::atomic<uint64_t>& session, uint64_t handingFor)
      : previous_(tHandingSession), previousFor_(tHandingFor) {
    tHandingSession = &session;
    tHandingFor = handingFor;
  }
  ~HandingScope() {
    tHandingSession = previous_;
    tHandingFor = previousFor_;
  }
  HandingScope(const HandingScope&) = delete;
  HandingScope& operator=(const HandingScope&) = delete;

 private:
  const std::atomic<uint64_t>* previous_;
  uint64_t previousFor_;
};

}  // namespace

// Lets code called from a listener learn whether a logout has begun since its messages were
// queued. The marks are per thread, so on a thread with no hand-over running the answer is true.
bool QXChatManager::handOverStillCurrent() {
  return tHandingSession == nullptr || tHandingSession->load() == tHandingFor;
}

void QXChatManager::handOver(MessageList messages, uint64_t session) {
  if (!mCallbackThread) return;
  // Captures the listener set and the gate but not this, so the task may run after the manager has
  // been destroyed.
  mCallbackThread->executeTask([listeners = mListeners, gate = mGate, session, messages = std::move(messages)] {
    // No lock is held over the listeners: one may wait for a thread that is logging out, or log
    // out itself, and the logout does not wait for it.
    if (gate->session.load() != session) {
      QXLog::getInstance(0).getDebugLogStream() << "messages of a logged-out session dropped";
      return;
    }
    QXLog::getInstance(0).getErrorLogStream() << "callbackReceievedPrivateMessages";
    HandingScope handing(gate->session, session);
    // Listeners are called outside the set's lock, each through its gate: one may add or remove
    // listeners from its callback, and a removal elsewhere waits for its call.
    listeners->forEach(
        // A listener not yet called when the logout began is not called.
        [&] { return gate->session.load() == session; },
        [&](QXChatManagerListener* listener) { listener->onReceivePrivateMessages(messages); });
  });
}

// Answers true unless the meta says otherwise with the integer 0. {"is_online":0} gives false and
// {"is_online":2} gives true; {"is_online":false} also gives true, because a JSON boolean is no
// integer.
bool QXChatManager::getOnlineStateByMeta(const std::string& meta) {
  if (meta.empty()) return true;
  rapidjson::Document document;
  if (!parseJson(document, meta)) {
    QXLog::getInstance(0).getErrorLogStream() << "parse message meta fail ! meta : " << meta;
    return true;
  }
  if (document.IsObject()) {
    auto member = document.FindMember(KEY_MESSAGE_ONLINE_STATE.c_str());
    if (member != document.MemberEnd() && member->value.IsInt()) return member->value.GetInt() != 0;
  }
  // Missing, not an integer, or a root that is no object.
  QXLog::getInstance(0).getErrorLogStream() << "message meta read fail ! meta : " << meta;
  return true;
}

// Needs login state 2 and a config manager. As in translate(), only the given name is lower-cased
// before the comparison.
bool QXChatManager::isLoginUser(const std::string& name) {
  if (!mSessionManager || mSessionManager->loginState() != 2 || !mConfigManager) return false;
  const std::string user = mConfigManager->userName();
  // Keeps an empty name from matching an empty stored user.
  if (user.empty()) return false;
  return QXStringUtil::lowercaseString(name) == user;
}

// ---- interface operations of a full chat client; this build only receives ----

void QXChatManager::sendMessage(const MessagePtr& message) { (void)message; }
void QXChatManager::sendReadAckForMessage(const MessagePtr& message) { (void)message; }
void QXChatManager::sendReadAckForGroupMessage(const MessagePtr& message, const std::string& content) {
  (void)message;
  (void)content;
}
// The error is not written, so callers must initialise it themselves before reading it.
void QXChatManager::sendReadAckForConversation(const std::string& conversationId, QXError& error) {
  (void)conversationId;
  (void)error;
}
void QXChatManager::recallMessage(const MessagePtr& message, QXError& error) {
  (void)message;
  (void)error;
}
void QXChatManager::resendMessage(const MessagePtr& message) { (void)message; }
void QXChatManager::downloadMessageThumbnail(const MessagePtr& message) { (void)message; }
void QXChatManager::downloadMessageAttachments(const MessagePtr& message) { (void)message; }

// The result is never null, but totalCount and error are left as passed in.
std::shared_ptr<QXGroupReadAckCursorResult> QXChatManager::fetchGroupReadAcks(const std::string& messageId,
                                                                              const std::string& groupId,
                                                                              QXError& error, int pageSize,
                                                                              int* totalCount,
                                                                              const std::string& cursor) {
  (void)messageId;
  (void)groupId;
  (void)error;
  (void)pageSize;
  (void)totalCount;
  (void)cursor;
  return std::make_shared<QXGroupReadAckCursorResult>(std::vector<std::shared_ptr<QXGroupReadAck>>(), "");
}

void QXChatManager::removeConversation(const std::string& conversationId, bool removeMessages, bool isThread) {
  (void)conversationId;
  (void)removeMessages;
  (void)isThread;
}

void QXChatManager::removeConversations(const ConversationList& conversations, bool removeMessages) {
  (void)conversations;
  (void)removeMessages;
}

std::shared_ptr<QXError> QXChatManager::deleteConversationFromServer(const std::string& conversationId,
                                                                    QXConversation::QXConversationType type,
                                                                    bool isDeleteMessages) {
  QXLog::getInstance(0).getLogStream() << "QXChatManager::deleteConversation: " << conversationId
                                       << " type: " << static_cast<int>(type)
                                       << " isDeleteMessages: " << (isDeleteMessages ? 1 : 0);
  return deleteServerConversation(conversationId, type, isDeleteMessages);
}

std::shared_ptr<QXError> QXChatManager::deleteServerConversation(const std::string& conversationId,
                                                                QXConversation::QXConversationType type,
                                                                bool isDeleteMessages) {
  (void)conversationId;
  (void)type;
  (void)isDeleteMessages;
  return successError();
}

// No conversation manager is attached in this build, so there is nothing to
// create or list; the answers are a null conversation and empty lists.
std::shared_ptr<QXConversation> QXChatManager::conversationWithType(const std::string& conversationId,
                                                                    QXConversation::QXConversationType type,
                                                                    bool createIfNotExist, bool isThread) {
  if (mConversationManager == nullptr) return nullptr;
  return mConversationManager->conversationWithType(conversationId, type, createIfNotExist, true, isThread);
}

QXChatManager::ConversationList QXChatManager::getConversations() {
  return mConversationManager ? mConversationManager->getConversations() : ConversationList();
}

QXChatManager::ConversationList QXChatManager::getConversationsFromServer(QXError& error) {
  error.setErrorCode(0, "");
  // Has to follow setErrorCode(), which may fill in the table's text for code 0; successError()
  // clears its text for the same reason.
  error.mDescription.clear();
  return {};
}

QXChatManager::ConversationList QXChatManager::loadAllConversationsFromDB() {
  return mConversationManager ? mConversationManager->loadAllConversationsFromDB() : ConversationList();
}

void QXChatManager::setEncryptProvider(QXEncryptProviderInterface* provider) { mEncryptProvider = provider; }

QXEncryptProviderInterface* QXChatManager::getEncryptProvider(bool create) {
  (void)create;
  return nullptr;
}

bool QXChatManager::insertMessages(const MessageList& messages) {
  // With no database there is nothing that can fail, so the answer is true.
  return mDatabase ? mDatabase->insertMessages(messages, true) : true;
}

// Returns an empty page with an empty cursor, never null, and leaves error as it was.
std::shared_ptr<QXMessageCursorResult> QXChatManager::fetchHistoryMessages(
    const std::string& conversationId, QXConversation::QXConversationType type, QXError& error,
    const std::string& startMessageId, int pageSize, QXConversation::QXMessageSearchDirection direction) {
  (void)conversationId;
  (void)type;
  (void)error;
  (void)startMessageId;
  (void)pageSize;
  (void)direction;
  return std::make_shared<QXMessageCursorResult>(MessageList(), "");
}

QXChatManager::MessagePtr QXChatManager::getMessage(const std::string& messageId) {
  if (!mDatabase) return nullptr;
  MessagePtr message = mDatabase->loadMessage(messageId, false);
  // The second lookup runs only if the first finds nothing, so null means that both missed.
  if (!message) message = mDatabase->loadMessage(messageId, true);
  return message;
}

bool QXChatManager::updateParticipant(const std::string& from, const std::string& to) {
  return mDatabase ? mDatabase->updateParticipant(from, to) : true;
}

namespace {
// The most messages one page of a store query may ask for.
constexpr int kMaxLoadCount = 400;
}  // namespace

QXChatManager::MessageList QXChatManager::loadMoreMessages(int64_t timestamp,
                                                           QXMessageBody::QXMessageBodyType bodyType, int count,
                                                           const std::string& sender,
                                                           QXConversation::QXMessageSearchDirection direction) {
  // The cap is an upper bound only: 1000 becomes 400, 50 stays 50, and zero or a negative count
  // goes to the database unchanged.
  if (!mDatabase) return {};
  return mDatabase->loadMoreConversationMessages("", timestamp, static_cast<int32_t>(bodyType),
                                                 std::min(count, kMaxLoadCount), sender,
                                                 static_cast<int>(direction), false);
}

// Same query by keywords instead of body type, under the same cap.
QXChatManager::MessageList QXChatManager::loadMoreMessages(int64_t timestamp, const std::string& keywords, int count,
                                                           const std::string& sender,
                                                           QXConversation::QXMessageSearchDirection direction) {
  if (!mDatabase) return {};
  return mDatabase->loadMoreConversationMessages("", timestamp, keywords, std::min(count, kMaxLoadCount), sender,
                                                 static_cast<int>(direction), false);
}

bool QXChatManager::removeMessagesBeforeTimestamp(int64_t timestamp) {
  if (!mDatabase) return true;
  bool done = mDatabase->removeMessagesBeforeTimestamp(timestamp, false);
  // Runs only if the first removal succeeded. If this one fails the answer is false, although the
  // first removal has already taken effect.
  if (done) done = mDatabase->removeMessagesBeforeTimestamp(timestamp, true);
  return done;
}

void QXChatManager::reportMessage(const std::string& messageId, const std::string& tag, const std::string& reason,
                                  QXError& error) {
  (void)messageId;
  (void)tag;
  (void)reason;
  (void)error;
}

// Reports code 0 without touching the list, so callers see whatever it held before.
std::shared_ptr<QXError> QXChatManager::fetchSupportLanguages(LanguageList& languages) {
  (void)languages;
  return successError();
}

// Shares only its name with the overload that converts protocol messages; the given message is
// left unchanged.
std::shared_ptr<QXError> QXChatManager::translateMessage(const MessagePtr& message,
                                                         const std::vector<std::string>& languages) {
  (void)message;
  (void)languages;
  return successError();
}

}  // namespace quorvix
