// A process that calls std::exit(0) while kut handshakes run on the engine's major worker, for the handshake exit
// test. Kut clients on the major worker connect, one after the other, to a loopback kut echo server that proves its
// name ("127-0-0-1.edge.kelto.net", trusted through the on-premises root), so a client handshake that checks a proof
// is always in flight. An exit handler registered right after the engine's own exit hook, and so run after every
// static the handshakes made on first use would be destroyed, holds the exit until two more handshakes have finished
// (at most 60 s). Then the server's thread is parked for good, since the process's own clean-up follows, and the
// engine's hook stops the workers.
//
// It exits with 0, with 1 (and a line on stderr) when the handshakes never got going, with 3 when the engine made no
// workers (its start-up probe ran out of time on a crowded machine), or with 4 when no handshake finished while the
// exit was held.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "engine/runtime/commons/ip.h"
#include "engine/runtime/rte_runloop.h"
#include "engine/transport/facility_default.h"
#include "engine/transport/network_transport_helper.h"
#include "engine/transport/transport_delegate_interop.h"
#include "engine/utils/crypto/cert_collection.h"
#include "engine/utils/lock/events.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/net/event_engine.h"
#include "engine/utils/thread/base_worker.h"
#include "testing/engine/facility_loop_thread.h"
#include "testing/engine/kut_echo_server.h"
#include "testing/engine/test_ca.h"

namespace {

using kelto::transport::INetworkTransport;
using kelto::transport::TransportErrorType;

constexpr int kHandshakesBeforeExit = 2;
constexpr int kHandshakesWhileHeld = 2;
constexpr auto kBound = std::chrono::seconds(60);
constexpr int kBoundMs = 60000;
constexpr int kNoWorkers = 3;
constexpr int kNoHandshakeWhileHeld = 4;

// Starts a new client each time one is done, connected or failed. The facility holds one socket at a time, so the
// next client starts in a task of its own, once the one done has been destroyed.
class Clients : public kelto::transport::INetworkTransportObserver {
 public:
  // On the major worker.
  void Start(rte_runloop_t* loop, kelto::transport::NetworkTransportHelper* helper, uint16_t port) {
    loop_ = loop;
    helper_ = helper;
    port_ = port;
    Next();
  }

  void OnConnect(INetworkTransport* transport, bool connected) override {
    if (connected) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++finished_;
      changed_.notify_all();
    }
    Replace(transport);
  }
  void OnError(INetworkTransport* transport, TransportErrorType) override { Replace(transport); }
  int OnData(INetworkTransport*, const char*, size_t len) override { return static_cast<int>(len); }

  // Waits until at least `count` handshakes have finished; false when they did not within the bound.
  bool WaitFinished(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return finished_ >= count; });
  }
  int finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
  }

 private:
  void Next() {
    current_ = helper_->CreateKutTransport(this, true, false);
    if (current_ != nullptr) current_->Connect(kelto::commons::ip::to_address("127.0.0.1", port_));
  }
  void Replace(INetworkTransport* transport) {
    if (transport != current_) return;
    transport->Destroy();
    current_ = nullptr;
    rte_runloop_post_task_tail(loop_, [](void* clients, void*) { static_cast<Clients*>(clients)->Next(); }, this,
                               nullptr);
  }

  rte_runloop_t* loop_ = nullptr;
  kelto::transport::NetworkTransportHelper* helper_ = nullptr;
  uint16_t port_ = 0;
  INetworkTransport* current_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  int finished_ = 0;
};

// Never released: the server's loop and the major worker run while the process exits.
struct Handshakes {
  bool exiting = false;
  int finished_at_exit = 0;
  kelto::utils::ManualResetEvent server_parked;
  kelto::utils::ManualResetEvent never;
  kelto::testing::FacilityLoopThread server_loop;
  std::unique_ptr<kelto::testing::KutEchoServer> server;
  rte_runloop_t* loop = nullptr;
  rte_facility_delegate_t* table = nullptr;
  std::unique_ptr<kelto::transport::NetworkTransportHelper> helper;
  Clients clients;
};
Handshakes* g_handshakes = nullptr;

// Runs after the statics made on first use, before the engine's hook: the workers still run handshakes.
void HoldExit() {
  Handshakes* h = g_handshakes;
  if (h == nullptr || !h->exiting) return;
  if (!h->clients.WaitFinished(h->finished_at_exit + kHandshakesWhileHeld)) {
    std::fprintf(stderr, "no handshake finished while the exit was held\n");
    std::fflush(stderr);
    _exit(kNoHandshakeWhileHeld);
  }
  h->server_loop.Post([h] {
    h->server_parked.Set();
    h->never.Wait(-1);
  });
  h->server_parked.Wait(kBoundMs);
}

int Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  return 1;
}

}  // namespace

int main() {
  kelto::utils::crypto::internal::CertCollection::SetOnPremisesRootCA(kelto::testing::TestCa::Shared().cert_pem());
  kelto::utils::InitializeUtils();
  // Before anything a handshake makes on first use, so it runs after all of that is gone.
  std::atexit(HoldExit);
  g_handshakes = new Handshakes();
  Handshakes& h = *g_handshakes;
  h.server_loop.Call([&h] { h.server = std::make_unique<kelto::testing::KutEchoServer>(h.server_loop.delegate()); });
  if (!h.server || !h.server->ok()) return Fail("no kut server");
  std::shared_ptr<kelto::base::BaseWorker> major = kelto::utils::major_worker();
  if (!major) {
    std::fprintf(stderr, "no major worker\n");
    return kNoWorkers;
  }
  major->sync_call(KL_FROM_HERE, [&h, &major] {
    auto* engine = dynamic_cast<kelto::commons::libevent::event_engine*>(major->engine());
    h.loop = rte_runloop_attach("event2", engine == nullptr ? nullptr : engine->base(), nullptr, nullptr);
    if (h.loop == nullptr) return -1;
    rte_facility_default_config_t config{};
    config.appid = "client";
    h.table = rte_facility_delegate_create_default(h.loop, &config);
    h.helper = std::make_unique<kelto::transport::NetworkTransportHelper>(
        std::make_shared<kelto::transport::TransportDelegateInteropImpl>(h.table));
    h.clients.Start(h.loop, h.helper.get(), h.server->port());
    return 0;
  });
  if (!h.helper) return Fail("no client loop on the major worker");
  if (!h.clients.WaitFinished(kHandshakesBeforeExit)) return Fail("the handshakes did not get going");
  h.finished_at_exit = h.clients.finished();
  h.exiting = true;
  std::exit(0);
}
