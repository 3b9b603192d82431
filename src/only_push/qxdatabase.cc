#include "src/only_push/qxdatabase.h"

#include <utility>

#include "src/utils/qxencryptutils.h"
#include "src/utils/qxutils.h"

namespace quorvix {

QXDatabase::QXDatabase(std::shared_ptr<QXPathUtil> pathUtil) : path_util_(std::move(pathUtil)) {}

QXDatabase::~QXDatabase() = default;

void QXDatabase::updatePath(std::shared_ptr<QXPathUtil> pathUtil) { path_util_ = std::move(pathUtil); }

void QXDatabase::setConfigManager(std::shared_ptr<QXConfigManager> configManager) {
  std::shared_ptr<QXConfigManager> old;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    old = std::exchange(config_manager_, std::move(configManager));
  }
  // The previous manager may be released here, outside the store mutex.
}

std::shared_ptr<QXConfigManager> QXDatabase::getConfigManager() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return config_manager_;
}

bool QXDatabase::saveToken(const std::string& user, const std::string& token, long long time) {
  QXEncryptUtils::saveTokenFromPlatform(user, token, time);
  return true;
}

bool QXDatabase::getToken(const std::string& user, std::string& token, long long& time) {
  QXEncryptUtils::getTokenFromPlatform(user, token, time);
  return !token.empty();
}

void QXDatabase::clearMessageCache() { message_cache_.clear(); }

bool QXDatabase::open(const std::string&, const std::string&, bool) { return true; }
void QXDatabase::close() {}
bool QXDatabase::checkTestTable() { return true; }
bool QXDatabase::renameDBFile(const std::string&) { return true; }
void QXDatabase::createPasswordTableIfNotExist() {}
void QXDatabase::createTableIfNotExist() {}
void QXDatabase::createTestTableIfNotExist() {}
void QXDatabase::resetDB() {}
void QXDatabase::performMigrationIfNecessary() {}
bool QXDatabase::performMigrationFromVersion1() { return true; }
bool QXDatabase::performMigrationFromVersion2() { return true; }
bool QXDatabase::performMigrationFromVersion3() { return true; }
bool QXDatabase::performMigrationFromVersion4() { return true; }
bool QXDatabase::performMigrationFromVersion5() { return true; }
bool QXDatabase::performMigrationFromVersion6() { return true; }
bool QXDatabase::setDBVersion(int) { return true; }
int QXDatabase::getDBVersion() { return 0; }

bool QXDatabase::insertMessage(const MessagePtr&, bool) { return true; }
bool QXDatabase::insertMessages(const MessageList&, bool) { return true; }
bool QXDatabase::removeMessage(const std::string&, bool) { return true; }
bool QXDatabase::removeMessageAttachments(const MessagePtr&) { return true; }
bool QXDatabase::updateMessage(const MessagePtr&) { return true; }
bool QXDatabase::updateMessageId(const std::string&, const std::string&) { return true; }
bool QXDatabase::updateGroupReadAckCount(const MessagePtr&) { return true; }
bool QXDatabase::updateMessageReaction(const MessagePtr&) { return true; }
bool QXDatabase::markMessageAsRead(const std::string&, bool, bool) { return true; }
bool QXDatabase::isMessageAlreadyExist(const std::string&, bool) { return true; }
QXDatabase::MessagePtr QXDatabase::loadMessage(const std::string&, bool) { return nullptr; }
int64_t QXDatabase::rowIdFromMsgId(const std::string&) { return -1; }
QXDatabase::MessagePtr QXDatabase::messageFromStmt(Statement) { return nullptr; }
int QXDatabase::groupAcksReadCountFromStmt(Statement) { return 0; }
bool QXDatabase::removeMessagesBeforeTimestamp(int64_t, bool) { return true; }

QXDatabase::MessageList QXDatabase::loadMoreConversationMessages(const std::string&, const std::string&, int,
                                                                 int, bool) {
  return {};
}

QXDatabase::MessageList QXDatabase::loadMoreConversationMessages(const std::string&, int64_t, int, int,
                                                                 bool) {
  return {};
}

QXDatabase::MessageList QXDatabase::loadMoreConversationMessages(const std::string&, int64_t, int32_t, int,
                                                                 const std::string&, int, bool) {
  return {};
}

QXDatabase::MessageList QXDatabase::loadMoreConversationMessages(const std::string&, int64_t,
                                                                 const std::string&, int, const std::string&,
                                                                 int, bool) {
  return {};
}

QXDatabase::MessageList QXDatabase::loadMoreConversationCustomMessages(const std::string&, int64_t,
                                                                       const std::string&, int,
                                                                       const std::string&, int, bool) {
  return {};
}

QXDatabase::MessageList QXDatabase::loadMoreMessages(const std::string&, int64_t, int, const std::string&,
                                                     int) {
  return {};
}

