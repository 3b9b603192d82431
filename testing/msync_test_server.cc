/*
 * Plays a message-sync server for tests on a single thread that polls the listener, an eventfd and
 * the client links. Received bytes are cut into length-prefixed frames, decoded, recorded and
 * answered from replies the test has scripted. Whatever the test wants done to a link is posted as
 * a numbered command and run by the loop in order; flush waits until the numbers given out so far
 * are done. Links and their TLS state are touched by the loop thread alone, while scripts, records
 * and the command queue are shared under mutex_ and changes are announced through changed_.
 */
#include "testing/msync_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace quorvix::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 64 * 1024;
// Limits a write to a client that has stopped reading, and also how long the hold and release
// calls wait for the loop.
constexpr auto kWriteBound = std::chrono::seconds(5);


// Each cast keeps the low eight bits, so 258 becomes the bytes 00 00 01 02.
std::string be32(uint32_t n) {
  std::string out(4, '\0');
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out;
}

uint32_t readBe32(const char* p) {
  // Read as unsigned because a plain char may be signed, and a byte of 0x80 or more would then
  // spoil the upper bits.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}

// One key serves the whole process: publicKeyPem hands out its public half and rsaOpen uses the
// private one. It is made on first use, and call_once lets simultaneous callers wait for the same
// key.
EVP_PKEY* rsaKey() {
  static EVP_PKEY* key = nullptr;
  static std::once_flag once;
  std::call_once(once, [] { key = EVP_RSA_gen(2048); });
  return key;
}

// Opens base64 text of PKCS#1 v1.5 blocks with the peer's private key.
bool rsaOpen(const std::string& wrappedB64, std::string& out) {
  std::string wrapped;
  if (!MSyncTestServer::unb64(wrappedB64, wrapped) || wrapped.empty()) return false;
  EVP_PKEY* key = rsaKey();
  // A 2048-bit key has blocks of 256 bytes, so 512 wrapped bytes are two blocks, opened one by one
  // and joined. A length that is no multiple of the block is refused.
  const size_t block = static_cast<size_t>(EVP_PKEY_get_size(key));
  if (wrapped.size() % block != 0) return false;
  out.clear();
  for (size_t off = 0; off < wrapped.size(); off += block) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    if (!ctx) return false;
    std::string plain(block, '\0');
    // Goes in as the room available and comes back as the length of the plain text, which is
    // shorter because of the padding.
    size_t len = plain.size();
    bool ok = EVP_PKEY_decrypt_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                               reinterpret_cast<const unsigned char*>(wrapped.data() + off),
                               block) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return false;
    out.append(plain.data(), len);
  }
  return true;
}

// uncompress needs an output buffer of sufficient size, and the caller passes only an upper limit,
// so the buffer is doubled until the data fits. 100 bytes of input start with 400, then 800, and
// so on up to cap. On failure, out is left alone.
bool inflateAll(const std::string& in, std::string& out, size_t cap) {
  size_t capacity = std::max<size_t>(in.size() * 4, 256);
  while (capacity <= cap) {
    std::string buf(capacity, '\0');
    uLongf len = capacity;
    int rc = uncompress(reinterpret_cast<Bytef*>(buf.data()), &len,
                        reinterpret_cast<const Bytef*>(in.data()), in.size());
    if (rc == Z_OK) {
      buf.resize(len);
      out.swap(buf);
      return true;
    }
    // Only a buffer error is worth another try; more room does not help against corrupt data.
    if (rc != Z_BUF_ERROR) return false;
    capacity *= 2;
  }
  return false;
}

// Also false when packing does not make the data shorter; sendEnvelope then sends it unpacked and
// unmarked.
bool deflateSmaller(const std::string& in, std::string& out) {
  uLongf len = compressBound(in.size());
  std::string buf(len, '\0');
  if (compress(reinterpret_cast<Bytef*>(buf.data()), &len,
               reinterpret_cast<const Bytef*>(in.data()), in.size()) != Z_OK ||
      len >= in.size())
    return false;
  buf.resize(len);
  out.swap(buf);
  return true;
}

// A negative code leaves the error code unset, while the reason and the redirects are still filled
// in.
void fillStatus(pb::Status* status, int code, const std::string& reason,
                const std::vector<RedirectTarget>& redirects) {
  if (code >= 0 && pb::Status_ErrorCode_IsValid(code)) {
    status->set_error_code(static_cast<pb::Status_ErrorCode>(code));
  } else if (code >= 0) {
    // Not in the enumeration: put the raw varint on the wire, as a newer server would.
    std::string raw = "\x08";
    // Seven bits go out per byte, lowest first, with the top bit set on all but the last. Code 300
    // gives ac 02 behind the tag byte 08.
    for (uint32_t v = static_cast<uint32_t>(code);; v >>= 7) {
      if (v < 0x80) {
        raw.push_back(static_cast<char>(v));
        break;
      }
      raw.push_back(static_cast<char>((v & 0x7f) | 0x80));
    }
    status->MergeFromString(raw);
  }
  if (!reason.empty()) status->set_reason(reason);
  for (const auto& r : redirects) {
    auto* info = status->add_redirect_info();
    info->set_host(r.host);
    info->set_port(static_cast<uint32_t>(r.port));
  }
}

}  // namespace

