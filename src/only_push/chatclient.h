#ifndef QUORVIX_SRC_ONLY_PUSH_CHATCLIENT_H_
#define QUORVIX_SRC_ONLY_PUSH_CHATCLIENT_H_

// The message-sync protocol client: one link to the service, the provision (login)
// handshake with its key exchange, pings, unread queries, queue syncing and the hand-over
// of synced chat messages. It has no thread of its own: the caller's reading thread runs
// every dispatch and listener call.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "protocol/commandhandler.h"
#include "protocol/connectionerror.h"
#include "protocol/connectionlistener.h"
#include "protocol/encrypttype.h"
#include "protocol/logsink.h"
#include "protocol/mutex.h"
#include "protocol/parser.h"
#include "protocol/provision.h"
#include "protocol/uid.h"
#include "src/utils/qxstl.h"

namespace quorvix {
namespace protocol {

class ConnectionBase;
class CompressionBase;
class CryptoHandler;
class Message;
class Meta;
class SyncDL;
class UnreadDL;
class Notice;
class Status;

// The chat messages of one synced page, decoded one at a time as they are asked for, so a
// large page never has all its messages alive at once.
class MessageSource {
public:
    virtual ~MessageSource() = default;
    // How many messages next() hands out in all.
    virtual size_t size() const = 0;
    // The next message in page order, or null after the last.
    virtual std::unique_ptr<Message> next() = 0;
};

// Receivers of synced chat messages (the chat manager). The batch lives only for the call.
class ChatHandler {
public:
    virtual ~ChatHandler() = default;
    virtual void handleMessageList(const std::vector<Message*>& messages, bool, const std::string&) = 0;
    virtual void handleGroupReadAckStr(std::string) {}
    // One synced page as a batch. The default decodes the whole page into one list for
    // handleMessageList; a handler that can take the messages one by one overrides it.
    virtual void handleMessageSource(MessageSource& source);
};

// Told about the result of an uploaded meta it asked to track.
class SyncTrackHandler {
public:
    virtual ~SyncTrackHandler() = default;
    virtual void handleSync(const SyncDL& sync) = 0;
};

// Handler kinds that are only kept here; no event of this client reaches them.
class RosterEventHandler {
public:
    virtual ~RosterEventHandler() = default;
};
class CallEventHandler {
public:
    virtual ~CallEventHandler() = default;
};
class MucEventHandler {
public:
    virtual ~MucEventHandler() = default;
};
class ThreadHandler {
public:
    virtual ~ThreadHandler() = default;
};
class MultiDevicesEventHandler {
public:
    virtual ~MultiDevicesEventHandler() = default;
};
class ReactionHandler {
public:
    virtual ~ReactionHandler() = default;
};
class PresenceEventHandler {
public:
    virtual ~PresenceEventHandler() = default;
};

class ChatClient : public ConnectionDataHandler, public CommandHandler {
public:
    static const char* const COMMAND_QUORVIX_PREFIX;   // "quorvix::"
    static const char* const COMMAND_QUORVIX_PREFIX2;  // "qx_"

    ChatClient();
    ~ChatClient() override;
    ChatClient(const ChatClient&) = delete;
    ChatClient& operator=(const ChatClient&) = delete;

    // Credentials, servers and the login record; set before connecting. A login writes them while
    // the link of an ended session may still connect or send a provision request, so they are
    // written and read under the lock the request is built with.
    void setJid(const JID& jid, const std::string& auth);
    void setPassword(const JID& jid, const std::string& password);
    void setServer(const std::string& host, int port);
    void setBackupServer(const std::string& host, int port);
    std::string getDomain() const;
    int getPort() const;
    void setResouce(const std::string& resource);
    void setDeviceID(unsigned int deviceId) { m_deviceId = deviceId; }
    void setCryptoHandler(CryptoHandler* handler) { m_cryptoHandler = handler; }
    void setEncryptPublicKey(const std::string& key);
    std::string getEncryptPublicKey() const;
    void setEncryptType(EncryptType type) { m_encryptType = type; }
    EncryptType getEncryptType() const { return static_cast<EncryptType>(m_encryptType.load()); }
    // The login record itself, for its fields that stay fixed from construction on; a login's
    // flag goes through setIsManualLogin, since a link may be sending the record meanwhile.
    Provision& provision() { return m_provision; }
    // Marks the next provision requests as started by the user or not, under the lock they are built with.
    void setIsManualLogin(bool manual);
    // The resource the server assigned, read under the lock the reading thread writes it with.
    std::string provisionResource();
    const JID& jid() const { return m_jid; }
    LogSink& logSink() { return m_logSink; }
    ConnectionBase* connection() const { return m_connection; }

