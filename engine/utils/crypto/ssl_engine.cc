/*
 * Runs TLS through OpenSSL without a socket. SslEngine::Create builds the library objects from the
 * configuration, and AttachBinding gives them a custom BIO that leads back to the engine. Received
 * bytes go through OnTransportData into the record cache; each complete record triggers
 * ContinueHandshake, where the library pulls the record out again through BindingRead and sends
 * its own through BindingWrite. The same step finishes the handshake and later delivers decrypted
 * data, so application writes are refused until it has reported success. The C functions at the
 * end wrap an engine in a handle and turn its callbacks into plain function pointers.
 */
#include "engine/utils/crypto/ssl_engine.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/utils/crypto/certificate.h"
#include "engine/utils/crypto/cipher_suites.h"
#include "engine/utils/crypto/default_anchors.h"

namespace kelto::utils::crypto::internal {
namespace {

// Indexed by the RTE_SSL_VERSION_ values 0 to 4, so the order here must match that enum.
constexpr int kVersions[] = {SSL3_VERSION, TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION};
// Older versions are refused whatever the configuration asks.
constexpr int kLowestVersion = TLS1_2_VERSION;
// 2^14 bytes is the largest plaintext of one TLS record, so a single SSL_read can empty any
// record.
constexpr size_t kReadBufferSize = 16384;

// Guards the lookups in kVersions; the number comes from the caller and may be negative.
bool InVersionTable(int32_t version) { return version >= 0 && version < static_cast<int32_t>(std::size(kVersions)); }

// Only the parse result matters. The buffer has 16 bytes because an IPv6 address fills all of
// them; IPv4 uses 4.
bool IsIpLiteral(const std::string& host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// The pointer is borrowed: the engine owns the SSL object, which owns the BIO, so the BIO never
// outlives its engine.
SslEngineGeneric* EngineOf(BIO* bio) { return static_cast<SslEngineGeneric*>(BIO_get_data(bio)); }

// Retry marks stay on a BIO between calls, so they are cleared first; a stale one would make a
// hard failure look like "try again".
int BindingWrite(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  SslEngineGeneric* engine = EngineOf(bio);
  if (engine == nullptr || data == nullptr || len <= 0) return -1;
  return engine->WriteTransport(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len));
}

int BindingRead(BIO* bio, char* out, int len) {
  BIO_clear_retry_flags(bio);
  SslEngineGeneric* engine = EngineOf(bio);
  if (engine == nullptr || out == nullptr || len <= 0) return -1;
  int copied = engine->ReadTransport(reinterpret_cast<uint8_t*>(out), static_cast<size_t>(len));
  if (copied > 0) return copied;
  // An empty queue means "more later": without the retry mark the library takes it for the end of the stream.
  BIO_set_retry_read(bio);
  return -1;
}

int BindingPuts(BIO* bio, const char* text) {
  return BindingWrite(bio, text, static_cast<int>(std::min<size_t>(std::strlen(text) + 1, INT_MAX)));
}

// Only a flush is answered: the library asks other controls (kernel offload, end of stream) and must hear "no".
long BindingControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// Nothing to allocate here: AttachBinding stores the engine and marks the BIO as initialised after
// BIO_new returns.
int BindingCreate(BIO*) { return 1; }

// The BIO does not own the engine, so there is nothing to release.
int BindingDestroy(BIO*) { return 1; }

// One method table for every engine: each new table would use up one of the library's few type numbers.
BIO_METHOD* BindingMethod() {
  // A static local is initialised once even when several threads get here first. A failed creation
  // is remembered as null too.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelto tls transport");
    if (made == nullptr) return made;
    BIO_meth_set_write(made, BindingWrite);
    BIO_meth_set_read(made, BindingRead);
    BIO_meth_set_puts(made, BindingPuts);
    BIO_meth_set_gets(made, BindingRead);
    BIO_meth_set_ctrl(made, BindingControl);
    BIO_meth_set_create(made, BindingCreate);
    BIO_meth_set_destroy(made, BindingDestroy);
    return made;
  }();
  return method;
}

// Trusts the named roots (and the library's default locations) and, as the client, names them as issuers.
void TrustNamedRoots(SSL_CTX* ctx, SSL* ssl, const std::vector<std::string>& configured) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  AddDefaultLocations(store);
  std::vector<std::string> names = configured.empty() ? Certificate::GetAllCerts() : configured;
  for (const std::string& name : names) {
    std::shared_ptr<Certificate> cert = Certificate::CreateByName(name);
    // A name without a certificate, or one whose DER does not parse, is skipped so that the
    // remaining roots still get added.
    if (!cert) continue;
    X509* x509 = ParseDer(cert->Export());
    if (x509 == nullptr) continue;
    X509_STORE_add_cert(store, x509);
    SSL_add_client_CA(ssl, x509);
    // The store holds its own reference and the CA list a copy of the name, so the local reference
    // must be dropped here.
    X509_free(x509);
  }
}

