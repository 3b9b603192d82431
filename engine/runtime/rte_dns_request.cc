/*
 * Resolves a host name without blocking the run loop and hands the addresses to a callback.
 * Creation posts a start task; a loop of type "uv" then uses its own resolver, while for other
 * loops a detached helper thread sends one record per address over a socket pair the loop watches.
 * Those records are gathered until the last one and delivered in a single callback. A reference
 * count keeps the request alive, and its final release stops the system lookup and calls back once
 * more with a null list.
 */
#include "engine/runtime/rte_dns_request.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/rte_platform.h"
#include "engine/utils/object/handle_table.h"

namespace {

// One answer of the system resolver: an address or an error, and whether more answers follow.
struct SystemReply {
  int32_t error;
  int32_t family;
  uint8_t address[16];
  uint32_t more_coming;
};

// The system resolver's state for one request. A helper thread asks the system resolver and writes one reply per
// address to a socket pair watched by the loop; the handle, not a pointer, ties the replies to this state.
class SystemLookup {
 public:
  SystemLookup(rte_dns_request_t* request, rte_runloop_t* loop) : request_(request), loop_(loop) {}
  ~SystemLookup() { Stop(); }

  int Start(const std::string& host);
  void Stop();
  // Reads one reply; called by the watch on the loop.
  void ProcessResult();
  uint64_t handle() const { return handle_; }

 private:
  static void ReplyReady(rte_runloop_t*, int, rte_runloop_fd_event_t, void* context);

  // Not owned; the request's last release stops this lookup before deleting the request.
  rte_dns_request_t* request_;
  rte_runloop_t* loop_;
  std::mutex mutex_;
  bool alive_ = true;
  int read_fd_ = -1;
  rte_runloop_custom_t* watch_ = nullptr;
  uint64_t handle_ = 0;
  std::vector<std::string> collected_;

  friend int ::rte_dns_request_with_system_start(rte_dns_request_t*);
};

}  // namespace

struct rte_dns_request_t {
  volatile int64_t refs;
  rte_runloop_t* loop;
  rte_string_t host;
  rte_list_t name_servers;
  rte_addrinfo_hints_t hints;
  rte_dns_request_func_t callback;
  void* user_data;
  std::shared_ptr<SystemLookup>* system;
};

namespace {

// Asks for IPv4 and then IPv6 addresses, as the system service does for both families.
void ResolveOnHelper(std::string host, int fd) {
  std::vector<SystemReply> replies;
  int rc = 0;
  for (int family : {AF_INET, AF_INET6}) {
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    int family_rc = getaddrinfo(host.c_str(), nullptr, &hints, &results);
    // One family may fail for a host that has only the other; rc counts only when neither gave an
    // address.
    if (family_rc != 0) rc = family_rc;
    for (addrinfo* it = family_rc == 0 ? results : nullptr; it != nullptr; it = it->ai_next) {
      SystemReply reply;
      memset(&reply, 0, sizeof(reply));
      reply.family = it->ai_family;
      if (it->ai_family == AF_INET) memcpy(reply.address, &reinterpret_cast<sockaddr_in*>(it->ai_addr)->sin_addr, 4);
      if (it->ai_family == AF_INET6) {
        memcpy(reply.address, &reinterpret_cast<sockaddr_in6*>(it->ai_addr)->sin6_addr, 16);
      }
      replies.push_back(reply);
    }
    if (results != nullptr) freeaddrinfo(results);
  }
  if (replies.empty()) {
    SystemReply failure;
    memset(&failure, 0, sizeof(failure));
    failure.error = rc == 0 ? EAI_NONAME : rc;
    replies.push_back(failure);
  }
  for (size_t i = 0; i < replies.size(); ++i) {
    // Two IPv4 addresses and one IPv6 address go out with more_coming 1, 1, 0, and the loop side
    // calls back after the third.
    replies[i].more_coming = i + 1 < replies.size() ? 1 : 0;
    // The loop side may be gone; a refused send is not a signal here.
    if (send(fd, &replies[i], sizeof(SystemReply), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(SystemReply))) break;
  }
  close(fd);
}

int SystemLookup::Start(const std::string& host) {
  int fds[2];
  // SOCK_SEQPACKET keeps record bounds, so one send arrives as one whole SystemReply.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  read_fd_ = fds[0];
  watch_ = rte_runloop_custom_create(loop_, ReplyReady, read_fd_, RTE_RUNLOOP_FD_READ, reinterpret_cast<void*>(handle_));
  if (watch_ == nullptr || rte_runloop_add_custom(watch_) != 0) {
    // No helper will own this end. The other one stays in read_fd_ for Stop(), which the
    // destructor calls.
    close(fds[1]);
    return -1;
  }
  // The thread gets copies of the host and the descriptor and does not touch this object, so it
  // may outlive the request while getaddrinfo blocks.
  std::thread(ResolveOnHelper, host, fds[1]).detach();
  return 0;
}

// Repeated calls find nothing left to do, as the watch and the descriptor are cleared. The watch
// goes before the descriptor closes, so the loop is not left watching a closed one.
void SystemLookup::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  alive_ = false;
  if (watch_ != nullptr) {
    rte_runloop_del_custom(watch_);
    rte_runloop_custom_destroy(watch_);
    watch_ = nullptr;
  }
  if (read_fd_ >= 0) close(read_fd_);
  read_fd_ = -1;
}

