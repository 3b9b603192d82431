/*
 * Runs the server side of a TLS connection entirely in memory. Feed puts client bytes into in_,
 * and Drive advances the handshake and then decrypts application data into received_. Whatever the
 * library wants to send gathers in out_ until TakeOutput collects it, so the caller must carry
 * bytes both ways, also after Send. Once failed_ is set, Drive does nothing more.
 */
#include "testing/engine/tls_memory_server.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>

namespace kelto::testing {
namespace {

// Clients put these two values in the suite list as signals; they name no cipher, so OnClientHello
// skips them.
constexpr uint16_t kRenegotiationInfoScsv = 0x00ff;
constexpr uint16_t kFallbackScsv = 0x5600;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "TLS memory server: %s failed\n", what);
  std::abort();
}

}  // namespace

TlsMemoryServer::TlsMemoryServer(const Options& options) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) Die("context");
  BIO* cert_bio = BIO_new_mem_buf(options.leaf.cert_pem.data(), static_cast<int>(options.leaf.cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(options.leaf.key_pem.data(), static_cast<int>(options.leaf.key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx_, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, key) != 1) {
    Die("server certificate");
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  // Equal limits pin the connection to a single protocol version.
  SSL_CTX_set_min_proto_version(ctx_, options.min_version);
  SSL_CTX_set_max_proto_version(ctx_, options.max_version);
  // The callback keeps this pointer, so the object must stay at its address while the context
  // lives.
  SSL_CTX_set_client_hello_cb(ctx_, &TlsMemoryServer::OnClientHello, this);
  ssl_ = SSL_new(ctx_);
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  if (ssl_ == nullptr || in_ == nullptr || out_ == nullptr) Die("connection");
  // The connection now owns both BIOs, which is why the destructor frees only the connection and
  // the context.
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_accept_state(ssl_);
}

TlsMemoryServer::~TlsMemoryServer() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

int TlsMemoryServer::OnClientHello(SSL* ssl, int*, void* arg) {
  auto* self = static_cast<TlsMemoryServer*>(arg);
  const unsigned char* suites = nullptr;
  size_t len = SSL_client_hello_get0_ciphers(ssl, &suites);
  self->offered_suites_.clear();
  for (size_t i = 0; i + 1 < len; i += 2) {
    // Suites are two bytes each, high byte first: 0xc0 0x2f becomes 0xc02f.
    uint16_t suite = static_cast<uint16_t>(suites[i] << 8 | suites[i + 1]);
    if (suite != kRenegotiationInfoScsv && suite != kFallbackScsv) self->offered_suites_.push_back(suite);
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

void TlsMemoryServer::Feed(const uint8_t* data, size_t len) {
  // Drive runs even for empty input, so an empty Feed can still move the connection on.
  if (len > 0) BIO_write(in_, data, static_cast<int>(len));
  Drive();
}

void TlsMemoryServer::Drive() {
  if (failed_) return;
  // SSL_get_error also looks at the thread's error queue, so old entries must go before each TLS
  // call.
  ERR_clear_error();
  if (!handshake_done_) {
    int result = SSL_do_handshake(ssl_);
    if (result == 1) {
      handshake_done_ = true;
    } else {
      int error = SSL_get_error(ssl_, result);
      // An empty memory BIO reports a wish to read, meaning more client bytes are needed. Anything
      // else is final.
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) failed_ = true;
      return;
    }
  }
  // 16384 bytes is the largest plaintext of one TLS record, so a single read can take a whole one.
  char buffer[16384];
  for (;;) {
    ERR_clear_error();
    int read = SSL_read(ssl_, buffer, sizeof buffer);
    if (read <= 0) {
      int error = SSL_get_error(ssl_, read);
      // An orderly close by the client also lands here and sets failed_.
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) failed_ = true;
      return;
    }
    received_.append(buffer, static_cast<size_t>(read));
  }
}

std::string TlsMemoryServer::server_name() const {
  const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
  return name == nullptr ? std::string() : name;
}

std::string TlsMemoryServer::TakeOutput() {
  std::string bytes;
  char buffer[4096];
  int read = 0;
  while ((read = BIO_read(out_, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(read));
  return bytes;
}

// The encrypted record goes to out_; the client sees it only after TakeOutput.
bool TlsMemoryServer::Send(const std::string& data) {
  if (!handshake_done_) return false;
  ERR_clear_error();
  return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
}

}  // namespace kelto::testing
