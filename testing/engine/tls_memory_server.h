#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/engine/test_ca.h"

namespace kelto::testing {

// A real library TLS server over memory BIOs, so real TLS records flow with no sockets. It stands in for the peer of
// the engine's TLS client and records the cipher suites offered in the ClientHello, the protocol version agreed and
// the application data it read. One thread; every call returns at once.
class TlsMemoryServer {
 public:
  struct Options {
    TestLeaf leaf;
    int min_version = TLS1_2_VERSION;
    int max_version = TLS1_2_VERSION;
  };

  explicit TlsMemoryServer(const Options& options);
  ~TlsMemoryServer();
  TlsMemoryServer(const TlsMemoryServer&) = delete;
  TlsMemoryServer& operator=(const TlsMemoryServer&) = delete;

  // Bytes from the client: runs the handshake, then reads application data.
  void Feed(const uint8_t* data, size_t len);
  void Feed(const std::string& bytes) { Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }
  // The records written since the last call.
  std::string TakeOutput();
  // Encrypts application data as one record per call; false before the handshake is done.
  bool Send(const std::string& data);

  bool handshake_done() const { return handshake_done_; }
  bool failed() const { return failed_; }
  int version() const { return SSL_version(ssl_); }
  // The server name the client indicated, empty when none.
  std::string server_name() const;
  const std::string& received() const { return received_; }
  // Cipher suite numbers of the ClientHello, signalling values left out.
  const std::vector<uint16_t>& offered_suites() const { return offered_suites_; }

 private:
  static int OnClientHello(SSL* ssl, int* alert, void* arg);
  void Drive();

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // client to server
  BIO* out_ = nullptr;  // server to client
  bool handshake_done_ = false;
  bool failed_ = false;
  std::string received_;
  std::vector<uint16_t> offered_suites_;
};

}  // namespace kelto::testing
