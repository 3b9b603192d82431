/*
 * Queues each datagram sent and passes the batch to its targets from a timer callback, so a sender
 * returns before its data is received.
 */
#include "testing/engine/universal_wire.h"

namespace kelto::testing {

transport::KutNetworkUniversal::Sender UniversalWire::SenderTo(transport::KutNetworkUniversal **target) {
  return [this, target](std::string &&datagram) {
    queue_.emplace_back(target, std::move(datagram));
    if (!timer_) timer_ = delegate_->CreateTimer([this] { Flush(); }, 0, true);
    return 0;
  };
}

transport::KutNetworkUniversal::Receiver UniversalWire::Identity() {
  return [](const char *data, size_t len) { return std::string(data, len); };
}

void UniversalWire::Flush() {
  timer_.reset();
  std::deque<std::pair<transport::KutNetworkUniversal **, std::string>> ready;
  // Datagrams sent from within OnData land in the emptied queue_ and wait for the next timer.
  ready.swap(queue_);
  for (auto &item : ready) {
    if (*item.first != nullptr) (*item.first)->OnData(item.second.data(), item.second.size());
  }
}

}  // namespace kelto::testing
