#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/kut/crypto/random.h"
#include "engine/kut/network/network_interface.h"
#include "engine/kut/network/packet_writer_interface.h"
#include "engine/kut/network/platform_interface.h"
#include "testing/engine/impairment.h"
#include "testing/engine/kut/sim_clock.h"

namespace kelto::testing {

// The kut platform on virtual time: its clock is the scheduler, its alarms and timers fire when the
// test advances the clock, and its random source is seeded.
class SimPlatform : public kut::PlatformInterface {
 public:
  explicit SimPlatform(SimScheduler* scheduler, uint32_t seed = 1) : scheduler_(scheduler), random_(seed) {}

  const kut::Clock* GetClock() const override { return scheduler_; }
  kut::Random* GetRandom() const override { return &random_; }
  base::Alarm* CreateAlarm(base::Alarm::Visitor* visitor) override { return new SimAlarm(scheduler_, visitor); }
  base::Timer* CreateTimer() override { return new SimTimer(scheduler_); }
  bool IsCryptoReady() const override { return true; }

  SimScheduler* scheduler() const { return scheduler_; }

 private:
  SimScheduler* scheduler_;
  mutable kut::SimpleRandom random_;
};

// A datagram network on virtual time between endpoints with IPv4 addresses. Each direction between
// two addresses goes through its own seeded impairment profile; deliveries are scheduled on the
// scheduler. Every datagram is recorded. Nothing sleeps and no socket is opened.
class SimNetwork {
 public:
  class Endpoint : public kut::NetworkInterface {
   public:
    Endpoint(SimNetwork* network, kut::NetworkAddress address) : network_(network), address_(std::move(address)) {}

    void RegisterEventCallback(EventCallback* callback) override { callback_ = callback; }
    bool SendBuffer(const kut::NetworkAddress&, const kut::NetworkAddress& peer, memory::MemSliceSpan&& data) override {
      return network_->Send(this, peer, data);
    }
    bool SendBuffer(const kut::NetworkAddress& peer, memory::MemSliceSpan&& data) override {
      return network_->Send(this, peer, data);
    }
    bool SendBufferWithOpt(const kut::NetworkAddress&, const kut::NetworkAddress& peer, memory::MemSliceSpan&& data,
                           kut::PacketOptions) override {
      return network_->Send(this, peer, data);
    }
    bool SendBufferWithOpt(const kut::NetworkAddress& peer, memory::MemSliceSpan&& data,
                           kut::PacketOptions) override {
      return network_->Send(this, peer, data);
    }

    const kut::NetworkAddress& address() const { return address_; }
    // The endpoint sends from a new address from now on (a NAT rebinding or a network change).
    void set_address(const kut::NetworkAddress& address) { address_ = address; }
    EventCallback* callback() const { return callback_; }

    // From now on arriving datagrams wait unread, as on the socket of a host whose loop is starved.
    void HoldArrivals() { holding_ = true; }
    // The loop reads what waits, in arrival order, at `at` but after what was already due then: the alarms of the
    // turn that ran before the read. Arrivals are delivered at once again from then on.
    void ReadHeldAt(Time at);
    size_t held() const { return held_.size(); }

   private:
    friend class SimNetwork;
    struct Held {
      kut::NetworkAddress from;
      std::string bytes;
    };
    void Deliver(const kut::NetworkAddress& from, const std::string& bytes);

    SimNetwork* network_;
    kut::NetworkAddress address_;
    EventCallback* callback_ = nullptr;
    bool holding_ = false;
    std::vector<Held> held_;
  };

  struct Record {
    Time sent;
    kut::NetworkAddress from;
    kut::NetworkAddress to;
    std::string bytes;
    Fate fate;
  };

  SimNetwork(SimScheduler* scheduler, uint64_t seed = 1) : scheduler_(scheduler), seed_(seed) {}

  // An endpoint at "ip:port"; owned by the network.
  Endpoint* AddEndpoint(const std::string& ip, uint16_t port);
  // The profile of datagrams from `from` to `to` (by address text); set before traffic flows.
  void SetProfile(const kut::NetworkAddress& from, const kut::NetworkAddress& to, ImpairmentProfile profile);
  const std::vector<Record>& records() const { return records_; }

  static kut::NetworkAddress Address(const std::string& ip, uint16_t port);

 private:
  bool Send(Endpoint* from, const kut::NetworkAddress& to, const memory::MemSliceSpan& data);
  ImpairmentModel& ModelFor(const kut::NetworkAddress& from, const kut::NetworkAddress& to);
  Endpoint* Find(const kut::NetworkAddress& address) const;

  SimScheduler* scheduler_;
  uint64_t seed_;
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  std::map<std::pair<std::string, std::string>, ImpairmentModel> models_;
  std::vector<Record> records_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Writes a connection's datagrams to its peer through a network interface.
class NetworkPacketWriter : public kut::PacketWriterInterface {
 public:
  NetworkPacketWriter(kut::NetworkInterface* network, kut::NetworkAddress local, kut::NetworkAddress remote)
      : network_(network), local_(std::move(local)), remote_(std::move(remote)) {}

  bool Write(memory::MemSliceSpan&& datagram, kut::PacketOptions options) override {
    return network_->SendBufferWithOpt(local_, remote_, std::move(datagram), options);
  }
  const kut::NetworkAddress& remote() const override { return remote_; }
  const kut::NetworkAddress& local() const override { return local_; }
  bool IsWriteBlocked() const override { return false; }
  void UpdateRemoteAddress(const kut::NetworkAddress& remote) override { remote_ = remote; }

 private:
  kut::NetworkInterface* network_;
  kut::NetworkAddress local_;
  kut::NetworkAddress remote_;
};

}  // namespace kelto::testing
