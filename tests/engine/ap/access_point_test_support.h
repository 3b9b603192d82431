/*
 * Stands in for the clock, timers and network of the access-point client, with everything running
 * on the caller's thread. The client asks the factory for timers and transports; a transport
 * enters the factory's live list when built and leaves it in Destroy. What the client sends stays
 * on the transport to be decoded, and the test passes events the other way through the transport's
 * observer. The factory has to outlive its transports, which point into that list.
 */
#pragma once
// A manual clock and timers for access-point clients, and transports that record what the client asks of them and
// deliver what the test hands them. The clock only moves when the test advances it.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/facilities/impl/ap/access_point_client.h"
#include "engine/facilities/impl/ap/access_point_messages.h"

namespace kelto {
namespace access_point {
namespace testsupport {

// Owns itself: it is created with new and deleted in Destroy, so a pointer to it is valid just as
// long as it is in the live list.
class StubTransport : public transport::INetworkTransport {
 public:
  StubTransport(transport::TransportType type, transport::INetworkTransportObserver* observer,
                std::vector<StubTransport*>* live)
      : type_(type), observer_(observer), live_(live) {
    live_->push_back(this);
  }
  // Accepts the connection without telling the observer; OnConnect comes when the test calls
  // FireConnect.
  bool Connect(const commons::ip::sockaddr_t& remote) override {
    remote_ = remote;
    return true;
  }
  bool Connect(const commons::ip::sockaddr_t& remote, const std::vector<uint8_t>& early) override {
    remote_ = remote;
    early_data.assign(early.begin(), early.end());
    return true;
  }
  // Records nothing, so a request is visible to Opids() if it went out as early data or through
  // SendBuffer.
  int SendMessage(const commons::packet&) override { return 0; }
  int SendBuffer(const char* data, size_t len) override {
    sent.emplace_back(data, len);
    return 0;
  }
  void SetTimeout(uint32_t) override {}
  bool IsConnected() const override { return true; }
  const commons::ip::sockaddr_t& RemoteAddress() const override { return remote_; }
  transport::TransportType Type() const override { return type_; }
  int SocketFd() const override { return -1; }
  void Destroy() override {
    // Leaves the list before the deletion, so the list holds no dangling pointer. The others keep
    // their order, and front() stays the oldest live transport.
    live_->erase(std::remove(live_->begin(), live_->end(), this), live_->end());
    delete this;
  }
  void SetNetworkTransportObserver(transport::INetworkTransportObserver* observer) override { observer_ = observer; }
  void SetTransportIpTos(bool) override {}

  transport::INetworkTransportObserver* observer() const { return observer_; }
  void FireConnect(bool ok) { observer_->OnConnect(this, ok); }
  // Reads no member once the observer has been called, since the observer may destroy this
  // transport from inside the call.
  void Deliver(const std::string& bytes) { observer_->OnData(this, bytes.data(), bytes.size()); }
  // The opids of the requests this transport carried, in order.
  std::vector<uint64_t> Opids() const {
    std::vector<uint64_t> out;
    auto read = [&](const std::string& frame) {
      commons::unpacker u(frame.data(), frame.size());
      protocol::GenericRequest r;
      r.unmarshall(u);
      out.push_back(r.opid);
    };
    // Early data goes out with the connect and therefore comes before anything in sent.
    if (!early_data.empty()) read(early_data);
    for (auto& s : sent) read(s);
    return out;
  }

  std::string early_data;
  std::vector<std::string> sent;

 private:
  transport::TransportType type_;
  transport::INetworkTransportObserver* observer_;
  std::vector<StubTransport*>* live_;
  commons::ip::sockaddr_t remote_{};
};

class ManualFactory : public interfaces::IAccessPointFactory {
 public:
  enum Kind { kUdp, kTcp, kKut, kTls };
  // One log entry per transport, kept after the transport is gone, so tests can count attempts
  // long past.
  struct Creation {
    Kind kind;
    uint64_t at;
  };

