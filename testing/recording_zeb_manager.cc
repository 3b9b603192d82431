/*
 * Stands in for the acceleration manager and writes down the calls that configure it, as text,
 * instead of acting on them. install() makes it the current manager and returns it, so a test can
 * read calls() afterwards. One mutex guards the call list, the enabled flag and the proxy port.
 */
#include "testing/recording_zeb_manager.h"

#include "src/utils/qxhttprequest.h"

namespace quorvix {
namespace testing {

std::vector<std::string> RecordingZebManager::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void RecordingZebManager::clearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

std::shared_ptr<RecordingZebManager> RecordingZebManager::install() {
  auto recorder = std::make_shared<RecordingZebManager>();
  setZebManager(recorder);
  return recorder;
}

void RecordingZebManager::uninstall() { setZebManager(nullptr); }

void RecordingZebManager::record(const std::string& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(call);
}

// Only adds an entry; clearCalls() is what empties the list.
void RecordingZebManager::clear() { record("clear"); }

void RecordingZebManager::enable(bool enable) {
  record(std::string("enable(") + (enable ? "1" : "0") + ")");
  // record() has released the mutex by now. Calling it with the lock held would deadlock, as
  // std::mutex is not recursive.
  std::lock_guard<std::mutex> lock(mutex_);
  enabled_ = enable;
}

bool RecordingZebManager::isEnabled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return enabled_;
}

void RecordingZebManager::setAppId(const std::string& appId) { record("setAppId(" + appId + ")"); }

void RecordingZebManager::setRestChain(const std::string& host, int port, int chainId) {
  record("setRestChain(" + host + "," + std::to_string(port) + "," + std::to_string(chainId) + ")");
}

void RecordingZebManager::setIMChain(const std::string& host, int port, int chainId) {
  record("setIMChain(" + host + "," + std::to_string(port) + "," + std::to_string(chainId) + ")");
}

void RecordingZebManager::start() { record("start"); }

uint16_t RecordingZebManager::getTcpProxyPort(const std::string&, int) { return 0; }

void RecordingZebManager::setHttpProxyPort(int port) {
  std::lock_guard<std::mutex> lock(mutex_);
  httpProxyPort_ = port;
}

// Gives the port set last, whatever the host; neither this nor the setter is recorded.
uint16_t RecordingZebManager::getHttpProxyPort(const std::string&) {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<uint16_t>(httpProxyPort_);
}

void RecordingZebManager::addListener(QXZebManagerListener*) {}

void RecordingZebManager::removeListener(QXZebManagerListener*) {}

}  // namespace testing
}  // namespace quorvix
