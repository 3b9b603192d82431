#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "engine/utils/crypto/rte_crypto.h"

namespace kelto {
namespace utils {
namespace crypto {

// Owning wrapper over the C TLS engine, its callbacks turned into functions.
class SslEngine {
 public:
  struct Config {
    int32_t client = 1;
    int32_t min_version = RTE_SSL_VERSION_SSL3;
    int32_t max_version = RTE_SSL_VERSION_TLS1_2;
    std::vector<std::string> cipher_suites;
    std::list<std::string> cert_names;
    std::string host;
    std::function<void(const uint8_t*, size_t)> on_application_data;
    std::function<size_t(const uint8_t*, size_t)> transport_write;
    std::function<void(bool)> on_handshake_done;
  };

  // Empty when no engine could be made.
  static std::shared_ptr<SslEngine> Create(const Config& config);
  SslEngine(rte_ssl_engine_t* handle, const Config& config) : handle_(handle), config_(config) {}
  ~SslEngine();
  SslEngine(const SslEngine&) = delete;
  SslEngine& operator=(const SslEngine&) = delete;

  bool Handshake();
  void OnTransportData(const char* data, size_t len);
  int64_t WriteApplicationData(const char* data, size_t len);

 private:
  rte_ssl_engine_t* handle_;
  Config config_;
};

}  // namespace crypto
}  // namespace utils

namespace transport {

class ITlsHandlerObserver {
 public:
  virtual ~ITlsHandlerObserver() = default;
  virtual void OnTlsConnect(bool connected) = 0;
  virtual void OnDecryptedData(const char* data, size_t len) = 0;
  // TLS records to write; the number of bytes taken.
  virtual int OnEncryptedData(const char* data, size_t len) = 0;
};

// The TLS client of a TCP transport, over memory.
class TlsHandler {
 public:
  enum State : uint32_t { kDisconnected = 0, kConnecting = 1, kConnected = 2, kBroken = 3 };

  explicit TlsHandler(ITlsHandlerObserver* observer) : observer_(observer) {}
  virtual bool Initialize(const std::string& host, const std::list<std::string>& cert_names);
  virtual bool Connect();
  // `len` when the engine took the bytes, 0 without an engine or while disconnected.
  virtual int ReceiveData(const char* data, size_t len);
  // Plaintext bytes taken; 0 unless connected.
  virtual int SendData(const char* data, size_t len);
  virtual bool IsConnected() const { return state_ == kConnected; }
  virtual bool IsConnecting() const { return state_ == kConnecting; }
  virtual bool IsDisconnected() const { return state_ == kDisconnected; }
  virtual bool IsBroken() const { return state_ == kBroken; }
  virtual ~TlsHandler() { Free(); }

 private:
  void Free();
  void OnApplicationData(const uint8_t* data, size_t len);
  size_t TransportWrite(const uint8_t* data, size_t len);
  void OnHandshakeDone(bool ok);

  ITlsHandlerObserver* observer_;
  uint32_t state_ = kDisconnected;
  std::shared_ptr<utils::crypto::SslEngine> engine_;
};

}  // namespace transport
}  // namespace kelto
