/*
 * Plays a proxy server that speaks length-prefixed messages over TCP, inside TLS if the script
 * asks for it. The run loop polls the listener, the clients and the links, which are sockets
 * opened towards destinations on a client's request. Client bytes are cut into frames and on_frame
 * answers them or passes their payload to a link; what a link receives goes back to the client
 * that owns it as a data message. Apart from the poll itself a round works under mutex_, and the
 * helpers that touch clients, sessions and links expect their caller to hold it already.
 */
#include "testing/engine/tcp_proxy_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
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
#include "engine/transport/proxy_protocol.h"
#include "testing/engine/loopback_sockets.h"
#include "testing/engine/test_ca.h"

namespace kelto {
namespace testing {

using namespace transport::proxy::protocol;

namespace {

constexpr int kPollMs = 20;
// Bounds a TLS handshake: this many receive time-outs of kPollMs.
constexpr int kHandshakeTries = 250;

// The context takes its own references to the certificate and the key, so the local ones are freed
// here. The caller owns the returned context.
SSL_CTX* ServerContext() {
  const TestLeaf& leaf = TestCa::SharedServerLeaf();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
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
  return ctx;
}

// Tells a wait that ran out from a broken session. Call it straight after the failed SSL call,
// because it depends on errno and on the thread's OpenSSL error queue.
bool Transient(SSL* ssl, int result) {
  const int error = SSL_get_error(ssl, result);
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ||
         (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
}

std::string Pack(const commons::packet& message) {
  commons::packer p;
  message.pack(p);
  return std::string(p.data(), p.length());
}

// Takes address and port in host order, as the messages carry them: 0x7F000001 becomes 127.0.0.1.
sockaddr_in Ipv4(uint32_t ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(ip);
  address.sin_port = htons(port);
  return address;
}

template <typename T>
bool Read(const std::string& frame, T* message) {
  // A message that does not unpack gives false, and on_frame then drops the frame without an
  // answer.
  commons::unpacker u(frame.data(), frame.size());
  message->unmarshall(u);
  return !u.failed();
}

}  // namespace

TcpProxyPeer::TcpProxyPeer(TcpProxyScript script)
    : script_(std::move(script)),
      listen_fd_(listen_loopback(&port_)),
      tls_(script_.tls ? ServerContext() : nullptr),
      thread_([this] { run(); }) {}

// Once the thread is joined nothing else polls these sockets. SSL_free does not close a descriptor
// given through SSL_set_fd, so the clients are closed separately.
TcpProxyPeer::~TcpProxyPeer() {
  running_ = false;
  thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : sessions_) SSL_free(entry.second);
  for (int fd : clients_) close(fd);
  for (auto& entry : links_) close(entry.second.fd);
  close(listen_fd_);
  if (tls_) SSL_CTX_free(tls_);
}

std::vector<std::string> TcpProxyPeer::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

std::vector<uint16_t> TcpProxyPeer::uris() const {
  std::vector<uint16_t> uris;
  for (auto& frame : frames()) {
    uint16_t uri = 0;
    // The header is three 16-bit values: total length at 0, server type at 2, uri at 4. A frame
    // too short to hold them is listed as 0, so the result keeps one entry per frame.
    if (frame.size() >= 6) std::memcpy(&uri, frame.data() + 4, 2);
    uris.push_back(uri);
  }
  return uris;
}

void TcpProxyPeer::send_to_clients(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int fd : clients_) write_frame(fd, bytes);
}

void TcpProxyPeer::close_clients() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Walks a copy, because drop_client erases from clients_.
  for (int fd : std::vector<int>(clients_)) drop_client(fd);
}

