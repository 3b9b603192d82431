/*
 * Admits connects and translates between sockets and operation ids. Connect passes a new socket
 * through the window, the socket limit and the duplicate check in that order, then has the
 * client's Join supply the operation id. sockets_ turns a socket into its id for calls going down
 * to the client, and by_opid_ turns an id back into its socket for OnRead and OnWrite coming up.
 * Connect and Close must change both maps together. A socket goes through CreateSocket, Connect,
 * reads and writes, then Close, which frees it.
 */
#include "engine/rtc_core/zeb_controller.h"

#include <cstring>

#include "engine/main/base_context.h"
#include "engine/main/facility.h"
#include "engine/rtc_core/zeb_client.h"
#include "engine/rtc_core/zeb_socket.h"
#include "engine/utils/log/log_service.h"
#include "engine/utils/tools/device.h"

namespace kelto {
namespace zeb {

ZebController::ZebController(const ZebServiceContext* context, const std::string& instance_id,
                             signal::SigCollection* signals, ZebParameterCollection* parameters, ZebTime* time)
    : context_(context),
      signals_(signals),
      instance_id_(instance_id),
      token_(context != nullptr && context->token != nullptr ? context->token : ""),
      time_(time != nullptr ? time : &ZebTime::Engine()),
      parameters_(parameters) {
  // Built in the body because client_ is declared before parameters_: in the initializer list it
  // would be handed a parameters_ that has no value yet.
  client_ = std::make_unique<ZebClient>(*this, instance_id_, token_, signals_, parameters_, *time_);
  frequency_window_ms_ = kFrequencyWindowMs;
  connects_per_window_ = kDefaultConnectsPerWindow;
  sockets_at_once_ = kDefaultSocketsAtOnce;
  if (parameters_ != nullptr) {
    parameters_->app_type.connect(this, [this](const uint16_t& type) { SetAppType(type); }, false);
  }
}

// The tables are emptied before client_ goes, so a notice raised while it is torn down finds no
// socket and is only logged.
ZebController::~ZebController() {
  connect_times_.clear();
  sockets_.clear();
  by_opid_.clear();
  client_.reset();
  token_.clear();
  disconnectAll();
  has_slots<thread::st>::disconnect_all();
}

ZebSocket* ZebController::CreateSocket(ZebSocketType type) { return ZebSocket::CreateSocket(*this, type); }

void ZebController::LoadLimitations() {
  if (parameters_ == nullptr) return;
  // Zero keeps the limit in force and does not restore the default: 50 followed by 0 leaves 50.
  // The limits therefore stay above zero, which Connect relies on when it reads the front of
  // connect_times_.
  if (parameters_->connection_frequency.value() != 0) connects_per_window_ = parameters_->connection_frequency.value();
  if (parameters_->max_connections.value() != 0) sockets_at_once_ = parameters_->max_connections.value();
}

int ZebController::Connect(ZebSocket* socket, char* connection_id, uint32_t chain_id,
                           const ZebSocketOptions& options) {
  LoadLimitations();
  const uint64_t now = time_->NowMs();
  const std::string request_id = commons::uuid();
  if (connection_id != nullptr) std::memcpy(connection_id, request_id.c_str(), request_id.size() + 1);
  const int chain = static_cast<int>(chain_id);

  // A sliding window over the last accepted connects.
  if (connect_times_.size() >= connects_per_window_) {
    // With the limit at 100 and the oldest of 100 times at 5000, a connect at 6000 is refused
    // (1000 <= 1000), while one at 6001 drops that time and goes on.
    if (now - connect_times_.front() <= frequency_window_ms_) {
      commons::log(commons::kLogError, "[zeb-ctrl] too frequent invocation, abort connect operation");
      signals_->accelerationStop.emit(chain, request_id, kStopTooFrequent);
      return kZebTooFrequent;
    }
    connect_times_.pop_front();
  }
  // Recorded before the next two checks, so a connect they refuse still uses a place in the
  // window.
  connect_times_.push_back(now);

  if (sockets_.size() >= sockets_at_once_) {
    commons::log(commons::kLogError, "[zeb-ctrl] too many connections, abort connect operation");
    signals_->accelerationStop.emit(chain, request_id, kStopTooMany);
    return kZebTooManyConnections;
  }
  if (sockets_.count(socket) != 0) {
    commons::log(commons::kLogError, "[zeb-ctrl] socket %p already exist", static_cast<void*>(socket));
    signals_->accelerationStop.emit(chain, request_id, kStopDuplicate);
    return kZebAlreadyConnected;
  }
  uint64_t opid = ZebClient::kNoOpid;
  client_->Join(&opid, request_id, chain_id, socket->type(), options);
  // Entered only after Join returns, so a notice raised inside Join finds no socket. With kNoOpid
  // the socket still counts towards the limit until it is closed, but it stays out of by_opid_,
  // where sockets sharing that id would overwrite each other.
  sockets_[socket] = opid;
  if (opid != ZebClient::kNoOpid) by_opid_[opid] = socket;
  return kZebConnectStarted;
}

int ZebController::Close(ZebSocket* socket) {
  int result = 0;
  auto it = sockets_.find(socket);
  if (it != sockets_.end() && client_) {
    client_->Close(it->second);
  } else {
    commons::log(commons::kLogError, "[zeb-ctrl] socket not connect when close");
    result = transport::kStreamRefused;
  }
  if (it != sockets_.end()) {
    auto indexed = by_opid_.find(it->second);
    // Should the id have come to stand for another socket, that socket's entry survives.
    if (indexed != by_opid_.end() && indexed->second == socket) by_opid_.erase(indexed);
    sockets_.erase(it);
  }
  // Reached on both paths, so the caller must drop its pointer whatever the result.
  delete socket;
  return result;
}

int ZebController::CloseWrite(ZebSocket* socket) {
  auto it = sockets_.find(socket);
  if (it == sockets_.end() || !client_) {
    commons::log(commons::kLogError, "[zeb-ctrl] socket not connect when close write");
    return transport::kStreamRefused;
  }
  return client_->CloseWrite(it->second);
}

int64_t ZebController::UnacknowledgedBytes(ZebSocket* socket) const {
  auto it = sockets_.find(socket);
  if (it == sockets_.end() || !client_) return transport::kStreamUnknown;
  return client_->UnacknowledgedBytes(it->second);
}

int ZebController::SendBuffer(ZebSocket* socket, const char* data, uint32_t length) {
  auto it = sockets_.find(socket);
  if (it == sockets_.end()) {
    commons::log(commons::kLogError, "[zeb-ctrl] socket not connect when send buffer");
    return transport::kStreamUnknown;
  }
  // No check of client_ here: the destructor clears sockets_ before it resets client_, so an entry
  // that is found implies a client.
  return client_->SendMessage(it->second, data, length);
}

int ZebController::ReadBuffer(ZebSocket* socket, char* buffer, uint32_t capacity) {
  auto it = sockets_.find(socket);
  if (it == sockets_.end()) {
    commons::log(commons::kLogError, "[zeb-ctrl] socket not connect when read buffer");
    return transport::kStreamUnknown;
  }
  return client_->ReadBuffer(it->second, buffer, capacity);
}

void ZebController::RegisterOnReadCallback(ZebSocket* socket) {
  auto it = sockets_.find(socket);
  if (it == sockets_.end()) {
    commons::log(commons::kLogWarn, "[zeb-ctrl] socket not connect when register read callback");
    return;
  }
  client_->RegisterOnReadCallback(it->second);
}

bool ZebController::GetOpidBySocket(uint64_t* opid, ZebSocket* socket) const {
  auto it = sockets_.find(socket);
  if (it == sockets_.end()) return false;
  if (opid != nullptr) *opid = it->second;
  return true;
}

ZebSocket* ZebController::GetSocketByOpid(uint64_t opid) const {
  auto it = by_opid_.find(opid);
  return it == by_opid_.end() ? nullptr : it->second;
}

void ZebController::OnRead(uint64_t opid) {
  ZebSocket* socket = GetSocketByOpid(opid);
  if (socket == nullptr) {
    commons::log(commons::kLogWarn, "[zeb-ctrl] ddd socket is null when OnRead");
    return;
  }
  socket->OnRead();
}

void ZebController::OnWrite(uint64_t opid) {
  ZebSocket* socket = GetSocketByOpid(opid);
  if (socket == nullptr) {
    commons::log(commons::kLogWarn, "[zeb-ctrl] ddd socket is null when OnWrite");
    return;
  }
  socket->OnWrite();
}

void ZebController::RenewToken(const std::string& token) {
  token_ = token;
  if (client_) client_->RenewToken(token);
}

void ZebController::SetAppType(uint16_t type) {
  if (base::BaseContext* context = facility::GetBaseContext()) context->SetAppType(type);
}

}  // namespace zeb
}  // namespace kelto
