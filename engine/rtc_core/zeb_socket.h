#pragma once

// The socket the service hands the local proxies: each operation runs the controller's on the major worker and
// returns its result; readiness comes back through one-shot C callbacks called on the major worker.

#include <cstdint>

#include "engine/rtc_core/zeb_types.h"

namespace kelto {
namespace zeb {

class ZebController;

class ZebSocket {
 public:
  static constexpr int kMissingArgument = -208;
  using Callback = void (*)(void*);

  // A new socket bound to the controller; the controller destroys it on Close.
  static ZebSocket* CreateSocket(ZebController& controller, ZebSocketType type);
  virtual ~ZebSocket() = default;
  ZebSocket(const ZebSocket&) = delete;
  ZebSocket& operator=(const ZebSocket&) = delete;

  // Writes the request id (32 hex characters and a NUL) into request_id; -202 when the join started.
  virtual int Connect(char* request_id, uint32_t chain_id, const ZebSocketOptions& options);
  // The socket is destroyed whatever the result.
  virtual int Close();
  // Closes the write side; each call tells how that end went, as the edge link's transport tells it: 0 every byte
  // written was delivered, transport::kStreamWouldBlock while some are on their way (the write callback is called
  // when that changes), transport::kStreamFailed when bytes may be lost, another negative result when the connection
  // failed or is gone.
  virtual int CloseWrite();
  virtual int SendBuffer(const char* data, uint32_t length);
  virtual int ReadBuffer(char* buffer, uint32_t length);
  virtual int RegisterOnWriteCallback(Callback callback, void* argument);
  virtual int RegisterOnReadCallback(Callback callback, void* argument);
  // Bytes written that the edge has not acknowledged yet: 0 once it acknowledged every one (also when none was
  // written); a negative result when that cannot be told (the connection failed or is gone).
  int64_t UnacknowledgedBytes();

  // Called by the controller: takes the stored callback and calls it once.
  void OnRead();
  void OnWrite();
  ZebSocketType type() const { return type_; }

 protected:
  ZebSocket(ZebController& controller, ZebSocketType type) : controller_(controller), type_(type) {}

 private:
  ZebController& controller_;
  Callback read_callback_ = nullptr;
  void* read_argument_ = nullptr;
  Callback write_callback_ = nullptr;
  void* write_argument_ = nullptr;
  ZebSocketType type_;
};

}  // namespace zeb
}  // namespace kelto
