/*
 * Declares the factories that hand out timers, UDP servers, TCP clients and SOCKS5 clients as
 * abstract transport interfaces, which keeps the implementing classes out of callers' sight.
 * Callbacks are moved in at creation, and the caller owns the object it gets.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/runtime/rte_runloop.h"
#include "engine/transport/shim/port_allocator.h"
#include "engine/transport/transport_delegate.h"

namespace kelto {
namespace transport {

// The default facility objects over the libevent shim. Without a run loop each answers every operation with its
// neutral result.
class TimerDefault {
 public:
  // Not running until Start().
  static std::unique_ptr<TimerInterface> Create(std::shared_ptr<LogInterface> log, rte_runloop_t* loop,
                                                std::function<void()>&& callback, unsigned int interval_ms,
                                                bool repeat);
};

class UdpServerDefault {
 public:
  // The allocator is shared with the new server, which has it before the caller can bind.
  static std::unique_ptr<UdpServerInterface> Create(std::shared_ptr<LogInterface> log, rte_runloop_t* loop,
                                                    std::shared_ptr<shim::port_allocator> allocator,
                                                    UdpServerCallback&& callback);
};

class TcpClientDefault {
 public:
  // The address and port name the remote peer and cannot be changed afterwards.
  static std::unique_ptr<TcpClientInterface> Create(std::shared_ptr<LogInterface> log, rte_runloop_t* loop,
                                                    const std::string& address, uint16_t port,
                                                    TcpClientCallback&& callback);
};

class Sock5ClientDefault {
 public:
  // Shared, unlike the others, because UdpServerInterface::set_proxy_server takes a shared
  // pointer.
  static std::shared_ptr<Sock5ClientInterface> Create(std::shared_ptr<LogInterface> log, rte_runloop_t* loop,
                                                      const std::string& address, uint16_t port);
};

}  // namespace transport
}  // namespace kelto
