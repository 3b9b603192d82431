/*
 * Moves framed bytes between loopback sockets and a subclass's on_frame(). Each turn of the
 * serving thread flushes queued output and drops closed connections under mutex_, then polls,
 * reads, cuts frames and calls on_frame() with the lock released. TCP and UDP answers are only
 * queued by reply() and send_all() and leave on a later turn. Kut traffic runs through KutSide,
 * whose loop thread calls the same on_frame(), so a subclass with both sides can be entered from
 * two threads. The constructor only opens sockets; start() begins serving, and stop() ends both
 * threads.
 */
#include "testing/engine/framed_loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/runtime/commons/packet.h"
#include "testing/engine/facility_loop_thread.h"
#include "testing/engine/kut_echo_server.h"
#include "testing/engine/loopback_sockets.h"
#include "testing/engine/test_ca.h"

namespace kelto {
namespace testing {

namespace {

// Longest wait of one poll(), in milliseconds. Queued output, close requests and stop() are
// noticed between polls, so on an idle server this sets their delay.
constexpr int kPollMs = 5;

// The context takes its own references to the certificate and key, so both are freed here along
// with the BIOs. The deleter restores the SSL_CTX type, which the header hides behind void.
std::shared_ptr<void> MakeServerContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  const TestLeaf& leaf = TestCa::SharedServerLeaf();
  BIO* cert_bio = BIO_new_mem_buf(leaf.cert_pem.data(), static_cast<int>(leaf.cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  return std::shared_ptr<void>(ctx, [](void* p) { SSL_CTX_free(static_cast<SSL_CTX*>(p)); });
}

// Listens on a 127.0.0.1 TCP port whose UDP number is free too (another process may hold it); with `udp`, that UDP
// number stays bound there. -1 when no such port turned up.
int ListenBesideFreeUdp(uint16_t* port, int* udp) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int fd = listen_loopback(port);
    // The TCP socket stays open while UDP tries the same number, so a success means both were held
    // at one moment.
    const int bound = bind_loopback_at(*port);
    if (bound >= 0) {
      if (udp != nullptr) {
        *udp = bound;
      } else {
        // Released so that kut can bind the number itself. Another process may take it in between,
        // which is why serve_kut() makes several attempts.
        close(bound);
      }
      return fd;
    }
    close(fd);
  }
  return -1;
}

}  // namespace

// One accepted TCP connection. `out` is filled by other threads and guarded by mutex_, while `in`
// and the handshake state belong to the serving thread. Closing takes two steps: `closed` is set
// where the end is noticed, and run() erases the entry on its next turn, so the pointers it polls
// with stay valid until then.
struct FramedLoopbackServer::Connection {
  int id = 0;
  int fd = -1;
  SSL* ssl = nullptr;
  bool handshaken = false;
  bool closed = false;
  std::string in;
  std::string out;
  ~Connection() {
    // SSL_set_fd() does not give the descriptor to the SSL object, so it is closed separately,
    // after the object that uses it.
    if (ssl) SSL_free(ssl);
    if (fd >= 0) close(fd);
  }
};

// The kut server on its loop thread, and the bytes of a partial frame per (session, stream). Everything but the
// loop thread itself is touched only on that thread.
class FramedLoopbackServer::KutSide {
 public:
  explicit KutSide(uint16_t port) : loop_(std::vector<uint16_t>{port}) {}
  // The loop, the last member and so the first to go, runs the server's reset and every task queued before it, then
  // stops, while the rest is still whole.
  ~KutSide() {
    loop_.Post([this] { server_.reset(); });
  }

  // Creates the server on the loop thread and waits, which keeps the captured locals valid. A
  // server that came up on another port counts as a failure and is destroyed on that same thread.
  // If the loop drops the task after the default wait, ok stays false.
  bool Start(uint16_t port, FramedLoopbackServer* owner) {
    bool ok = false;
    loop_.Call([&] {
      server_ = std::make_unique<KutEchoServer>(loop_.delegate());
      ok = server_->ok() && server_->port() == port;
      if (!ok) {
        server_.reset();
        return;
      }
      server_->set_receiver([this, owner](const kut::SessionInterface* session, uint16_t stream,
                                          const std::string& bytes) { Receive(owner, session, stream, bytes); });
    });
    return ok;
  }

