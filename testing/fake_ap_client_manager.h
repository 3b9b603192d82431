// In-process stand-in for the access-point client manager: on sendConfRequest it
// delivers a scripted server-list text to its listeners from a thread of its own
// after a delay, or never.
#ifndef QX_TESTING_FAKE_AP_CLIENT_MANAGER_H
#define QX_TESTING_FAKE_AP_CLIENT_MANAGER_H

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/qxapclientmanagerinterface.h"

namespace quorvix {
namespace testing {

class FakeAPClientManager : public QXAPClientManagerInterface {
 public:
  FakeAPClientManager() = default;
  ~FakeAPClientManager() override;
  FakeAPClientManager(const FakeAPClientManager&) = delete;
  FakeAPClientManager& operator=(const FakeAPClientManager&) = delete;

  // Every later request is answered with text after delayMs.
  void answerWith(const std::string& text, int delayMs);
  // Later requests get no answer at all.
  void neverAnswer();

  int requestCount() const;
  std::vector<bool> dataReportSwitches() const;
  std::size_t listenerCount() const;

  // The engine side is not modelled: init only asks for the server list, reports are refused.
  int init(const std::string&, const std::string&) override { return sendConfRequest(); }
  int sendDataReport(const std::string&, int) override { return -1; }
  void addListener(QXAPClientListener* listener) override;
  void enableDataReport(bool enable) override;
  void removeListener(QXAPClientListener* listener) override;
  int sendConfRequest() override;
  void clear() override {}

 private:
  void deliver(std::string text, int delayMs);

  mutable std::mutex mutex_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  bool answer_ = false;
  std::string text_;
  int delayMs_ = 0;
  int requests_ = 0;
  std::vector<bool> dataReport_;
  std::vector<std::thread> threads_;

  // Held while a listener is being called, so removal waits for the call to end.
  mutable std::mutex deliverMutex_;
  std::set<QXAPClientListener*> listeners_;
};

}  // namespace testing
}  // namespace quorvix

#endif  // QX_TESTING_FAKE_AP_CLIENT_MANAGER_H