  std::unique_ptr<interfaces::ITimer> CreateTimer(std::function<void()> fn, uint64_t period_ms) override {
    // The state is shared between the list here and the returned timer, so either may go first.
    // The first firing comes one full period after creation.
    auto state = std::make_shared<TimerState>();
    state->fn = std::move(fn);
    state->period = period_ms;
    state->next = now + period_ms;
    timers_.push_back(state);
    return std::make_unique<Timer>(state);
  }
  transport::INetworkTransport* CreateUdpTransport(transport::INetworkTransportObserver* o,
                                                   const interfaces::TransportConfig&) override {
    return Make(kUdp, transport::kTransportUdp, o);
  }
  transport::INetworkTransport* CreateTcpTransport(transport::INetworkTransportObserver* o,
                                                   const interfaces::TransportConfig&) override {
    return Make(kTcp, transport::kTransportTcp, o);
  }
  transport::INetworkTransport* CreateKutTransport(transport::INetworkTransportObserver* o,
                                                   const interfaces::TransportConfig&) override {
    return Make(kKut, transport::kTransportKut, o);
  }
  transport::INetworkTransport* CreateTcpCryptoTransport(transport::INetworkTransportObserver* o,
                                                         const interfaces::TransportConfig&) override {
    // Reports the TCP type like a plain TCP transport; the kind in the log is what tells the two
    // apart.
    return Make(kTls, transport::kTransportTcp, o);
  }
  uint64_t TickInMilliSeconds() const override { return now; }

  // Moves the clock to now + ms, firing due timers in deadline order, each late_ms after its deadline.
  void Advance(uint64_t ms) {
    uint64_t target = now + ms;
    for (;;) {
      std::shared_ptr<TimerState> due;
      for (auto& t : timers_) {
        // The strict comparison lets the timer created first win when deadlines are equal. With
        // late_ms = 1, a deadline at 200 is not due for a target of 200 but is for 201.
        if (t->live && t->next + late_ms <= target && (!due || t->next < due->next)) due = t;
      }
      if (!due) break;
      now = due->next + late_ms;
      // Counts from the deadline, not from the late clock: a timer due at 200 and run at 201 is
      // next due at 400.
      due->next += due->period;
      // The callback may create or cancel timers. The shared pointer and this copy keep what is
      // running alive, and the search starts anew afterwards.
      auto fn = due->fn;
      fn();
    }
    now = target;
    // Cancelled timers are removed after the loop, when no callback can be running from it.
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [](auto& t) { return !t->live; }), timers_.end());
  }
  // Filters by the flag, because a cancelled timer stays in the list until the next Advance.
  size_t live_timers() const {
    return std::count_if(timers_.begin(), timers_.end(), [](auto& t) { return t->live; });
  }

  uint64_t now = 1000000;
  // A loop that is busy runs its timers after their deadlines, never on them; the deadlines stay on the grid.
  uint64_t late_ms = 0;
  std::vector<Creation> creations;
  std::vector<StubTransport*> live;

 private:
  struct TimerState {
    std::function<void()> fn;
    uint64_t period = 0;
    uint64_t next = 0;
    bool live = true;
  };
  class Timer : public interfaces::ITimer {
   public:
    explicit Timer(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}
    // Dropping the timer has the same effect as Cancel: the state is marked and not fired again.
    ~Timer() override { state_->live = false; }
    void Cancel() override { state_->live = false; }

   private:
    std::shared_ptr<TimerState> state_;
  };

  transport::INetworkTransport* Make(Kind kind, transport::TransportType type, transport::INetworkTransportObserver* o) {
    // Logged at the current time, which during a callback is the late firing time, not the
    // deadline.
    creations.push_back({kind, now});
    return new StubTransport(type, o, &live);
  }

  std::vector<std::shared_ptr<TimerState>> timers_;
};

// The response frame to a request carried with `opid`.
inline std::string ResponseFrame(uint64_t opid, uint32_t code, uint16_t body_uri = 32, const std::string& body = "b") {
  // Fields not set here keep the message's defaults; the body comes last in the frame, which tests
  // that damage its length rely on.
  protocol::GenericResponse r;
  r.opid = opid;
  r.code = code;
  r.body = {body_uri, body};
  commons::packer p;
  r.pack(p);
  return std::string(p.data(), p.length());
}

}  // namespace testsupport
}  // namespace access_point
}  // namespace kelto
