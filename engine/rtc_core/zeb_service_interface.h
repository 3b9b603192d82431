#pragma once

#include <cstdint>

#include "engine/rtc_core/zeb_socket.h"

struct event_base;

namespace kelto {
namespace zeb {


// The host's receiver of service events; called on the engine's callback worker.
class IZebServiceEventHandler {
 public:
  virtual ~IZebServiceEventHandler() = default;
  virtual void OnAccelerationStart(int chain_id, const char* connection_id) = 0;
  virtual void OnAccelerationStop(int chain_id, const char* connection_id, int reason) = 0;
  virtual void OnConnectionStateChanged(int state, int reason) = 0;
  virtual void OnTokenPrivilegeWillExpire(const char* token) = 0;
};

// Start-up context; the strings stay the caller's and must live while the service runs.
struct ZebServiceContext {
  // Exactly 32 characters.
  const char* app_id = nullptr;
  const char* token = nullptr;
  // Null lets the base service choose the log file.
  const char* log_file_path = nullptr;
  uint32_t log_file_size = 1024;
  uint32_t log_level = 1;
  // Required, not owned.
  IZebServiceEventHandler* event_handler = nullptr;
};

using general_callback_type = void (*)(void* user);
using zeb_dns_callback_type = void (*)(int err, int count, const char** addresses, void* user);
using zeb_event_callback_type = void (*)(int fd, short what, void* arg);

constexpr int kZebStateInitial = 1;

// The acceleration core as the facade and the local proxies use it. Life-cycle calls come from any thread; the
// socket, event, timer, call and DNS operations are meant for the major worker.
class IZebService {
 public:
  virtual ~IZebService() = default;
  // Null when not started.
  virtual const char* GetInstallId() = 0;
  virtual const char* GetInstanceId() = 0;
  virtual int GetConnectionState() = 0;
  virtual event_base* GetEventEngine() = 0;
  virtual int Initialize(const ZebServiceContext& context) = 0;
  // Always 0; the object must not be used afterwards.
  virtual int Release() = 0;
  virtual int RenewToken(const char* token) = 0;
  // Null when not started.
  virtual ZebSocket* CreateSocket(ZebSocketType type) = 0;
  virtual int SetParameters(const char* json) = 0;
  virtual int OpenSocketPair(int fds[2], int type) = 0;
  virtual int MakeSocketNonblocking(int fd) = 0;
  virtual void* EventNew(int fd, int events, zeb_event_callback_type callback, void* arg) = 0;
  virtual void EventFree(void* event) = 0;
  virtual int EventAdd(void* event) = 0;
  virtual void* TimerEventNew(general_callback_type callback, uint64_t interval_ms, bool repeat, void* user) = 0;
  // 0; 208 for a null timer.
  virtual int TimerEventFree(void* timer) = 0;
  virtual void SyncCall(general_callback_type callback, void* user) = 0;
  virtual void AsyncCall(general_callback_type callback, void* user) = 0;
  // The callback runs on the major worker with at most 32 addresses, valid during the call only.
  virtual void QueryDns(const char* host, zeb_dns_callback_type callback, void* user) = 0;
  virtual int CloseSocketFd(int fd) = 0;
  virtual int SetLogFile(const char* path, uint32_t size_kb) = 0;
  virtual int SetLogFilter(uint32_t filter) = 0;
};

}  // namespace zeb
}  // namespace kelto