  void Send(const Origin& origin, const std::string& bytes) {
    // Origin and bytes are copied into the task, which may run after the caller has returned. For
    // kut, origin.connection carries the stream number.
    loop_.Post([this, origin, bytes] {
      if (server_) {
        server_->SendOn(static_cast<const kut::SessionInterface*>(origin.session),
                        static_cast<uint16_t>(origin.connection), bytes);
      }
    });
  }

  void SendToLast(const std::string& bytes) {
    // last_ is read inside the task, so the target is the last stream at the time the task runs,
    // not at the time of the call. Before the first frame the session is null and nothing is sent.
    loop_.Post([this, bytes] {
      if (server_ && last_.session) {
        server_->SendOn(static_cast<const kut::SessionInterface*>(last_.session),
                        static_cast<uint16_t>(last_.connection), bytes);
      }
    });
  }

  void CloseAll() {
    loop_.Post([this] {
      if (server_) server_->CloseSessions();
    });
  }

 private:
  // Cuts whole frames from the front of the bytes collected for this session and stream. If a
  // 20-byte frame arrives as 12 and then 15 bytes, the first call keeps 12 pending; the second has
  // 27, hands over 20 and keeps 7.
  void Receive(FramedLoopbackServer* owner, const kut::SessionInterface* session, uint16_t stream,
               const std::string& bytes) {
    std::string& pending = pending_[{session, stream}];
    pending += bytes;
    int size;
    while ((size = commons::slice_frame(pending.data(), pending.size())) > 0) {
      std::string frame = pending.substr(0, static_cast<size_t>(size));
      pending.erase(0, static_cast<size_t>(size));
      Origin origin;
      origin.kind = Kind::kKut;
      origin.connection = stream;
      origin.session = session;
      last_ = origin;
      owner->on_frame(origin, frame);
    }
    // A negative size discards the pending bytes, so the next ones start afresh; zero keeps them
    // for the next call.
    if (size < 0) pending.clear();
  }

  std::unique_ptr<KutEchoServer> server_;
  std::map<std::pair<const void*, uint16_t>, std::string> pending_;
  Origin last_;
  FacilityLoopThread loop_;
};

// With TCP and plain UDP both wanted, the two sockets share one number. With neither, port_ stays
// 0 and serve_kut() refuses.
FramedLoopbackServer::FramedLoopbackServer(Tcp tcp, bool udp) : tcp_(tcp) {
  if (tcp_ != Tcp::kNone) {
    listen_fd_ = udp ? ListenBesideFreeUdp(&port_, &udp_fd_) : listen_loopback(&port_);
    if (tcp_ == Tcp::kTls) ssl_ctx_ = MakeServerContext();
  } else if (udp) {
    udp_fd_ = bind_loopback(&port_);
  }
}

void FramedLoopbackServer::start() {
  // joinable() is false again after a join, so move_listener() can restart serving through here,
  // while a call on a running server does nothing.
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

FramedLoopbackServer::~FramedLoopbackServer() {
  // After the subclass's own stop() this finds nothing left to end. Connections and sockets are
  // released without a lock, which is sound only once both threads are gone.
  stop();
  connections_.clear();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (udp_fd_ >= 0) close(udp_fd_);
}

// The serving thread leaves its loop at the next check of running_, after at most the current
// turn. The kut side is then moved out under its lock, so a late reply() finds none and drops its
// bytes.
void FramedLoopbackServer::stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
  std::unique_ptr<KutSide> kut;
  {
    std::lock_guard<std::mutex> lock(kut_mutex_);
    kut = std::move(kut_);
  }
  // Destroyed unlocked: its loop may be inside on_frame(), about to reply.
  kut.reset();
}

bool FramedLoopbackServer::serve_kut() {
  {
    std::lock_guard<std::mutex> lock(kut_mutex_);
    if (kut_ || udp_fd_ >= 0 || port_ == 0) return false;
  }
  // Another process may hold UDP on the TCP port's number. Callers ask port() only once kut serves, so while no
  // connection came in, TCP moves to a number whose UDP side is free and kut tries again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto side = std::make_unique<KutSide>(port_);
    if (side->Start(port_, this)) {
      std::lock_guard<std::mutex> lock(kut_mutex_);
      // Published only after Start() succeeded; a side that failed is destroyed at the end of its
      // attempt, which frees its port number for the next one.
      kut_ = std::move(side);
      return true;
    }
    if (tcp_ == Tcp::kNone || accepted_.load() != 0 || !move_listener()) return false;
  }
  return false;
}

