#pragma once

// Stands between the ZEB sockets of the local proxies and the edge client: keeps the table of connected sockets with
// the operation id the edge client gave each, admits new connects under a frequency window and a socket limit,
// routes socket operations to the edge client and its readiness notices back to the sockets. Runs on the major
// worker only; no locks.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "engine/rtc_core/zeb_parameter_collection.h"
#include "engine/rtc_core/zeb_signals.h"
#include "engine/rtc_core/zeb_time.h"
#include "engine/rtc_core/zeb_types.h"
#include "engine/transport/network_transport.h"
#include "engine/transport/signal.h"

namespace kelto {
namespace zeb {

class ZebClient;
class ZebSocket;

class ZebController : public has_slots<thread::st>, public base::ParameterHasSlots {
 public:
  static constexpr uint16_t kFrequencyWindowMs = 1000;
  static constexpr uint16_t kDefaultConnectsPerWindow = 100;
  static constexpr uint16_t kDefaultSocketsAtOnce = 1000;
  // Length of a request id with its NUL.
  static constexpr size_t kRequestIdBytes = 33;

  // Creates the edge client. `time` defaults to the engine's clock and timers.
  ZebController(const ZebServiceContext* context, const std::string& instance_id, signal::SigCollection* signals,
                ZebParameterCollection* parameters, ZebTime* time = nullptr);
  ~ZebController() override;
  ZebController(const ZebController&) = delete;
  ZebController& operator=(const ZebController&) = delete;

  ZebSocket* CreateSocket(ZebSocketType type);
  // kZebConnectStarted when the join started, else kZebAlreadyConnected, kZebTooFrequent or kZebTooManyConnections.
  // connection_id (33 bytes) gets the request id in any case.
  int Connect(ZebSocket* socket, char* connection_id, uint32_t chain_id, const ZebSocketOptions& options);
  // 0, or transport::kStreamRefused without a connection; the socket is destroyed in both cases.
  int Close(ZebSocket* socket);
  // The edge client's CloseWrite result, or transport::kStreamRefused without a connection.
  int CloseWrite(ZebSocket* socket);
  // The edge client's UnacknowledgedBytes, or transport::kStreamUnknown without a connection.
  int64_t UnacknowledgedBytes(ZebSocket* socket) const;
  // The edge client's results, or transport::kStreamUnknown without a connection.
  int SendBuffer(ZebSocket* socket, const char* data, uint32_t length);
  int ReadBuffer(ZebSocket* socket, char* buffer, uint32_t capacity);
  void RegisterOnReadCallback(ZebSocket* socket);
  bool GetOpidBySocket(uint64_t* opid, ZebSocket* socket) const;

  // From the edge client.
  void OnRead(uint64_t opid);
  void OnWrite(uint64_t opid);
  ZebSocket* GetSocketByOpid(uint64_t opid) const;

  void RenewToken(const std::string& token);
  void SetAppType(uint16_t type);

  ZebClient* client() const { return client_.get(); }
  const std::string& token() const { return token_; }

 private:
  void LoadLimitations();

  [[maybe_unused]] const ZebServiceContext* context_;
  signal::SigCollection* signals_;
  std::string instance_id_;
  std::string token_;
  ZebTime* time_;
  std::unique_ptr<ZebClient> client_;
  std::map<ZebSocket*, uint64_t> sockets_;
  // The same entries by operation id, so readiness notices need no scan.
  std::unordered_map<uint64_t, ZebSocket*> by_opid_;
  ZebParameterCollection* parameters_;
  std::list<uint64_t> connect_times_;
  uint16_t frequency_window_ms_ = kFrequencyWindowMs;
  uint16_t connects_per_window_ = kDefaultConnectsPerWindow;
  uint16_t sockets_at_once_ = kDefaultSocketsAtOnce;
};

}  // namespace zeb
}  // namespace kelto