QXDatabase::ConversationList QXDatabase::loadAllConversationsFromDB(const ConversationMap&) { return {}; }
QXDatabase::ConversationPtr QXDatabase::createConversation(const std::string&, int32_t) { return nullptr; }
QXDatabase::ConversationPtr QXDatabase::conversationFromStmt(Statement) { return nullptr; }
bool QXDatabase::insertConversation(const ConversationPtr&) { return true; }
bool QXDatabase::insertConversations(const ConversationList&) { return true; }
bool QXDatabase::removeConversation(const std::string&, bool, bool) { return true; }
bool QXDatabase::updateConversationExt(const std::string&, const std::string&, bool) { return true; }
bool QXDatabase::updateConversationUnreadCount(const std::string&, int, bool) { return true; }
bool QXDatabase::loadConversationInfo(const ConversationPtr&, bool) { return true; }
bool QXDatabase::loadConversationInfo(QXConversationPrivate*, bool) { return true; }
bool QXDatabase::clearAllConversationMessages(const std::string&, bool) { return true; }
bool QXDatabase::markConversationAllMessagesAsRead(const std::string&, bool, bool) { return true; }
bool QXDatabase::markConversationAllSendMessagesAsReadAck(const std::string&, bool, bool, bool) {
  return true;
}
int QXDatabase::conversationUnreadMessagesCount(const std::string&, bool) { return 0; }
int QXDatabase::conversationMessagesCount(const std::string&, bool) { return 0; }
QXDatabase::MessagePtr QXDatabase::conversationLatestMessage(const std::string&, bool) { return nullptr; }
QXDatabase::MessagePtr QXDatabase::conversationLatestMessageFromOthers(const std::string&, bool) {
  return nullptr;
}
bool QXDatabase::updateParticipant(const std::string&, const std::string&) { return true; }

std::vector<std::string> QXDatabase::getBlackList() { return {}; }
void QXDatabase::saveBlackList(const std::vector<std::string>&) {}
void QXDatabase::addToBlackList(const std::string&) {}
void QXDatabase::removeFromBlackList(const std::string&) {}
bool QXDatabase::clearBlackList() { return true; }
std::vector<std::string> QXDatabase::loadContacts() { return {}; }
void QXDatabase::saveContact(const std::string&) {}
void QXDatabase::saveContactList(const std::vector<std::string>&) {}
void QXDatabase::deleteContact(const std::string&) {}
bool QXDatabase::clearAllContacts() { return true; }
bool QXDatabase::saveRosterVersion(const std::string&) { return true; }
std::string QXDatabase::getRosterVersion() { return {}; }

QXDatabase::GroupPtr QXDatabase::createGroup(const std::string&) { return nullptr; }
QXDatabase::GroupPtr QXDatabase::groupFromStmt(Statement) { return nullptr; }
bool QXDatabase::insertGroup(const GroupPtr&) { return true; }
bool QXDatabase::insertGroups(const GroupList&) { return true; }
bool QXDatabase::removeGroup(const std::string&) { return true; }
bool QXDatabase::updateGroup(const GroupPtr&) { return true; }
bool QXDatabase::clearAllGroups() { return true; }
bool QXDatabase::replaceAllGroups(const GroupList&) { return true; }
bool QXDatabase::importGroup(const GroupPtr&) { return true; }
QXDatabase::GroupList QXDatabase::loadAllGroupsFromDB() { return {}; }
std::string QXDatabase::groupMemberListToSaveString(const std::vector<std::string>&) { return {}; }
std::string QXDatabase::groupMemberSetToSaveString(const std::set<std::string>&) { return {}; }
std::vector<std::string> QXDatabase::saveStringToGroupMemberList(const std::string&) { return {}; }
QXDatabase::GroupReadAckList QXDatabase::loadGroupAckInfo(const GroupReadAckList& acks) { return acks; }
QXDatabase::ChatroomPtr QXDatabase::createChatroom(const std::string&) { return nullptr; }
QXDatabase::ChatroomPtr QXDatabase::chatroomFromStmt(Statement) { return nullptr; }
bool QXDatabase::insertChatroom(const ChatroomPtr&) { return true; }
bool QXDatabase::insertChatrooms(const ChatroomList&) { return true; }
bool QXDatabase::removeChatroom(const std::string&) { return true; }
bool QXDatabase::clearAllChatrooms() { return true; }
bool QXDatabase::importChatroom(const ChatroomPtr&) { return true; }
QXDatabase::ChatroomList QXDatabase::loadAllChatroomsFromDB() { return {}; }

bool QXDatabase::saveEncryptionInfo(const std::string&, int) { return true; }
bool QXDatabase::getEncryptionInfo(std::string&, int&) { return true; }

bool QXDatabase::updateTranslation(const TranslateResultPtr&) { return true; }
QXDatabase::TranslateResultPtr QXDatabase::getTranslateResultByMsgId(const std::string&) { return nullptr; }
QXDatabase::TranslateResultList QXDatabase::loadTranslateResults(const std::vector<std::string>&) {
  return {};
}
bool QXDatabase::removeTranslationsByMsgId(const std::string&) { return true; }
bool QXDatabase::removeTranslationsByConversationId(const std::string&) { return true; }
bool QXDatabase::removeAllTranslations() { return true; }

QXDatabase::MessagePtr QXDatabase::cachedMessageWithID(const std::string&) { return nullptr; }
void QXDatabase::insertMessageToCache(const MessagePtr&) {}
void QXDatabase::updateMessageFromCache(const MessagePtr&) {}
void QXDatabase::removeMessageFromCache(const std::string&) {}
void QXDatabase::updateCachedMessageId(const std::string&, const std::string&) {}
void QXDatabase::updateCachedGroupReadAckCount(const std::string&, int) {}
void QXDatabase::clearMessageForConversation(const std::string&) {}
void QXDatabase::markCachedMessagesAsReadForConversation(const std::string&, bool) {}
void QXDatabase::markCachedSendMessagesAsReadAckForConversation(const std::string&, bool, bool) {}

}  // namespace quorvix
