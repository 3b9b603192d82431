#pragma once
// A host facility table held in memory, for targets that drive the engine's C objects through their public entries:
// UDP endpoints and TCP clients that record what is written and take the bytes the input hands them, timers that
// fire only when asked, and posted tasks that run when the target pumps. Nothing reaches a socket.

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/transport/rte_facility_delegate.h"

namespace kelto::fuzzing {

class MemoryFacility {
 public:
  struct Udp {
    rte_tp_udp_t c{};  // first: the table hands this back
    MemoryFacility* host = nullptr;
    uint64_t id = 0;
    void (*on_data)(rte_tp_udp_t*, const char*, unsigned short, const char*, unsigned long, void*) = nullptr;
    void (*on_error)(rte_tp_udp_t*, int, void*) = nullptr;
    void* user = nullptr;
    bool bound = false;
    unsigned short local_port = 0;
  };
  struct Tcp {
    rte_tp_tcp_t c{};
    MemoryFacility* host = nullptr;
    uint64_t id = 0;
    std::string ip;
    unsigned short port = 0;
    void (*on_connect)(rte_tp_tcp_t*, int, void*) = nullptr;
    int (*on_data)(rte_tp_tcp_t*, const char*, unsigned long, void*) = nullptr;
    void (*on_error)(rte_tp_tcp_t*, void*) = nullptr;
    void* user = nullptr;
    bool connecting = false;
    bool connected = false;
    std::string unread;  // bytes the reader has not taken yet
  };
  struct Timer {
    rte_tp_timer_t c{};
    MemoryFacility* host = nullptr;
    uint64_t id = 0;
    void (*on_timer)(rte_tp_timer_t*, void*) = nullptr;
    void* user = nullptr;
    unsigned int interval_ms = 0;
    bool repeat = false;
    bool armed = false;
  };
  // One write on a UDP endpoint.
  struct Datagram {
    uint64_t udp = 0;
    std::string ip;
    unsigned short port = 0;
    std::string bytes;
  };

  MemoryFacility() {
    table_.self = this;
    rte_facility_delegate_t& t = table_.c;
    t.timer_create = &TimerCreate;
    t.udp_create = &UdpCreate;
    t.tcp_create = &TcpCreate;
    t.task_post = &TaskPost;
    t.log_enable = [](rte_facility_delegate_t*, int) {};
    t.log_write = [](rte_facility_delegate_t*, rte_tp_log_level_t, const char*, va_list) {};
    t.get_sdk_version = [](rte_facility_delegate_t*) { return "1.1.0"; };
    t.get_appid = [](rte_facility_delegate_t*) { return "app-id"; };
    t.get_install_id = [](rte_facility_delegate_t*) { return "install-id"; };
    t.get_area = [](rte_facility_delegate_t*) { return "GLOBAL"; };
    t.get_network_type = [](rte_facility_delegate_t*) { return 2; };
    t.get_sock_error = [](rte_facility_delegate_t*) { return 0; };
    t.get_crypto_access = [](rte_facility_delegate_t*) { return 0; };
  }
  ~MemoryFacility() {
    for (auto& u : udps_) delete u.second;
    for (auto& t : tcps_) delete t.second;
    for (auto& t : timers_) delete t.second;
  }
  MemoryFacility(const MemoryFacility&) = delete;
  MemoryFacility& operator=(const MemoryFacility&) = delete;

  rte_facility_delegate_t* table() { return &table_.c; }

  // A peer's turn in Pump: true when it did something.
  std::function<bool()> peer;

  // Runs posted tasks, connects the TCP clients that asked, gives the peer its turn and fires the zero-interval
  // timers (the transports' deferred steps), until nothing is left or the bound is reached.
  void Pump() {
    for (int round = 0; round < 64; ++round) {
      bool any = false;
      while (!tasks_.empty()) {
        auto task = tasks_.front();
        tasks_.pop_front();
        task.fn(task.a, task.b);
        any = true;
      }
      for (uint64_t id : TcpIds()) {
        auto it = tcps_.find(id);
        if (it == tcps_.end() || !it->second->connecting) continue;
        Tcp* t = it->second;
        t->connecting = false;
        t->connected = true;
        if (t->on_connect) t->on_connect(&t->c, 1, t->user);
        any = true;
      }
      if (peer) any = peer() || any;
      any = FireTimers(true) || any;
      if (!any) return;
    }
  }
  // Fires every armed timer with a non-zero interval once, then pumps.
  void Tick() {
    FireTimers(false);
    Pump();
  }

