/*
 * Runs a TLS session over memory, leaving the socket to an observer. Initialize must come first to
 * build the engine, then Connect starts the handshake. Received records go in through ReceiveData
 * and plaintext through SendData, while the engine hands back decrypted data, records to write and
 * the handshake result through callbacks that end at the observer.
 */
#include "engine/transport/tls_handler.h"

namespace kelto {
namespace utils {
namespace crypto {

namespace {

// The callbacks test the result for null, since the wrapper is attached only after the engine has
// been created.
SslEngine* Wrapper(rte_ssl_engine_t* engine) { return static_cast<SslEngine*>(rte_ssl_engine_get_user_data(engine)); }

}  // namespace

std::shared_ptr<SslEngine> SslEngine::Create(const Config& config) {
  std::vector<const char*> ciphers, certs;
  for (auto& name : config.cipher_suites) ciphers.push_back(name.c_str());
  for (auto& name : config.cert_names) certs.push_back(name.c_str());
  rte_ssl_engine_config_t c{};
  c.client = config.client;
  c.min_version = config.min_version;
  c.max_version = config.max_version;
  c.cipher_names = ciphers.empty() ? nullptr : ciphers.data();
  c.cipher_count = static_cast<int32_t>(ciphers.size());
  c.cert_names = certs.empty() ? nullptr : certs.data();
  c.cert_count = static_cast<int32_t>(certs.size());
  c.host = config.host.empty() ? nullptr : config.host.c_str();
  // The C callbacks capture nothing, as a lambda must to become a plain function pointer, so each
  // finds its wrapper through the engine's user data.
  c.on_data = [](rte_ssl_engine_t* engine, const uint8_t* data, size_t len) {
    SslEngine* self = Wrapper(engine);
    if (self && data && len && self->config_.on_application_data) self->config_.on_application_data(data, len);
  };
  c.on_write = [](rte_ssl_engine_t* engine, const uint8_t* data, size_t len) -> size_t {
    SslEngine* self = Wrapper(engine);
    if (!self || !data || !len || !self->config_.transport_write) return 0;
    return self->config_.transport_write(data, len);
  };
  c.on_handshake = [](rte_ssl_engine_t* engine, int32_t ok) {
    SslEngine* self = Wrapper(engine);
    if (self && self->config_.on_handshake_done) self->config_.on_handshake_done(ok != 0);
  };
  rte_ssl_engine_t* handle = rte_ssl_engine_create(&c);
  if (!handle) return nullptr;
  auto engine = std::make_shared<SslEngine>(handle, config);
  // A bare pointer, so the engine does not keep its own wrapper alive. It must be set before
  // Handshake, or the callbacks would find no wrapper.
  rte_ssl_engine_set_user_data(handle, engine.get());
  return engine;
}

SslEngine::~SslEngine() { rte_ssl_engine_destroy(handle_); }

bool SslEngine::Handshake() { return rte_ssl_engine_handshake(handle_) != 0; }

void SslEngine::OnTransportData(const char* data, size_t len) {
  rte_ssl_engine_on_io_read(handle_, reinterpret_cast<const uint8_t*>(data), len);
}

int64_t SslEngine::WriteApplicationData(const char* data, size_t len) {
  return rte_ssl_engine_engine_write(handle_, reinterpret_cast<const uint8_t*>(data), len);
}

}  // namespace crypto
}  // namespace utils

namespace transport {

void TlsHandler::Free() {
  engine_.reset();
  state_ = kDisconnected;
}

bool TlsHandler::Initialize(const std::string& host, const std::list<std::string>& cert_names) {
  Free();
  utils::crypto::SslEngine::Config config;
  config.host = host;
  config.cert_names = cert_names;
  config.on_application_data = [this](const uint8_t* data, size_t len) { OnApplicationData(data, len); };
  config.transport_write = [this](const uint8_t* data, size_t len) { return TransportWrite(data, len); };
  config.on_handshake_done = [this](bool ok) { OnHandshakeDone(ok); };
  engine_ = utils::crypto::SslEngine::Create(config);
  return engine_ != nullptr;
}

bool TlsHandler::Connect() {
  // One attempt per Initialize: after success or failure the state is no longer kDisconnected, and
  // only Free, which Initialize calls, sets it back.
  if (!engine_ || state_ != kDisconnected) return false;
  // Set before the handshake starts, so that a result reported during the call is not overwritten
  // with kConnecting.
  state_ = kConnecting;
  // Keeps the engine alive should a callback end the handler's owner's interest in it.
  auto engine = engine_;
  engine->Handshake();
  return true;
}

int TlsHandler::ReceiveData(const char* data, size_t len) {
  // Bytes are accepted while connecting too, because the handshake itself needs the peer's
  // records.
  if (!engine_ || state_ == kDisconnected) return 0;
  auto engine = engine_;
  engine->OnTransportData(data, len);
  return static_cast<int>(len);
}

int TlsHandler::SendData(const char* data, size_t len) {
  if (!engine_ || state_ != kConnected) return 0;
  auto engine = engine_;
  return static_cast<int>(engine->WriteApplicationData(data, len));
}

void TlsHandler::OnApplicationData(const uint8_t* data, size_t len) {
  if (observer_) observer_->OnDecryptedData(reinterpret_cast<const char*>(data), len);
}

size_t TlsHandler::TransportWrite(const uint8_t* data, size_t len) {
  if (!observer_) return static_cast<size_t>(-1);
  // A negative result keeps its value through the casts: with a 64-bit size_t, -14 becomes 2^64 -
  // 14, which reads as -14 again when taken as signed.
  return static_cast<size_t>(static_cast<int64_t>(observer_->OnEncryptedData(reinterpret_cast<const char*>(data), len)));
}

void TlsHandler::OnHandshakeDone(bool ok) {
  // The state changes before the observer hears of it, so SendData called from inside
  // OnTlsConnect(true) already passes its kConnected check.
  state_ = ok ? kConnected : kBroken;
  if (observer_) observer_->OnTlsConnect(ok);
}

}  // namespace transport
}  // namespace kelto
