#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/rtc_core/proxy_accept_task.h"
#include "engine/rtc_core/proxy_connection.h"
#include "engine/rtc_core/zeb_proxy_log.h"

namespace kelto {
namespace zeb {

class ZebHttpProxyAcceptTask;

// A client of the HTTP proxy: reads the request head to learn the destination, answers CONNECT itself, then relays
// like every proxied connection. One destination per connection.
class ZebHttpProxyConnection : public AbstractZebProxyConnection {
 public:
  ZebHttpProxyConnection(IZebService* core, ZebHttpProxyAcceptTask* task, int client_fd,
                         const sockaddr_in& client_address, int local_port);
  // Arms the read of the request head and its time-out; returns 0. Without a timer for the time-out the client is
  // refused (reset).
  int Init();
  void Close() override;
  // 0 with the chain of the destination in `out`; -1 when the table has none.
  int GetChainIdFromRequest(ZebChainInfo& out);

 protected:
  void MainLoop() override;
  bool SupportFallback() override;
  int GetResolveDnsPort() override { return port_; }
  std::string GetResolveHost() override { return host_; }
  void CloseInner() override;
  int NoFallbackLogLevel() const override { return kZebLogWarn; }
  const char* FallbackSocketFailureText() const override { return "fallback create socket failed"; }

 private:
  friend class testing::KeltoZebServicePeer;
  void ReadRequest();
  static void OnReadable(int fd, short what, void* self);
  static void OnHeadTimeout(void* self);
  void FreeHeadTimer();

  ZebHttpProxyAcceptTask* task_;
  bool connect_ = false;
  std::string method_;
  std::string host_;
  uint16_t port_ = 0;
  std::unique_ptr<ZebChainInfo> chain_;
  // Runs while the request head is incomplete, so a client that never finishes it does not hold its socket.
  void* head_timer_ = nullptr;
};

// The one HTTP proxy listener, on 127.0.0.1.
class ZebHttpProxyAcceptTask : public AbstractZebProxyAcceptTask {
 public:
  static constexpr uint64_t kDefaultHeadTimeoutMs = 30000;

  explicit ZebHttpProxyAcceptTask(IZebService* core) : AbstractZebProxyAcceptTask(core) {}
  ~ZebHttpProxyAcceptTask() override { Shutdown(); }
  // The listening port, or -208 without a core, -204 when the socket cannot listen, -7 when the major worker did not
  // run the start.
  int Init();
  void HandleRead(int fd) override;

  // Time a client has to send its complete request head; applies to connections accepted afterwards.
  void set_head_timeout_ms(uint64_t timeout_ms) { head_timeout_ms_ = timeout_ms; }
  uint64_t head_timeout_ms() const { return head_timeout_ms_; }

 protected:
  void LogBadEvent(short what) override;

 private:
  uint64_t head_timeout_ms_ = kDefaultHeadTimeoutMs;
};

}  // namespace zeb
}  // namespace kelto
