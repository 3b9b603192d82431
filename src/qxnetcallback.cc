#include "src/qxnetcallback.h"

#include <utility>

namespace quorvix {

QXCallbackObserverHandle::~QXCallbackObserverHandle() {
  // Copies share the flag: destroying any of them switches every holder off.
  if (mEnabled) *mEnabled = false;
  mEnabled.reset();
}

QXNetCallback::QXNetCallback(const QXCallbackObserverHandle& owner, std::function<int32_t()> getState)
    : mEnabled(owner.mEnabled), mGetState(std::move(getState)) {}

int32_t QXNetCallback::getNetState() {
  if (!isOwnerAlive()) return 2;
  return mGetState();
}

bool QXNetCallback::isOwnerAlive() const { return mEnabled && *mEnabled; }

}  // namespace quorvix
