#pragma once

#include <cstdint>

namespace kelto::testing {

// A non-blocking UDP socket bound to 127.0.0.1 on an ephemeral port (written to *port), or -1.
int OpenLoopbackUdpSocket(uint16_t* port);

}  // namespace kelto::testing
