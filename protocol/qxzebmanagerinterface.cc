/*
 * Keeps one shared manager pointer for the whole process in a function-local static, created on
 * first use and accessed atomically by getZebManager() and setZebManager().
 */
#include "protocol/qxzebmanagerinterface.h"

namespace quorvix {

std::shared_ptr<QXZebManagerInterface>& zebManagerSlot() {
  static std::shared_ptr<QXZebManagerInterface> slot;
  return slot;
}

std::shared_ptr<QXZebManagerInterface> getZebManager() {
  return std::atomic_load(&zebManagerSlot());
}

void setZebManager(std::shared_ptr<QXZebManagerInterface> manager) {
  std::atomic_store(&zebManagerSlot(), std::move(manager));
}

}  // namespace quorvix
