#pragma once

// Reaches the UDP server's receive step directly, as a spurious read notification would.

#include "engine/utils/net/udp_server.h"

namespace kelto {
namespace testing {

class UdpServerPeer {
 public:
  static void receive_now(commons::libevent::udp_server& server) { server.receive(server.get_socket_fd()); }
};

}  // namespace testing
}  // namespace kelto
