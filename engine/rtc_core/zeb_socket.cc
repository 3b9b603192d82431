#include "engine/rtc_core/zeb_socket.h"

#include "engine/rtc_core/zeb_controller.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"

namespace kelto {
namespace zeb {
namespace {

// On the major worker the controller is called in place, also while the worker is stopping: its loop still
// delivers readiness then, and a Close refused there would leave the socket, with its owner's callbacks, behind
// the owner that let it go.
int OnMajor(std::function<int()> task) {
  auto worker = utils::major_worker();
  if (!worker) return kNotRunning;
  if (worker->is_same_thread()) return task();
  return worker->sync_call(KL_FROM_HERE, std::move(task), -1);
}

}  // namespace

ZebSocket* ZebSocket::CreateSocket(ZebController& controller, ZebSocketType type) {
  return new ZebSocket(controller, type);
}

int ZebSocket::Connect(char* request_id, uint32_t chain_id, const ZebSocketOptions& options) {
  if (request_id == nullptr) return kMissingArgument;
  return OnMajor([&] { return controller_.Connect(this, request_id, chain_id, options); });
}

int ZebSocket::Close() {
  return OnMajor([&] { return controller_.Close(this); });
}

int ZebSocket::CloseWrite() {
  return OnMajor([&] { return controller_.CloseWrite(this); });
}

int ZebSocket::SendBuffer(const char* data, uint32_t length) {
  if (data == nullptr || length == 0) return kMissingArgument;
  return OnMajor([&] { return controller_.SendBuffer(this, data, length); });
}

int ZebSocket::ReadBuffer(char* buffer, uint32_t length) {
  if (buffer == nullptr || length == 0) return kMissingArgument;
  return OnMajor([&] { return controller_.ReadBuffer(this, buffer, length); });
}

int64_t ZebSocket::UnacknowledgedBytes() {
  int64_t bytes = 0;
  const int called = OnMajor([&] {
    bytes = controller_.UnacknowledgedBytes(this);
    return 0;
  });
  return called == 0 ? bytes : called;
}

// The callbacks are stored on the major worker, where the controller takes them.
int ZebSocket::RegisterOnWriteCallback(Callback callback, void* argument) {
  OnMajor([&] {
    write_callback_ = callback;
    write_argument_ = argument;
    return 0;
  });
  return 0;
}

int ZebSocket::RegisterOnReadCallback(Callback callback, void* argument) {
  OnMajor([&] {
    read_callback_ = callback;
    read_argument_ = argument;
    controller_.RegisterOnReadCallback(this);
    return 0;
  });
  return 0;
}

void ZebSocket::OnRead() {
  Callback callback = read_callback_;
  void* argument = read_argument_;
  read_callback_ = nullptr;
  read_argument_ = nullptr;
  if (callback != nullptr) callback(argument);
}

void ZebSocket::OnWrite() {
  Callback callback = write_callback_;
  void* argument = write_argument_;
  write_callback_ = nullptr;
  write_argument_ = nullptr;
  if (callback != nullptr) callback(argument);
}

}  // namespace zeb
}  // namespace kelto
