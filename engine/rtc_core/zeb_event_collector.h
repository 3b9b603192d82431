#pragma once

#include <string>

#include "engine/rtc_core/zeb_signals.h"
#include "engine/transport/signal.h"

namespace kelto {
namespace zeb {

class IZebEvent;

// Turns each of the service's signals (and each network-type change) into report events and hands them at once to
// the facility's event reporter. Runs on the major worker, where the signals are emitted; no lock, no batching.
class ZebEventCollector : public has_slots<thread::st> {
 public:
  explicit ZebEventCollector(signal::SigCollection* signals);
  ~ZebEventCollector() override;
  ZebEventCollector(const ZebEventCollector&) = delete;
  ZebEventCollector& operator=(const ZebEventCollector&) = delete;

  void OnInitialized();
  void OnRenewToken(const std::string& token);
  void OnRenewTokenRes(int result);
  void OnPrivilegeWillExpire(const std::string& token);
  void OnApResponse(const signal::ApResponse& response);
  void OnClientLinkCreated(const signal::ClientLinkCreated& link);
  void OnConnectClient(const signal::ConnectClient& connect);
  void OnConnectServer(const signal::ConnectServer& connect);
  void OnConnectionClosed(const signal::GeneralInformation& info);
  void OnFirstPacketSent(const signal::GeneralInformation& info);
  void OnFirstPacketReceived(const signal::GeneralInformation& info);
  void OnQuit();
  void OnNetworkTypeChanged(bool, int, int);

 private:
  // Stamps the common fields (id, now, the instance id) and sends the event; dropped without a reporter.
  void Send(IZebEvent& event, int32_t id);

  signal::SigCollection* signals_;
  std::string last_client_connection_id_;
};

}  // namespace zeb
}  // namespace kelto
