#pragma once
// The engine bridges against loopback peers: the deployment settings point the built-in access point, the host names
// and the reporting edge at P-AP and P-RE, both over kut (the deployment's server type and link type); listeners and
// log lines are recorded with bounded waits.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "bridges/qxapclientmanager.h"
#include "bridges/qxbridgetiming.h"
#include "engine/facilities/impl/ap/deployment_settings.h"
#include "src/utils/qxlog.h"
#include "testing/engine/access_point_peer.h"
#include "testing/engine/report_edge_peer.h"
#include "testing/engine/tls_trust.h"

namespace quorvix {
namespace bridgetest {

using namespace std::chrono_literals;

// Records what a listener hears, as lines.
class RecordingListener : public QXAPClientListener {
 public:
  void onReceiveDNSConfig(const std::string& conf) override { add("conf " + conf); }
  void onArgusConnect() override { add("connect"); }
  void onArgusDisconnect() override { add("disconnect"); }
  void onArgusReceiveResponse(const int& seq) override { add("ack " + std::to_string(seq)); }
  void onArgusReceiveOption(int option, int value) override {
    add("option " + std::to_string(option) + " " + std::to_string(value));
  }
  bool waitFor(const std::string& line, size_t times = 1, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return countLocked(line) >= times; });
  }
  size_t count(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    return countLocked(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  size_t countLocked(const std::string& line) {
    size_t n = 0;
    for (auto& l : lines_) n += l == line;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Lines of the SDK log written from now on. The log hands queued lines to every callback registered
// by the time it writes them, so lines of an earlier test are drained first and not counted here.
class SdkLogLines : public QXLogCallbackInterface {
 public:
  SdkLogLines() {
    if (!QXLog::getInstance(0).drain(5000ms)) ADD_FAILURE() << "earlier lines of the SDK log were not drained";
    QXLog::getInstance(0).addLogCallback(this);
  }
  ~SdkLogLines() override { QXLog::getInstance(0).removeLogCallback(this); }
  void onLogLine(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      for (auto& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  // Lines holding the text.
  size_t count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Peers and settings for one test; the settings are restored afterwards.
class LoopbackDeployment {
 public:
  explicit LoopbackDeployment(std::vector<std::string> hosts = {"localhost"})
      : saved_(kelto::DeploymentSettings::Get()) {
    kelto::access_point::testsupport::TestAuthorityFile();
    QXLog::getInstance(0).setLogLevel(QXLog::QXLogLevelDebug);
    if (!ap.serve_kut() || !edge.serve_kut()) ADD_FAILURE() << "the peers cannot serve kut on their ports";
    ap.set_report_edge(edge.port(), "77");
    kelto::DeploymentSettings& s = kelto::DeploymentSettings::Get();
    s.embedded_ips = {"127.0.0.1"};
    s.token = "7395184620";
    s.kut_port = ap.port();
    s.tls_port = ap.port();
    s.ap_host_names = std::move(hosts);
    s.report_kut_port = edge.port();
  }
  ~LoopbackDeployment() {
    kelto::DeploymentSettings::Get() = saved_;
    QXBridgeTiming::scale() = 1.0;
  }

  kelto::testing::AccessPointPeer ap{kelto::testing::AccessPointPeer::Tcp::kTls, false};
  kelto::testing::ReportEdgePeer edge{kelto::testing::ReportEdgePeer::Tcp::kPlain, false};

 private:
  kelto::DeploymentSettings saved_;
};

}  // namespace bridgetest
}  // namespace quorvix