// Sets what the peer certificate must match. A literal address is checked against the
// certificate's IP entries and sends no server name, since that TLS extension carries DNS names
// only. With an empty host the chain is still verified, but no name is compared.
void ExpectHost(SSL* ssl, const std::string& host) {
  if (host.empty()) return;
  if (IsIpLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    return;
  }
  SSL_set1_host(ssl, host.c_str());
  SSL_set_tlsext_host_name(ssl, host.c_str());
}

}  // namespace

std::shared_ptr<SslEngine> SslEngine::Create(const Config& config) {
  if (!InVersionTable(config.min_version) || !InVersionTable(config.max_version)) return nullptr;
  OPENSSL_init_ssl(0, nullptr);
  SSL_CTX* ctx = SSL_CTX_new(config.client ? TLS_client_method() : TLS_server_method());
  if (ctx == nullptr) return nullptr;
  // Must come before SSL_new, which copies the verify mode from the context. The trust store is
  // different: it is reached through the context, so roots added later still count.
  if (config.client) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // Raises the lower bound to TLS 1.2. The default range of SSL3 to TLS 1.2 becomes max(0x0300,
  // 0x0303) = 0x0303 at the bottom and 0x0303 at the top, so only TLS 1.2 is offered.
  SSL_set_min_proto_version(ssl, std::max(kVersions[config.min_version], kLowestVersion));
  SSL_set_max_proto_version(ssl, kVersions[config.max_version]);
  if (config.client) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  // No names keeps the library's default list; a list with no usable name leaves it in place too.
  std::string cipher_list = LibraryCipherList(config.cipher_names);
  if (!cipher_list.empty()) SSL_set_cipher_list(ssl, cipher_list.c_str());
  if (config.client) {
    TrustNamedRoots(ctx, ssl, config.cert_names);
    ExpectHost(ssl, config.host);
  }
  // From here the engine owns ctx and ssl and frees them in its destructor; the earlier exit had
  // to free the context by hand.
  auto engine = std::make_shared<SslEngineGeneric>(config, ctx, ssl);
  engine->AttachBinding();
  return engine;
}

SslEngineBase::SslEngineBase(const Config& config)
    : on_application_data_(config.on_application_data),
      write_transport_(config.write_transport),
      on_handshake_done_(config.on_handshake_done),
      cache_(std::make_shared<TlsCache>()) {}

// The flag is set before the callback runs, so a handshake call made from inside it already sees
// the failure.
void SslEngineBase::Fail() {
  failed_ = true;
  if (on_handshake_done_) on_handshake_done_(false);
}

// Cuts the input into records and handles them one at a time, so the library has processed one
// before the next is queued. An unfinished record stays in the cache until a later call brings the
// rest. The loop relies on Write taking at least one byte each round.
void SslEngineBase::OnTransportData(const uint8_t* data, size_t len) {
  if (data == nullptr || len == 0) return;
  if (failed_) {
    Fail();
    return;
  }
  while (len > 0) {
    size_t taken = cache_->Write(data, len);
    data += taken;
    len -= taken;
    if (cache_->Oversized() || cache_->CurrentIsFatalAlert()) {
      Fail();
      return;
    }
    if (!cache_->Current().Complete()) continue;
    // Read before Queue, so that the choice below does not depend on what Queue leaves as the
    // current record.
    uint8_t content_type = cache_->Current().ContentType();
    if (!cache_->Queue(handshake_complete_)) {
      Fail();
      return;
    }
    // In TLS 1.3 encrypted handshake messages also carry the application data type, so this branch
    // must be able to advance the handshake as well.
    if (content_type == TlsCache::kApplicationData) {
      OnEncryptedDataAvailable();
    } else {
      OnHandshakeBlockAvailable();
    }
    if (failed_) return;
  }
}

SslEngineGeneric::SslEngineGeneric(const Config& config, SSL_CTX* ctx, SSL* ssl)
    : SslEngineBase(config), ctx_(ctx), ssl_(ssl), read_buffer_(kReadBufferSize) {}

// SSL_free also releases the BIO that SSL_set_bio handed over. The context is reference counted,
// and this drops the reference from SSL_CTX_new.
SslEngineGeneric::~SslEngineGeneric() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

void SslEngineGeneric::AttachBinding() {
  BIO_METHOD* method = BindingMethod();
  BIO* bio = method == nullptr ? nullptr : BIO_new(method);
  if (bio == nullptr) return;
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  // The same BIO serves both directions; passed twice like this, it costs one reference, which now
  // belongs to ssl_.
  SSL_set_bio(ssl_, bio, bio);
}

int SslEngineGeneric::ReadTransport(uint8_t* out, size_t len) {
  return static_cast<int>(cache_->Read(out, std::min<size_t>(len, INT_MAX), handshake_complete_));
}

int SslEngineGeneric::WriteTransport(const uint8_t* data, size_t len) {
  if (!write_transport_) return -1;
  // Capped at len, so a callback that reports too much cannot make the library count bytes it
  // never offered.
  return static_cast<int>(std::min<size_t>(write_transport_(data, len), len));
}

