#pragma once

// A manual clock with alarms for the controller and the edge client, and a recorder of the service's signals.

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/main/kelto_service.h"
#include "engine/rtc_core/zeb_signals.h"
#include "engine/rtc_core/zeb_time.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"
#include "testing/engine/fake_network_host.h"
#include "testing/engine/manual_zeb_time.h"
#include "testing/engine/recording_log.h"
#include "testing/engine/test_ca.h"

namespace kelto {
namespace zeb {
namespace testsupport {

constexpr const char* kAppId = "0123456789abcdef0123456789abcdef";

// Runs the task on the major worker, where the service's parts live, and returns its value.
template <typename F>
auto OnMajor(F&& task) -> decltype(task()) {
  using Value = decltype(task());
  if constexpr (std::is_void<Value>::value) {
    kelto::utils::major_worker()->sync_call(KL_FROM_HERE, [&] {
      task();
      return 0;
    });
  } else {
    Value value{};
    kelto::utils::major_worker()->sync_call(KL_FROM_HERE, [&] {
      value = task();
      return 0;
    });
    return value;
  }
}

// The engine started for real (base service and facility on the major worker) in a temporary data directory, with
// a recording log; released when the scope ends.
class ScopedZebEngine {
 public:
  ScopedZebEngine() {
    // OpenSSL sets itself up once, on the thread that first uses it: here, not on a worker that ends before the
    // process, whose per-thread state would then read as a leak.
    kelto::testing::TestCa::Shared();
    setenv("XDG_CACHE_HOME", dir_.c_str(), 1);
    service_ = base::KeltoService::Create();
    base::KeltoServiceConfigEssential config;
    config.appId = kAppId;
    config.logLevel = 1;
    started_ = service_ != nullptr && service_->initializeEssential(config) == 0;
  }
  ~ScopedZebEngine() {
    if (service_ == nullptr) return;
    while (service_->use_count() > 1) service_->release();
    service_->release();
  }
  bool started() const { return started_; }
  kelto::testing::RecordingLogBackend& log() { return log_.recorder(); }

 private:
  std::string dir_ = kelto::testing::make_temp_directory();
  kelto::testing::FakeNetworkHost network_;
  kelto::testing::ScopedRecordingLog log_;
  base::KeltoService* service_ = nullptr;
  bool started_ = false;
};

using kelto::testing::ManualZebTime;

// The manual clock, but a timer due at once runs on the major worker's loop, as the engine's does: in a later turn,
// after that turn's socket reads. What the client judges there sees what waited on its sockets.
class LoopTurnZebTime : public ManualZebTime {
 public:
  std::unique_ptr<commons::timer_base> CreateTimer(std::function<void()> task, uint64_t ms, bool repeat) override {
    if (ms == 0 && !repeat) return ZebTime::Engine().CreateTimer(std::move(task), 0, false);
    return ManualZebTime::CreateTimer(std::move(task), ms, repeat);
  }
};

// Every emission of the collection as one text line, in order.
class SignalLog : public has_slots<thread::st> {
 public:
  explicit SignalLog(signal::SigCollection& s) {
    s.apResponse.connect(this, [this](const signal::ApResponse& r) {
      std::string list;
      for (auto& ip : r.server_ip_list) list += ip + ";";
      Add("apResponse ec=" + std::to_string(r.ec) + " list=" + list + " flag=" + std::to_string(r.flag));
    });
    s.clientLinkCreated.connect(this, [this](const signal::ClientLinkCreated& c) {
      Add("clientLinkCreated ec=" + std::to_string(c.ec) + " ip=" + c.server_ip);
    });
    s.connectClient.connect(this, [this](const signal::ConnectClient& c) {
      Add("connectClient opid=" + std::to_string(c.op_id) + " chain=" + std::to_string(c.chain_id));
    });
    s.connectServer.connect(this, [this](const signal::ConnectServer& c) {
      Add("connectServer chain=" + std::to_string(c.chain_id));
      last_server = c;
    });
    s.connectionClosed.connect(this, [this](const signal::GeneralInformation&) { Add("connectionClosed"); });
    s.firstPacketSent.connect(this, [this](const signal::GeneralInformation&) { Add("firstPacketSent"); });
    s.firstPacketReceived.connect(this, [this](const signal::GeneralInformation&) { Add("firstPacketReceived"); });
    s.connectionCounters.connect(this, [this](const std::vector<signal::ConnectionCounterData>& c) {
      Add("connectionCounters " + std::to_string(c.size()));
    });
    s.kutCounters.connect(this, [this](const std::vector<signal::KutCounterData>& c) {
      Add("kutCounters " + std::to_string(c.size()));
    });
    s.connectionStateChanged.connect(this, [this](int state, int reason) {
      Add("state " + std::to_string(state) + " " + std::to_string(reason));
    });
    s.accelerationStart.connect(this, [this](int chain, const std::string&) {
      Add("accelerationStart " + std::to_string(chain));
    });
    s.accelerationStop.connect(this, [this](int chain, const std::string& id, int reason) {
      Add("accelerationStop " + std::to_string(chain) + " " + std::to_string(reason));
      last_stop_id = id;
    });
  }
  void Add(const std::string& line) { lines.push_back(line); }
  size_t Count(const std::string& line) const { return std::count(lines.begin(), lines.end(), line); }
  // The lines that start with the prefix, in order.
  std::vector<std::string> With(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& l : lines) {
      if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    }
    return out;
  }

  std::vector<std::string> lines;
  std::string last_stop_id;
  signal::ConnectServer last_server;
};

}  // namespace testsupport
}  // namespace zeb
}  // namespace kelto