ProvisionReply ProvisionReply::ok(const std::string& resource, bool zlib) {
  ProvisionReply r;
  r.resource = resource;
  if (zlib) r.compressTypes = {pb::Provision::COMPRESS_ZLIB};
  return r;
}

ProvisionReply ProvisionReply::withCode(int code) {
  ProvisionReply r;
  r.code = code;
  return r;
}

ProvisionReply ProvisionReply::noStatus() {
  ProvisionReply r;
  r.hasStatus = false;
  return r;
}

// The public key goes out with this status so that the client can wrap a session key for its next
// login.
ProvisionReply ProvisionReply::encryptEnable() {
  ProvisionReply r;
  r.code = pb::Status::ENCRYPT_ENABLE;
  r.withPublicKey = true;
  return r;
}

ProvisionReply ProvisionReply::redirect(std::vector<RedirectTarget> targets) {
  ProvisionReply r;
  r.code = pb::Status::REDIRECT;
  r.redirects = std::move(targets);
  return r;
}

struct MSyncTestServer::Link {
  int index = 0;
  int fd = -1;
  SSL* ssl = nullptr;
  // True from accept until the handshake completes. Nothing is written to the link and no command
  // picks it during that time.
  bool handshaking = false;
  bool closed = false;
  std::string in;
  // Offset of the first byte of `in` that no frame has used yet. It lets several frames be taken
  // out before the buffer is moved once.
  size_t consumed = 0;
  // Comes from the latest login on this link that carried a key; while it is empty, replies go out
  // unencrypted.
  std::string sessionKey;
  int encryptType = 0;
  bool zlib = false;
};

// One action for the loop thread. The kind decides which of the other fields are read.
struct MSyncTestServer::Command {
  enum Kind { kNotice, kSyncPage, kUnread, kProvision, kRaw, kFault, kHoldDials, kReleaseDials, kReleasePages };
  Kind kind = kRaw;
  pb::JID jid;
  pb::CommSyncDL page;
  int times = 1;
  UnreadReply unread;
  ProvisionReply provision;
  std::string raw;
  Fault fault = Fault::kClose;
  // Given out by post in queue order and copied to done_ once the command has run.
  uint64_t seq = 0;
};

MSyncTestServer::MSyncTestServer() : MSyncTestServer(Options{}) {}

MSyncTestServer::MSyncTestServer(Options options) : options_(std::move(options)) {}

MSyncTestServer::~MSyncTestServer() {
  // The loop thread must end first, since its links still use the context freed below.
  stop();
  if (sslCtx_) SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
}

std::string MSyncTestServer::publicKeyPem() {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string pem;
  if (bio && PEM_write_bio_PUBKEY(bio, rsaKey()) == 1) {
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
    long len = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(len));
  }
  BIO_free(bio);
  return pem;
}

bool MSyncTestServer::start(int port) {
  if (running_.load()) return false;
  // A peer that vanishes must not kill the process on the next write.
  signal(SIGPIPE, SIG_IGN);

  if (options_.tls && !sslCtx_) {
    sslCtx_ = makeServerContext(options_.certs ? *options_.certs : sharedTestCertificates());
    if (!sslCtx_) return false;
  }

  // Non-blocking, so that an accept cannot stall the loop when the waiting client has already
  // gone.
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) return false;
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then supplies the real number for port_.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 16) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  port_ = ntohs(addr.sin_port);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  stopping_ = false;
  // Set before the thread exists, because the loop itself clears it when it ends.
  running_ = true;
  thread_ = std::thread([this] { run(); });
  return true;
}

