/*
 * One thread polls the listening socket and the accepted clients; in a round it accepts at most
 * one client, reads, sends, and at the end closes the clients that are finished. The mode decides
 * what a client is owed when it is accepted and how its write side ends, by a shutdown or by a
 * reset. The client list belongs to that thread alone. The results the accessors copy out are
 * guarded by the mutex, and changed_ wakes the waiters after bytes arrive or a stream ends, while
 * the switches are atomics read by the loop.
 */
#include "testing/engine/tcp_echo_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace kelto {
namespace testing {

namespace {
// An idle poll ends after this long, so a cleared running_ or a changed hold is noticed without a
// descriptor to wake the loop.
constexpr int kPollMs = 20;
// The most one send of a download carries, and the most one round of the loop sends to one client.
constexpr size_t kDownloadPiece = 65536;
// 16 pieces of 65536 bytes make 1 MiB per round, after which the other clients get their turn even
// if this one reads fast.
constexpr size_t kPiecesPerRound = 16;
// Bytes of the socket's send queue the peer has not acknowledged; 0 when that cannot be told.
int Unacknowledged(int fd) {
  int queued = 0;
  return ioctl(fd, TIOCOUTQ, &queued) == 0 ? queued : 0;
}

}  // namespace

TcpEchoPeer::TcpEchoPeer(Mode mode) : mode_(mode) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  // The port was left at zero for bind, so the kernel picked a free one; it is read back here.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Room for a burst of clients at once: a connection dropped from a full queue is one its client thinks open.
  listen(listen_fd_, SOMAXCONN);
  // Started last because Run uses listen_fd_ at once. Clients that connect before its first poll
  // wait in the listen queue.
  thread_ = std::thread([this] { Run(); });
}

// The join comes before the close so that the loop does not poll a closed descriptor; Run closes
// the remaining clients itself on its way out.
TcpEchoPeer::~TcpEchoPeer() {
  running_ = false;
  thread_.join();
  close(listen_fd_);
}

std::string TcpEchoPeer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<size_t> TcpEchoPeer::ended_sizes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_sizes_;
}

std::vector<uint16_t> TcpEchoPeer::client_ports() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return client_ports_;
}

// The condition is checked before the first sleep, so bytes that came earlier count. It looks at
// the size of received_, so only recorded bytes bring it nearer.
bool TcpEchoPeer::wait_received(size_t count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return received_.size() >= count; });
}

bool TcpEchoPeer::wait_ended(int count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return ended_ >= count; });
}

int TcpEchoPeer::resets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resets_;
}

// Only notes what the client is owed; SendSome delivers it later. The download size is read here,
// so a later set_download_size affects only clients accepted after it.
void TcpEchoPeer::Greet(Client& client) {
  switch (mode_) {
    case Mode::kEcho:
      return;
    case Mode::kGreetThenHalfClose:
    case Mode::kGreetThenReset:
      client.pending = kGreeting;
      return;
    case Mode::kDownload:
    case Mode::kDownloadThenReset:
      client.download_end = download_size_;
      return;
  }
}

// A full socket buffer is not a failure: the rest stays owed until the next POLLOUT. Download
// pieces are rebuilt from download_at, so a partial send needs no saved buffer. A download of
// 150000 bytes goes out as 65536, 65536 and 18928 when the socket takes them whole.
bool TcpEchoPeer::SendSome(Client& client) {
  if (!client.pending.empty()) {
    ssize_t n = send(client.fd, client.pending.data(), client.pending.size(), MSG_NOSIGNAL);
    if (n > 0) client.pending.erase(0, static_cast<size_t>(n));
    return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
  }
  char piece[kDownloadPiece];
  for (size_t round = 0; round < kPiecesPerRound && client.download_at < client.download_end; ++round) {
    const size_t length = std::min(sizeof(piece), client.download_end - client.download_at);
    for (size_t i = 0; i < length; ++i) piece[i] = DownloadByte(client.download_at + i);
    ssize_t n = send(client.fd, piece, length, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    client.download_at += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < length) break;
  }
  return true;
}