  // The writes so far, oldest first.
  const std::vector<Datagram>& datagrams() const { return datagrams_; }
  // Hands the bytes to the UDP endpoint as a datagram from the address it wrote to; false when it is gone.
  bool Deliver(const Datagram& to, const std::string& bytes) {
    auto it = udps_.find(to.udp);
    if (it == udps_.end() || !it->second->on_data) return false;
    Udp* u = it->second;
    u->on_data(&u->c, to.ip.c_str(), to.port, bytes.data(), bytes.size(), u->user);
    return true;
  }
  // The connected TCP clients to the port, oldest first.
  std::vector<uint64_t> ConnectedTcp(unsigned short port) const {
    std::vector<uint64_t> ids;
    for (auto& t : tcps_) {
      if (t.second->connected && t.second->port == port) ids.push_back(t.first);
    }
    return ids;
  }
  // Appends the bytes to what the TCP client holds and offers the reader everything held, as a socket buffer would.
  void DeliverTcp(uint64_t id, const std::string& bytes) {
    auto it = tcps_.find(id);
    if (it == tcps_.end() || !it->second->on_data) return;
    it->second->unread += bytes;
    for (int round = 0; round < 4096; ++round) {
      it = tcps_.find(id);
      if (it == tcps_.end() || it->second->unread.empty()) return;
      Tcp* t = it->second;
      const std::string held = t->unread;  // the reader may destroy the client
      int taken = t->on_data(&t->c, held.data(), held.size(), t->user);
      it = tcps_.find(id);
      if (it == tcps_.end()) return;
      if (taken <= 0) {
        if (taken < 0) it->second->unread.clear();
        return;
      }
      it->second->unread.erase(0, std::min(held.size(), static_cast<size_t>(taken)));
    }
  }
  const std::vector<std::pair<uint64_t, std::string>>& tcp_writes() const { return tcp_writes_; }
  // The port a live TCP client dialled, 0 when it is gone.
  unsigned short TcpPort(uint64_t id) const {
    auto it = tcps_.find(id);
    return it == tcps_.end() ? 0 : it->second->port;
  }

 private:
  struct Task {
    void (*fn)(void*, void*);
    void* a;
    void* b;
  };

  // The table with the facility behind it, so a callback finds its facility from the table it is handed.
  struct Table {
    rte_facility_delegate_t c{};
    MemoryFacility* self = nullptr;
  };
  static MemoryFacility* Of(const rte_facility_delegate_t* table) {
    return reinterpret_cast<const Table*>(table)->self;
  }
  std::vector<uint64_t> TcpIds() const {
    std::vector<uint64_t> ids;
    for (auto& t : tcps_) ids.push_back(t.first);
    return ids;
  }
  bool FireTimers(bool deferred) {
    std::vector<uint64_t> ids;
    for (auto& t : timers_) {
      if (t.second->armed && (t.second->interval_ms == 0) == deferred) ids.push_back(t.first);
    }
    for (uint64_t id : ids) {
      auto it = timers_.find(id);
      if (it == timers_.end() || !it->second->armed) continue;
      Timer* t = it->second;
      if (!t->repeat) t->armed = false;
      t->on_timer(&t->c, t->user);
    }
    return !ids.empty();
  }

  static rte_tp_timer_t* TimerCreate(rte_facility_delegate_t* table, void (*on_timer)(rte_tp_timer_t*, void*),
                                     unsigned int interval_ms, int repeat) {
    MemoryFacility* self = Of(table);
    auto* t = new Timer();
    t->host = self;
    t->id = ++self->next_id_;
    t->on_timer = on_timer;
    t->interval_ms = interval_ms;
    t->repeat = repeat != 0;
    t->c.base.version = 1;
    t->c.base.destroy = [](rte_tp_object_t* o) {
      auto* timer = reinterpret_cast<Timer*>(o);
      timer->host->timers_.erase(timer->id);
      delete timer;
    };
    t->c.start = [](rte_tp_timer_t* c, void* user) {
      auto* timer = reinterpret_cast<Timer*>(c);
      timer->user = user;
      timer->armed = true;
    };
    t->c.stop = [](rte_tp_timer_t* c) { reinterpret_cast<Timer*>(c)->armed = false; };
    self->timers_[t->id] = t;
    return &t->c;
  }