void MSyncTestServer::stop() {
  stopping_ = true;
  if (wakeFd_ >= 0) {
    // Makes the eventfd readable, so a loop sleeping in poll notices the stop at once.
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  // Closed only after the join because the loop polls this descriptor until it ends.
  if (wakeFd_ >= 0) close(wakeFd_);
  wakeFd_ = -1;
}

void MSyncTestServer::run() {
  const auto deadline = Clock::now() + options_.lifetime;
  while (!stopping_.load() && Clock::now() < deadline) {
    std::vector<pollfd> fds;
    // While dials are held nothing is accepted: the full queue makes the kernel drop their SYNs.
    fds.push_back({listenFd_, static_cast<short>(dialsHeld_.load() ? 0 : POLLIN), 0});
    fds.push_back({wakeFd_, POLLIN, 0});
    bool pending = false;
    for (auto& link : open_) {
      fds.push_back({link->fd, POLLIN, 0});
      // Bytes already decrypted in the TLS object are invisible to poll. With such a link present
      // the poll returns at once instead of sleeping.
      if (link->ssl && !link->handshaking && SSL_pending(link->ssl) > 0) pending = true;
    }
    int n = poll(fds.data(), fds.size(), pending ? 0 : 50);
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      // One read resets the counter however many posts were made, which is why the loop below
      // empties the whole queue.
      uint64_t count;
      (void)!read(wakeFd_, &count, sizeof count);
    }
    for (;;) {
      Command command;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (commands_.empty()) break;
        command = std::move(commands_.front());
        commands_.pop_front();
      }
      // Runs without the mutex: a write may take seconds, and other threads must be able to post
      // and read records meanwhile.
      runCommand(command);
      std::lock_guard<std::mutex> lock(mutex_);
      // Advanced only after the command has run, so a successful flush means its effect on the
      // link has taken place.
      done_ = command.seq;
      changed_.notify_all();
    }
    if (fds[0].revents & POLLIN) acceptOne();
    // Links accepted in this round have no poll entry yet.
    for (size_t i = 0; i + 2 < fds.size() && i < open_.size(); ++i) {
      // Poll entry i + 2 belongs to link i, as the listener and the eventfd come first. Closed
      // links are swept out only after this loop, which keeps the two in step.
      Link& link = *open_[i];
      bool tlsPending = link.ssl && !link.handshaking && SSL_pending(link.ssl) > 0;
      if (!link.closed && (fds[i + 2].revents || tlsPending)) serviceLink(link, fds[i + 2].revents);
    }
    for (auto it = open_.begin(); it != open_.end();) {
      if ((*it)->closed) it = open_.erase(it);
      else ++it;
    }
  }
  for (auto& link : open_) closeLink(*link);
  open_.clear();
  if (fillerFd_ >= 0) close(fillerFd_);
  fillerFd_ = -1;
  close(listenFd_);
  listenFd_ = -1;
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
  // Commands still queued will not run any more; counting them as done lets threads in flush
  // return instead of waiting for their time-out.
  done_ = posted_;
  changed_.notify_all();
}

std::vector<int> MSyncTestServer::linkPeerPorts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return linkPeerPorts_;
}

void MSyncTestServer::acceptOne() {
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  const int peerPort = peer.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port)
                                                  : ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
  if (fillerPort_ != 0 && peerPort == fillerPort_) {
    // The peer's own filler from a hold: no client's link.
    fillerPort_ = 0;
    close(fd);
    return;
  }
  // links_ grows with each accepted link and does not shrink on a close, so the limit is a total:
  // with maxLinks 3 the fourth connection is closed even if the first three are gone.
  if (links_.load() >= static_cast<size_t>(options_.maxLinks)) {
    close(fd);
    return;
  }
  int one = 1;
  // Small frames go out at once instead of being held back to be merged with later ones.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto link = std::make_unique<Link>();
  link->fd = fd;
  // The count before this link is added, so the first link has index 0.
  link->index = static_cast<int>(links_.load());
  if (sslCtx_) {
    link->ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
    SSL_set_fd(link->ssl, fd);
    SSL_set_accept_state(link->ssl);
    link->handshaking = true;
  }
  open_.push_back(std::move(link));
  std::lock_guard<std::mutex> lock(mutex_);
  linkPeerPorts_.push_back(peerPort);
  // Raised under the mutex before notifying, so waitForLinks cannot miss the change between its
  // check and its sleep.
  ++links_;
  changed_.notify_all();
}

void MSyncTestServer::serviceLink(Link& link, short revents) {
  if (link.handshaking) {
    ERR_clear_error();
    // Takes the handshake as far as the received bytes allow. A want-read or want-write result is
    // normal on a non-blocking socket, and the next poll event continues from there.
    int rc = SSL_do_handshake(link.ssl);
    if (rc == 1) {
      link.handshaking = false;
    } else {
      int err = SSL_get_error(link.ssl, rc);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) closeLink(link);
      return;
    }
  }
  // Reached right after a finished handshake too, as the client's first data may have come with
  // its last handshake bytes. Reading comes before the error check, so frames delivered ahead of a
  // failure are still handled.
  if (!readAvailable(link) || (revents & (POLLERR | POLLNVAL))) closeLink(link);
}