// Joins the serving thread first, so that it never polls a listener closed under it. running_ must
// be true again before start(), or run() would return at once. If the search fails, the old
// listener and port stay in service.
bool FramedLoopbackServer::move_listener() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
  running_ = true;
  uint16_t port = 0;
  const int fd = ListenBesideFreeUdp(&port, nullptr);
  if (fd >= 0) {
    close(listen_fd_);
    listen_fd_ = fd;
    port_ = port;
  }
  start();
  return fd >= 0;
}

void FramedLoopbackServer::reply(const Origin& origin, const std::string& bytes) {
  if (origin.kind == Kind::kKut) {
    std::lock_guard<std::mutex> lock(kut_mutex_);
    if (kut_) kut_->Send(origin, bytes);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (origin.kind == Kind::kUdp) {
    udp_out_.emplace_back(origin.from, bytes);
    return;
  }
  // Looked up by id because the connection may be gone by now, in which case the bytes are
  // dropped. Ids count upwards, so a late answer does not reach a newer connection.
  auto it = connections_.find(origin.connection);
  if (it != connections_.end()) it->second->out += bytes;
}

// The two locks are taken one after the other, not nested, so no lock order between them has to be
// kept.
void FramedLoopbackServer::send_all(const std::string& bytes) {
  {
    std::lock_guard<std::mutex> lock(kut_mutex_);
    if (kut_) kut_->SendToLast(bytes);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& c : connections_) c.second->out += bytes;
  // Until a first datagram arrives the stored sender's port is 0, and there is nobody to send to.
  if (udp_fd_ >= 0 && last_udp_from_.sin_port) udp_out_.emplace_back(last_udp_from_, bytes);
}

void FramedLoopbackServer::close_all() {
  {
    std::lock_guard<std::mutex> lock(kut_mutex_);
    if (kut_) kut_->CloseAll();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Only a flag: the serving thread polls with raw Connection pointers outside the lock, so it
  // must clear the map itself.
  close_requested_ = true;
}

void FramedLoopbackServer::set_tcp_write_size(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  tcp_write_size_ = bytes;
}

void FramedLoopbackServer::set_tcp_reading(bool reading) {
  std::lock_guard<std::mutex> lock(mutex_);
  tcp_reading_ = reading;
}

// Runs on the serving thread with mutex_ held. With a write size of 4 and 10 bytes queued, two
// turns send 4 bytes each and the last 2 wait for more. With size 0 it writes until the queue is
// empty or the socket takes no more; the rest stays queued.
void FramedLoopbackServer::flush(Connection& c) {
  if (tcp_write_size_ != 0) {
    if (c.out.size() < tcp_write_size_ || c.closed || (c.ssl && !c.handshaken)) return;
    const int size = static_cast<int>(tcp_write_size_);
    const int n = c.ssl ? SSL_write(c.ssl, c.out.data(), size)
                        : static_cast<int>(send(c.fd, c.out.data(), tcp_write_size_, MSG_NOSIGNAL));
    if (n > 0) c.out.erase(0, static_cast<size_t>(n));
    // OpenSSL's error queue belongs to the thread and SSL_get_error() consults it, so an entry
    // left here would spoil the verdict on another connection.
    if (n <= 0 && c.ssl) ERR_clear_error();
    return;
  }
  while (!c.out.empty() && !c.closed) {
    int n;
    if (c.ssl) {
      if (!c.handshaken) return;
      n = SSL_write(c.ssl, c.out.data(), static_cast<int>(c.out.size()));
      if (n <= 0) {
        ERR_clear_error();
        return;
      }
    } else {
      n = static_cast<int>(send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL));
      if (n <= 0) return;
    }
    c.out.erase(0, static_cast<size_t>(n));
  }
}

// Called without mutex_, because on_frame() may call reply(), which takes it. It reads until the
// socket would block: decrypted bytes left inside the SSL object would not show up in poll().
void FramedLoopbackServer::serve_readable(Connection& c) {
  char buffer[16384];
  for (;;) {
    int n;
    if (c.ssl) {
      if (!c.handshaken) {
        int r = SSL_accept(c.ssl);
        if (r == 1) {
          c.handshaken = true;
          // Goes round again, as request bytes may have come in together with the end of the
          // handshake.
          continue;
        }
        int error = SSL_get_error(c.ssl, r);
        ERR_clear_error();
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) c.closed = true;
        return;
      }
      n = SSL_read(c.ssl, buffer, sizeof(buffer));
      if (n <= 0) {
        int error = SSL_get_error(c.ssl, n);
        ERR_clear_error();
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) c.closed = true;
        return;
      }
    } else {
      n = static_cast<int>(recv(c.fd, buffer, sizeof(buffer), 0));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) c.closed = true;
      if (n <= 0) return;
    }
    c.in.append(buffer, static_cast<size_t>(n));
    int size;
    while ((size = commons::slice_frame(c.in.data(), c.in.size())) > 0) {
      std::string frame = c.in.substr(0, static_cast<size_t>(size));
      c.in.erase(0, static_cast<size_t>(size));
      Origin origin;
      origin.kind = c.ssl ? Kind::kTls : Kind::kTcp;
      origin.connection = c.id;
      on_frame(origin, frame);
    }
    if (size < 0) c.in.clear();
  }
}

