/*
 * Turns the core's signals and the network monitor's change signal into tasks for the host's event
 * handler. The constructor connects a lambda per signal, and each lambda enters an On method that
 * opens a trace object, logs the arguments and posts a task. A task that needs arguments holds its
 * own copies, because the signal's references may be gone by the time it runs. The handler is
 * registered in the constructor and taken out in the destructor.
 */
#include "engine/rtc_core/zeb_service_notification.h"

#include "engine/main/base_context.h"
#include "engine/main/facility.h"
#include "engine/main/network_monitor.h"
#include "engine/rtc_core/zeb_signals.h"
#include "engine/rtc_core/zeb_text.h"
#include "engine/utils/log/api_logger.h"
#include "engine/utils/log/trace.h"
#include "engine/utils/thread/location.h"

namespace kelto {
namespace zeb {

namespace {

constexpr uint32_t kTraceCategory = 0x80000;

}  // namespace

// signals is used without a null check, so the caller must pass a live collection.
ZebServiceNotification::ZebServiceNotification(const ZebServiceContext& context, signal::SigCollection* signals)
    : signals_(signals), handler_(context.event_handler) {
  observers_ = base::RtcAsyncCallback<IZebServiceEventHandler>::Create();
  signals_->privilegeWillExpire.connect(this, [this](const std::string& token) { OnTokenPrivilegeWillExpire(token); });
  signals_->connectionStateChanged.connect(this, [this](int state, int reason) { OnConnectionStateChanged(state, reason); });
  signals_->accelerationStart.connect(
      this, [this](int chain_id, const std::string& id) { OnAccelerationStart(chain_id, id); });
  signals_->accelerationStop.connect(
      this, [this](int chain_id, const std::string& id, int reason) { OnAccelerationStop(chain_id, id, reason); });
  observers_->Register(handler_);
  base::BaseContext* base_context = facility::GetBaseContext();
  // The monitor is optional: without it the four core signals are still connected and just the
  // network event is missing.
  if (base_context != nullptr && base_context->network_monitor()) {
    base_context->network_monitor()->network_changed.connect(
        this, [this](bool changed, int previous, int type) { OnNetworkTypeChanged(changed, previous, type); });
  }
}

ZebServiceNotification::~ZebServiceNotification() {
  // observers_ is a shared pointer, so dropping this reference need not destroy the object; the
  // handler is therefore taken out first, by the same pointer that was registered.
  observers_->Unregister(handler_);
  observers_.reset();
}

void ZebServiceNotification::OnTokenPrivilegeWillExpire(const std::string& token) {
  utils::KL_Trace_Object trace(kTraceCategory, "OnTokenPrivilegeWillExpire");
  // The log gets the masked form: abcdefgh shows as abcd and four asterisks, and a token of four
  // characters or fewer as asterisks alone.
  utils::ApiLogger api(__PRETTY_FUNCTION__, this, "token:\"%s\"", MaskToken(token).c_str());
  observers_->Post(KL_FROM_HERE, [token](IZebServiceEventHandler* handler) {
    // The pointer belongs to the task's copy of the token, so a handler that needs the text later
    // must copy it.
    handler->OnTokenPrivilegeWillExpire(token.c_str());
  });
}

void ZebServiceNotification::OnNetworkTypeChanged(bool, int, int type) {
  utils::KL_Trace_Object trace(kTraceCategory, "OnNetworkTypeChanged");
  utils::ApiLogger api(__PRETTY_FUNCTION__, this, "type:%d", type);
  // The handler has no network operation: the task reaches no host call.
  observers_->Post(KL_FROM_HERE, [](IZebServiceEventHandler*) {});
}

void ZebServiceNotification::OnConnectionStateChanged(int state, int reason) {
  utils::KL_Trace_Object trace(kTraceCategory, "OnConnectionStateChanged");
  utils::ApiLogger api(__PRETTY_FUNCTION__, this, "state:%d, type:%d", state, reason);
  observers_->Post(KL_FROM_HERE, [state, reason](IZebServiceEventHandler* handler) {
    // The casts check no range, so emitters must send enum values: 3 and 2 arrive as
    // kConnectionStateConnected and kReasonJoinSucceeded.
    handler->OnConnectionStateChanged(static_cast<ConnectionStateType>(state),
                                      static_cast<ConnectionStateChangedReasonType>(reason));
  });
}

void ZebServiceNotification::OnAccelerationStart(int chain_id, const std::string& connection_id) {
  utils::KL_Trace_Object trace(kTraceCategory, "OnAccelerationStart");
  utils::ApiLogger api(__PRETTY_FUNCTION__, this, "chainId:%d, connectionId:%s", chain_id, connection_id.c_str());
  observers_->Post(KL_FROM_HERE, [chain_id, connection_id](IZebServiceEventHandler* handler) {
    handler->OnAccelerationStart(chain_id, connection_id.c_str());
  });
}

void ZebServiceNotification::OnAccelerationStop(int chain_id, const std::string& connection_id, int reason) {
  utils::KL_Trace_Object trace(kTraceCategory, "OnAccelerationStop");
  utils::ApiLogger api(__PRETTY_FUNCTION__, this, "chainId:%d, connectionId:%s, reason:%d", chain_id,
                       connection_id.c_str(), reason);
  observers_->Post(KL_FROM_HERE, [chain_id, connection_id, reason](IZebServiceEventHandler* handler) {
    // Reason 4, for example, arrives as kStopDuplicate.
    handler->OnAccelerationStop(chain_id, connection_id.c_str(), static_cast<AccelerationStopReasonType>(reason));
  });
}

}  // namespace zeb
}  // namespace kelto