// False tells serviceLink to close the link; true means nothing more can be read for now.
bool MSyncTestServer::readAvailable(Link& link) {
  char buf[kReadChunk];
  // The limit on rounds keeps one busy client from holding up the other links and the commands.
  for (int rounds = 0; rounds < 64 && !link.closed; ++rounds) {
    ssize_t n;
    if (link.ssl) {
      ERR_clear_error();
      int rc = SSL_read(link.ssl, buf, sizeof buf);
      if (rc <= 0) {
        int err = SSL_get_error(link.ssl, rc);
        return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
      }
      n = rc;
    } else {
      n = recv(link.fd, buf, sizeof buf, 0);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      if (n == 0) return false;
    }
    link.in.append(buf, static_cast<size_t>(n));
    // With 10 bytes buffered and a length of 3, one frame takes 7 bytes and the remaining 3 wait,
    // being too short for a length prefix.
    while (!link.closed && link.in.size() - link.consumed >= 4) {
      uint32_t len = readBe32(link.in.data() + link.consumed);
      // Refused on the prefix alone, before any of the oversized body is gathered.
      if (len > options_.frameCap) return false;
      if (link.in.size() - link.consumed - 4 < len) break;
      std::string raw = link.in.substr(link.consumed, 4 + size_t(len));
      link.consumed += 4 + size_t(len);
      // May close the link, for example through a page fault, which is why both loops test closed.
      handleFrame(link, raw);
    }
    if (link.consumed > 0) {
      link.in.erase(0, link.consumed);
      link.consumed = 0;
    }
    if (link.in.size() > options_.frameCap + 4) return false;
    // A short read means a plain socket is drained. For TLS it says nothing, since a read returns
    // at most one record, so that loop runs on until the library wants more input.
    if (!link.ssl && static_cast<size_t>(n) < sizeof buf) return true;
  }
  return true;
}

void MSyncTestServer::handleFrame(Link& link, const std::string& raw) {
  ReceivedFrame rec;
  rec.link = link.index;
  rec.raw = raw;
  // The first four bytes are the length prefix. A frame that does not parse is still recorded
  // below.
  rec.parsed = rec.envelope.ParseFromArray(raw.data() + 4, static_cast<int>(raw.size() - 4));
  const int command = rec.command();
  if (command >= 0) {
    std::string payload = rec.envelope.payload();
    // Unpacking comes before decryption, the reverse of sendEnvelope, which encrypts first and
    // compresses the result.
    if (rec.envelope.compress_algorimth() > 0) {
      std::string plain;
      rec.payloadOk = inflateAll(payload, plain, options_.frameCap * 8);
      payload.swap(plain);
    }
    const int type = rec.envelope.encrypt_type_size() > 0 ? rec.envelope.encrypt_type(0) : 0;
    if (command == pb::MSync::PROVISION) {
      // Every login starts without a key, so one that brings none returns the link to plain text.
      link.sessionKey.clear();
      link.encryptType = 0;
      if (!rec.envelope.encrypt_key().empty()) {
        std::string key;
        if (rsaOpen(rec.envelope.encrypt_key(), key)) {
          rec.sessionKey = key;
          link.sessionKey = key;
          link.encryptType = type;
        } else {
          // The frame is recorded with an empty payload and gets no answer.
          rec.payloadOk = false;
        }
      }
    }
    if (rec.payloadOk && type > 0) {
      std::string cipher, plain;
      // An encrypted payload is base64 text around the AES data, so both layers must open with the
      // key from this link's login.
      rec.payloadOk = !link.sessionKey.empty() && unb64(payload, cipher) &&
                      aesCbc(false, link.sessionKey, cipher, plain);
      payload.swap(plain);
    }
    rec.payload = rec.payloadOk ? payload : std::string();
  }

  bool silent, unreadOn;
  ProvisionReply provision;
  UnreadReply unread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before any answer is sent, so a test that has seen the answer will find the frame.
    frames_.push_back(rec);
    changed_.notify_all();
    // The settings and the next reply are copied under the lock, and the answer is written after
    // it is released. answerSync takes the same mutex again, which would deadlock here.
    silent = options_.silent;
    unreadOn = options_.answerUnread;
    if (!silent && command == pb::MSync::PROVISION) {
      // Scripted replies are used up one per login; once they run out, the default reply serves
      // each further login.
      if (provisionScript_.empty()) {
        provision = defaultProvision_;
      } else {
        provision = provisionScript_.front();
        provisionScript_.pop_front();
      }
    }
    if (!silent && unreadOn && command == pb::MSync::UNREAD) {
      if (unreadScript_.empty()) {
        unread = defaultUnread_;
      } else {
        unread = unreadScript_.front();
        unreadScript_.pop_front();
      }
    }
  }
  if (silent || !rec.payloadOk) return;
  switch (command) {
    case pb::MSync::PROVISION: {
      pb::Provision request;
      request.ParseFromString(rec.payload);
      answerProvision(link, request, provision);
      // Sends a second login answer on the same link that redirects the client after it has
      // received the first.
      if (!provision.redirectAfter.empty()) {
        answerProvision(link, request, ProvisionReply::redirect(provision.redirectAfter));
      }
      if (provision.closeAfter) closeLink(link);
      break;
    }
    case pb::MSync::UNREAD:
      if (unreadOn) answerUnread(link, unread);
      break;
    case pb::MSync::SYNC: {
      pb::CommSyncUL request;
      if (request.ParseFromString(rec.payload)) answerSync(link, request);
      break;
    }
    default:
      break;
  }
}

