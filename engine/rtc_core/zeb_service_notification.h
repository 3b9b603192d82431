#pragma once

#include <memory>
#include <string>

#include "engine/main/rtc_async_callback.h"
#include "engine/rtc_core/zeb_types.h"
#include "engine/transport/signal.h"

namespace kelto {
namespace zeb {
namespace signal {
class SigCollection;
}  // namespace signal

// Carries the service's events to the host's event handler: each signal writes an API log line on the major worker
// and posts the matching handler call to the callback worker, in emission order.
class ZebServiceNotification : public has_slots<thread::st> {
 public:
  ZebServiceNotification(const ZebServiceContext& context, signal::SigCollection* signals);
  ~ZebServiceNotification() override;

  void OnTokenPrivilegeWillExpire(const std::string& token);
  void OnNetworkTypeChanged(bool, int, int type);
  void OnConnectionStateChanged(int state, int reason);
  void OnAccelerationStart(int chain_id, const std::string& connection_id);
  void OnAccelerationStop(int chain_id, const std::string& connection_id, int reason);

 private:
  signal::SigCollection* signals_;
  IZebServiceEventHandler* handler_;
  std::shared_ptr<base::RtcAsyncCallback<IZebServiceEventHandler>> observers_;
};

}  // namespace zeb
}  // namespace kelto
