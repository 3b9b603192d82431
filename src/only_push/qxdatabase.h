#ifndef QUORVIX_SRC_ONLY_PUSH_QXDATABASE_H_
#define QUORVIX_SRC_ONLY_PUSH_QXDATABASE_H_

// The core's local store port. This build keeps nothing: every query answers
// at once with its fixed "success" or "nothing found" value. Only the
// configuration manager, the platform token store and the (always empty)
// message cache carry state.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "src/utils/qxstl.h"

namespace quorvix {

class QXPathUtil;
class QXConfigManager;
class QXMessage;
class QXConversation;
class QXConversationPrivate;
class QXGroup;
class QXChatroom;
class QXGroupReadAck;
class QXTranslateResult;

class QXDatabase {
 public:
  using MessagePtr = std::shared_ptr<QXMessage>;
  using MessageList = std::vector<MessagePtr>;
  using ConversationPtr = std::shared_ptr<QXConversation>;
  using ConversationList = std::vector<ConversationPtr>;
  using ConversationMap = QXMap<std::string, ConversationPtr>;
  using GroupPtr = std::shared_ptr<QXGroup>;
  using GroupList = std::vector<GroupPtr>;
  using ChatroomPtr = std::shared_ptr<QXChatroom>;
  using ChatroomList = std::vector<ChatroomPtr>;
  using GroupReadAckPtr = std::shared_ptr<QXGroupReadAck>;
  using GroupReadAckList = std::vector<GroupReadAckPtr>;
  using TranslateResultPtr = std::shared_ptr<QXTranslateResult>;
  using TranslateResultList = std::vector<TranslateResultPtr>;
  // Statement handles of a storage engine; this build has none.
  using Statement = void*;

  explicit QXDatabase(std::shared_ptr<QXPathUtil> pathUtil);
  QXDatabase(const QXDatabase&) = delete;
  QXDatabase& operator=(const QXDatabase&) = delete;
  virtual ~QXDatabase();

  // State-carrying operations.
  void updatePath(std::shared_ptr<QXPathUtil> pathUtil);
  void setConfigManager(std::shared_ptr<QXConfigManager> configManager);
  std::shared_ptr<QXConfigManager> getConfigManager();
  bool saveToken(const std::string& user, const std::string& token, long long time);
  bool getToken(const std::string& user, std::string& token, long long& time);
  void clearMessageCache();

  // Store life cycle: every user's store counts as open at every moment.
  bool open(const std::string& user, const std::string& deviceUuid, bool flag);
  void close();
  bool checkTestTable();
  bool renameDBFile(const std::string& user);
  void createPasswordTableIfNotExist();
  void createTableIfNotExist();
  void createTestTableIfNotExist();
  void resetDB();
  void performMigrationIfNecessary();
  bool performMigrationFromVersion1();
  bool performMigrationFromVersion2();
  bool performMigrationFromVersion3();
  bool performMigrationFromVersion4();
  bool performMigrationFromVersion5();
  bool performMigrationFromVersion6();
  bool setDBVersion(int version);
  int getDBVersion();

  // Messages.
  bool insertMessage(const MessagePtr& message, bool isThread = false);
  bool insertMessages(const MessageList& messages, bool isThread = false);
  bool removeMessage(const std::string& messageId, bool isThread = false);
  bool removeMessageAttachments(const MessagePtr& message);
  bool updateMessage(const MessagePtr& message);
  bool updateMessageId(const std::string& oldId, const std::string& newId);
  bool updateGroupReadAckCount(const MessagePtr& message);
  bool updateMessageReaction(const MessagePtr& message);
  bool markMessageAsRead(const std::string& messageId, bool read, bool isThread = false);
  bool isMessageAlreadyExist(const std::string& messageId, bool isThread = false);
  MessagePtr loadMessage(const std::string& messageId, bool isThread = false);
  int64_t rowIdFromMsgId(const std::string& messageId);
  MessagePtr messageFromStmt(Statement statement);
  int groupAcksReadCountFromStmt(Statement statement);
  bool removeMessagesBeforeTimestamp(int64_t timestamp, bool isThread);
  MessageList loadMoreConversationMessages(const std::string& conversationId,
                                           const std::string& fromMessageId, int count, int direction,
                                           bool isThread = false);
  MessageList loadMoreConversationMessages(const std::string& conversationId, int64_t timestamp, int count,
                                           int direction, bool isThread = false);
  // Body types and directions arrive as their enum values.
  MessageList loadMoreConversationMessages(const std::string& conversationId, int64_t timestamp,
                                           int32_t bodyType, int count, const std::string& sender,
                                           int direction, bool isThread = false);
  MessageList loadMoreConversationMessages(const std::string& conversationId, int64_t timestamp,
                                           const std::string& keywords, int count, const std::string& sender,
                                           int direction, bool isThread = false);
  MessageList loadMoreConversationCustomMessages(const std::string& conversationId, int64_t timestamp,
                                                 const std::string& customEvent, int count,
                                                 const std::string& sender, int direction,
                                                 bool isThread = false);
  MessageList loadMoreMessages(const std::string& keywords, int64_t timestamp, int count,
                               const std::string& sender, int direction);