void MSyncTestServer::answerProvision(Link& link, const pb::Provision&, const ProvisionReply& reply) {
  pb::Provision out;
  if (reply.hasStatus) fillStatus(out.mutable_status(), reply.code, reply.reason, reply.redirects);
  if (!reply.resource.empty()) out.set_resource(reply.resource);
  for (int c : reply.compressTypes)
    if (pb::Provision_CompressType_IsValid(c))
      out.add_compress_type(static_cast<pb::Provision_CompressType>(c));
  // A scripted key text wins over the real public key, so a test can hand out a key that does not
  // work.
  if (!reply.encryptKeyText.empty()) out.set_encrypt_key(reply.encryptKeyText);
  else if (reply.withPublicKey) out.set_encrypt_key(publicKeyPem());

  pb::MSync envelope;
  envelope.set_version(pb::MSync::MSYNC_V1);
  envelope.set_command(pb::MSync::PROVISION);
  envelope.set_payload(out.SerializeAsString());
  // The login answer goes out unencrypted and uncompressed, even when the request brought a
  // session key.
  sendEnvelope(link, envelope, true);
  // Switched only after the answer is written, so compression starts with the next frame. Only the
  // first listed type counts, and a status other than OK leaves the setting as it was.
  if (reply.hasStatus && reply.code == pb::Status::OK)
    link.zlib = !reply.compressTypes.empty() && reply.compressTypes[0] == pb::Provision::COMPRESS_ZLIB;
}

void MSyncTestServer::answerUnread(Link& link, const UnreadReply& reply) {
  pb::CommUnreadDL out;
  if (reply.hasStatus) fillStatus(out.mutable_status(), reply.code, "", reply.redirects);
  for (const auto& q : reply.queues) *out.add_unread()->mutable_queue() = q;
  pb::MSync envelope;
  envelope.set_version(pb::MSync::MSYNC_V1);
  envelope.set_command(pb::MSync::UNREAD);
  envelope.set_payload(out.SerializeAsString());
  sendEnvelope(link, envelope, false);
}

// A request with a message is acknowledged under that message's id. One with a queue gets the next
// page scripted for that queue.
void MSyncTestServer::answerSync(Link& link, const pb::CommSyncUL& request) {
  pb::CommSyncDL out;
  PageFault fault = PageFault::kNone;
  if (request.has_meta()) {
    out.mutable_status()->set_error_code(pb::Status::OK);
    out.set_meta_id(request.meta().id());
  } else if (request.has_queue()) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = syncPages_.find(bare(request.queue()));
    if (it == syncPages_.end() || it->second.empty()) return;  // nothing scripted: stay quiet
    out = it->second.front();
    fault = pageFault_;
    // With kResendCloseAfter the page stays at the front, so the client receives the same page
    // again when it asks after reconnecting.
    if (fault != PageFault::kResendCloseAfter) it->second.pop_front();
    if (holdPages_) {
      // Kept by link index rather than by reference, because the link may be closed and destroyed
      // before the release.
      heldPages_.push_back(HeldPage{link.index, out, fault});
      return;
    }
  } else {
    return;
  }
  writePage(link, out, fault);
}

void MSyncTestServer::writeHeldPages() {
  std::deque<HeldPage> held;
  // Pages whose link has closed in the meantime match nothing in the loop below and are dropped.
  held.swap(heldPages_);
  for (const HeldPage& h : held) {
    for (auto& link : open_) {
      if (link->index != h.link || link->closed) continue;
      writePage(*link, h.page, h.fault);
      break;
    }
  }
}

void MSyncTestServer::writePage(Link& link, const pb::CommSyncDL& out, PageFault fault) {
  pb::MSync envelope;
  envelope.set_version(pb::MSync::MSYNC_V1);
  envelope.set_command(pb::MSync::SYNC);
  envelope.set_payload(out.SerializeAsString());
  sendEnvelope(link, envelope, false);
  // Each fault closes the link behind the page; the kinds differ in whether answerSync keeps the
  // page for another try.
  if (fault != PageFault::kNone) closeLink(link);
}

// Changes the envelope in place: afterwards it holds the payload as sent, which runCommand uses to
// repeat a page without encrypting it again.
void MSyncTestServer::sendEnvelope(Link& link, pb::MSync& envelope, bool plainPayload) {
  if (!plainPayload) {
    if (link.encryptType > 0 && !link.sessionKey.empty()) {
      std::string cipher;
      // The encrypted bytes travel as base64 text, which handleFrame expects in the other
      // direction too.
      if (aesCbc(true, link.sessionKey, envelope.payload(), cipher)) envelope.set_payload(b64(cipher));
      envelope.clear_encrypt_type();
      envelope.add_encrypt_type(static_cast<pb::EncryptType>(link.encryptType));
    }
    std::string packed;
    // The algorithm is marked only when packing really shortened the payload, so the receiver
    // never unpacks plain data.
    if (link.zlib && deflateSmaller(envelope.payload(), packed)) {
      envelope.set_payload(packed);
      envelope.set_compress_algorimth(pb::Provision::COMPRESS_ZLIB);
    }
  }
  writeAll(link, frame(envelope));
}

