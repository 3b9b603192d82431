#include "engine/rtc_core/proxy_accept_task.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/event.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <utility>
#include <vector>

#include "engine/rtc_core/zeb_proxy_log.h"

namespace kelto {
namespace zeb {

namespace {
constexpr int kBacklog = 128;

// Bound address and port (network order) of every live listener. Never destroyed: the major worker may close a
// listener while the process exits.
std::mutex& ListenersMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::set<std::pair<uint32_t, uint16_t>>& Listeners() {
  static auto* listeners = new std::set<std::pair<uint32_t, uint16_t>>;
  return *listeners;
}
}  // namespace

bool AbstractZebProxyAcceptTask::IsOwnListener(const sockaddr_in& address) {
  const uint32_t any = htonl(INADDR_ANY);
  std::lock_guard<std::mutex> lock(ListenersMutex());
  for (const auto& listener : Listeners()) {
    if (listener.second != address.sin_port) continue;
    if (address.sin_addr.s_addr == listener.first || address.sin_addr.s_addr == any || listener.first == any) {
      return true;
    }
  }
  return false;
}

AbstractZebProxyAcceptTask::~AbstractZebProxyAcceptTask() { Shutdown(); }

bool AbstractZebProxyAcceptTask::Shutdown() {
  if (shut_down_ || core_ == nullptr) return true;
  // Only the loop sets the event, while its owner waits, so the owner reads it safely: without one the loop never
  // saw this listener, nor accepted a connection into it.
  if (listen_event_ == nullptr) {
    shut_down_ = true;
    return true;
  }
  if (core_->SyncCall([](void* self) { static_cast<AbstractZebProxyAcceptTask*>(self)->Close(); }, this) != 0) {
    return false;
  }
  shut_down_ = true;
  return true;
}

int AbstractZebProxyAcceptTask::StartListeningOnMajor(const ListenTexts& texts, bool debug_listen_failure) {
  if (core_ == nullptr) return kNoCore;
  struct Call {
    AbstractZebProxyAcceptTask* task;
    const ListenTexts& texts;
    bool debug;
    int result;
  } call{this, texts, debug_listen_failure, kNoCore};
  auto start = [](void* user) {
    auto* c = static_cast<Call*>(user);
    c->result = c->task->StartListening(c->texts, c->debug);
  };
  return core_->SyncCall(start, &call) == 0 ? call.result : kNotRunning;
}

int AbstractZebProxyAcceptTask::StartListening(const ListenTexts& texts, bool debug_listen_failure) {
  if (core_ == nullptr) return kNoCore;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    ZEB_LOGE("%s", texts.create_failed);
    return kListenFailed;
  }
  core_->MakeSocketNonblocking(fd);
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    ZEB_LOGE(texts.option_failed, fd);
    close(fd);
    return kListenFailed;
  }
  // Loopback only: the proxies carry no authentication, and their clients are on this host.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ZEB_LOGE(texts.bind_failed, fd);
    close(fd);
    return kListenFailed;
  }
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ZEB_LOGE(texts.name_failed, fd);
    close(fd);
    return kListenFailed;
  }
  int port = ntohs(address.sin_port);
  if (listen(fd, kBacklog) != 0) {
    if (debug_listen_failure) {
      ZEB_LOGD("listen failed, fd=%d port=%d", fd, port);
    } else {
      ZEB_LOGE("listen in fd=%d failed", fd);
    }
    close(fd);
    return kListenFailed;
  }
  if (debug_listen_failure) ZEB_LOGD("port=%d", port);
  void* event = core_->EventNew(fd, EV_READ | EV_PERSIST, &AbstractZebProxyAcceptTask::OnListenEvent, this);
  if (event == nullptr) {
    ZEB_LOGE("no listen event for fd=%d", fd);
    close(fd);
    return kListenFailed;
  }
  listen_fd_ = fd;
  listen_event_ = event;
  core_->EventAdd(listen_event_);
  port_ = port;
  listen_address_ = address;
  std::lock_guard<std::mutex> lock(ListenersMutex());
  Listeners().emplace(address.sin_addr.s_addr, address.sin_port);
  return port;
}

void AbstractZebProxyAcceptTask::OnListenEvent(int fd, short what, void* self) {
  auto* task = static_cast<AbstractZebProxyAcceptTask*>(self);
  if (what & EV_TIMEOUT) {
    task->HandleTimeout(fd);
  } else if (what & EV_WRITE) {
    task->HandleWrite(fd);
  } else if (what & EV_READ) {
    task->HandleRead(fd);
  } else {
    task->LogBadEvent(what);
  }
}

int AbstractZebProxyAcceptTask::AcceptOne(sockaddr_in& address, bool http) {
  socklen_t length = sizeof(address);
  int client = accept(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  if (client >= 0) {
    // Relayed exchanges are often small request/answer pairs: Nagle would hold them for the peer's delayed ack.
    int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return client;
  }
  const int error = errno;
  if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
    if (http) ZEB_LOGE("http proxy request failed accept with errono=%d", error);
  } else if (http) {
    ZEB_LOGD("accept failed, fd=%d", listen_fd_);
  } else {
    ZEB_LOGW("accept failed in fd=%d", listen_fd_);
  }
  if (error == EMFILE || error == ENFILE) PauseListening();
  return -1;
}

void AbstractZebProxyAcceptTask::PauseListening() {
  // The client stays in the backlog: the level-triggered listener would run on every turn of the loop, which every
  // relay shares, until a descriptor frees. Without a timer to end the pause it keeps listening.
  if (listen_pause_ != nullptr || listen_event_ == nullptr) return;
  listen_pause_ = core_->TimerEventNew(&AbstractZebProxyAcceptTask::OnListenPauseEnd, kListenPauseMs, false, this);
  if (listen_pause_ != nullptr) core_->EventDel(listen_event_);
}

void AbstractZebProxyAcceptTask::OnListenPauseEnd(void* self) {
  auto* task = static_cast<AbstractZebProxyAcceptTask*>(self);
  task->core_->TimerEventFree(task->listen_pause_);
  task->listen_pause_ = nullptr;
  if (task->listen_event_ != nullptr) task->core_->EventAdd(task->listen_event_);
}

bool AbstractZebProxyAcceptTask::Adopt(const std::shared_ptr<AbstractZebProxyConnection>& connection, int client_fd) {
  if (!connection->HasRelayBuffers()) {
    ZEB_LOGE("no memory for the relay buffers, client fd=%d refused", client_fd);
    // A refusal is a reset: a clean end would read as an empty answer.
    connection->Abort();
    return false;
  }
  ZEB_LOGW("new proxy connection %p", static_cast<void*>(connection.get()));
  connections_.insert(connection);
  return true;
}

void AbstractZebProxyAcceptTask::Close() {
  if (listen_pause_ != nullptr) {
    core_->TimerEventFree(listen_pause_);
    listen_pause_ = nullptr;
  }
  if (listen_event_ != nullptr) {
    core_->EventFree(listen_event_);
    listen_event_ = nullptr;
  }
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    std::lock_guard<std::mutex> lock(ListenersMutex());
    Listeners().erase({listen_address_.sin_addr.s_addr, listen_address_.sin_port});
  }
  std::vector<std::shared_ptr<AbstractZebProxyConnection>> copy(connections_.begin(), connections_.end());
  for (const auto& connection : copy) connection->Close();
}

void AbstractZebProxyAcceptTask::CloseConnection(const std::shared_ptr<AbstractZebProxyConnection>& connection) {
  connections_.erase(connection);
}

}  // namespace zeb
}  // namespace kelto
