#pragma once

#include <cstdint>

#include "engine/rtc_core/zeb_socket.h"
#include "engine/rtc_core/zeb_types.h"

struct event_base;

namespace kelto {
namespace zeb {

using general_callback_type = void (*)(void* user);
using zeb_dns_callback_type = void (*)(int err, int count, const char** addresses, void* user);
using zeb_event_callback_type = void (*)(int fd, short what, void* arg);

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
  // 0, after which the object must not be used; -7 when the major worker did not run it (stopping or gone), and
  // the core is then kept as it was.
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
  // Null when the timer cannot be made: nothing will run the callback.
  virtual void* TimerEventNew(general_callback_type callback, uint64_t interval_ms, bool repeat, void* user) = 0;
  // 0; 208 for a null timer.
  virtual int TimerEventFree(void* timer) = 0;
  // Runs the callback on the major worker and waits: 0 once it ran, -7 when it did not (the worker is stopping or
  // gone), and then nothing it would have done may be taken as done.
  virtual int SyncCall(general_callback_type callback, void* user) = 0;
  virtual void AsyncCall(general_callback_type callback, void* user) = 0;
  // The callback runs on the major worker with at most 32 addresses, valid during the call only.
  virtual void QueryDns(const char* host, zeb_dns_callback_type callback, void* user) = 0;
  virtual int CloseSocketFd(int fd) = 0;
  virtual int SetLogFile(const char* path, uint32_t size_kb) = 0;
  virtual int SetLogFilter(uint32_t filter) = 0;
  // Takes a pending event off the loop; its callback stays set for a later EventAdd. Last, so the slots before it
  // keep their places.
  virtual int EventDel(void* event) = 0;
};

}  // namespace zeb
}  // namespace kelto
