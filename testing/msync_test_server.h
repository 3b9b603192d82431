// Loopback message-sync peer for tests, benchmarks and the login demo.
//
// It listens on 127.0.0.1 (port 0 picks an ephemeral port), runs one thread, and speaks
// the real wire format: a 4-byte big-endian length and one serialized quorvix.pb.MSync.
// Replies come from per-test scripts; every received frame is recorded raw and parsed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/generated/msync.pb.h"
#include "testing/test_certs.h"

namespace quorvix::test {

struct RedirectTarget {
  std::string host;
  int port = 0;
};

// One scripted answer to a PROVISION request.
struct ProvisionReply {
  bool hasStatus = true;
  int code = 0;                    // -1: a status without error_code; codes outside 0..20 go raw
  std::string reason;
  std::string resource;
  std::vector<int> compressTypes;  // compress_type elements of the reply
  bool withPublicKey = false;      // encrypt_key carries the peer's RSA public key (PEM)
  std::string encryptKeyText;      // explicit encrypt_key text; wins over withPublicKey
  std::vector<RedirectTarget> redirects;
  // Misbehaviour after the reply: push a REDIRECT to these targets at once, and/or close
  // the link at once (the redirect, when both are set, goes out first).
  std::vector<RedirectTarget> redirectAfter;
  bool closeAfter = false;

  static ProvisionReply ok(const std::string& resource = "r1", bool zlib = false);
  static ProvisionReply withCode(int code);
  static ProvisionReply noStatus();
  static ProvisionReply encryptEnable();
  static ProvisionReply redirect(std::vector<RedirectTarget> targets);
};

// One scripted answer to an UNREAD request (also the answer to a ping).
struct UnreadReply {
  bool hasStatus = true;
  int code = 0;
  std::vector<pb::JID> queues;
  std::vector<RedirectTarget> redirects;
};

// What the peer does to a link on demand.
enum class Fault {
  kCloseMidFrame,   // half a frame, then close
  kClose,           // close at once
  kOversizeLength,  // a length prefix of 0x7fffffff and a few bytes
  kZeroLength,      // a frame of length 0
  kGarbage,         // a well-framed envelope of bytes that are not protobuf
  kTlsGarbage,      // raw bytes written under the TLS layer
  kReset,           // close at once with a reset: the client's next write fails
};

// What the peer does with the sync pages it hands out.
enum class PageFault {
  kNone,              // each page goes out once, in order
  kCloseAfter,        // each page goes out once, and the link is closed right after it
  kResendCloseAfter,  // the first page goes out on every link that asks, never taken as read, and
                      // the link is closed right after it (a crash after the write)
};

// One frame the peer received, as it came and as the peer understood it.
struct ReceivedFrame {
  int link = 0;              // index of the accepted connection, from 0
  std::string raw;           // the whole frame, length prefix included
  bool parsed = false;       // the envelope parsed
  pb::MSync envelope;        // as on the wire
  std::string payload;       // after inflate and decrypt
  bool payloadOk = true;     // inflate and decrypt succeeded
  std::string sessionKey;    // provision only: the key opened from encrypt_key
  int command() const { return parsed && envelope.has_command() ? envelope.command() : -1; }
};

class MSyncTestServer {
 public:
  struct Options {
    bool tls = false;
    const TestCertificates* certs = nullptr;  // for TLS; null: the process-wide shared set
    bool answerUnread = true;    // answer UNREAD requests
    bool silent = false;         // record frames, answer nothing
    // A backstop for a peer nobody stops: as long as ctest lets a test run, so a slow test never outlives its peer.
    std::chrono::milliseconds lifetime{std::chrono::minutes(10)};
    size_t frameCap = 16u << 20;  // a longer frame closes the link
    int maxLinks = 64;            // accepted connections in one run
  };

  MSyncTestServer();
  explicit MSyncTestServer(Options options);
  ~MSyncTestServer();
  MSyncTestServer(const MSyncTestServer&) = delete;
  MSyncTestServer& operator=(const MSyncTestServer&) = delete;

  // Binds 127.0.0.1:port (0: ephemeral) and starts the thread; false when binding fails.
  bool start(int port = 0);
  void stop();
  int port() const { return port_; }
  bool running() const { return running_.load(); }

  // RSA public key (PEM, SubjectPublicKeyInfo) of the 2048-bit key made at run time.
  static std::string publicKeyPem();

  // Scripts. An empty provision script answers with the default reply (OK "r1" without
  // compression unless set).
  void addProvisionReply(const ProvisionReply& reply);
  void setDefaultProvisionReply(const ProvisionReply& reply);
  void addUnreadReply(const UnreadReply& reply);
  // The answer to an UNREAD request once the script is empty (by default OK with no queue).
  void setDefaultUnreadReply(const UnreadReply& reply);
  void setPageFault(PageFault fault);
  // While pages are held, a sync request takes its page from the script when it arrives (as a server
  // composes it then), but the page goes out only on releasePages(). Pages held stay held after
  // holdPages(false) until released.
  void holdPages(bool hold);
  // Writes the pages held so far, in the order they were asked for, each to the link that asked,
  // after every push posted before; returns once they are written. Later requests are held while
  // holdPages(true) lasts.
  void releasePages();
  // Pages handed out, in order, to sync requests for the queue (by its bare form).
  void addSyncPage(const pb::CommSyncDL& page);
  void setSilent(bool silent);
  void setAnswerUnread(bool answer);

