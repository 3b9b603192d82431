#pragma once

#include <cstdint>

#include "engine/kut/base/network_address.h"
#include "engine/runtime/commons/mem_slice.h"

namespace kelto::kut {

// Per-datagram send options, passed through to the network untouched.
using PacketOptions = uint32_t;

// A datagram network: sends datagrams and delivers every received one to the registered callback.
// Implemented by the transport framework; tests use their own.
class NetworkInterface {
 public:
  class EventCallback {
   public:
    virtual void OnPacketReceived(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                                  const memory::MemSliceSpan& datagram) = 0;
    virtual void OnPacketSent(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                              const memory::MemSliceSpan& datagram) = 0;
    virtual void OnWriteReady(NetworkInterface*) {}
    virtual ~EventCallback() = default;
  };

  // One callback; a later registration replaces the earlier one; null unregisters.
  virtual void RegisterEventCallback(EventCallback* callback) = 0;
  // Sends one datagram; true on success. The self address may be ignored.
  virtual bool SendBuffer(const NetworkAddress& self, const NetworkAddress& peer, memory::MemSliceSpan&& data) = 0;
  virtual bool SendBuffer(const NetworkAddress& peer, memory::MemSliceSpan&& data) = 0;
  virtual bool SendBufferWithOpt(const NetworkAddress& self, const NetworkAddress& peer, memory::MemSliceSpan&& data,
                                 PacketOptions options) = 0;
  virtual bool SendBufferWithOpt(const NetworkAddress& peer, memory::MemSliceSpan&& data, PacketOptions options) = 0;
  virtual ~NetworkInterface() = default;
};

}  // namespace kelto::kut