// Sends the whole frame or gives up on the first real error, leaving the clean-up to the read
// side. A descriptor without a session takes the plain path, which is also how payload reaches a
// TCP link.
void TcpProxyPeer::write_frame(int fd, const std::string& frame) {
  auto session = sessions_.find(fd);
  if (session != sessions_.end()) {
    size_t written = 0;
    while (written < frame.size()) {
      const int n = SSL_write(session->second, frame.data() + written, static_cast<int>(frame.size() - written));
      // After a transient failure the loop repeats the call with the same pointer and length, as
      // SSL_write requires of a retry.
      if (n <= 0 && !Transient(session->second, n)) return;
      if (n > 0) written += static_cast<size_t>(n);
    }
    return;
  }
  size_t sent = 0;
  while (sent < frame.size()) {
    ssize_t n = send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Removes every trace of the client before the close at the end: its links, its half-received
// bytes and its session. The kernel may give the same descriptor number to the next connection,
// which would otherwise inherit them.
void TcpProxyPeer::drop_client(int fd) {
  for (auto it = links_.begin(); it != links_.end();) {
    if (it->second.client_fd == fd) {
      close(it->second.fd);
      it = links_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (*it == fd) {
      clients_.erase(it);
      break;
    }
  }
  pending_.erase(fd);
  auto session = sessions_.find(fd);
  if (session != sessions_.end()) {
    SSL_free(session->second);
    sessions_.erase(session);
  }
  close(fd);
}

void TcpProxyPeer::accept_client() {
  int fd = accept(listen_fd_, nullptr, nullptr);
  if (fd < 0) return;
  // Every frame goes out by its own write; without this, small writes wait on the client's delayed ack.
  int no_delay = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof(no_delay));
  if (tls_) {
    // Receive waits are bounded, so the handshake and every read end in time.
    struct timeval tv {0, kPollMs * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    SSL* ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    int tries = 0;
    int result = 0;
    // The work is all in the condition. A silent client costs one receive time-out per try, so 250
    // tries of 20 ms end the handshake after about 5 seconds, and clearing running_ ends it
    // sooner.
    while (running_ && tries++ < kHandshakeTries && (result = SSL_accept(ssl)) != 1 && Transient(ssl, result)) {
    }
    if (result != 1) {
      // Errors left in the thread's queue would confuse SSL_get_error on another session.
      ERR_clear_error();
      SSL_free(ssl);
      close(fd);
      return;
    }
    sessions_[fd] = ssl;
  }
  // Reached only after a finished handshake, so a client that fails TLS is neither listed nor
  // counted.
  clients_.push_back(fd);
  ++accepted_;
}

// A positive result is bytes read, 0 means a TLS session has no data yet, and -1 means the client
// is to be dropped. The plain path turns recv's 0, the end of the stream, into -1 so the two are
// not mixed up.
ssize_t TcpProxyPeer::read_client(int fd, char* buffer, size_t size) {
  auto session = sessions_.find(fd);
  if (session == sessions_.end()) {
    ssize_t n = recv(fd, buffer, size, 0);
    return n > 0 ? n : -1;
  }
  const int n = SSL_read(session->second, buffer, static_cast<int>(size));
  if (n > 0) return n;
  if (Transient(session->second, n)) return 0;
  ERR_clear_error();
  return -1;
}

// run passes only frames of at least 6 bytes, which keeps the header copies in bounds. The frame
// is recorded before the server type is checked, so frames() also shows those that are ignored.
void TcpProxyPeer::on_frame(int client_fd, const std::string& frame) {
  frames_.push_back(frame);
  uint16_t server_type = 0, uri = 0;
  std::memcpy(&server_type, frame.data() + 2, 2);
  std::memcpy(&uri, frame.data() + 4, 2);
  if (server_type != kTcpProxyServerType) return;
  switch (uri) {
    case PJoinReq::kUri: {
      PJoinRes response;
      response.code = script_.join_code;
      if (!script_.wan_ip.empty()) response.details[1] = script_.wan_ip;
      write_frame(client_fd, Pack(response));
      break;
    }
    case PAllocateChannelReq::kUri: {
      PAllocateChannelReq request;
      // While allocations are held the request gets no answer at all, not a refusal.
      if (!Read(frame, &request) || hold_allocations_) break;
      PAllocateChannelRes response;
      response.request_id = request.request_id;
      response.code = script_.allocation_code;
      if (response.code == 0) {
        int fd = -1;
        // A UDP link is one unconnected socket whose destination comes with each datagram; a TCP
        // link is connected now, and its failure turns the answer into code 1. A nonzero scripted
        // code skips all this and opens nothing.
        if (request.channel_kind == PAllocateChannelReq::kUdpChannel) {
          fd = bind_loopback(nullptr);
        } else {
          fd = socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in to = Ipv4(request.ip, request.port);
          if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
            close(fd);
            fd = -1;
          }
        }
        if (fd < 0) {
          response.code = 1;
        } else {
          response.link_id = next_link_++;
          links_[response.link_id] = Link{client_fd, request.channel_kind == PAllocateChannelReq::kUdpChannel, fd};
        }
      }
      write_frame(client_fd, Pack(response));
      break;
    }
    case PReleaseChannelReq::kUri: {
      PReleaseChannelReq request;
      if (!Read(frame, &request)) break;
      auto link = links_.find(request.link_id);
      if (link != links_.end()) {
        close(link->second.fd);
        links_.erase(link);
      }
      // The release is confirmed even when the link is unknown or already gone.
      PChannelStatus status;
      status.link_id = request.link_id;
      status.status = 1;
      write_frame(client_fd, Pack(status));
      break;
    }
    case PUdpData::kUri: {
      PUdpData data;
      if (!Read(frame, &data)) break;
      auto link = links_.find(data.link_id);
      // Data for an unknown link, or for one of the other kind, is dropped without a reply.
      if (link == links_.end() || !link->second.udp) break;
      sockaddr_in to = Ipv4(data.ip, data.port);
      sendto(link->second.fd, data.payload.data(), data.payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof(to));
      break;
    }
    case PTcpData::kUri: {
      PTcpData data;
      if (!Read(frame, &data)) break;
      auto link = links_.find(data.link_id);
      if (link == links_.end() || link->second.udp) break;
      write_frame(link->second.fd, data.payload);
      break;
    }
    case PPing::kUri: {
      PPing ping;
      if (!Read(frame, &ping) || !script_.answer_pings) break;
      PPong pong;
      pong.timestamp = ping.timestamp;
      write_frame(client_fd, Pack(pong));
      break;
    }
    case PChannelConfig::kUri: {
      PChannelStatus status;
      status.link_id = kConfigLink;
      write_frame(client_fd, Pack(status));
      break;
    }
    default:
      break;
  }
}

void TcpProxyPeer::run() {
  std::vector<char> buffer(65536);
  while (running_) {
    std::vector<pollfd> fds;
    std::vector<uint16_t> link_ids;
    {
      // Held only while the descriptors are collected, so send_to_clients and close_clients can
      // run during the poll.
      std::lock_guard<std::mutex> lock(mutex_);
      fds.push_back({listen_fd_, POLLIN, 0});
      for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
      for (auto& entry : links_) {
        fds.push_back({entry.second.fd, POLLIN, 0});
        link_ids.push_back(entry.first);
      }
    }
    if (poll(fds.data(), fds.size(), kPollMs) <= 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // The array holds the listener, then the clients, then the links. With 2 clients and 3 links
    // it has 6 entries: 6 - 1 - 3 gives 2 clients, and the links start at index 3. The count comes
    // from the array, as clients_ may have changed since.
    size_t clients = fds.size() - 1 - link_ids.size();
    if (fds[0].revents & POLLIN) accept_client();
    for (size_t i = 0; i < clients; ++i) {
      if (!fds[1 + i].revents) continue;
      int fd = fds[1 + i].fd;
      std::string& pending = pending_[fd];
      ssize_t n = read_client(fd, buffer.data(), buffer.size());
      if (n < 0) {
        drop_client(fd);
        continue;
      }
      pending.append(buffer.data(), static_cast<size_t>(n));
      // Whole records already decrypted wait inside the session, out of poll's sight.
      auto session = sessions_.find(fd);
      while (session != sessions_.end() && SSL_pending(session->second) > 0) {
        n = read_client(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        pending.append(buffer.data(), static_cast<size_t>(n));
      }
      while (pending.size() >= 2) {
        uint16_t total = 0;
        std::memcpy(&total, pending.data(), 2);
        // The length counts its own header, so less than 6 cannot be a frame. Where the next one
        // starts is then unknown, and everything buffered is discarded.
        if (total < 6) {
          pending.clear();
          break;
        }
        // An incomplete frame waits for more bytes. With 14 bytes pending and a first length of 8,
        // one frame is handled and 6 bytes stay; if those announce 10, four more are needed.
        if (pending.size() < total) break;
        std::string frame = pending.substr(0, total);
        pending.erase(0, total);
        on_frame(fd, frame);
      }
    }
    for (size_t i = 0; i < link_ids.size(); ++i) {
      if (!fds[1 + clients + i].revents) continue;
      // Looked up by id again, because a release or a dropped client earlier in this round may
      // have removed the link.
      auto link = links_.find(link_ids[i]);
      if (link == links_.end()) continue;
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      ssize_t n = recvfrom(link->second.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                           &length);
      if (n <= 0) {
        // For TCP this is the end of the stream or an error, and the link goes without notice to
        // the client. A UDP link stays, since an empty datagram also reads as 0.
        if (!link->second.udp) {
          close(link->second.fd);
          links_.erase(link);
        }
        continue;
      }
      std::string payload(buffer.data(), static_cast<size_t>(n));
      if (link->second.udp) {
        PUdpData data;
        // Back to host order, the reverse of Ipv4, so the client sees the sender in the form it
        // uses for destinations.
        data.ip = ntohl(from.sin_addr.s_addr);
        data.port = ntohs(from.sin_port);
        data.link_id = link->first;
        data.payload = payload;
        write_frame(link->second.client_fd, Pack(data));
      } else {
        PTcpData data;
        data.link_id = link->first;
        data.payload = payload;
        write_frame(link->second.client_fd, Pack(data));
      }
    }
  }
}

}  // namespace testing
}  // namespace kelto
