// Loopback TCP resolver peer: reads one frame (4-byte big-endian length and that many
// bytes), records it raw and answers one scripted frame, or misbehaves as told.
#ifndef QX_TESTING_TCP_RESOLVER_PEER_H
#define QX_TESTING_TCP_RESOLVER_PEER_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvix {
namespace testing {

class TcpResolverPeer {
 public:
  enum class Mode {
    kAnswer,           // read the request, answer the scripted reply in one frame
    kRefuse,           // the port is bound but never listens: connects are refused
    kAcceptAndClose,   // accept, then close without reading
    kSilent,           // read the request, never answer; close when the client does
    kShortFrame,       // announce the reply's length, send half of it, close
    kOversizedHeader,  // send only a length header of oversizedLength, then close
  };

  TcpResolverPeer() = default;
  ~TcpResolverPeer();
  TcpResolverPeer(const TcpResolverPeer&) = delete;
  TcpResolverPeer& operator=(const TcpResolverPeer&) = delete;

  // Binds 127.0.0.1 on an ephemeral port; serves on its own thread unless refusing.
  bool start(Mode mode = Mode::kAnswer);
  void stop();
  int port() const { return port_; }

  void setReply(const std::string& text);
  void setOversizedLength(uint32_t length);

  // Connections accepted, and every request frame as received (header included).
  std::size_t connectionCount() const;
  std::vector<std::string> requests() const;
  bool waitForConnections(std::size_t count, int timeoutMs) const;

  // The reply text a resolver gives for a server-list document.
  static std::string replyFor(const std::string& listDocument, int status = 200, const std::string& cmd = "dns",
                              const std::string& type = "json");

 private:
  void serve();
  void handle(int client);
  // Reads exactly n bytes within timeoutMs; false on close, error or time-out.
  bool readExact(int fd, std::string& out, std::size_t n, int timeoutMs);

  Mode mode_ = Mode::kAnswer;
  int listenFd_ = -1;
  int port_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::string reply_;
  uint32_t oversizedLength_ = 0xFFFFFFFFu;
  std::size_t connections_ = 0;
  std::vector<std::string> requests_;
};

}  // namespace testing
}  // namespace quorvix

#endif  // QX_TESTING_TCP_RESOLVER_PEER_H
