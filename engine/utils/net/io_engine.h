#pragma once

#include <cstdint>
#include <functional>
#include <memory>

struct bufferevent;

namespace kelto {
namespace commons {

class timer_base;

// A worker's event loop with its timers and traffic counters. Everything runs on the thread of the
// worker that owns the engine; nothing here is locked.
class io_engine_base {
 public:
  using timer_callback = std::function<void(timer_base*)>;

  virtual ~io_engine_base() = default;
  // Runs the loop until it has no events or is broken.
  virtual void run() = 0;
  virtual bool is_valid() const = 0;
  virtual void break_loop() = 0;
  // Nothing for n < 2.
  virtual void set_priorities(int n) = 0;
  // A timer already scheduled for ms; repeating timers fire every ms until cancelled.
  virtual std::unique_ptr<timer_base> create_timer(timer_callback callback, unsigned long long ms, bool repeat) = 0;
  virtual void reset_bytes() = 0;
  virtual void inc_tx_bytes(unsigned long n) = 0;
  // Also stores n, truncated to 16 bits, as the last receive.
  virtual void inc_rx_bytes(unsigned long n) = 0;
  virtual void inc_damaged_packets() = 0;
  virtual void inc_exceed_mtu_packets() = 0;
  virtual uint64_t tx_bytes() const = 0;
  virtual uint64_t rx_bytes() const = 0;
  virtual uint16_t last_rx_bytes() const = 0;
  virtual uint64_t tx_packets() const = 0;
  virtual uint64_t rx_packets() const = 0;
  virtual uint64_t damaged_packets() const = 0;
  virtual uint64_t exceed_mtu_packets() const = 0;
};

class timer_base {
 public:
  virtual ~timer_base() = default;
  // (Re)arms the timer ms from now.
  virtual void schedule(unsigned long long ms) = 0;
  // Disarms; the timer can be scheduled again.
  virtual void cancel() = 0;
};

// Connection events the engine reports to the TCP client.
class connect_listener {
 public:
  virtual ~connect_listener() = default;
  virtual void on_connect(bufferevent* connection, short events) = 0;
};

class tcp_listener {
 public:
  virtual ~tcp_listener() = default;
  virtual void on_read(bufferevent* connection) = 0;
  virtual void on_write(bufferevent* connection) = 0;
  virtual void on_event(bufferevent* connection, short events) = 0;
};

}  // namespace commons
}  // namespace kelto
