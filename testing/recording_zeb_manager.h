// In-process stand-in for the acceleration manager: records what the core tells it,
// in order, and answers every HTTP proxy port question with a chosen port (0 at first).
#ifndef QX_TESTING_RECORDING_ZEB_MANAGER_H
#define QX_TESTING_RECORDING_ZEB_MANAGER_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/qxzebmanagerinterface.h"

namespace quorvix {
namespace testing {

class RecordingZebManager : public QXZebManagerInterface {
 public:
  // Calls as texts: "clear", "enable(1)", "setAppId(x)", "setRestChain(h,443,7)",
  // "setIMChain(h,443,7)", "start".
  std::vector<std::string> calls() const;
  void clearCalls();
  // The port getHttpProxyPort answers from now on.
  void setHttpProxyPort(int port);

  // Puts a new recorder into the process-wide slot (QXHttpRequest::gZebManagerPtr);
  // uninstall() empties the slot again.
  static std::shared_ptr<RecordingZebManager> install();
  static void uninstall();

  void clear() override;
  void enable(bool enable) override;
  bool isEnabled() override;
  void setAppId(const std::string& appId) override;
  void setRestChain(const std::string& host, int port, int chainId) override;
  void setIMChain(const std::string& host, int port, int chainId) override;
  void start() override;

  uint16_t getTcpProxyPort(const std::string& host, int port) override;
  uint16_t getHttpProxyPort(const std::string& url) override;
  void addListener(QXZebManagerListener* listener) override;
  void removeListener(QXZebManagerListener* listener) override;

 private:
  void record(const std::string& call);

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  int httpProxyPort_ = 0;
  bool enabled_ = false;
};

}  // namespace testing
}  // namespace quorvix

#endif  // QX_TESTING_RECORDING_ZEB_MANAGER_H