void FramedLoopbackServer::run() {
  while (running_) {
    std::vector<pollfd> fds;
    std::vector<Connection*> order;
    bool reading = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reading = tcp_reading_;
      if (close_requested_) {
        // Comes before the flush, so output still queued on these connections is dropped with
        // them.
        connections_.clear();
        close_requested_ = false;
      }
      for (auto& c : connections_) flush(*c.second);
      for (auto& datagram : udp_out_) {
        sendto(udp_fd_, datagram.second.data(), datagram.second.size(), 0,
               reinterpret_cast<const sockaddr*>(&datagram.first), sizeof(datagram.first));
      }
      udp_out_.clear();
      for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->second->closed) {
          it = connections_.erase(it);
        } else {
          // A connection not read still shows up for closes and handshakes, never for data.
          fds.push_back({it->second->fd, static_cast<short>(reading ? POLLIN : 0), 0});
          order.push_back(it->second.get());
          ++it;
        }
      }
    }
    if (listen_fd_ >= 0) fds.push_back({listen_fd_, POLLIN, 0});
    if (udp_fd_ >= 0) fds.push_back({udp_fd_, POLLIN, 0});
    // A timeout or an interrupted poll just starts the next turn, which checks running_ and
    // flushes again.
    if (poll(fds.data(), fds.size(), kPollMs) <= 0) continue;
    // Results are read in the order the descriptors were added: connections, listener, UDP. With
    // two connections and both sockets these are 0 and 1, then 2, then 3.
    size_t index = 0;
    for (; index < order.size(); ++index) {
      if (fds[index].revents && reading) {
        serve_readable(*order[index]);
      } else if (fds[index].revents & (POLLHUP | POLLERR)) {
        order[index]->closed = true;
      }
    }
    if (listen_fd_ >= 0) {
      if (fds[index].revents & POLLIN) {
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd >= 0) {
          // Non-blocking, so that the read loop ends with EAGAIN instead of holding up the one
          // thread that serves everybody.
          fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
          // Without this the kernel could hold back and merge small writes, undoing the cuts that
          // set_tcp_write_size() makes.
          int no_delay = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof(no_delay));
          auto c = std::make_unique<Connection>();
          c->fd = fd;
          if (ssl_ctx_) {
            c->ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_.get()));
            SSL_set_fd(c->ssl, fd);
          }
          ++accepted_;
          std::lock_guard<std::mutex> lock(mutex_);
          c->id = next_id_++;
          connections_[c->id] = std::move(c);
        }
      }
      ++index;
    }
    if (udp_fd_ >= 0 && (fds[index].revents & POLLIN)) {
      char buffer[65536];
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      ssize_t n = recvfrom(udp_fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n > 0) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          last_udp_from_ = from;
        }
        Origin origin;
        origin.kind = Kind::kUdp;
        origin.from = from;
        std::string datagram(buffer, static_cast<size_t>(n));
        // The datagram must begin with a whole frame and is then passed on in full; otherwise it
        // is ignored, though its sender is still remembered for send_all().
        if (commons::slice_frame(datagram.data(), datagram.size()) > 0) on_frame(origin, datagram);
      }
    }
  }
}

}  // namespace testing
}  // namespace kelto