void SystemLookup::ReplyReady(rte_runloop_t*, int, rte_runloop_fd_event_t, void* context) {
  // The shared pointer holds the lookup through the call, even if the callback drops the request's
  // own reference to it.
  std::shared_ptr<SystemLookup> lookup =
      kelto::utils::SharedObjectOf<SystemLookup>(kelto::utils::HandleToObject(reinterpret_cast<uint64_t>(context)));
  if (lookup) lookup->ProcessResult();
}

void SystemLookup::ProcessResult() {
  SystemReply reply;
  ssize_t got;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!alive_ || read_fd_ < 0) return;
    got = recv(read_fd_, &reply, sizeof(reply), MSG_DONTWAIT);
  }
  if (got == 0) {
    // Also reached after a normal delivery, when the helper closes its end. The lock is already
    // released here, as Stop() takes it itself.
    Stop();  // the helper ended without a final reply
    return;
  }
  if (got != static_cast<ssize_t>(sizeof(reply))) return;
  char text[INET6_ADDRSTRLEN] = {0};
  if (reply.error == 0 && (reply.family == AF_INET || reply.family == AF_INET6)) {
    inet_ntop(reply.family, reply.address, text, sizeof(text));
  }
  collected_.push_back(text);
  if (reply.error == 0 && reply.more_coming) return;
  rte_list_t list;
  rte_list_init(&list);
  for (const std::string& address : collected_) rte_list_push_str_back(&list, address.c_str());
  // Called without the lock, so the callback may stop the lookup. The list is valid only during
  // the call.
  request_->callback(reply.error == 0, &list, request_->user_data);
  rte_list_clear(&list);
}

void StartTask(void* r, void*) {
  rte_dns_request_t* request = static_cast<rte_dns_request_t*>(r);
  if (rte_dns_request_with_system_start(request) != 0) request->callback(0, nullptr, request->user_data);
}

void ReleaseTask(void* r, void*) { rte_dns_request_deref(static_cast<rte_dns_request_t*>(r)); }

void LookupDone(int ok, rte_list_t* addresses, void* r) {
  rte_dns_request_t* request = static_cast<rte_dns_request_t*>(r);
  // The callback comes first, as the deref, which drops the reference taken in
  // rte_dns_request_with_runloop_start, may delete the request.
  request->callback(ok, addresses, request->user_data);
  rte_dns_request_deref(request);
}

}  // namespace

