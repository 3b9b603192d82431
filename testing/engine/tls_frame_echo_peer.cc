/*
 * Runs a TLS server on a background thread that takes one loopback connection at a time and writes
 * back each complete frame. The constructor chooses the certificate, then starts the thread; run
 * accepts clients and serve carries each one from handshake to close. Waits are short so that the
 * thread keeps looking at running_, which the destructor clears. The counters are atomic because
 * tests read them while the thread works.
 */
#include "testing/engine/tls_frame_echo_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "engine/runtime/commons/packet.h"
#include "testing/engine/loopback_sockets.h"
#include "testing/engine/test_ca.h"

namespace kelto {
namespace testing {
namespace {

constexpr int kPollMs = 20;

}  // namespace

TlsFrameEchoPeer::TlsFrameEchoPeer(Certificate certificate) : listen_fd_(listen_loopback(&port_)) {
  TestLeaf leaf;
  // Each bad certificate fails for one reason only. The untrusted one has the right names but no
  // known signer; the wrong-name one has the trusted signer but another host.
  if (certificate == Certificate::kTrusted) {
    leaf = TestCa::SharedServerLeaf();
  } else if (certificate == Certificate::kUntrusted) {
    LeafOptions options;
    options.common_name = "localhost";
    options.subject_alt_names = {"DNS:localhost", "IP:127.0.0.1"};
    leaf = TestCa::SelfSigned(options);
  } else {
    LeafOptions options;
    options.common_name = "elsewhere.test";
    options.subject_alt_names = {"DNS:elsewhere.test"};
    leaf = TestCa::Shared().Issue(options);
  }
  cert_pem_ = leaf.cert_pem;
  key_pem_ = leaf.key_pem;
  // Started last, because the thread reads the PEM strings without a lock.
  thread_ = std::thread([this] { run(); });
}

// The thread must be joined before the listening socket closes, since it may still be waiting on
// it.
TlsFrameEchoPeer::~TlsFrameEchoPeer() {
  running_ = false;
  thread_.join();
  close(listen_fd_);
}

void TlsFrameEchoPeer::run() {
  while (running_) {
    if (!wait_readable(listen_fd_, running_, kPollMs)) return;
    int client = accept(listen_fd_, nullptr, nullptr);
    if (client < 0) continue;
    serve(client);
    close(client);
  }
}

void TlsFrameEchoPeer::serve(int client) {
  // The context is declared first and so is released after the connection. SSL_set_fd does not
  // take over the descriptor; run closes it.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(ServerContext(TestLeaf{cert_pem_, key_pem_}), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), client);
  // Non-blocking with polls, so the peer can stop at any time.
  struct timeval tv {0, kPollMs * 1000};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // Each frame is echoed by its own write; without this, small writes wait on the client's delayed ack.
  int no_delay = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof(no_delay));
  for (;;) {
    if (!running_) return;
    const int r = SSL_accept(ssl.get());
    if (r == 1) break;
    const int error = SSL_get_error(ssl.get(), r);
    // A receive timeout (20 ms) appears here as a wish to read or as EAGAIN, and only means try
    // again. Other errors end this client; the thread's error queue is emptied so that old entries
    // cannot distort the next SSL_get_error.
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE && !(error == SSL_ERROR_SYSCALL && errno == EAGAIN)) {
      ERR_clear_error();
      return;
    }
  }
  ++handshakes_;
  std::string pending;
  char buffer[4096];
  while (running_) {
    const int n = SSL_read(ssl.get(), buffer, sizeof(buffer));
    if (n <= 0) {
      const int error = SSL_get_error(ssl.get(), n);
      if (error == SSL_ERROR_WANT_READ || (error == SSL_ERROR_SYSCALL && errno == EAGAIN)) {
        ERR_clear_error();
        continue;
      }
      ERR_clear_error();
      return;
    }
    pending.append(buffer, static_cast<size_t>(n));
    int size;
    // One read may hold several frames or part of one. A positive size is cut off the front and
    // echoed, zero keeps the remaining bytes for the next read, and a negative size drops the
    // connection.
    while ((size = commons::slice_frame(pending.data(), pending.size())) > 0) {
      SSL_write(ssl.get(), pending.data(), size);
      pending.erase(0, static_cast<size_t>(size));
      ++frames_;
    }
    if (size < 0) return;
  }
}

}  // namespace testing
}  // namespace kelto
