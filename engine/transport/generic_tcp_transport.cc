/*
 * Wraps an inner TCP transport and, when asked, runs TLS over it, giving its observer the
 * connection result and plain data. Outgoing bytes pass through the TLS handler and return via
 * OnEncryptedData to the inner transport; incoming bytes go through OnData, the handler and
 * OnDecryptedData into a stream buffer that calls the observer. RegisterTransport has to supply
 * the inner transport before connecting or sending can succeed.
 */
#include "engine/transport/generic_tcp_transport.h"

namespace kelto {
namespace transport {

namespace {
// Lets RemoteAddress return a reference that outlives the call when there is no inner transport.
const commons::ip::sockaddr_t kNoAddress{};
}  // namespace

GenericTcpTransport::GenericTcpTransport(INetworkTransportObserver* observer, bool use_tls,
                                         const std::string& server_name, const std::list<std::string>& cert_names)
    : observer_(observer), server_name_(server_name), use_tls_(use_tls), cert_names_(cert_names) {}

GenericTcpTransport::~GenericTcpTransport() {
  cert_names_.clear();
  stream_.reset();
  // The TLS handler is released before the inner transport, since its output goes out through
  // inner_.
  tls_.reset();
  inner_.reset();
}

void GenericTcpTransport::RegisterTransport(NetworkTransportPtr& inner) { inner_ = std::move(inner); }

bool GenericTcpTransport::Connect(const commons::ip::sockaddr_t& remote) { return inner_ && inner_->Connect(remote); }

bool GenericTcpTransport::Connect(const commons::ip::sockaddr_t& remote, const std::vector<uint8_t>& early_data) {
  return inner_ && inner_->Connect(remote, early_data);
}

int GenericTcpTransport::SendMessage(const commons::packet& msg) {
  commons::packer p;
  msg.pack(p);
  return SendBuffer(p.data(), p.length());
}

int GenericTcpTransport::SendBuffer(const char* data, size_t len) {
  if (!IsConnected()) return -14;
  if (!tls_) return inner_->SendBuffer(data, len);
  DestroyGuard<GenericTcpTransport> guard(this);
  const int taken = tls_->SendData(data, len);
  // Taking only part counts as failure: 60 of 100 bytes gives the TLS error and -14. Success is 0,
  // not a byte count.
  if (taken < 0 || static_cast<size_t>(taken) != len) {
    if (observer_) observer_->OnError(this, kTransportErrorTlsEncrypt);
    return -14;
  }
  return 0;
}

void GenericTcpTransport::SetTimeout(uint32_t timeout) {
  if (inner_) inner_->SetTimeout(timeout);
}

bool GenericTcpTransport::IsConnected() const {
  if (!inner_ || !inner_->IsConnected()) return false;
  return !tls_ || tls_->IsConnected();
}

const commons::ip::sockaddr_t& GenericTcpTransport::RemoteAddress() const {
  return inner_ ? inner_->RemoteAddress() : kNoAddress;
}

TransportType GenericTcpTransport::Type() const { return inner_ ? inner_->Type() : kTransportTcp; }

void GenericTcpTransport::OnConnect(INetworkTransport*, bool connected) {
  DestroyGuard<GenericTcpTransport> guard(this);
  // With TLS a TCP success is held back until OnTlsConnect; a TCP failure is reported at once.
  if (connected && use_tls_) {
    tls_ = std::make_unique<TlsHandler>(this);
    tls_->Initialize(server_name_, cert_names_);
    tls_->Connect();
    return;
  }
  OnConnectionOutcome(connected);
}

void GenericTcpTransport::OnTlsConnect(bool connected) {
  DestroyGuard<GenericTcpTransport> guard(this);
  OnConnectionOutcome(connected);
}

void GenericTcpTransport::OnConnectionOutcome(bool connected) {
  // Created once, before the observer hears of success, so it is ready for data that follows.
  if (connected && !stream_) {
    stream_ = std::make_unique<commons::stream_buffer>(
        [this](const char* data, size_t len) {
          return observer_ ? observer_->OnData(this, data, len) : static_cast<int>(len);
        },
        kStreamCapacity);
  }
  if (observer_) observer_->OnConnect(this, connected);
}

void GenericTcpTransport::OnError(INetworkTransport*, TransportErrorType err) {
  DestroyGuard<GenericTcpTransport> guard(this);
  if (observer_) observer_->OnError(this, err);
}

int GenericTcpTransport::OnData(INetworkTransport*, const char* data, size_t len) {
  DestroyGuard<GenericTcpTransport> guard(this);
  if (tls_) {
    tls_->ReceiveData(data, len);
  } else if (stream_) {
    stream_->receive(data, len);
  }
  return static_cast<int>(len);
}

void GenericTcpTransport::OnDecryptedData(const char* data, size_t len) {
  DestroyGuard<GenericTcpTransport> guard(this);
  if (stream_) stream_->receive(data, len);
}

int GenericTcpTransport::OnEncryptedData(const char* data, size_t len) {
  if (!inner_ || !inner_->IsConnected()) return -14;
  // Turns the inner transport's 0 for success into the byte count, so 50 bytes sent return 50.
  return inner_->SendBuffer(data, len) != 0 ? -14 : static_cast<int>(len);
}

}  // namespace transport
}  // namespace kelto