  // Conversations.
  ConversationList loadAllConversationsFromDB(const ConversationMap& current);
  ConversationPtr createConversation(const std::string& conversationId, int32_t type);
  ConversationPtr conversationFromStmt(Statement statement);
  bool insertConversation(const ConversationPtr& conversation);
  bool insertConversations(const ConversationList& conversations);
  bool removeConversation(const std::string& conversationId, bool removeMessages, bool isThread = false);
  bool updateConversationExt(const std::string& conversationId, const std::string& ext,
                             bool isThread = false);
  bool updateConversationUnreadCount(const std::string& conversationId, int count, bool isThread = false);
  bool loadConversationInfo(const ConversationPtr& conversation, bool isThread = false);
  bool loadConversationInfo(QXConversationPrivate* conversation, bool isThread = false);
  bool clearAllConversationMessages(const std::string& conversationId, bool isThread = false);
  bool markConversationAllMessagesAsRead(const std::string& conversationId, bool read, bool isThread = false);
  bool markConversationAllSendMessagesAsReadAck(const std::string& conversationId, bool first, bool second,
                                                bool isThread = false);
  int conversationUnreadMessagesCount(const std::string& conversationId, bool isThread = false);
  int conversationMessagesCount(const std::string& conversationId, bool isThread = false);
  MessagePtr conversationLatestMessage(const std::string& conversationId, bool isThread = false);
  MessagePtr conversationLatestMessageFromOthers(const std::string& conversationId, bool isThread = false);
  bool updateParticipant(const std::string& from, const std::string& to);

  // Contacts and black list.
  std::vector<std::string> getBlackList();
  void saveBlackList(const std::vector<std::string>& users);
  void addToBlackList(const std::string& user);
  void removeFromBlackList(const std::string& user);
  bool clearBlackList();
  std::vector<std::string> loadContacts();
  void saveContact(const std::string& user);
  void saveContactList(const std::vector<std::string>& users);
  void deleteContact(const std::string& user);
  bool clearAllContacts();
  bool saveRosterVersion(const std::string& version);
  std::string getRosterVersion();

  // Groups and chat rooms.
  GroupPtr createGroup(const std::string& groupId);
  GroupPtr groupFromStmt(Statement statement);
  bool insertGroup(const GroupPtr& group);
  bool insertGroups(const GroupList& groups);
  bool removeGroup(const std::string& groupId);
  bool updateGroup(const GroupPtr& group);
  bool clearAllGroups();
  bool replaceAllGroups(const GroupList& groups);
  bool importGroup(const GroupPtr& group);
  GroupList loadAllGroupsFromDB();
  std::string groupMemberListToSaveString(const std::vector<std::string>& members);
  std::string groupMemberSetToSaveString(const std::set<std::string>& members);
  std::vector<std::string> saveStringToGroupMemberList(const std::string& text);
  GroupReadAckList loadGroupAckInfo(const GroupReadAckList& acks);
  ChatroomPtr createChatroom(const std::string& chatroomId);
  ChatroomPtr chatroomFromStmt(Statement statement);
  bool insertChatroom(const ChatroomPtr& chatroom);
  bool insertChatrooms(const ChatroomList& chatrooms);
  bool removeChatroom(const std::string& chatroomId);
  bool clearAllChatrooms();
  bool importChatroom(const ChatroomPtr& chatroom);
  ChatroomList loadAllChatroomsFromDB();

  // Transfer encryption; the outputs stay as the caller set them.
  bool saveEncryptionInfo(const std::string& key, int type);
  bool getEncryptionInfo(std::string& key, int& type);

  // Translations.
  bool updateTranslation(const TranslateResultPtr& result);
  TranslateResultPtr getTranslateResultByMsgId(const std::string& messageId);
  TranslateResultList loadTranslateResults(const std::vector<std::string>& messageIds);
  bool removeTranslationsByMsgId(const std::string& messageId);
  bool removeTranslationsByConversationId(const std::string& conversationId);
  bool removeAllTranslations();

  // Message cache: nothing is ever inserted.
  MessagePtr cachedMessageWithID(const std::string& messageId);
  void insertMessageToCache(const MessagePtr& message);
  void updateMessageFromCache(const MessagePtr& message);
  void removeMessageFromCache(const std::string& messageId);
  void updateCachedMessageId(const std::string& oldId, const std::string& newId);
  void updateCachedGroupReadAckCount(const std::string& messageId, int count);
  void clearMessageForConversation(const std::string& conversationId);
  void markCachedMessagesAsReadForConversation(const std::string& conversationId, bool read);
  void markCachedSendMessagesAsReadAckForConversation(const std::string& conversationId, bool first,
                                                      bool second);

 private:
  std::shared_ptr<QXPathUtil> path_util_;
  std::recursive_mutex mutex_;
  std::shared_ptr<QXConfigManager> config_manager_;
  QXMap<std::string, std::weak_ptr<QXMessage>> message_cache_;
};

}  // namespace quorvix

#endif  // QUORVIX_SRC_ONLY_PUSH_QXDATABASE_H_
