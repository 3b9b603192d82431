#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <set>

#include "engine/rtc_core/proxy_connection.h"
#include "engine/rtc_core/zeb_service_interface.h"

namespace kelto {
namespace testing {
class KeltoZebServicePeer;
}  // namespace testing
namespace zeb {

// A local proxy listener on the major worker: owns its listening socket and the connections it accepted.
class AbstractZebProxyAcceptTask {
 public:
  static constexpr int kNoCore = -208;
  static constexpr int kListenFailed = -204;
  // How long a listener stops listening once the process or the system is out of descriptors.
  static constexpr uint64_t kListenPauseMs = 1000;

  explicit AbstractZebProxyAcceptTask(IZebService* core) : core_(core) {}
  // Shuts the task down if its owner has not; every derived destructor must do so first (see Shutdown).
  virtual ~AbstractZebProxyAcceptTask();
  AbstractZebProxyAcceptTask(const AbstractZebProxyAcceptTask&) = delete;
  AbstractZebProxyAcceptTask& operator=(const AbstractZebProxyAcceptTask&) = delete;

  virtual void HandleRead(int) {}
  virtual void HandleWrite(int) {}
  virtual void HandleTimeout(int) {}

  // Runs Close on the major worker and waits for it. True when it ran (or the listener never got onto the loop):
  // then no callback of the listener runs or can run, and a client that still connects is refused by the kernel.
  // False when the major worker did not run it (stopping or gone): the loop may still serve the listener and its
  // connections, so the task must not be destroyed, and a later call tries again. Derived destructors call it
  // first: the worker may be accepting a client into the task while another thread destroys it. Once it has
  // succeeded, later calls do nothing.
  bool Shutdown();
  // Frees the listening event and socket and closes every connection. Major worker only.
  void Close();
  void CloseConnection(const std::shared_ptr<AbstractZebProxyConnection>& connection);

  // True when a connection to `address` would reach one of the live listeners of this process: its own address and
  // port, or 0.0.0.0 with its port. Such a destination would make a proxy relay into itself.
  static bool IsOwnListener(const sockaddr_in& address);

  int port() const { return port_; }
  int listen_fd() const { return listen_fd_; }
  size_t connection_count() const { return connections_.size(); }

 protected:
  struct ListenTexts {
    const char* create_failed;
    const char* option_failed;
    const char* bind_failed;
    const char* name_failed;
  };
  // Binds 127.0.0.1 on an ephemeral port and listens with backlog 128; the port or -208/-204. Major worker.
  int StartListening(const ListenTexts& texts, bool debug_listen_failure);
  // StartListening run on the major worker: its result, or -7 when the worker did not run it.
  int StartListeningOnMajor(const ListenTexts& texts, bool debug_listen_failure);
  // Accepts one client; -1 when none was accepted. Logs with the listener's texts. Out of descriptors, the listener
  // stops listening for kListenPauseMs: the client waits in the backlog.
  int AcceptOne(sockaddr_in& address, bool http);
  // Takes the new connection into the set; false, with the client closed and one line logged, when its relay buffers
  // could not be had: that client is refused and the listener and every other relay go on.
  bool Adopt(const std::shared_ptr<AbstractZebProxyConnection>& connection, int client_fd);
  virtual void LogBadEvent(short what) = 0;

  IZebService* core_;
  void* listen_event_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  sockaddr_in listen_address_{};
  std::set<std::shared_ptr<AbstractZebProxyConnection>> connections_;

 private:
  friend class testing::KeltoZebServicePeer;
  // Takes the listening event off until the pause timer puts it back. Major worker.
  void PauseListening();
  static void OnListenPauseEnd(void* self);

  bool shut_down_ = false;
  // The timer that ends a pause; null while listening.
  void* listen_pause_ = nullptr;
  static void OnListenEvent(int fd, short what, void* self);
};

}  // namespace zeb
}  // namespace kelto
