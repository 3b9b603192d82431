#include "src/qxnetcallback.h"

#include <utility>

#include "src/qxnetworklistener.h"

namespace quorvix {

namespace {
// What the core hears once the owner is gone.
constexpr int32_t kOwnerGone = QXNetworkListener::NETWORK_MOBILE;
}  // namespace

QXCallbackObserverHandle::~QXCallbackObserverHandle() {
  // Copies share the gate: destroying any of them switches every holder off.
  if (mEnabled) mEnabled->close("QXCallbackObserverHandle");
  mEnabled.reset();
}

QXNetCallback::QXNetCallback(const QXCallbackObserverHandle& owner, std::function<int32_t()> getState)
    : mEnabled(owner.mEnabled), mGetState(std::move(getState)) {}

int32_t QXNetCallback::getNetState() {
  QXCallGate::Call call(mEnabled);
  if (!call) return kOwnerGone;
  return mGetState();
}

bool QXNetCallback::isOwnerAlive() const { return mEnabled && mEnabled->isOpen(); }

}  // namespace quorvix