    // Logins. The credentials and servers set after beginLogin() belong to the login it starts, and
    // each link is dialled for one login. Once that login has ended (endLogin(), or a later
    // beginLogin()) its link sends nothing and tells the listeners nothing. A client nobody calls
    // these on serves one login from its construction.
    static constexpr uint64_t kNoLogin = 0;
    // Ends the current login and starts the next; returns its tag.
    uint64_t beginLogin();
    // Ends the current login: returns with its dial under way ended (reported to nobody) and no
    // request of it left to go out.
    void endLogin();
    // The tag of the current login, or kNoLogin once it has ended.
    uint64_t currentLogin() const;
    bool isCurrentLogin(uint64_t login) const;
    // The login the link was dialled for; read on the link's thread, it names the login an event
    // of the link belongs to.
    uint64_t linkLogin() const;

    // The link. True once the link is up and its provision request written; a link whose request
    // could not be written is ended (its listeners told, unless its login has ended) and gives false.
    bool connect(bool startReceiving, int timeoutSeconds, bool tls);
    // The same for the login with the tag: false, dialling nothing, when it is not the current one.
    bool connect(bool startReceiving, int timeoutSeconds, bool tls, uint64_t login);
    void disconnect(ConnectionError code);
    ConnectionError recv(int timeoutMicroseconds);
    // Ends a recv() wait early so work posted behind it runs now.
    void wakeReceive();
    bool isProvisioned() const { return m_connected.load(); }

    void registerConnectionListener(ConnectionListener* listener);
    void removeConnectionListener(ConnectionListener* listener);

    // Interaction clock. Each new link counts as an interaction, and before the first link
    // nothing has been idle: hasFreeForSeconds is false until a link has been quiet that long.
    // A link is not idle either while a provision or unread request on it (a ping included)
    // waits for its answer, for up to kAnswerWaitSeconds after the latest of its kind was sent.
    bool hasFreeForSeconds(int seconds);
    void updateInteractTime();
    // As long as the session waits for a provision answer before it gives the link up.
    static constexpr int64_t kAnswerWaitSeconds = 10;

    // Requests.
    void send(Provision& provision, bool withIdentity);
    void sendPing();
    void send(Meta& meta, SyncTrackHandler* handler, int number, bool flag);
    void send(Meta& meta, const JID& queue, unsigned long long key, unsigned long long lastFullRoamKey,
              bool isPositive, unsigned long long pullNumber, SyncTrackHandler* handler, int number);
    void sendQueryWithPayload(const std::string& payload);
    void rosterOp(const std::vector<JID>& jids, int operation, const std::string& reason,
                  SyncTrackHandler* handler, int number, bool biDirection, bool flag);
    void syncQueue(const JID& queue, unsigned long long key);

    // Handler registries.
    void registerChatHandler(ChatHandler* handler);
    void removeChatHandler(ChatHandler* handler);
    void removeSyncHandler(SyncTrackHandler* handler);
    void registerRosterHandler(RosterEventHandler* handler);
    void removeRosterHandler(RosterEventHandler* handler);
    void registerCallHandler(CallEventHandler* handler);
    void removeCallHandler(CallEventHandler* handler);
    void registerMucHandler(MucEventHandler* handler);
    void removeMucHandler(MucEventHandler* handler);
    void registerThreadHandler(ThreadHandler* handler);
    void removeThreadHandler(ThreadHandler* handler);
    void registerMultiDevicesHandler(MultiDevicesEventHandler* handler);
    void removeMultiDevicesHandler(MultiDevicesEventHandler* handler);
    void registerReactionHandler(ReactionHandler* handler);
    void removeReactionHandler(ReactionHandler* handler);
    void addPresenceEventHandler(PresenceEventHandler* handler);
    void removePresenceEventHandler(PresenceEventHandler* handler);

    void notifyChatEvent(const std::vector<Message*>& messages);
    bool shouldUpdateInteractTime(const std::vector<Message*>& messages);
    void handleStatistic(int operation);
    std::string parserNotifyData(const std::string& payload);

    // ConnectionDataHandler
    void handleReceivedData(const ConnectionBase* connection, const std::string& bytes) override;
    void handleConnect(const ConnectionBase* connection) override;
    void handleDisconnect(const ConnectionBase* connection, ConnectionError code) override;
    bool handleVerifyServerCert(const std::vector<std::string>& derCertificates) override;

    // CommandHandler
    void handleSync(const SyncDL& sync) override;
    void handleUnread(const UnreadDL& unread) override;
    void handleNotice(const Notice& notice) override;
    void handleProvision(const Provision& provision) override;
    void handleParseFailure(ConnectionError code) override;
    void handleDebugString(const std::string& text) override;

protected:
    // Wall-clock seconds; the sync guard and the interaction clock read time only here.
    virtual int64_t nowSeconds() const;

private:
    struct Track {
        SyncTrackHandler* handler;
        int number;
        bool flag;
    };

