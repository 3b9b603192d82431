#pragma once

// A TLS frame echo peer on 127.0.0.1: it serves one connection at a time on its own thread, cuts the decrypted
// stream into frames by their u16 little-endian total length and writes each frame back. Its certificate comes from
// the test authority (a "localhost"/127.0.0.1 leaf), or on request is untrusted or names another host.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace kelto {
namespace testing {

class TlsFrameEchoPeer {
 public:
  enum class Certificate { kTrusted, kUntrusted, kWrongName };

  explicit TlsFrameEchoPeer(Certificate certificate = Certificate::kTrusted);
  ~TlsFrameEchoPeer();
  uint16_t port() const { return port_; }
  int handshakes_done() const { return handshakes_.load(); }
  int frames_echoed() const { return frames_.load(); }

 private:
  void run();
  void serve(int client);

  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::string cert_pem_;
  std::string key_pem_;
  std::atomic<bool> running_{true};
  std::atomic<int> handshakes_{0};
  std::atomic<int> frames_{0};
  std::thread thread_;
};

}  // namespace testing
}  // namespace kelto