// Writes everything or closes the link, since a frame cut short would put the client out of step
// with all later frames.
bool MSyncTestServer::writeAll(Link& link, const std::string& bytes) {
  if (link.closed || link.handshaking) return false;
  const auto deadline = Clock::now() + kWriteBound;
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n;
    bool wantRead = false;
    if (link.ssl) {
      ERR_clear_error();
      int rc = SSL_write(link.ssl, bytes.data() + off, static_cast<int>(bytes.size() - off));
      if (rc > 0) {
        n = rc;
      } else {
        int err = SSL_get_error(link.ssl, rc);
        if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) break;
        // TLS may have to read before it can go on writing, and waiting for the wrong direction
        // would only burn the time-out. The retry uses the same offset, as SSL_write requires
        // after such a result.
        wantRead = err == SSL_ERROR_WANT_READ;
        n = 0;
      }
    } else {
      n = send(link.fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        n = 0;
      }
    }
    off += static_cast<size_t>(n);
    if (off < bytes.size() && n == 0) {
      if (Clock::now() > deadline || stopping_.load()) break;
      pollfd p{link.fd, static_cast<short>(wantRead ? POLLIN : POLLOUT), 0};
      // Short waits let the loop notice a stop and the deadline even if the client never reads.
      poll(&p, 1, 20);
    }
  }
  if (off < bytes.size()) {
    closeLink(link);
    return false;
  }
  return true;
}

void MSyncTestServer::closeLink(Link& link) {
  // Closing twice does nothing, so callers need not know whether a failed write has already closed
  // the link. The Link object stays in open_ until run sweeps it, which keeps references to it
  // valid.
  if (link.closed) return;
  link.closed = true;
  if (link.ssl) {
    // The closing message of TLS may be sent only after a completed handshake.
    if (!link.handshaking) SSL_shutdown(link.ssl);
    SSL_free(link.ssl);
    link.ssl = nullptr;
  }
  close(link.fd);
  link.fd = -1;
  ++linksClosed_;
}

void MSyncTestServer::applyFault(Link& link, Fault fault) {
  switch (fault) {
    case Fault::kCloseMidFrame: {
      pb::CommUnreadDL out;
      out.mutable_status()->set_error_code(pb::Status::OK);
      pb::MSync envelope;
      envelope.set_command(pb::MSync::UNREAD);
      envelope.set_payload(out.SerializeAsString());
      std::string bytes = frame(envelope);
      // Cuts inside the frame: of 12 bytes, 7 would be sent before the close.
      writeAll(link, bytes.substr(0, bytes.size() / 2 + 1));
      closeLink(link);
      break;
    }
    case Fault::kClose:
      closeLink(link);
      break;
    case Fault::kOversizeLength:
      // Announces 2147483647 bytes and sends four, so a client must judge the length instead of
      // waiting for the body.
      writeAll(link, std::string("\x7f\xff\xff\xff", 4) + "abcd");
      break;
    case Fault::kZeroLength:
      writeAll(link, std::string(4, '\0'));
      break;
    case Fault::kGarbage:
      // The length is right but the body cannot be parsed: 0xff marks a varint as continuing, and
      // the data ends before the number does.
      writeAll(link, be32(6) + std::string(6, '\xff'));
      break;
    case Fault::kTlsGarbage: {
      const std::string junk(64, '\x5a');
      (void)!send(link.fd, junk.data(), junk.size(), MSG_NOSIGNAL);
      break;
    }
    case Fault::kReset: {
      // Lingering with a time of zero makes close send a reset instead of an orderly end.
      const linger now{1, 0};
      setsockopt(link.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      closeLink(link);
      break;
    }
  }
}

bool MSyncTestServer::holdDials() {
  Command command;
  command.kind = Command::kHoldDials;
  post(command);
  // The flush shows that the command has run, and the flag shows whether the hold took effect.
  return flush(kWriteBound) && dialsHeld_.load();
}

void MSyncTestServer::releaseDials() {
  Command command;
  command.kind = Command::kReleaseDials;
  post(command);
  flush(kWriteBound);
}

void MSyncTestServer::startHoldingDials() {
  if (dialsHeld_.load()) return;
  // A backlog of 0 keeps one connection waiting; the peer's own filler takes that place.
  if (listen(listenFd_, 0) != 0) return;
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  // Stays -1 unless the finished connect reports its own result, so a failed start, a time-out and
  // a refused connect all take the same way out below.
  int error = -1;
  const bool started =
      filler >= 0 && (connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EINPROGRESS);
  if (started) {
    pollfd p{filler, POLLOUT, 0};
    socklen_t length = sizeof error;
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWriteBound).count())) == 1) {
      getsockopt(filler, SOL_SOCKET, SO_ERROR, &error, &length);
    }
  }
  sockaddr_in local{};
  socklen_t localLength = sizeof local;
  if (error != 0 || getsockname(filler, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
    if (filler >= 0) close(filler);
    // Calling listen again on a listening socket just changes the backlog, here back to the size
    // used in start.
    listen(listenFd_, 16);
    return;
  }
  fillerFd_ = filler;
  fillerPort_ = ntohs(local.sin_port);
  // From the next round on, run no longer asks poll for new connections, so the filler stays in
  // the queue.
  dialsHeld_ = true;
}

