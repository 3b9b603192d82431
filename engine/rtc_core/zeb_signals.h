#pragma once

// The service's signals: the edge client and the controller publish on them, the event collector and the service
// notification listen. Single-threaded: created, connected and emitted on the major worker only.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/transport/signal.h"

namespace kelto {
namespace zeb {
namespace signal {

struct GeneralInformation {
  std::string request_id;
  int32_t vid = 0;
};

struct ApResponse {
  int32_t ec = 0;
  std::string server_ip;
  int32_t response_time = 0;
  std::vector<std::string> server_ip_list;
  std::string local_wan_ip;
  int32_t flag = 0;
};

struct ClientLinkCreated {
  std::string client_connection_id;
  int32_t ec = 0;
  int32_t response_time = 0;
  int64_t server_ts = 0;
  std::string server_ip;
  int32_t vid = 0;
  int32_t app_type = 0;
};

struct ConnectClient {
  std::string client_connection_id;
  int32_t response_time = 0;
  int64_t op_id = 0;
  int32_t chain_id = 0;
  std::string request_id;
  int32_t vid = 0;
};

struct ConnectServer {
  std::string server_connection_id;
  int32_t ec = 0;
  int32_t response_time = 0;
  int64_t server_ts = 0;
  int32_t chain_id = 0;
  std::string request_id;
  int32_t vid = 0;
};

struct ConnectionCounterData {
  uint64_t total_sent_bytes = 0;
  uint64_t total_received_bytes = 0;
  std::string request_id;
};

struct KutCounterData {
  uint64_t first = 0;
  uint64_t second = 0;
  uint64_t third = 0;
  uint64_t fourth = 0;
  std::string text;
};

template <class... Args>
using Signal = ::kelto::signal<::kelto::thread::st, Args...>;

class SigCollection {
 public:
  SigCollection() = default;
  SigCollection(const SigCollection&) = delete;
  SigCollection& operator=(const SigCollection&) = delete;

  Signal<> initialized;
  Signal<const std::string&> renewToken;
  Signal<const int> renewTokenRes;
  Signal<const std::string&> privilegeWillExpire;
  Signal<const ApResponse&> apResponse;
  Signal<const ClientLinkCreated&> clientLinkCreated;
  Signal<const ConnectClient&> connectClient;
  Signal<const ConnectServer&> connectServer;
  Signal<const GeneralInformation&> connectionClosed;
  Signal<const GeneralInformation&> firstPacketSent;
  Signal<const GeneralInformation&> firstPacketReceived;
  Signal<> quit;
  Signal<const std::vector<ConnectionCounterData>&> connectionCounters;
  Signal<const std::vector<KutCounterData>&> kutCounters;
  // (state, reason): values of ConnectionStateType and ConnectionStateChangedReasonType.
  Signal<int, int> connectionStateChanged;
  // (chain id, request id).
  Signal<int, const std::string&> accelerationStart;
  // (chain id, request id, reason): a value of AccelerationStopReasonType.
  Signal<int, const std::string&, int> accelerationStop;
};

}  // namespace signal
}  // namespace zeb
}  // namespace kelto
