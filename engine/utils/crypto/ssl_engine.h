#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/utils/crypto/rte_crypto.h"
#include "engine/utils/crypto/tls_cache.h"

namespace kelto::utils::crypto::internal {

// A TLS client (or server) with no socket: the caller feeds received bytes in, and the engine hands back, through
// the configured functions, the bytes to send, the decrypted data and the end of the handshake. Every call for one
// engine comes from one thread; the functions run synchronously inside the calls.
class SslEngine {
 public:
  struct Config {
    bool client = true;
    int32_t min_version = RTE_SSL_VERSION_SSL3;
    int32_t max_version = RTE_SSL_VERSION_TLS1_2;
    std::vector<std::string> cipher_names;  // standard names
    std::vector<std::string> cert_names;    // trusted roots by name; empty means the two system roots
    std::string host;                       // the name the peer certificate must carry
    std::function<void(const uint8_t*, size_t)> on_application_data;
    std::function<size_t(const uint8_t*, size_t)> write_transport;  // returns the bytes it took
    std::function<void(bool)> on_handshake_done;
  };

  // Null for a version outside the table or when the library objects cannot be made.
  static std::shared_ptr<SslEngine> Create(const Config& config);

  virtual ~SslEngine() = default;
  // Starts or continues the handshake; true while it progresses.
  virtual bool Handshake() = 0;
  virtual void OnTransportData(const uint8_t* data, size_t len) = 0;
  // Bytes accepted, negative on failure, -1 before the handshake has completed.
  virtual int64_t WriteApplicationData(const uint8_t* data, size_t len) = 0;
};

// Splits incoming bytes into records and tells the handshake outcome. Failure (a plaintext fatal alert, a record
// longer than a peer may send, a full queue, a refused handshake) is sticky: every later input reports handshake
// done with false again and its bytes are dropped.
class SslEngineBase : public SslEngine {
 public:
  explicit SslEngineBase(const Config& config);

  bool Handshake() override { return BeginHandshake(); }
  void OnTransportData(const uint8_t* data, size_t len) override;
  int64_t WriteApplicationData(const uint8_t* data, size_t len) override { return WriteDecryptedData(data, len); }

  virtual bool BeginHandshake() { return false; }
  virtual void OnHandshakeBlockAvailable() {}
  virtual void OnEncryptedDataAvailable() {}
  virtual int64_t WriteDecryptedData(const uint8_t*, size_t) { return -1; }

 protected:
  void Fail();
  bool failed() const { return failed_; }

  std::function<void(const uint8_t*, size_t)> on_application_data_;
  std::function<size_t(const uint8_t*, size_t)> write_transport_;
  std::function<void(bool)> on_handshake_done_;
  std::shared_ptr<TlsCache> cache_;
  bool handshake_complete_ = false;

 private:
  bool failed_ = false;
};

class SslEngineGeneric : public SslEngineBase {
 public:
  SslEngineGeneric(const Config& config, SSL_CTX* ctx, SSL* ssl);
  ~SslEngineGeneric() override;
  SslEngineGeneric(const SslEngineGeneric&) = delete;
  SslEngineGeneric& operator=(const SslEngineGeneric&) = delete;

  bool BeginHandshake() override;
  void OnHandshakeBlockAvailable() override { ContinueHandshake(); }
  void OnEncryptedDataAvailable() override { ContinueHandshake(); }
  int64_t WriteDecryptedData(const uint8_t* data, size_t len) override;

  // The transport binding's ends: the library reads raw records and writes records to send.
  int ReadTransport(uint8_t* out, size_t len);
  int WriteTransport(const uint8_t* data, size_t len);
  // Makes the binding; without it the engine cannot move records.
  void AttachBinding();

 private:
  int ContinueHandshake();

  SSL_CTX* ctx_;
  SSL* ssl_;
  std::vector<uint8_t> read_buffer_;
};

}  // namespace kelto::utils::crypto::internal

struct rte_ssl_engine_s {
  std::shared_ptr<kelto::utils::crypto::internal::SslEngine> engine;
  void (*on_data)(rte_ssl_engine_t* engine, const uint8_t* data, size_t len);
  size_t (*on_write)(rte_ssl_engine_t* engine, const uint8_t* data, size_t len);
  void (*on_handshake)(rte_ssl_engine_t* engine, int32_t ok);
  void* user_data;
};