extern "C" {

rte_dns_request_t* rte_dns_request_create(rte_runloop_t* loop, rte_dns_request_func_t callback, const char* host,
                                          const char** name_servers, size_t name_server_count,
                                          const rte_addrinfo_hints_t* hints, void* user_data) {
  if (loop == nullptr || callback == nullptr) return nullptr;
  rte_dns_request_t* request = new rte_dns_request_t();
  request->refs = 1;
  request->loop = loop;
  rte_string_init(&request->host);
  if (host != nullptr) rte_string_set(&request->host, "%s", host);
  rte_list_init(&request->name_servers);
  for (size_t i = 0; name_servers != nullptr && i < name_server_count; ++i) {
    rte_list_push_str_back(&request->name_servers, name_servers[i]);
  }
  // The hints and name servers matter only to the run loop's own resolver; the helper thread asks
  // for both families regardless.
  request->hints = hints != nullptr ? *hints : rte_addrinfo_hints_t{AF_INET, SOCK_STREAM, IPPROTO_TCP};
  request->callback = callback;
  request->user_data = user_data;
  request->system = nullptr;
  // Without the task nothing will run, so the request is undone here and the callback is not
  // called.
  if (rte_runloop_post_task_tail(loop, StartTask, request, nullptr) != 0) {
    rte_list_clear(&request->name_servers);
    rte_string_deinit(&request->host);
    delete request;
    return nullptr;
  }
  return request;
}

void rte_dns_request_destroy(rte_dns_request_t* request) {
  if (request == nullptr) return;
  // Queued at the tail, behind a start task still waiting, as that task holds no reference of its
  // own. If the loop refuses, the release runs on the calling thread.
  if (rte_runloop_post_task_tail(request->loop, ReleaseTask, request, nullptr) != 0) rte_dns_request_deref(request);
}

void rte_dns_request_ref(rte_dns_request_t* request) {
  if (request != nullptr) rte_atomic_add_fetch(&request->refs, 1);
}

void rte_dns_request_deref(rte_dns_request_t* request) {
  if (request == nullptr || rte_atomic_sub_fetch(&request->refs, 1) != 0) return;
  // Order matters: the lookup stops first so that no later reply uses a request being torn down,
  // and the callback precedes the deletion as the last use of user_data. It runs even after
  // results were delivered.
  rte_dns_request_with_system_stop(request);
  rte_list_clear(&request->name_servers);
  request->callback(0, nullptr, request->user_data);
  rte_string_deinit(&request->host);
  delete request;
}

int rte_dns_request_with_system_start(rte_dns_request_t* request) {
  if (request == nullptr) return -1;
  if (rte_c_string_is_equal(rte_runloop_get_type(request->loop), "uv")) {
    return rte_dns_request_with_runloop_start(request);
  }
  if (rte_string_is_empty(&request->host) || request->system != nullptr) return -1;
  auto lookup = std::make_shared<SystemLookup>(request, request->loop);
  // The handle must exist before Start(), which hands it to the watch. Being weak, it does not
  // keep the lookup alive; the shared pointer stored in the request does.
  lookup->handle_ = kelto::utils::ObjectToHandle(kelto::utils::StdSharedObjectWeakRef<SystemLookup>::Create(lookup, lookup.get()));
  if (lookup->Start(request->host.text) != 0) return -1;
  request->system = new std::shared_ptr<SystemLookup>(std::move(lookup));
  return 0;
}

void rte_dns_request_with_system_stop(rte_dns_request_t* request) {
  if (request == nullptr || request->system == nullptr) return;
  (*request->system)->Stop();
  delete request->system;
  request->system = nullptr;
}

int rte_dns_request_with_runloop_start(rte_dns_request_t* request) {
  if (request == nullptr) return -1;
  rte_dns_request_ref(request);
  int rc = rte_runloop_get_addrinfo(request->loop, LookupDone, request->host.text, nullptr, &request->name_servers,
                                    &request->hints, request);
  // LookupDone will not run, so the reference taken for it is dropped here; the caller's own keeps
  // the count above zero.
  if (rc != 0) rte_atomic_sub_fetch(&request->refs, 1);
  return rc;
}

}  // extern "C"
