/*
 * Abstract outlet for datagrams made of memory slices, with per-packet options, which also reports
 * both addresses and whether writing is blocked, and lets the peer address change while the writer
 * stays in use.
 */
#pragma once

#include "engine/kut/base/network_address.h"
#include "engine/kut/network/network_interface.h"
#include "engine/runtime/commons/mem_slice.h"

namespace kelto::kut {

// Sends the connection's datagrams to its peer.
class PacketWriterInterface {
 public:
  virtual bool Write(memory::MemSliceSpan&& datagram, PacketOptions options) = 0;
  virtual const NetworkAddress& remote() const = 0;
  virtual const NetworkAddress& local() const = 0;
  virtual bool IsWriteBlocked() const = 0;
  virtual void UpdateRemoteAddress(const NetworkAddress& remote) = 0;
  virtual ~PacketWriterInterface() = default;
};

}  // namespace kelto::kut
