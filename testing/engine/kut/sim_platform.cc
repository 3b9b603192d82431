/*
 * Carries datagrams between in-memory endpoints on the scheduler's virtual time. A send is copied,
 * judged by the impairment model of its address pair, recorded, and scheduled once for each
 * delivery time in the verdict. The receiver is looked up when a delivery falls due, and it either
 * passes the bytes to its callback or keeps them while arrivals are held.
 */
#include "testing/engine/kut/sim_platform.h"

#include "engine/runtime/commons/ip.h"

namespace kelto::testing {

kut::NetworkAddress SimNetwork::Address(const std::string& ip, uint16_t port) {
  return kut::NetworkAddress(network::GeneralSocketAddress(commons::ip::to_address(ip, port)));
}

SimNetwork::Endpoint* SimNetwork::AddEndpoint(const std::string& ip, uint16_t port) {
  endpoints_.push_back(std::make_unique<Endpoint>(this, Address(ip, port)));
  return endpoints_.back().get();
}

ImpairmentModel& SimNetwork::ModelFor(const kut::NetworkAddress& from, const kut::NetworkAddress& to) {
  auto key = std::make_pair(from.ToDebugString(), to.ToDebugString());
  auto it = models_.find(key);
  // A pair with no profile set gets an empty one, seeded by how many pairs exist: with seed 1, the
  // first gets 1 and the second 2.
  if (it == models_.end()) it = models_.emplace(key, ImpairmentModel({}, seed_ + models_.size())).first;
  return it->second;
}

void SimNetwork::SetProfile(const kut::NetworkAddress& from, const kut::NetworkAddress& to, ImpairmentProfile profile) {
  auto key = std::make_pair(from.ToDebugString(), to.ToDebugString());
  models_.erase(key);
  models_.emplace(key, ImpairmentModel(std::move(profile), seed_ + models_.size()));
}

SimNetwork::Endpoint* SimNetwork::Find(const kut::NetworkAddress& address) const {
  for (const auto& endpoint : endpoints_) {
    if (endpoint->address() == address) return endpoint.get();
  }
  return nullptr;
}

void SimNetwork::Endpoint::Deliver(const kut::NetworkAddress& from, const std::string& bytes) {
  if (holding_) {
    held_.push_back(Held{from, bytes});
    return;
  }
  if (callback_ == nullptr) return;
  memory::MemSliceSpan datagram(bytes.data(), bytes.size());
  callback_->OnPacketReceived(this, address_, from, datagram);
}

void SimNetwork::Endpoint::ReadHeldAt(Time at) {
  // The network's token guards the raw pointer, since the network owns its endpoints.
  network_->scheduler_->Schedule(at, network_->alive_, [this] {
    holding_ = false;
    // Taken out first: if a receiver calls HoldArrivals during the loop, the remaining datagrams
    // go back into held_.
    std::vector<Held> held = std::move(held_);
    held_.clear();
    for (const Held& datagram : held) Deliver(datagram.from, datagram.bytes);
  });
}

bool SimNetwork::Send(Endpoint* from, const kut::NetworkAddress& to, const memory::MemSliceSpan& data) {
  std::string bytes;
  for (const memory::MemSlice& slice : data) bytes.append(reinterpret_cast<const char*>(slice.data()), slice.length());
  Time now = scheduler_->Now();
  kut::NetworkAddress source = from->address();
  Verdict verdict =
      ModelFor(source, to).Process(now.ToMicroseconds(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  records_.push_back(Record{now, source, to, bytes, verdict.fate});
  for (int64_t at : verdict.deliver_at_us) {
    scheduler_->Schedule(Time(at), alive_, [this, source, to, bytes] {
      // An endpoint that changed its address while the datagram was in flight no longer gets it.
      Endpoint* target = Find(to);
      if (target != nullptr) target->Deliver(source, bytes);
    });
  }
  // A dropped datagram still counts as sent, as with UDP.
  return true;
}

}  // namespace kelto::testing