void MSyncTestServer::stopHoldingDials() {
  if (!dialsHeld_.load()) return;
  listen(listenFd_, 16);
  // Accepted like any link and then told apart by its port.
  close(fillerFd_);
  fillerFd_ = -1;
  dialsHeld_ = false;
}

// New links are appended, so searching from the back finds the one a reconnecting client uses now.
MSyncTestServer::Link* MSyncTestServer::newestLink() {
  for (auto it = open_.rbegin(); it != open_.rend(); ++it)
    if (!(*it)->closed && !(*it)->handshaking) return it->get();
  return nullptr;
}

void MSyncTestServer::runCommand(const Command& command) {
  // The dial and page commands are handled before the link lookup because they must work with no
  // client connected.
  if (command.kind == Command::kHoldDials) {
    startHoldingDials();
    return;
  }
  if (command.kind == Command::kReleaseDials) {
    stopHoldingDials();
    return;
  }
  if (command.kind == Command::kReleasePages) {
    writeHeldPages();
    return;
  }
  Link* link = newestLink();
  // Without a usable link the command is dropped but still counts as done.
  if (!link) return;
  switch (command.kind) {
    case Command::kNotice: {
      pb::CommNotice notice;
      *notice.mutable_queue() = command.jid;
      pb::MSync envelope;
      envelope.set_version(pb::MSync::MSYNC_V1);
      envelope.set_command(pb::MSync::NOTICE);
      envelope.set_payload(notice.SerializeAsString());
      sendEnvelope(*link, envelope, false);
      break;
    }
    case Command::kSyncPage: {
      pb::MSync envelope;
      envelope.set_version(pb::MSync::MSYNC_V1);
      envelope.set_command(pb::MSync::SYNC);
      envelope.set_payload(command.page.SerializeAsString());
      sendEnvelope(*link, envelope, false);
      // The same page again: encryption with the fixed IV is deterministic, so reuse the frame.
      const std::string bytes = frame(envelope);
      // The first copy went out above, so times = 3 adds two more. A close or a stop ends the
      // repetition early.
      for (int i = 1; i < command.times && !link->closed && !stopping_.load(); ++i) writeAll(*link, bytes);
      break;
    }
    case Command::kUnread:
      answerUnread(*link, command.unread);
      break;
    case Command::kProvision:
      answerProvision(*link, pb::Provision(), command.provision);
      break;
    case Command::kRaw:
      writeAll(*link, command.raw);
      break;
    case Command::kFault:
      applyFault(*link, command.fault);
      break;
    case Command::kHoldDials:
    case Command::kReleaseDials:
    case Command::kReleasePages:
      break;
  }
}

void MSyncTestServer::post(Command command) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Number and queue place are assigned under one lock, so the numbers finish in rising order,
    // as flush assumes.
    command.seq = ++posted_;
    commands_.push_back(std::move(command));
  }
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }
}

void MSyncTestServer::addProvisionReply(const ProvisionReply& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  provisionScript_.push_back(reply);
}

void MSyncTestServer::setDefaultProvisionReply(const ProvisionReply& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultProvision_ = reply;
}

void MSyncTestServer::addUnreadReply(const UnreadReply& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  unreadScript_.push_back(reply);
}

void MSyncTestServer::addSyncPage(const pb::CommSyncDL& page) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Filed under the name without the resource, so a request finds its page whichever resource its
  // queue names.
  syncPages_[bare(page.queue())].push_back(page);
}

void MSyncTestServer::setDefaultUnreadReply(const UnreadReply& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultUnread_ = reply;
}

void MSyncTestServer::setPageFault(PageFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  pageFault_ = fault;
}

void MSyncTestServer::holdPages(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ending the hold affects later requests only; pages already held go out through releasePages.
  holdPages_ = hold;
}

void MSyncTestServer::releasePages() {
  Command command;
  command.kind = Command::kReleasePages;
  post(command);
  flush(kWriteBound);
}

// Takes effect with the next frame handled. Frames are still recorded while the server is silent.
void MSyncTestServer::setSilent(bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.silent = silent;
}

void MSyncTestServer::setAnswerUnread(bool answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.answerUnread = answer;
}

// Returns once the command is queued, like the other push calls and injectFault; call flush to
// wait until it has been carried out.
void MSyncTestServer::pushNotice(const pb::JID& queue) {
  Command c;
  c.kind = Command::kNotice;
  c.jid = queue;
  post(std::move(c));
}

