#pragma once

namespace quorvix {

// Installs the engine bridges (access-point client manager, report service and acceleration manager) as the core's
// makers.
void installEngineBridges();

}  // namespace quorvix
