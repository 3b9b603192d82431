#include "engine/rtc_core/zeb_socket.h"

#include <memory>

#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"

namespace kelto {
namespace zeb {

namespace {

constexpr int kMissingArgument = -208;
constexpr int kNotStarted = -7;

// Runs the controller call on the major worker (inline when already there) and returns its result.
template <typename Call>
int OnMajor(Call call) {
  std::shared_ptr<base::BaseWorker> major = utils::major_worker();
  if (!major) return kNotStarted;
  return major->sync_call(KL_FROM_HERE, [&call] { return call(); });
}

}  // namespace

ZebSocket* ZebSocket::CreateSocket(ZebSocketController& controller, ZebSocketType type) {
  return new ZebSocket(&controller, type);
}

int ZebSocket::Connect(char* request_id, uint32_t chain_id, const ZebSocketOptions& options) {
  if (request_id == nullptr) return kMissingArgument;
  return OnMajor([&] { return controller_->Connect(this, request_id, chain_id, options); });
}

int ZebSocket::Close() {
  return OnMajor([&] { return controller_->Close(this); });
}

int ZebSocket::CloseWrite() {
  return OnMajor([&] { return controller_->CloseWrite(this); });
}

int ZebSocket::SendBuffer(const char* data, uint32_t length) {
  if (data == nullptr || length == 0) return kMissingArgument;
  return OnMajor([&] { return controller_->SendBuffer(this, data, length); });
}

int ZebSocket::ReadBuffer(char* buffer, uint32_t length) {
  if (buffer == nullptr || length == 0) return kMissingArgument;
  return OnMajor([&] { return controller_->ReadBuffer(this, buffer, length); });
}

int ZebSocket::RegisterOnWriteCallback(Callback callback, void* arg) {
  write_callback_ = callback;
  write_arg_ = arg;
  return 0;
}

int ZebSocket::RegisterOnReadCallback(Callback callback, void* arg) {
  read_callback_ = callback;
  read_arg_ = arg;
  OnMajor([&] {
    controller_->RegisterOnReadCallback(this);
    return 0;
  });
  return 0;
}

void ZebSocket::OnRead() {
  Callback callback = read_callback_;
  void* arg = read_arg_;
  read_callback_ = nullptr;
  read_arg_ = nullptr;
  if (callback != nullptr) callback(arg);
}

void ZebSocket::OnWrite() {
  Callback callback = write_callback_;
  void* arg = write_arg_;
  write_callback_ = nullptr;
  write_arg_ = nullptr;
  if (callback != nullptr) callback(arg);
}

}  // namespace zeb
}  // namespace kelto