  static rte_tp_udp_t* UdpCreate(rte_facility_delegate_t* table,
                                 void (*on_data)(rte_tp_udp_t*, const char*, unsigned short, const char*,
                                                 unsigned long, void*),
                                 void (*on_error)(rte_tp_udp_t*, int, void*), void* user) {
    MemoryFacility* self = Of(table);
    auto* u = new Udp();
    u->host = self;
    u->id = ++self->next_id_;
    u->on_data = on_data;
    u->on_error = on_error;
    u->user = user;
    u->local_port = static_cast<unsigned short>(20000 + u->id % 20000);
    rte_tp_udp_t& c = u->c;
    c.base.version = 1;
    c.base.destroy = [](rte_tp_object_t* o) {
      auto* udp = reinterpret_cast<Udp*>(o);
      udp->host->udps_.erase(udp->id);
      delete udp;
    };
    c.set_socket_ip_tos = [](rte_tp_udp_t*, int) {};
    c.get_local_ip = [](const rte_tp_udp_t*) { return "127.0.0.1"; };
    c.get_local_port = [](const rte_tp_udp_t* c) { return reinterpret_cast<const Udp*>(c)->local_port; };
    c.bind = [](rte_tp_udp_t* c, int) {
      reinterpret_cast<Udp*>(c)->bound = true;
      return 1;
    };
    c.bind_ip = [](rte_tp_udp_t* c, int, const char*) {
      reinterpret_cast<Udp*>(c)->bound = true;
      return 1;
    };
    c.bind_device = [](rte_tp_udp_t* c, int, const char*) {
      reinterpret_cast<Udp*>(c)->bound = true;
      return 1;
    };
    c.binded = [](const rte_tp_udp_t* c) { return reinterpret_cast<const Udp*>(c)->bound ? 1 : 0; };
    c.set_socket_buffer_size = [](rte_tp_udp_t*, unsigned long) { return 0; };
    c.set_proxy_server = [](rte_tp_udp_t*, const rte_tp_sock5_client_t*) { return 1; };
    c.get_socket_fd = [](const rte_tp_udp_t*) { return -1; };
    c.send_buffer = [](rte_tp_udp_t* c, const char* ip, unsigned short port, const char* data, unsigned long len) {
      auto* udp = reinterpret_cast<Udp*>(c);
      udp->host->datagrams_.push_back(Datagram{udp->id, ip ? ip : "", port, std::string(data, len)});
      return static_cast<int>(len);
    };
    self->udps_[u->id] = u;
    return &u->c;
  }

  static rte_tp_tcp_t* TcpCreate(rte_facility_delegate_t* table, const char* ip, unsigned short port,
                                 void (*on_connect)(rte_tp_tcp_t*, int, void*),
                                 int (*on_data)(rte_tp_tcp_t*, const char*, unsigned long, void*),
                                 void (*on_error)(rte_tp_tcp_t*, void*), void* user) {
    MemoryFacility* self = Of(table);
    auto* t = new Tcp();
    t->host = self;
    t->id = ++self->next_id_;
    t->ip = ip ? ip : "";
    t->port = port;
    t->on_connect = on_connect;
    t->on_data = on_data;
    t->on_error = on_error;
    t->user = user;
    rte_tp_tcp_t& c = t->c;
    c.base.version = 1;
    c.base.destroy = [](rte_tp_object_t* o) {
      auto* tcp = reinterpret_cast<Tcp*>(o);
      tcp->host->tcps_.erase(tcp->id);
      delete tcp;
    };
    c.connect = [](rte_tp_tcp_t* c) {
      reinterpret_cast<Tcp*>(c)->connecting = true;
      return 1;
    };
    c.set_timeout = [](rte_tp_tcp_t*, unsigned int) { return 1; };
    c.is_connected = [](const rte_tp_tcp_t* c) { return reinterpret_cast<const Tcp*>(c)->connected ? 1 : 0; };
    c.send_buffer = [](rte_tp_tcp_t* c, const char* data, unsigned long len) {
      auto* tcp = reinterpret_cast<Tcp*>(c);
      tcp->host->tcp_writes_.emplace_back(tcp->id, std::string(data, len));
      return static_cast<int>(len);
    };
    c.disconnect = [](rte_tp_tcp_t* c, int) {
      auto* tcp = reinterpret_cast<Tcp*>(c);
      tcp->connected = false;
      tcp->connecting = false;
      return 1;
    };
    self->tcps_[t->id] = t;
    return &t->c;
  }

  static void TaskPost(const rte_facility_delegate_t* table, void (*fn)(void*, void*), void* a, void* b) {
    Of(table)->tasks_.push_back(Task{fn, a, b});
  }

  Table table_;
  uint64_t next_id_ = 0;
  std::deque<Task> tasks_;
  std::map<uint64_t, Udp*> udps_;
  std::map<uint64_t, Tcp*> tcps_;
  std::map<uint64_t, Timer*> timers_;
  std::vector<Datagram> datagrams_;
  std::vector<std::pair<uint64_t, std::string>> tcp_writes_;
};

}  // namespace kelto::fuzzing