void TcpEchoPeer::Run() {
  std::vector<Client> clients;
  char buffer[65536];
  while (running_) {
    // Read once per round, so the events asked for and the reads done below agree even if the
    // switch flips in between.
    const bool held = hold_reads_;
    std::vector<pollfd> fds;
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const Client& c : clients) {
      short events = c.read_closed || held ? 0 : POLLIN;
      if (c.HasToSend()) events |= POLLOUT;
      // A held client with nothing to send is left out, so its hang-up cannot wake the loop over and over.
      fds.push_back({held && events == 0 ? -1 : c.fd, events, 0});
    }
    // A quiet round goes on too: a reset may wait for the client's acknowledgements or for its release.
    if (poll(fds.data(), fds.size(), kPollMs) < 0) continue;
    if (fds[0].revents & POLLIN) {
      sockaddr_in peer{};
      socklen_t length = sizeof(peer);
      int fd = accept(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length);
      if (fd >= 0) {
        // Without this a send to a client that does not read would block the loop and with it
        // every other client.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        accepted_++;
        std::lock_guard<std::mutex> lock(mutex_);
        client_ports_.push_back(ntohs(peer.sin_port));
        clients.emplace_back();
        clients.back().fd = fd;
        Greet(clients.back());
      }
    }
    // Clients accepted in this round are polled from the next one on.
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      // Slot 0 is the listener, so client i sits at i + 1. A client left out keeps its slot with
      // descriptor -1, which poll ignores, so the indices still match.
      Client& c = clients[i];
      short revents = fds[i + 1].revents;
      if (!held && (revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = recv(c.fd, buffer, sizeof(buffer), 0);
        if (n > 0) {
          if (mode_ == Mode::kEcho) c.pending.append(buffer, static_cast<size_t>(n));
          c.received += static_cast<size_t>(n);
          std::lock_guard<std::mutex> lock(mutex_);
          if (recording_) received_.append(buffer, static_cast<size_t>(n));
          changed_.notify_all();
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          // A reset leaves no entry in ended_sizes_, so ended_ equals resets_ plus the length of
          // that list.
          const bool reset = n < 0 && errno == ECONNRESET;
          c.read_closed = true;
          std::lock_guard<std::mutex> lock(mutex_);
          ++ended_;
          if (reset) ++resets_;
          if (!reset) ended_sizes_.push_back(c.received);
          changed_.notify_all();
        }
      }
      if (c.HasToSend() && !SendSome(c)) {
        // After a failed send nothing more is owed; otherwise HasToSend would stay true and the
        // client could not be closed.
        c.pending.clear();
        c.download_at = c.download_end;
      }
      // A reset throws away what the kernel has not yet delivered, so it waits until the send
      // queue is empty; the client is looked at again next round.
      if (mode_ == Mode::kDownloadThenReset && !c.HasToSend() && !c.write_shut &&
          (hold_resets_ || Unacknowledged(c.fd) > 0)) {
        continue;
      }
      if (mode_ != Mode::kEcho && !c.HasToSend() && !c.write_shut) {
        c.write_shut = true;
        if (mode_ == Mode::kGreetThenReset || mode_ == Mode::kDownloadThenReset) {
          // Linger on with zero seconds makes close send a reset. Setting read_closed lets the
          // sweep below close the client in this same round, and write_shut keeps the sweep from
          // shutting the stream down normally first.
          const linger reset{1, 0};
          setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
          c.read_closed = true;
        } else {
          shutdown(c.fd, SHUT_WR);
        }
      }
    }
    for (auto it = clients.begin(); it != clients.end();) {
      // Needs both the client's end and an empty debt, so a half-closed client still gets the rest
      // of its echo. Erasing waits until here because it would shift the indices used above.
      if (it->read_closed && !it->HasToSend()) {
        if (!it->write_shut) shutdown(it->fd, SHUT_WR);
        close(it->fd);
        it = clients.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Client& c : clients) close(c.fd);
}

}  // namespace testing
}  // namespace kelto
