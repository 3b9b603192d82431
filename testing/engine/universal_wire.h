#pragma once

#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "engine/transport/kut_network_universal.h"
#include "engine/transport/transport_delegate.h"

namespace kelto::testing {

// Carries datagrams between two universal networks back to back, each on a
// later turn of the facility's loop, so a nested kut session runs with real
// handshakes and bytes and no socket. A target is read through a pointer, so it
// may be set after the sender is made, and a null target drops the datagram.
class UniversalWire {
 public:
  explicit UniversalWire(std::shared_ptr<transport::TransportDelegateInterface> delegate)
      : delegate_(std::move(delegate)) {}
  transport::KutNetworkUniversal::Sender SenderTo(transport::KutNetworkUniversal **target);
  static transport::KutNetworkUniversal::Receiver Identity();

 private:
  void Flush();

  std::shared_ptr<transport::TransportDelegateInterface> delegate_;
  std::deque<std::pair<transport::KutNetworkUniversal **, std::string>> queue_;
  std::unique_ptr<transport::TimerInterface> timer_;
};

}  // namespace kelto::testing