  // Pushes to the newest link (sent from the peer's thread).
  void pushNotice(const pb::JID& queue);
  void pushSyncPage(const pb::CommSyncDL& page, int times = 1);
  void pushUnread(const UnreadReply& reply);
  void pushProvision(const ProvisionReply& reply);
  void pushRaw(const std::string& bytes);
  void injectFault(Fault fault);
  // Dials are held: the peer stops taking connections and fills its accept queue, so a client's
  // connect to it goes unanswered until releaseDials(); a dial still trying then connects. False
  // when the queue could not be filled.
  bool holdDials();
  void releaseDials();

  // Recording.
  std::vector<ReceivedFrame> frames() const;
  size_t frameCount() const;
  size_t linkCount() const { return links_.load(); }
  // Links accepted and not closed yet, by either side, as far as the peer has seen.
  size_t openLinkCount() const {
    const size_t closed = linksClosed_.load();  // first: no more links close than were accepted before
    return links_.load() - closed;
  }
  // The client's port of each link accepted, in accept order.
  std::vector<int> linkPeerPorts() const;
  // Waits until at least n frames have arrived; false on time-out.
  bool waitForFrames(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until a frame matching the predicate has arrived; returns its index or -1.
  int waitForFrame(const std::function<bool(const ReceivedFrame&)>& match,
                   std::chrono::milliseconds timeout, size_t from = 0) const;
  // Waits until n links have been accepted.
  bool waitForLinks(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until the peer has written every push queued so far.
  bool flush(std::chrono::milliseconds timeout);

  // Helpers for building scripts.
  static pb::JID jid(const std::string& name, const std::string& appKey = "",
                     const std::string& domain = "", const std::string& resource = "");
  static std::string bare(const pb::JID& jid);
  static std::string frame(const pb::MSync& envelope);

  // Byte helpers shared with tests (base64 without line breaks, AES-CBC with the fixed IV).
  static std::string b64(const std::string& bytes);
  static bool unb64(const std::string& text, std::string& out);
  static bool aesCbc(bool encrypt, const std::string& key, const std::string& in, std::string& out);
  static const std::string& fixedIv();

 private:
  struct Link;
  struct Command;

  void run();
  void acceptOne();
  void serviceLink(Link& link, short revents);
  bool readAvailable(Link& link);
  void handleFrame(Link& link, const std::string& raw);
  void answerProvision(Link& link, const pb::Provision& request, const ProvisionReply& reply);
  void answerUnread(Link& link, const UnreadReply& reply);
  void answerSync(Link& link, const pb::CommSyncUL& request);
  void writePage(Link& link, const pb::CommSyncDL& page, PageFault fault);
  void writeHeldPages();
  void sendEnvelope(Link& link, pb::MSync& envelope, bool plainPayload);
  bool writeAll(Link& link, const std::string& bytes);
  void closeLink(Link& link);
  void applyFault(Link& link, Fault fault);
  void runCommand(const Command& command);
  void startHoldingDials();
  void stopHoldingDials();
  void post(Command command);
  Link* newestLink();

  Options options_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> links_{0};
  std::atomic<size_t> linksClosed_{0};
  std::thread thread_;
  void* sslCtx_ = nullptr;  // SSL_CTX*

  mutable std::mutex mutex_;
  std::vector<int> linkPeerPorts_;
  mutable std::condition_variable changed_;
  std::deque<ProvisionReply> provisionScript_;
  ProvisionReply defaultProvision_ = ProvisionReply::ok();
  std::deque<UnreadReply> unreadScript_;
  UnreadReply defaultUnread_;
  PageFault pageFault_ = PageFault::kNone;
  std::map<std::string, std::deque<pb::CommSyncDL>> syncPages_;
  bool holdPages_ = false;
  struct HeldPage {
    int link = 0;  // the index of the link that asked
    pb::CommSyncDL page;
    PageFault fault = PageFault::kNone;
  };
  std::deque<HeldPage> heldPages_;  // touched by the peer's thread only
  std::vector<ReceivedFrame> frames_;
  std::deque<Command> commands_;
  uint64_t posted_ = 0;
  uint64_t done_ = 0;

  std::vector<std::unique_ptr<Link>> open_;  // owned by the peer's thread
  // The peer's own connection that fills the accept queue while dials are held; its port tells
  // it apart once accepted. Touched by the peer's thread only.
  int fillerFd_ = -1;
  int fillerPort_ = 0;
  std::atomic<bool> dialsHeld_{false};
};

}  // namespace quorvix::test
