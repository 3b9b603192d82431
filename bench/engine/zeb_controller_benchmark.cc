// Readiness notices of the controller at 10, 100 and 1000 connected sockets: the operation id index it keeps
// against the reference, a scan of the socket table for the entry carrying the operation id.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/rtc_core/zeb_controller.h"
#include "engine/rtc_core/zeb_socket.h"

namespace kelto {
namespace zeb {
namespace {

// Time stands still and no alarm is armed: nothing but the notices runs.
class StillTime : public ZebTime {
 public:
  uint64_t NowMs() override { return 1000; }
  std::unique_ptr<commons::timer_base> CreateTimer(std::function<void()>, uint64_t, bool) override { return nullptr; }
};

// A controller with `count` connected sockets; the notices find them and call no callback.
class ConnectedController {
 public:
  explicit ConnectedController(int count) {
    engine_.onSetParameters(nullptr,
                            commons::cjson::JsonWrapper(R"({"zeb.connection_frequency":65535,"zeb.max_connections":65535})"),
                            false, true, false);
    for (int i = 0; i < count; ++i) {
      ZebSocket* socket = controller_.CreateSocket(kZebSocketTcp);
      char id[ZebController::kRequestIdBytes];
      controller_.Connect(socket, id, 1, ZebSocketOptions());
      sockets_.push_back(socket);
    }
  }
  ~ConnectedController() {
    for (ZebSocket* socket : sockets_) controller_.Close(socket);
  }
  ZebController& controller() { return controller_; }
  const std::vector<ZebSocket*>& sockets() const { return sockets_; }

 private:
  StillTime time_;
  config::ConfigEngine engine_;
  ZebParameterCollection parameters_{engine_};
  signal::SigCollection signals_;
  ZebServiceContext context_;
  ZebController controller_{&context_, "bench", &signals_, &parameters_, &time_};
  std::vector<ZebSocket*> sockets_;
};

void BM_ReadinessNoticeByIndex(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  ConnectedController connected(count);
  uint64_t opid = 0;
  for (auto _ : state) {
    connected.controller().OnWrite(opid);
    opid = (opid + 1) % static_cast<uint64_t>(count);
  }
  state.counters["sockets"] = count;
}

// The reference: the socket of an operation id found by walking the socket table.
void BM_ReadinessNoticeByTableScan(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  ConnectedController connected(count);
  std::map<ZebSocket*, uint64_t> table;
  for (ZebSocket* socket : connected.sockets()) {
    uint64_t opid = 0;
    connected.controller().GetOpidBySocket(&opid, socket);
    table[socket] = opid;
  }
  uint64_t opid = 0;
  for (auto _ : state) {
    for (const auto& entry : table) {
      if (entry.second == opid) {
        entry.first->OnWrite();
        break;
      }
    }
    opid = (opid + 1) % static_cast<uint64_t>(count);
  }
  state.counters["sockets"] = count;
}

BENCHMARK(BM_ReadinessNoticeByIndex)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_ReadinessNoticeByTableScan)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
}  // namespace zeb
}  // namespace kelto

BENCHMARK_MAIN();