bool SslEngineGeneric::BeginHandshake() { return ssl_ != nullptr && ContinueHandshake() != 0; }

// Called for each queued record and for an explicit handshake. After completion SSL_do_handshake
// returns 1 at once, and the call serves to read one record's data. Returns 1 while things
// progress, including when more input is needed.
int SslEngineGeneric::ContinueHandshake() {
  if (failed()) return 0;
  // The library reads the thread's error queue to classify a result; errors left by earlier calls would mislead it.
  ERR_clear_error();
  int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    if (!handshake_complete_) {
      // Set before the callback, so the caller may already write application data from inside it.
      handshake_complete_ = true;
      cache_->OnHandshakeComplete();
      if (on_handshake_done_) on_handshake_done_(true);
    }
    // A negative result is normal here, for example when the record held no application data, and
    // counts as progress; only 0 yields 0.
    int read = SSL_read(ssl_, read_buffer_.data(), static_cast<int>(read_buffer_.size()));
    if (read > 0 && on_application_data_) on_application_data_(read_buffer_.data(), static_cast<size_t>(read));
    return read != 0 ? 1 : 0;
  }
  int error = SSL_get_error(ssl_, result);
  if (error == SSL_ERROR_WANT_READ) return 1;
  // A refused peer (certificate, host, protocol) ends the handshake; the caller hears it as handshake false.
  if (error != SSL_ERROR_WANT_WRITE && !handshake_complete_) Fail();
  return 0;
}

int64_t SslEngineGeneric::WriteDecryptedData(const uint8_t* data, size_t len) {
  if (!handshake_complete_) return -1;
  // SSL_write has no defined behaviour for zero bytes, so an empty write ends here with 0.
  if (data == nullptr || len == 0) return 0;
  ERR_clear_error();
  return SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(len, INT_MAX)));
}

}  // namespace kelto::utils::crypto::internal

using kelto::utils::crypto::internal::SslEngine;

namespace {

// Copies the strings, so the caller may free its arrays after the create call. Null entries are
// skipped.
std::vector<std::string> ListOf(const char** items, int32_t count) {
  std::vector<std::string> list;
  if (items == nullptr || count <= 0) return list;
  for (int32_t i = 0; i < count; ++i) {
    if (items[i] != nullptr) list.emplace_back(items[i]);
  }
  return list;
}

}  // namespace

// The callbacks capture the raw handle; that holds because the handle owns the engine in which
// they are stored. Without a configuration the engine is a client with the default version range.
rte_ssl_engine_t* rte_ssl_engine_create(const rte_ssl_engine_config_t* config) {
  auto* handle = new rte_ssl_engine_t{nullptr, nullptr, nullptr, nullptr, nullptr};
  SslEngine::Config engine_config;
  if (config != nullptr) {
    engine_config.client = config->client != 0;
    engine_config.min_version = config->min_version;
    engine_config.max_version = config->max_version;
    engine_config.cipher_names = ListOf(config->cipher_names, config->cipher_count);
    engine_config.cert_names = ListOf(config->cert_names, config->cert_count);
    engine_config.host = config->host == nullptr ? std::string() : config->host;
    handle->on_data = config->on_data;
    handle->on_write = config->on_write;
    handle->on_handshake = config->on_handshake;
  }
  engine_config.on_application_data = [handle](const uint8_t* data, size_t len) {
    if (handle->on_data != nullptr) handle->on_data(handle, data, len);
  };
  engine_config.write_transport = [handle](const uint8_t* data, size_t len) -> size_t {
    return handle->on_write == nullptr ? 0 : handle->on_write(handle, data, len);
  };
  engine_config.on_handshake_done = [handle](bool ok) {
    if (handle->on_handshake != nullptr) handle->on_handshake(handle, ok ? 1 : 0);
  };
  handle->engine = SslEngine::Create(engine_config);
  if (!handle->engine) {
    delete handle;
    return nullptr;
  }
  return handle;
}

// Must not be called from inside a callback: the engine's own methods are still running beneath it
// and would return into freed memory.
void rte_ssl_engine_destroy(rte_ssl_engine_t* engine) { delete engine; }

void rte_ssl_engine_set_user_data(rte_ssl_engine_t* engine, void* user_data) {
  if (engine != nullptr) engine->user_data = user_data;
}

void* rte_ssl_engine_get_user_data(rte_ssl_engine_t* engine) { return engine == nullptr ? nullptr : engine->user_data; }

int rte_ssl_engine_handshake(rte_ssl_engine_t* engine) { return engine != nullptr && engine->engine->Handshake(); }

// 1 means only that the handle was not null. A failed engine is reported through on_handshake.
int rte_ssl_engine_on_io_read(rte_ssl_engine_t* engine, const uint8_t* data, size_t len) {
  if (engine == nullptr) return 0;
  engine->engine->OnTransportData(data, len);
  return 1;
}

int64_t rte_ssl_engine_engine_write(rte_ssl_engine_t* engine, const uint8_t* data, size_t len) {
  return engine == nullptr ? 0 : engine->engine->WriteApplicationData(data, len);
}
