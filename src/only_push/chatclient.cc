/*
 * Runs the link of one login to the chat server and turns what arrives on it into listener and
 * handler calls. connect() dials, handleConnect() writes the provision that logs in, and an OK in
 * handleProvision() announces the link and asks for unread queues. Unread queues and notices start
 * pulls in syncQueue(); handleSync() delivers each page and asks for the next. Sending does not
 * wait for a reply: answers come back through the handle methods. m_provisionMutex guards
 * credentials, servers and login numbers, so that work begun for an ended login can be told apart
 * and dropped.
 */
#include "src/only_push/chatclient.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <utility>

#include "protocol/compression.h"
#include "protocol/connectionbase.h"
#include "protocol/connectionfactory.h"
#include "protocol/cryptohandler.h"
#include "protocol/message.h"
#include "protocol/messagebody.h"
#include "protocol/messagebodycontent.h"
#include "protocol/meta.h"
#include "protocol/msync.h"
#include "protocol/notice.h"
#include "protocol/rosterbody.h"
#include "protocol/rostermeta.h"
#include "protocol/status.h"
#include "protocol/sync.h"
#include "src/utils/qxclock.h"
#include "src/utils/qxjson.h"

namespace quorvix {
namespace protocol {

// A lone command message whose action starts with either prefix does not count as interaction; see
// shouldUpdateInteractTime().
const char* const ChatClient::COMMAND_QUORVIX_PREFIX = "quorvix::";
const char* const ChatClient::COMMAND_QUORVIX_PREFIX2 = "qx_";

namespace {

// Seconds a first-page request for a queue already being pulled is held back.
constexpr int64_t kSyncGuardSeconds = 20;

// A text equal to the prefix does not count: for the prefix qx_, the text qx_a passes while qx_
// alone fails the size test.
bool startsWithLonger(const std::string& text, const std::string& prefix) {
    return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

ChatClient::ChatClient() : m_jid(std::string()), m_parser(this, m_logSink) {
    m_compression = new CompressionZlib();
    // The result may be null, so the methods below test m_connection before they use it; without
    // one, connect() fails and no frame is sent.
    m_connection = ConnectionFactory::getConnection(0);
    if (m_connection != nullptr) {
        m_connection->setHandler(this);
        m_connection->setLogInstance(&m_logSink);
    }
}

// The connection goes first, because bytes it delivers are unpacked with m_compression in
// handleReceivedData(). m_cryptoHandler is not deleted here.
ChatClient::~ChatClient() {
    delete m_connection;
    m_connection = nullptr;
    delete m_compression;
    m_compression = nullptr;
}

void ChatClient::log(LogLevel level, const std::string& text) {
    m_logSink.log(level, kLogAreaClient, text);
}

int64_t ChatClient::nowSeconds() const {
    // The core's clock: idle and sync-guard spans are differences, and tests move it by hand.
    return qxNowMs() / 1000;
}

// ---------------------------------------------------------------------------------------
// Credentials and servers

// The address and credentials go into every provision request; a login may set them while the
// link of an ended session still sends one, so they are written under the lock the request is built with.
void ChatClient::setJid(const JID& jid, const std::string& auth) {
    std::lock_guard<util::Mutex> lock(m_provisionMutex);
    // Replaces the whole address, including a resource put in by setResouce(), so the resource has
    // to be set after this call and after setPassword().
    m_jid = jid;
    m_auth = auth;
}

void ChatClient::setPassword(const JID& jid, const std::string& password) {
    std::lock_guard<util::Mutex> lock(m_provisionMutex);
    m_jid = jid;
    // Leaves m_auth as it is, just as setJid() leaves m_password. handleConnect() copies whichever
    // is not empty into the provision, and both if both are set.
    m_password = password;
}

void ChatClient::setServer(const std::string& host, int port) {
    std::lock_guard<util::Mutex> lock(m_provisionMutex);
    // Takes effect at the next dial, when connect() copies both servers; a link already up is not
    // moved.
    m_host = host;
    m_port = port;
}

void ChatClient::setBackupServer(const std::string& host, int port) {
    std::lock_guard<util::Mutex> lock(m_provisionMutex);
    m_backupHost = host;
    m_backupPort = port;
}

std::string ChatClient::getDomain() const {
    std::lock_guard<util::Mutex> lock(m_provisionMutex);
    return m_host;
}

int ChatClient::getPort() const {
    std::lock_guard<util::Mutex> lock(m_provisionMutex);
    return m_port;
}

void ChatClient::setEncryptPublicKey(const std::string& key) {
    std::lock_guard<util::Mutex> lock(m_provisionMutex);
    m_encryptPublicKey = key;
}

std::string ChatClient::getEncryptPublicKey() const {
    std::lock_guard<util::Mutex> lock(m_provisionMutex);
    return m_encryptPublicKey;
}

void ChatClient::setResouce(const std::string& resource) {
    std::lock_guard<util::Mutex> lock(m_provisionMutex);
    m_jid.setClientResource(resource);
}

// ---------------------------------------------------------------------------------------
// The link

uint64_t ChatClient::beginLogin() {
    // Starts a new login and retires the one before it: the old link is halted, and the higher
    // number makes connect() refuse a dial that still carries the old one. With m_login at 4 this
    // returns 5, and a late connect() for login 4 returns false.
    std::lock_guard<util::Mutex> lock(m_provisionMutex);
    if (m_connection != nullptr) m_connection->halt();
    m_loginEnded = false;
    return ++m_login;
}

void ChatClient::endLogin() {
    // One step with every connect's look at the login and every provision built: a dial or a
    // request of this login either began before (and the halt ends or awaits it) or never begins.
    std::lock_guard<util::Mutex> lock(m_provisionMutex);
    // m_login keeps its number; the flag alone makes isCurrentLogin() false for it until
    // beginLogin() clears the flag and counts on.
    m_loginEnded = true;
    if (m_connection != nullptr) m_connection->halt();
}

uint64_t ChatClient::currentLogin() const {
    std::lock_guard<util::Mutex> lock(m_provisionMutex);
    // Once the login has ended there is no number to hand out, and connect() fails on m_loginEnded
    // whatever number it is given.
    return m_loginEnded ? kNoLogin : m_login;
}

bool ChatClient::isCurrentLogin(uint64_t login) const {
    std::lock_guard<util::Mutex> lock(m_provisionMutex);
    return !m_loginEnded && login == m_login;
}

bool ChatClient::connect(bool startReceiving, int timeoutSeconds, bool tls) {
    // Binds the dial to the login that is current at this moment. A caller with work to do before
    // dialling should fetch the number first and pass it itself, or a login begun in between would
    // be dialled instead.
    return connect(startReceiving, timeoutSeconds, tls, currentLogin());
}

// True means that the provision was written, or that a dial or link already exists. It does not
// mean that the server accepted the login: that arrives later in handleProvision(), which raises
// onConnect().
bool ChatClient::connect(bool startReceiving, int timeoutSeconds, bool tls, uint64_t login) {
    log(kLogError, "ChatClient::connect() ");
    std::string host;
    int port = -1;
    std::string backupHost;
    int backupPort = -1;
    {
        // Read together: a login may be setting the next servers meanwhile.
        std::lock_guard<util::Mutex> lock(m_provisionMutex);
        host = m_host;
        port = m_port;
        backupHost = m_backupHost;
        backupPort = m_backupPort;
        if (host.empty() || m_connection == nullptr) return false;
        if (m_loginEnded || login != m_login) {
            log(kLogError, "ChatClient::connect(): its login has ended");
            return false;
        }
        const int state = m_connection->state();
        if (state == kStateConnecting || state == kStateConnected) return true;
        // Under the lock that endLogin() halts with, so a halt is never lifted for an ended login.
        m_linkLogin = login;
        m_connection->resume();
    }

    // The lock is released before the dial: endLogin() needs it to halt a dial under way, and
    // handleConnect() takes it to build the provision.
    m_startReceiving = startReceiving;
    m_connection->setServer(host, port);
    m_connection->setBackupServer(backupHost, backupPort);
    // Cleared before the dial and set by handleConnect() during it, so that after a successful
    // dial it tells whether the login went out on this link and not on an earlier one.
    m_provisionSent = false;
    if (m_connection->connect(timeoutSeconds, false, tls) != kConnNoError) return false;
    if (!m_provisionSent.load()) {
        // A link that could not carry its login is no link: a failed write has ended it and told
        // the listeners; one the login's end held back is closed here, telling nobody.
        log(kLogError, "ChatClient::connect(): provision not sent");
        if (m_connection->state() != kStateDisconnected) {
            bool ended = false;
            {
                std::lock_guard<util::Mutex> lock(m_provisionMutex);
                ended = !linkServesLoginLocked();
            }
            // The code decides who hears of it: handleDisconnect() keeps kConnUserDisconnected to
            // itself and passes kConnIoError to the listeners.
            handleDisconnect(m_connection, ended ? kConnUserDisconnected : kConnIoError);
        }
        return false;
    }
    // Without startReceiving the link is up but reading is left to the caller, through recv().
    if (m_startReceiving) m_connection->receive();
    return true;
}

// Closes the link through the same cleanup as a lost one. The listeners get `code` unless it is
// kConnUserDisconnected.
void ChatClient::disconnect(ConnectionError code) {
    log(kLogError, "ChatClient::disconnect()");
    handleDisconnect(m_connection, code);
}

ConnectionError ChatClient::recv(int timeoutMicroseconds) {
    if (m_connection == nullptr || m_connection->state() != kStateConnected)
        return kConnNotConnected;
    return m_connection->recv(timeoutMicroseconds);
}

void ChatClient::wakeReceive() {
    if (m_connection != nullptr) m_connection->wakeReceive();
}

void ChatClient::registerConnectionListener(ConnectionListener* listener) {
    appendHandler(m_listeners, listener, m_handlerMutex);
}

void ChatClient::removeConnectionListener(ConnectionListener* listener) {
    eraseHandler(m_listeners, listener, m_handlerMutex);
}

// True when the link has been quiet for more than `seconds`. With the last interaction at 100 and
// a limit of 60, it is false at 160 and true at 161. Before any interaction is recorded it is
// false.
bool ChatClient::hasFreeForSeconds(int seconds) {
    const int64_t now = nowSeconds();
    // A late answer is not silence: closing the link now would lose it, and the reconnect
    // that follows waits for its answer just as long.
    if (awaitsAnswer(m_provisionWait, now) || awaitsAnswer(m_unreadWait, now)) return false;
    std::lock_guard<util::Mutex> lock(m_interactMutex);
    if (m_lastInteractTime == kNoInteraction) return false;
    return now - m_lastInteractTime > seconds;
}

void ChatClient::updateInteractTime() {
    std::lock_guard<util::Mutex> lock(m_interactMutex);
    m_lastInteractTime = nowSeconds();
}

bool ChatClient::sendFrame(const std::string& frame) {
    // An empty frame counts as a failed write, so sendAwaitingAnswer() takes its count back and
    // does not wait for a reply to nothing.
    if (frame.empty() || m_connection == nullptr) return false;
    return m_connection->send(frame, false);
}

// `since` holds the time of the latest send and is shared by the outstanding requests of that
// kind, so each new one restarts the allowance. When it runs out, a request that was never
// answered stops holding the link.
bool ChatClient::awaitsAnswer(const AnswerWait& wait, int64_t now) const {
    return wait.awaited.load() > 0 && now - wait.since.load() <= kAnswerWaitSeconds;
}

bool ChatClient::sendAwaitingAnswer(const std::string& frame, AnswerWait& wait) {
    // Counted before the frame leaves: the reading thread may handle the answer first.
    wait.since = nowSeconds();
    ++wait.awaited;
    if (sendFrame(frame)) return true;
    // No answer can come for a frame that was not written; left counted, it would keep
    // hasFreeForSeconds() false until the allowance ran out.
    answerArrived(wait);
    return false;
}

void ChatClient::answerArrived(AnswerWait& wait) {
    // When another thread changes the count, compare_exchange_weak reloads `awaited` and the loop
    // tries again with the fresh value. If handleDisconnect() has reset the count to zero
    // meanwhile, the loop ends, so the count does not go negative.
    int32_t awaited = wait.awaited.load();
    // A reply nobody asked for (a pushed unread answer) finds nothing to take back.
    while (awaited > 0 && !wait.awaited.compare_exchange_weak(awaited, awaited - 1)) {
    }
}

void ChatClient::handleReceivedData(const ConnectionBase*, const std::string& bytes) {
    m_parser.feed(bytes, m_compression, m_cryptoHandler);
}

void ChatClient::handleConnect(const ConnectionBase*) {
    // What an earlier link left in the parser must not be taken for the start of this link's first
    // frame.
    m_parser.cleanup();
    // A link that has not yet been answered is new, not idle.
    updateInteractTime();
    // Each new link gets the full allowance of encryption attempts that handleProvision() counts
    // down.
    m_retryCount = 3;
    // The lambda runs inside sendProvision() with m_provisionMutex held, so the credentials it
    // copies and the frame built from them belong to one login. connect() reads the stored result
    // once the dial returns.
    m_provisionSent = sendProvision(m_provision, true, [this] {
        if (!m_password.empty()) m_provision.setPassword(m_password);
        if (!m_auth.empty()) m_provision.setAuth(m_auth);
    });
}

void ChatClient::setIsManualLogin(bool manual) {
    std::lock_guard<util::Mutex> lock(m_provisionMutex);
    m_provision.setIsManualLogin(manual);
}

std::string ChatClient::provisionResource() {
    std::lock_guard<util::Mutex> lock(m_provisionMutex);
    return m_provision.resource();
}

// Sends the provision as the caller filled it. The result is dropped, so a refusal because the
// login has ended shows only in the log.
void ChatClient::send(Provision& provision, bool withIdentity) {
    sendProvision(provision, withIdentity, nullptr);
}

bool ChatClient::sendProvision(Provision& provision, bool withIdentity, const std::function<void()>& edit) {
    std::string frame;
    {
        // The check, the edit and the building of the frame share one hold of the lock, so
        // endLogin() cannot fall between them. The write comes after the release, so a slow link
        // does not block the setters.
        std::lock_guard<util::Mutex> lock(m_provisionMutex);
        if (!linkServesLoginLocked()) {
            log(kLogError, "provision not sent: its login has ended");
            return false;
        }
        if (edit) edit();
        frame = provisionFrameLocked(provision, withIdentity);
    }
    // The connection checks under its send lock that no halt came since: endLogin() halts it.
    return sendAwaitingAnswer(frame, m_provisionWait);
}

// The caller holds m_provisionMutex. Without identity the envelope uses the provision's own
// compression. With identity it carries m_jid and asks for no compression, since the type to use
// is taken over only from the server's OK reply.
std::string ChatClient::provisionFrameLocked(Provision& provision, bool withIdentity) {
    if (!withIdentity) {
        MSync envelope(provision, provision.compressType());
        envelope.setEncryptType(getEncryptType());
        if (m_logSink.wants(kLogDebug, kLogAreaClient))
            log(kLogDebug, "SEND:\n" + envelope.debugStringWithPayload(provision.toString()) + "\n");
        return envelope.serialize2String(m_compression, m_cryptoHandler);
    }

    // Without a crypto handler there is nothing to encrypt with: the request goes plain.
    if (m_cryptoHandler == nullptr) m_encryptType = ENCRYPT_NONE;
    // Encryption needs a handler, a server key and a chosen type together. An ENCRYPT_ENABLE reply
    // brings the key and sets the type, so the retry can be encrypted; ENCRYPT_DISABLE clears
    // both, and the retry goes plain. When encryption is wanted, m_auth is left out of the
    // envelope's constructor.
    const bool wantEncryption =
        m_cryptoHandler != nullptr && !m_encryptPublicKey.empty() && m_encryptType >= 1;
    MSync envelope(provision, m_jid, wantEncryption ? std::string() : m_auth, Provision::COMPRESS_NONE);
    // Has to come before the wrapping below, which is given nothing but the public key and so
    // depends on the state set up here.
    if (m_cryptoHandler != nullptr) m_cryptoHandler->initSymmetricEncrypt(m_encryptType);
    if (wantEncryption) {
        const std::string wrapped = m_cryptoHandler->encryptByRSAPublicKey(m_encryptPublicKey);
        if (wrapped.empty()) {
            log(kLogError, "encryptByRSAPublicKey failure!\n");
            m_encryptType = ENCRYPT_NONE;
            m_cryptoHandler->unInitSymmetricEncrypt();
        }
        envelope.setEncryptKey(wrapped);
    }
    envelope.setEncryptType(getEncryptType());
    if (m_logSink.wants(kLogDebug, kLogAreaClient))
        log(kLogDebug, "SEND:\n" + envelope.debugStringWithPayload(provision.toString()) + "\n");
    return envelope.serialize2String(m_compression, m_cryptoHandler);
}

// Refusals such as UNAUTHORIZED close the link with a code of their own, which handleDisconnect()
// passes to the listeners. The encryption statuses instead change the key and type and send the
// provision again over the same link.
void ChatClient::handleProvision(const Provision& reply) {
    const Status* status = reply.status();
    if (status == nullptr) {
        log(kLogError, "No status returned");
        disconnect(kConnNoStatus);
        return;
    }
    switch (status->statusCode()) {
        case pb::Status::OK: {
            m_retryCount = 3;
            bool ended = false;
            {
                std::lock_guard<util::Mutex> lock(m_provisionMutex);
                // Checked under the same lock as the write to m_provision, so a resource granted
                // to an ended login does not end up in the provision of the next one.
                ended = !linkServesLoginLocked();
                if (!ended) m_provision.setResource(reply.resource());
            }
            if (ended) {
                // The server took a login that has ended since: the link goes, and nobody hears of it.
                log(kLogError, "provision answered for a login that has ended");
                disconnect(kConnUserDisconnected);
                break;
            }
            // A later OK on a link that is already up skips this block, so onConnect() is raised
            // once per link and the unread query is not repeated.
            if (!m_connected) {
                log(kLogError, "provision reason: " + status->reason());
                for (ConnectionListener* listener : linkListeners())
                    if (isRegistered(m_listeners, listener)) listener->onConnect(status->reason());
                m_connected = true;
                {
                    std::lock_guard<util::Mutex> lock(m_provisionMutex);
                    // Set before the unread query goes out, because sendRequest() reads it to
                    // choose the compression of the envelope.
                    m_provision.setCompressType(reply.compressType());
                }
                sendUnreadQuery(kLogError);
            }
            updateInteractTime();
            break;
        }
        case pb::Status::UNAUTHORIZED:
            disconnect(kConnUnauthorized);
            break;
        case pb::Status::REDIRECT:
            notifyOnRedirect(*status);
            break;
        case pb::Status::BIND_ANOTHER_DEVICE:
            disconnect(kConnBindAnotherDevice);
            break;
        case pb::Status::IM_FORBIDDEN:
            disconnect(kConnImForbidden);
            break;
        case pb::Status::TOO_MANY_DEVICES:
            disconnect(kConnTooManyDevices);
            break;
        case pb::Status::ENCRYPT_DISABLE:
            log(kLogError, "Server ENCRYPT_DISABLE");
            // The three encryption statuses share this count, which starts at 3. The first leaves
            // 2 and the second 1, each followed by another provision; the third leaves 0 and ends
            // the link. Without the count, client and server could go on refusing each other
            // without end.
            --m_retryCount;
            {
                std::lock_guard<util::Mutex> lock(m_provisionMutex);
                m_encryptPublicKey.clear();
            }
            // The type is kept twice: m_encryptType steers how provisionFrameLocked() builds the
            // envelope, while the field set in m_provision below travels inside the request. Both
            // have to change together.
            m_encryptType = ENCRYPT_NONE;
            if (m_retryCount < 1) {
                disconnect(kConnEncryptionFailed);
            } else {
                sendProvision(m_provision, true, [this] { m_provision.setEncryptType(ENCRYPT_NONE); });
            }
            break;
        case pb::Status::DECRYPT_FAILURE:
            log(kLogError, "Server DECRYPT_FAILURE");
            [[fallthrough]];
        case pb::Status::ENCRYPT_ENABLE:
            if (status->statusCode() == pb::Status::ENCRYPT_ENABLE) log(kLogError, "Server ENCRYPT_ENABLE");
            --m_retryCount;
            {
                std::lock_guard<util::Mutex> lock(m_provisionMutex);
                // The key that comes with the reply replaces the stored one, because the retry
                // wraps with whatever m_encryptPublicKey holds.
                m_encryptPublicKey = reply.encryptKey();
            }
            m_encryptType = ENCRYPT_AES_128_CBC;
            if (m_retryCount > 0) {
                sendProvision(m_provision, true, [this] { m_provision.setEncryptType(ENCRYPT_AES_128_CBC); });
            } else {
                disconnect(kConnEncryptionFailed);
            }
            break;
        case pb::Status::RESOURCE_CHANGED:
            log(kLogError, "Server RESOURCE_CHANGED");
            disconnect(kConnResourceChanged);
            break;
        default:
            // Other codes, and a status without a code, leave the link as it is.
            break;
    }
    // Taken back only now, so the link never looks idle between this answer and what it sends.
    answerArrived(m_provisionWait);
}

// Empty when the login of the link has ended, which silences the callbacks of that link without a
// test at each place that calls listeners. The first lock is released before copyOf() takes
// m_handlerMutex, so the two are not nested here.
std::vector<ConnectionListener*> ChatClient::linkListeners() {
    {
        std::lock_guard<util::Mutex> lock(m_provisionMutex);
        if (!linkServesLoginLocked()) return {};
    }
    return copyOf(m_listeners);
}

// The login the link was last dialled for. It can differ from currentLogin(), for example after
// beginLogin() and before the next connect().
uint64_t ChatClient::linkLogin() const {
    std::lock_guard<util::Mutex> lock(m_provisionMutex);
    return m_linkLogin;
}

void ChatClient::notifyOnRedirect(const Status& status) {
    const int count = status.redirectInfoSize();
    // With no server to go to, the link is left as it is. The test also keeps the modulo below
    // from dividing by zero.
    if (count <= 0) return;
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // With three entries the index is 0, 1 or 2, which spreads clients over the servers offered.
    // The entry is copied out before the link is closed.
    const Status::RedirectInfo entry = status.redirectInfo(std::rand() % count);
    // Closed directly and not through handleDisconnect(), so this method raises onRedirect() and
    // no onDisconnect(). Dialling the new server is left to the listeners.
    if (m_connection != nullptr) m_connection->disconnect();
    for (ConnectionListener* listener : linkListeners())
        if (isRegistered(m_listeners, listener)) listener->onRedirect(entry.host, entry.port);
}

void ChatClient::handleParseFailure(ConnectionError code) {
    handleDisconnect(m_connection, code);
}

// The common way out for a link, whichever side ended it. It works on m_connection whatever the
// first argument is, and resets what belonged to the link: the connected flag, the compression
// state, the retry count, the awaited answers and the pulls.
void ChatClient::handleDisconnect(const ConnectionBase*, ConnectionError code) {
    m_connected = false;
    if (m_connection != nullptr) {
        m_connection->disconnect();
        m_connection->cleanup();
    }
    if (m_compression != nullptr) m_compression->cleanup();
    m_retryCount = 3;
    // Answers owed by the closed link will not come. Counts carried over would make the next link
    // seem to be waiting for replies to requests it never sent.
    m_provisionWait.awaited = 0;
    m_unreadWait.awaited = 0;
    log(kLogError, "handleDisconnect:" + std::to_string(static_cast<int>(code)));
    if (code != kConnUserDisconnected) {
        for (ConnectionListener* listener : linkListeners())
            if (isRegistered(m_listeners, listener)) listener->onDisconnect(code);
    }
    // Pulls of this link cannot finish any more. Left in place, their times could hold back the
    // first pull of the same queue on the next link for up to 20 seconds.
    std::lock_guard<util::Mutex> lock(m_syncMutex);
    m_syncTimes.clear();
    m_pullAgain.clear();
}

// One listener's yes is enough and the rest are then not asked; with no listener registered the
// answer is no.
bool ChatClient::handleVerifyServerCert(const std::vector<std::string>& derCertificates) {
    // A dial of a login that has ended is trusted by nobody.
    for (ConnectionListener* listener : linkListeners())
        if (isRegistered(m_listeners, listener) && listener->onVerifyServerCert(derCertificates)) return true;
    return false;
}

void ChatClient::handleDebugString(const std::string& text) {
    log(kLogDebug, "RECV:\n" + text + "\n");
}

// ---------------------------------------------------------------------------------------
// Ping, unread, notices and sync

// Wraps one request in an envelope with the login's compression and the current
// encryption, logs it at `level` and writes it.
template <class Request>
bool ChatClient::sendRequest(Request& request, LogLevel level, AnswerWait* wait) {
    // Copied out so that the lock is free again while the frame is built and written.
    Provision::CompressType compress;
    {
        std::lock_guard<util::Mutex> lock(m_provisionMutex);
        compress = m_provision.compressType();
    }
    MSync envelope(request, compress);
    envelope.setEncryptType(getEncryptType());
    // wants() is asked first because the payload text is built only for the log; a level that is
    // switched off then costs nothing.
    if (m_logSink.wants(level, kLogAreaClient))
        log(level, "SEND:\n" + envelope.debugStringWithPayload(request.toString()) + "\n");
    const std::string frame = envelope.serialize2String(m_compression, m_cryptoHandler);
    return wait != nullptr ? sendAwaitingAnswer(frame, *wait) : sendFrame(frame);
}

// The query also serves as the keep-alive: its reply lands in handleUnread(), which raises
// onPong().
void ChatClient::sendUnreadQuery(LogLevel level) {
    UnreadUL unread;
    // A ping is one too: its pong must be read before the link may count as idle.
    sendRequest(unread, level, &m_unreadWait);
}

void ChatClient::sendPing() {
    log(kLogDebug, "sendPing");
    sendUnreadQuery(kLogDebug);
}

void ChatClient::handleUnread(const UnreadDL& reply) {
    // Answers only an unread query or a ping: a login still waiting keeps its hold on the link.
    answerArrived(m_unreadWait);
    const Status* status = reply.status();
    if (status == nullptr) {
        log(kLogError, "handleUnread No status returned");
        disconnect(kConnNoStatus);
        return;
    }
    // Held back until handleProvision() has set m_connected, so listeners do not get onPong()
    // before onConnect().
    auto pong = [this] {
        if (!m_connected) return;
        for (ConnectionListener* listener : linkListeners())
            if (isRegistered(m_listeners, listener)) listener->onPong();
    };
    if (status->statusCode() != pb::Status::OK) {
        if (status->statusCode() == pb::Status::REDIRECT) {
            // The pong comes first, because notifyOnRedirect() may close the link. Other failure
            // statuses raise no pong and leave the link up.
            pong();
            notifyOnRedirect(*status);
        }
        return;
    }
    const int count = reply.queueCount();
    if (count == 0) {
        log(kLogInfo, "NO unread queue, an response for ping?");
        pong();
        return;
    }
    for (int i = 0; i < count; ++i) {
        // Checked for each queue, since the write for the one before may have ended the link. The
        // remaining queues are then not asked for, and no pong is raised.
        if (m_connection == nullptr || m_connection->state() != kStateConnected) return;
        syncQueue(JID(reply.queue(i).queue()), 0);
    }
    pong();
}

void ChatClient::handleNotice(const Notice& notice) {
    // Key 0 asks for the first page. A burst of notices for one queue collapses in syncQueue()
    // into the pull under way and one more after it.
    syncQueue(notice.queue(), 0);
}

// Requests one page: key 0 means the first page of a queue, another key the next page of a pull
// under way. m_syncTimes holds when each queue was last asked for, by bare address, and
// handleSync() drops the entry once the last page is in.
void ChatClient::syncQueue(const JID& queue, unsigned long long key) {
    const std::string bare = queue.bare();
    const int64_t now = nowSeconds();
    {
        std::lock_guard<util::Mutex> lock(m_syncMutex);
        // With a pull asked for at 100, a first-page request at 119 is held back and one at 120
        // goes out, so a pull whose reply was lost does not block its queue for good. Requests
        // with a key always pass and renew the time.
        auto it = m_syncTimes.find(bare);
        if (it == m_syncTimes.end()) {
            m_syncTimes.emplace(bare, now);
        } else if (key == 0 && now - it->second < kSyncGuardSeconds) {
            // The pull under way may hold a page composed before what this announces: the queue
            // is pulled again once that pull's last page is in.
            m_pullAgain.insert(bare);
            return;
        } else {
            it->second = now;
        }
        // A first page asked for now covers everything held back so far.
        if (key == 0) m_pullAgain.erase(bare);
    }
    SyncUL request(queue, key);
    sendRequest(request, kLogError);
}

// Decodes the whole source before delivering it as one list. The messages belong to `owned` and
// are freed on return, so handleMessageList() must not keep the pointers it is given.
void ChatHandler::handleMessageSource(MessageSource& source) {
    std::vector<std::unique_ptr<Message>> owned;
    owned.reserve(source.size());
    while (std::unique_ptr<Message> message = source.next()) owned.push_back(std::move(message));
    std::vector<Message*> messages;
    messages.reserve(owned.size());
    for (const auto& message : owned) messages.push_back(message.get());
    handleMessageList(messages, false, "");
}

// The page's CHAT units in order; each handler reads the page again from the start.
class ChatClient::PageSource : public MessageSource {
public:
    // Counts the CHAT units without decoding them, so size() is known before the first message is
    // read. The page is held by reference and has to outlive the source.
    explicit PageSource(const SyncDL& page) : page_(page) {
        for (int i = 0; i < page_.metaSize(); ++i)
            if (isChat(page_.meta(i))) ++size_;
    }
    size_t size() const override { return size_; }
    std::unique_ptr<Message> next() override {
        while (index_ < page_.metaSize()) {
            const int at = index_++;
            const pb::Meta& meta = page_.meta(at);
            if (!isChat(meta)) continue;
            lastIndex_ = at;
            // Moving the kept message out leaves kept_ empty, so a later pass decodes the unit
            // again and each handler receives a message of its own.
            if (kept_ && at == keptIndex_) return std::move(kept_);
            return std::make_unique<Message>(meta);
        }
        return nullptr;
    }
    // Leaves kept_ alone: a message put back before the rewind still comes out at its place.
    void rewind() { index_ = 0; }
    // Hands `message`, the one next() returned last, out again in its place once, instead of a
    // second decode of the same unit.
    void keep(std::unique_ptr<Message> message) {
        kept_ = std::move(message);
        keptIndex_ = lastIndex_;
    }

private:
    static bool isChat(const pb::Meta& meta) { return meta.has_ns() && meta.ns() == pb::Meta::CHAT; }

    const SyncDL& page_;
    size_t size_ = 0;
    int index_ = 0;
    int lastIndex_ = -1;
    std::unique_ptr<Message> kept_;
    int keptIndex_ = -1;
};

void ChatClient::handleSync(const SyncDL& page) {
    log(kLogDebug, "ChatClient::handleSync begin");
    // Messages are decoded while the handlers read them, not all up front: a page may hold
    // a hundred thousand.
    PageSource source(page);
    // The handlers are given this page before the next one is requested, which keeps the pages of
    // a pull in order.
    if (source.size() > 0) notifyChatEvent(source);
    const JID queue(page.queue());
    bool pullAgain = false;
    if (page.isLast()) {
        std::lock_guard<util::Mutex> lock(m_syncMutex);
        // Erased before syncQueue() is called below; with the time still there, the guard would
        // hold back the extra pull. The mark in m_pullAgain is only read here, and syncQueue()
        // clears it when the request for a first page goes ahead.
        m_syncTimes.erase(queue.bare());
        pullAgain = m_pullAgain.count(queue.bare()) > 0;
    }
    if (page.nextKey() != 0) {
        syncQueue(queue, page.nextKey());
    } else if (pullAgain) {
        // Something was announced while the pull ran: one more pull fetches all of it.
        syncQueue(queue, 0);
    }
    log(kLogDebug, "ChatClient::handleSync complete");
}

void ChatClient::notifyChatEvent(const std::vector<Message*>& messages) {
    log(kLogDebug, "ChatClient::notifyChatEvent begin");
    if (shouldUpdateInteractTime(messages)) updateInteractTime();
    for (ChatHandler* handler : copyOf(m_chatHandlers))
        if (isRegistered(m_chatHandlers, handler)) handler->handleMessageList(messages, false, "");
    log(kLogDebug, "ChatClient::notifyChatEvent complete");
}

void ChatClient::notifyChatEvent(PageSource& page) {
    log(kLogDebug, "ChatClient::notifyChatEvent begin");
    bool interact = true;
    // Only a single message can leave the interaction time untouched, so larger pages need no look
    // ahead. The message decoded for the test goes back through keep() and reaches the first
    // handler that reads the page.
    if (page.size() == 1) {
        std::unique_ptr<Message> only = page.next();
        interact = shouldUpdateInteractTime({only.get()});
        page.keep(std::move(only));
    }
    if (interact) updateInteractTime();
    for (ChatHandler* handler : copyOf(m_chatHandlers)) {
        if (!isRegistered(m_chatHandlers, handler)) continue;
        page.rewind();
        handler->handleMessageSource(page);
    }
    log(kLogDebug, "ChatClient::notifyChatEvent complete");
}

// False only for a lone message with a command whose action carries one of the two prefixes, so
// such traffic does not make an idle link look busy. An action of qx_a gives false; two such
// messages in one batch give true, as does a read or delivery acknowledgement.
bool ChatClient::shouldUpdateInteractTime(const std::vector<Message*>& messages) {
    if (messages.size() != 1 || messages[0] == nullptr) return true;
    const MessageBody* body = messages[0]->messageBody();
    if (body == nullptr) return true;
    if (body->type() == pb::MessageBody::READ_ACK || body->type() == pb::MessageBody::DELIVER_ACK) return true;
    for (const MessageBodyContent* content : body->contents()) {
        if (content == nullptr || content->type() != pb::MessageBody_Content::COMMAND) continue;
        const std::string& action = content->action();
        if (startsWithLonger(action, COMMAND_QUORVIX_PREFIX) || startsWithLonger(action, COMMAND_QUORVIX_PREFIX2))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Uploads

void ChatClient::send(Meta& meta, SyncTrackHandler* handler, int number, bool flag) {
    if (handler != nullptr) {
        std::lock_guard<util::Mutex> lock(m_trackMutex);
        // Stored before the frame leaves, under the id of the meta; a second send with the same id
        // replaces the entry. The map keeps a bare pointer, so removeSyncHandler() has to be
        // called before the handler is destroyed.
        m_trackMap[meta.metaId()] = Track{handler, number, flag};
    }
    SyncUL request(meta);
    sendRequest(request, kLogDebug);
    updateInteractTime();
}

// Sends a meta and the pull arguments in one request. It does not pass through syncQueue(), so the
// guard times and the marks for another pull stay as they are. The tracked flag is fixed to true
// here.
void ChatClient::send(Meta& meta, const JID& queue, unsigned long long key, unsigned long long lastFullRoamKey,
                      bool isPositive, unsigned long long pullNumber, SyncTrackHandler* handler, int number) {
    if (handler != nullptr) {
        std::lock_guard<util::Mutex> lock(m_trackMutex);
        m_trackMap[meta.metaId()] = Track{handler, number, true};
    }
    SyncUL request(meta, queue, key, lastFullRoamKey, isPositive, pullNumber);
    sendRequest(request, kLogDebug);
    updateInteractTime();
}

void ChatClient::sendQueryWithPayload(const std::string& payload) {
    Meta meta(Meta::QUERY);
    meta.setPayload(payload);
    // With no handler nothing is tracked, so the number and the flag passed here have no effect.
    send(meta, nullptr, -1, true);
}

void ChatClient::rosterOp(const std::vector<JID>& jids, int operation, const std::string& reason,
                          SyncTrackHandler* handler, int number, bool biDirection, bool flag) {
    // The number comes in as a plain int and is cast below, so an unknown one is dropped here:
    // nothing is sent and the handler is not tracked.
    if (!pb::RosterBody_Operation_IsValid(operation)) return;
    auto* body = new RosterBody();
    body->setOperation(static_cast<RosterBody::Operation>(operation));
    if (!reason.empty()) body->setReasone(reason);
    body->setBiDirection(biDirection);
    RosterMeta meta(jids, body);
    send(meta, handler, number, flag);
}

// A known number ends the link with its own reason, which the listeners get through
// onDisconnect(): 3, for instance, arrives as kConnPasswordChanged. Other numbers change nothing.
void ChatClient::handleStatistic(int operation) {
    log(kLogInfo, "ChatClient::handleStatistic begin");
    switch (operation) {
        case 1: disconnect(kConnUserRemoved); break;
        case 2: disconnect(kConnLoginOnAnotherDevice); break;
        case 3: disconnect(kConnPasswordChanged); break;
        case 4: disconnect(kConnKickedByAnotherDevice); break;
        default: break;
    }
    log(kLogInfo, "ChatClient::handleStatistic complete");
}

// Returns the data member as JSON text, whatever its type: {"data":{"a":1}} gives {"a":1}, and a
// string value keeps its quotes. Text that does not parse, is not an object or lacks the member
// gives an empty string.
std::string ChatClient::parserNotifyData(const std::string& payload) {
    rapidjson::Document document;
    if (!parseJson(document, payload)) {
        log(kLogDebug, "ChatClient::parserNotifyData parser error");
        return std::string();
    }
    if (!document.IsObject() || !document.HasMember("data")) return std::string();
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document["data"].Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// ---------------------------------------------------------------------------------------
// Registries

// Listeners and handlers are called on a copy, outside the lock: they may call back into this
// client or its connection from any thread. One removed by an earlier callback is skipped.
template <class T>
std::vector<T*> ChatClient::copyOf(const std::vector<T*>& list) {
    // Locks m_handlerMutex whichever list it is given, as isRegistered() does, so lists filled
    // under another mutex, such as m_callHandlers, must not be read through these two.
    std::lock_guard<util::Mutex> lock(m_handlerMutex);
    return list;
}

template <class T>
bool ChatClient::isRegistered(const std::vector<T*>& list, T* handler) {
    std::lock_guard<util::Mutex> lock(m_handlerMutex);
    return std::find(list.begin(), list.end(), handler) != list.end();
}

template <class T>
void ChatClient::appendHandler(std::vector<T*>& list, T* handler, util::Mutex& mutex) {
    // Null is ignored, which spares the callers of handlers a test. Duplicates are not filtered: a
    // handler registered twice is in the list twice and is called twice.
    if (handler == nullptr) return;
    std::lock_guard<util::Mutex> lock(mutex);
    list.push_back(handler);
}

template <class T>
void ChatClient::eraseHandler(std::vector<T*>& list, T* handler, util::Mutex& mutex) {
    std::lock_guard<util::Mutex> lock(mutex);
    // Takes out every copy, so one removal undoes repeated registrations. It does not wait for a
    // callback already running on another thread, because callbacks run outside the lock.
    list.erase(std::remove(list.begin(), list.end(), handler), list.end());
}

void ChatClient::registerChatHandler(ChatHandler* h) { appendHandler(m_chatHandlers, h, m_handlerMutex); }
void ChatClient::removeChatHandler(ChatHandler* h) { eraseHandler(m_chatHandlers, h, m_handlerMutex); }
void ChatClient::registerRosterHandler(RosterEventHandler* h) { appendHandler(m_rosterHandlers, h, m_handlerMutex); }
void ChatClient::removeRosterHandler(RosterEventHandler* h) { eraseHandler(m_rosterHandlers, h, m_handlerMutex); }
void ChatClient::registerCallHandler(CallEventHandler* h) { appendHandler(m_callHandlers, h, m_callMutex); }
void ChatClient::removeCallHandler(CallEventHandler* h) { eraseHandler(m_callHandlers, h, m_callMutex); }
void ChatClient::registerMucHandler(MucEventHandler* h) { appendHandler(m_mucHandlers, h, m_handlerMutex); }
void ChatClient::removeMucHandler(MucEventHandler* h) { eraseHandler(m_mucHandlers, h, m_handlerMutex); }
void ChatClient::registerThreadHandler(ThreadHandler* h) { appendHandler(m_threadHandlers, h, m_handlerMutex); }
void ChatClient::removeThreadHandler(ThreadHandler* h) { eraseHandler(m_threadHandlers, h, m_handlerMutex); }
void ChatClient::registerMultiDevicesHandler(MultiDevicesEventHandler* h) {
    // Guarded by a mutex of its own, like the call handlers; registration and removal must name
    // the same one.
    appendHandler(m_multiDevicesHandlers, h, m_multiDevicesMutex);
}
void ChatClient::removeMultiDevicesHandler(MultiDevicesEventHandler* h) {
    eraseHandler(m_multiDevicesHandlers, h, m_multiDevicesMutex);
}
void ChatClient::registerReactionHandler(ReactionHandler* h) { appendHandler(m_reactionHandlers, h, m_handlerMutex); }
void ChatClient::removeReactionHandler(ReactionHandler* h) { eraseHandler(m_reactionHandlers, h, m_handlerMutex); }

void ChatClient::addPresenceEventHandler(PresenceEventHandler* h) {
    if (h != nullptr) m_presenceHandlers.insert(h);
}

void ChatClient::removePresenceEventHandler(PresenceEventHandler* h) {
    m_presenceHandlers.erase(h);
}

// One handler may be tracked under many ids, so the whole map is walked. erase() returns the next
// position, which keeps the loop valid. When this returns, no entry present at the call points to
// the handler.
void ChatClient::removeSyncHandler(SyncTrackHandler* handler) {
    std::lock_guard<util::Mutex> lock(m_trackMutex);
    for (auto it = m_trackMap.begin(); it != m_trackMap.end();) {
        if (it->second.handler == handler) it = m_trackMap.erase(it);
        else ++it;
    }
}

}  // namespace protocol
}  // namespace quorvix
