#pragma once

#include <cstdint>

namespace kelto {
namespace zeb {

enum ZebSocketType : int32_t { kZebSocketTcp = 0, kZebSocketUdp = 1 };

// Where the edge connects a socket upstream; empty texts leave the choice to the chain.
struct ZebSocketOptions {
  char* first_text = nullptr;
  char* second_text = nullptr;
  uint16_t port = 0;
};

class ZebSocket;

// What a socket needs of the controller that admits it; every call runs on the major worker.
class ZebSocketController {
 public:
  virtual ~ZebSocketController() = default;
  virtual int Connect(ZebSocket* socket, char* connection_id, uint32_t chain_id, const ZebSocketOptions& options) = 0;
  // Destroys the socket.
  virtual int Close(ZebSocket* socket) = 0;
  virtual int CloseWrite(ZebSocket* socket) = 0;
  virtual int SendBuffer(ZebSocket* socket, const char* data, uint32_t length) = 0;
  virtual int ReadBuffer(ZebSocket* socket, char* buffer, uint32_t capacity) = 0;
  virtual void RegisterOnReadCallback(ZebSocket* socket) = 0;
};

// A socket handed out by the service core. Each operation runs the controller's on the major worker and returns its
// result; readiness comes back through one-shot callbacks, each firing at most once per registration.
class ZebSocket {
 public:
  using Callback = void (*)(void*);

  // A socket bound to `controller`; the controller destroys it at Close.
  static ZebSocket* CreateSocket(ZebSocketController& controller, ZebSocketType type);
  virtual ~ZebSocket() = default;

  // -208 for a null buffer; else the controller's result (-202 join started, -206, -214, -215). Writes the 32-hex
  // request id and a NUL into `request_id`.
  virtual int Connect(char* request_id, uint32_t chain_id, const ZebSocketOptions& options);
  // Ends the connection and destroys this socket.
  virtual int Close();
  virtual int CloseWrite();
  // Bytes taken, or a negative code; -207, -11 and -202 mean "retry after the next notice". -208 for null or 0.
  virtual int SendBuffer(const char* data, uint32_t length);
  virtual int ReadBuffer(char* buffer, uint32_t length);
  virtual int RegisterOnWriteCallback(Callback callback, void* arg);
  virtual int RegisterOnReadCallback(Callback callback, void* arg);

  // Called by the controller on the major worker: take the stored callback, clear it, call it.
  void OnRead();
  void OnWrite();

  ZebSocketType type() const { return type_; }

 protected:
  ZebSocket(ZebSocketController* controller, ZebSocketType type) : controller_(controller), type_(type) {}

 private:
  ZebSocketController* controller_;
  Callback read_callback_ = nullptr;
  void* read_arg_ = nullptr;
  Callback write_callback_ = nullptr;
  void* write_arg_ = nullptr;
  ZebSocketType type_;
};

}  // namespace zeb
}  // namespace kelto
