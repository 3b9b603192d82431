#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace kelto::testing {

// The receive and send buffer the loopback sockets ask of the kernel. Its default (about 200 KiB on Linux) holds
// well under a millisecond of a fast sender's datagrams, so a receiver that is briefly busy loses some: losses the
// path never made, which a transfer then pays for with resends and congestion cuts.
constexpr int kDefaultUdpSocketBufferBytes = 4 * 1024 * 1024;

// A non-blocking UDP socket bound to 127.0.0.1 on an ephemeral port (written to *port), or -1. Both its buffers are
// asked to be `buffer_bytes` (0 keeps the kernel's default); the kernel may grant less.
int OpenLoopbackUdpSocket(uint16_t* port, int buffer_bytes = kDefaultUdpSocketBufferBytes);

// The buffer sizes as the kernel reports them (Linux reports twice what it reserves for payload).
struct UdpSocketBuffers {
  int receive = 0;
  int send = 0;
};
UdpSocketBuffers GrantedBuffers(int fd);

// Datagrams the kernel dropped at the receive queue of the UDP socket bound to 127.0.0.1:port, from
// /proc/net/udp; 0 when that cannot be read.
uint64_t SocketReceiveDrops(uint16_t port);

// Points message i of a recvmmsg burst at buffers[i] (slot bytes) and at from[i] for its source. Run before every
// call: the kernel rewrites the headers it fills.
template <typename Address>
void PrepareBurst(mmsghdr* messages, iovec* slots, Address* from, char* const* buffers, size_t slot, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    slots[i] = {buffers[i], slot};
    messages[i] = {};
    messages[i].msg_hdr.msg_name = &from[i];
    messages[i].msg_hdr.msg_namelen = sizeof(from[i]);
    messages[i].msg_hdr.msg_iov = &slots[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
}

}  // namespace kelto::testing
