#pragma once

namespace quorvix {

// Installs the engine bridges (access-point client manager and report service) as the core's makers.
void installEngineBridges();

}  // namespace quorvix
