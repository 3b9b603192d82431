/*
 * Answers each configuration request from a thread of its own, which waits out the delay and then
 * calls the listeners. One mutex guards the script, the counters and the thread list, the other
 * the listener set, so requests can still be made while a listener is being called.
 */
#include "testing/fake_ap_client_manager.h"

#include <chrono>

namespace quorvix {
namespace testing {

FakeAPClientManager::~FakeAPClientManager() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // The threads are moved out and joined without the lock, because a waiting deliver needs
    // mutex_ to wake and return.
    threads.swap(threads_);
  }
  stopCv_.notify_all();
  for (std::thread& t : threads) t.join();
}

void FakeAPClientManager::answerWith(const std::string& text, int delayMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = true;
  text_ = text;
  delayMs_ = delayMs;
}

void FakeAPClientManager::neverAnswer() {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = false;
}

int FakeAPClientManager::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<bool> FakeAPClientManager::dataReportSwitches() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dataReport_;
}

std::size_t FakeAPClientManager::listenerCount() const {
  std::lock_guard<std::mutex> lock(deliverMutex_);
  return listeners_.size();
}

void FakeAPClientManager::addListener(QXAPClientListener* listener) {
  std::lock_guard<std::mutex> lock(deliverMutex_);
  listeners_.insert(listener);
}

void FakeAPClientManager::removeListener(QXAPClientListener* listener) {
  std::lock_guard<std::mutex> lock(deliverMutex_);
  listeners_.erase(listener);
}

void FakeAPClientManager::enableDataReport(bool enable) {
  std::lock_guard<std::mutex> lock(mutex_);
  dataReport_.push_back(enable);
}

int FakeAPClientManager::sendConfRequest() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++requests_;
  // A request is counted even when it gets no answer.
  if (!answer_ || stopping_) return 0;
  // Text and delay are copied into the thread, so a later answerWith does not change an answer
  // already on its way.
  threads_.emplace_back([this, text = text_, delay = delayMs_] { deliver(text, delay); });
  return 0;
}

void FakeAPClientManager::deliver(std::string text, int delayMs) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // True means the destructor cut the wait short and the answer is dropped; false means the full
    // delay passed.
    if (stopCv_.wait_for(lock, std::chrono::milliseconds(delayMs), [this] { return stopping_; })) return;
  }
  // A listener must not add or remove listeners from its callback, as that would lock this mutex
  // again on the same thread.
  std::lock_guard<std::mutex> lock(deliverMutex_);
  for (QXAPClientListener* listener : listeners_) listener->onReceiveDNSConfig(text);
}

}  // namespace testing
}  // namespace quorvix