void MSyncTestServer::pushSyncPage(const pb::CommSyncDL& page, int times) {
  Command c;
  c.kind = Command::kSyncPage;
  c.page = page;
  c.times = times;
  post(std::move(c));
}

void MSyncTestServer::pushUnread(const UnreadReply& reply) {
  Command c;
  c.kind = Command::kUnread;
  c.unread = reply;
  post(std::move(c));
}

void MSyncTestServer::pushProvision(const ProvisionReply& reply) {
  Command c;
  c.kind = Command::kProvision;
  c.provision = reply;
  post(std::move(c));
}

void MSyncTestServer::pushRaw(const std::string& bytes) {
  Command c;
  c.kind = Command::kRaw;
  c.raw = bytes;
  post(std::move(c));
}

void MSyncTestServer::injectFault(Fault fault) {
  Command c;
  c.kind = Command::kFault;
  c.fault = fault;
  post(std::move(c));
}

std::vector<ReceivedFrame> MSyncTestServer::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

size_t MSyncTestServer::frameCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_.size();
}

bool MSyncTestServer::waitForFrames(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before the first sleep, so frames that have already arrived count at
  // once.
  return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
}

// Returns an index into the recorded frames, or -1 on time-out; passing the last result plus one
// as from finds the next match. match runs with mutex_ held, so it must not call methods of this
// server that lock it.
int MSyncTestServer::waitForFrame(const std::function<bool(const ReceivedFrame&)>& match,
                                  std::chrono::milliseconds timeout, size_t from) const {
  std::unique_lock<std::mutex> lock(mutex_);
  int found = -1;
  changed_.wait_for(lock, timeout, [&] {
    for (size_t i = from; i < frames_.size(); ++i)
      if (match(frames_[i])) {
        found = static_cast<int>(i);
        return true;
      }
    return false;
  });
  return found;
}

bool MSyncTestServer::waitForLinks(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return links_.load() >= n; });
}

bool MSyncTestServer::flush(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Read once, so commands posted later by other threads do not lengthen this wait.
  const uint64_t target = posted_;
  return changed_.wait_for(lock, timeout, [&] { return done_ >= target; });
}

pb::JID MSyncTestServer::jid(const std::string& name, const std::string& appKey,
                             const std::string& domain, const std::string& resource) {
  pb::JID j;
  // Empty parts are left unset, so the receiver sees them as absent rather than as empty text.
  if (!name.empty()) j.set_name(name);
  if (!appKey.empty()) j.set_app_key(appKey);
  if (!domain.empty()) j.set_domain(domain);
  if (!resource.empty()) j.set_client_resource(resource);
  return j;
}

// App key "k", name "n" and domain "d" give "k_n@d". Separators appear only next to parts that are
// present.
std::string MSyncTestServer::bare(const pb::JID& jid) {
  std::string out = jid.app_key();
  if (!out.empty() && !jid.name().empty()) out += "_";
  out += jid.name();
  if (!jid.domain().empty()) out += "@" + jid.domain();
  return out;
}

std::string MSyncTestServer::frame(const pb::MSync& envelope) {
  std::string body = envelope.SerializeAsString();
  // The prefix counts the body alone, without its own four bytes, just as readAvailable expects.
  return be32(static_cast<uint32_t>(body.size())) + body;
}

std::string MSyncTestServer::b64(const std::string& bytes) {
  // Five bytes need 8 characters, plus one for the terminating zero that EVP_EncodeBlock writes;
  // the resize drops that again.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool MSyncTestServer::unb64(const std::string& text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  std::string buf(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as data. Eight characters ending in one "=" decode to 6 bytes,
  // of which 5 are real, so one is taken off for each padding sign.
  size_t len = static_cast<size_t>(n);
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() > 1 && text[text.size() - 2] == '=') --len;
  buf.resize(len);
  out.swap(buf);
  return true;
}

const std::string& MSyncTestServer::fixedIv() {
  // Sixteen characters, the length of one AES block, shared by both directions.
  static const std::string iv = "7162534895162738";
  return iv;
}

bool MSyncTestServer::aesCbc(bool encrypt, const std::string& key, const std::string& in,
                             std::string& out) {
  // The key length selects the cipher: 16 bytes for AES-128, 32 for AES-256. Any other length
  // fails.
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc()
                             : key.size() == 32 ? EVP_aes_256_cbc()
                                                : nullptr;
  if (!cipher) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  // Padding adds up to one 16-byte block: 16 bytes of input encrypt to 32, and the buffer has 48.
  std::string buf(in.size() + 32, '\0');
  int len1 = 0, len2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(buf.data());
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(fixedIv().data());
  bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, k, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, o, &len1, reinterpret_cast<const unsigned char*>(in.data()),
                             static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, o + len1, &len2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // Decryption with a wrong key mostly shows here, as the final step checks the padding. out is
  // then left unchanged.
  if (!ok) return false;
  buf.resize(static_cast<size_t>(len1 + len2));
  out.swap(buf);
  return true;
}

}  // namespace quorvix::test