    // Requests of one kind on this link still waiting for their answer, and when the latest
    // left. Atomics: requests are written under the provision lock, and the client never nests
    // its own mutexes.
    struct AnswerWait {
        std::atomic<int32_t> awaited{0};
        std::atomic<int64_t> since{0};
    };

    class PageSource;

    // notifyChatEvent for a page whose messages are decoded as each handler reads them.
    void notifyChatEvent(PageSource& page);
    void notifyOnRedirect(const Status& status);
    // The connection listeners to tell about the link: none once the link's login has ended.
    std::vector<ConnectionListener*> linkListeners();
    // Under m_provisionMutex.
    bool linkServesLoginLocked() const { return !m_loginEnded && m_linkLogin == m_login; }
    // Builds the provision request under the provision lock, after `edit` (when given) has run
    // there, and writes it once the lock is released: a failed write tells the listeners at once.
    // Nothing is sent for a link whose login has ended. True when the request was written.
    bool sendProvision(Provision& provision, bool withIdentity, const std::function<void()>& edit);
    std::string provisionFrameLocked(Provision& provision, bool withIdentity);
    void sendUnreadQuery(LogLevel level);
    // `wait`: the kind of answer the request is owed, null when none is.
    template <class Request>
    bool sendRequest(Request& request, LogLevel level, AnswerWait* wait = nullptr);
    bool sendFrame(const std::string& frame);
    // Sends a request that the peer answers; the link is not idle until the answer is read.
    bool sendAwaitingAnswer(const std::string& frame, AnswerWait& wait);
    static void answerArrived(AnswerWait& wait);
    bool awaitsAnswer(const AnswerWait& wait, int64_t now) const;
    void log(LogLevel level, const std::string& text);
    template <class T>
    std::vector<T*> copyOf(const std::vector<T*>& list);
    template <class T>
    bool isRegistered(const std::vector<T*>& list, T* handler);
    template <class T>
    void appendHandler(std::vector<T*>& list, T* handler, util::Mutex& mutex);
    template <class T>
    void eraseHandler(std::vector<T*>& list, T* handler, util::Mutex& mutex);

    ConnectionBase* m_connection = nullptr;
    CompressionBase* m_compression = nullptr;
    std::atomic<int32_t> m_retryCount{3};
    std::string m_encryptPublicKey;
    std::atomic<int32_t> m_encryptType{ENCRYPT_NONE};
    CryptoHandler* m_cryptoHandler = nullptr;
    JID m_jid;
    std::string m_auth;
    std::string m_password;
    std::string m_host;
    int32_t m_port = -1;
    std::string m_backupHost;
    int32_t m_backupPort = -1;
    LogSink m_logSink;
    bool m_startReceiving = false;
    std::atomic<bool> m_connected{false};
    // Whether the dial's provision request was written (set by handleConnect).
    std::atomic<bool> m_provisionSent{false};
    uint32_t m_deviceId = 0;
    Provision m_provision;
    // The login record, the address, the credentials, the servers, the server's key and the logins:
    // written by the login and the reading thread, read by every connect and provision request.
    mutable util::Mutex m_provisionMutex;
    uint64_t m_login = 1;             // the current login's tag
    bool m_loginEnded = false;        // the current login has ended
    uint64_t m_linkLogin = kNoLogin;  // the login the link was dialled for
    Parser m_parser;
    util::Mutex m_handlerMutex;
    std::map<unsigned long long, Track> m_trackMap;
    util::Mutex m_trackMutex;
    std::vector<ConnectionListener*> m_listeners;
    std::vector<ChatHandler*> m_chatHandlers;
    std::vector<RosterEventHandler*> m_rosterHandlers;
    std::vector<CallEventHandler*> m_callHandlers;
    util::Mutex m_callMutex;
    std::vector<MucEventHandler*> m_mucHandlers;
    std::vector<ThreadHandler*> m_threadHandlers;
    std::vector<MultiDevicesEventHandler*> m_multiDevicesHandlers;
    util::Mutex m_multiDevicesMutex;
    std::vector<ReactionHandler*> m_reactionHandlers;
    std::map<std::string, int64_t> m_syncTimes;
    // Queues a first-page request was held back for while they were pulled; each is pulled once
    // more when that pull's last page arrives. Always a subset of m_syncTimes' queues.
    std::set<std::string> m_pullAgain;
    util::Mutex m_syncMutex;
    static constexpr int64_t kNoInteraction = INT64_MIN;
    int64_t m_lastInteractTime = kNoInteraction;
    util::Mutex m_interactMutex;
    // Counted apart: an unread answer the server pushes unasked must not take back a login's wait.
    AnswerWait m_provisionWait;
    AnswerWait m_unreadWait;  // unread queries and pings
    QXSet<PresenceEventHandler*> m_presenceHandlers;
};

}  // namespace protocol
}  // namespace quorvix

#endif  // QUORVIX_SRC_ONLY_PUSH_CHATCLIENT_H_
