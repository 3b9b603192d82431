#pragma once

#include <cstdint>
#include <string>

#include "engine/rtc_core/proxy_accept_task.h"
#include "engine/rtc_core/proxy_connection.h"
#include "engine/rtc_core/zeb_proxy_log.h"

namespace kelto {
namespace zeb {

class ZebTcpTransparentProxyAcceptTask;

// A client of a transparent proxy: goes straight to its chain's fixed destination.
class ZebTcpTransparentProxyConnection : public AbstractZebProxyConnection {
 public:
  ZebTcpTransparentProxyConnection(IZebService* core, ZebTcpTransparentProxyAcceptTask* task, int client_fd,
                                   const sockaddr_in& client_address, int local_port);
  // Opens the ZEB socket on the chain at once.
  void Init(int chain_id, const std::string& address, int port, bool fallback);

 protected:
  void MainLoop() override;
  bool SupportFallback() override;
  int GetResolveDnsPort() override { return port_; }
  std::string GetResolveHost() override { return address_; }
  void CloseInner() override;
  int NoFallbackLogLevel() const override { return kZebLogError; }
  const char* FallbackSocketFailureText() const override { return "create fallback server socket failed"; }

 private:
  ZebTcpTransparentProxyAcceptTask* task_;
  std::string address_;
  uint16_t port_ = 0;
  bool fallback_ = true;
};

// The transparent proxy of one chain, on 127.0.0.1.
class ZebTcpTransparentProxyAcceptTask : public AbstractZebProxyAcceptTask {
 public:
  explicit ZebTcpTransparentProxyAcceptTask(IZebService* core) : AbstractZebProxyAcceptTask(core) {}
  ~ZebTcpTransparentProxyAcceptTask() override { Shutdown(); }
  // The listening port, or -208 without a core, -204 when the socket cannot listen, -7 when the major worker did not
  // run the start.
  int Init(int chain_id, const std::string& address, int port, bool fallback);
  void HandleRead(int fd) override;

 protected:
  void LogBadEvent(short what) override;

 private:
  int chain_id_ = 0;
  std::string address_;
  uint16_t dst_port_ = 0;
  bool fallback_ = true;
};

}  // namespace zeb
}  // namespace kelto
