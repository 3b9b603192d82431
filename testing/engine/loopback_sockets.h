#pragma once

// Loopback sockets for the engine peers, tests and benchmarks, on 127.0.0.1 ephemeral ports.

#include <atomic>
#include <cstdint>

namespace kelto {
namespace testing {

// A UDP socket bound to 127.0.0.1; its port goes to `port` when given.
int bind_loopback(uint16_t* port);
// A UDP socket bound to 127.0.0.1:port, or -1 when that number is taken.
int bind_loopback_at(uint16_t port);
// A listening TCP socket on 127.0.0.1.
int listen_loopback(uint16_t* port);
// A port of the type (SOCK_DGRAM or SOCK_STREAM) that was free a moment ago: bound, then closed.
uint16_t unused_loopback_port(int type);
// Polls the socket in slices of `slice_ms` until it is readable (true) or `running` turns false.
bool wait_readable(int fd, const std::atomic<bool>& running, int slice_ms);

}  // namespace testing
}  // namespace kelto
