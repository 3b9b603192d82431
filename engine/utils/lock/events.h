#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kelto {
namespace utils {

// Waits return 0 when signalled (already or in time), -1 otherwise. 0 ms only tests, a negative
// value waits without limit.

// A successful wait consumes the signal.
class AutoResetEvent {
 public:
  void Set();
  int Wait(int ms);

 private:
  std::condition_variable cv_;
  std::mutex mutex_;
  bool signalled_ = false;
};

// Once set it stays set.
class ManualResetEvent {
 public:
  void Set();
  int Wait(int ms);

 private:
  std::condition_variable cv_;
  std::mutex mutex_;
  bool signalled_ = false;
};

// Up to 64 events that one owner thread waits on together; bit i of a result is event i.
class MultipleWaitEventFactory {
 public:
  static constexpr int kMaxEvents = 64;

  // The lowest free index, now in use; -1 when all 64 are.
  int Open();
  void Close(int index);
  void Set(int index);
  // The listed events that fired, each reset; empty on time-out or bad arguments (count 1..63).
  uint64_t Wait(int count, const int* indices, bool all, int ms);
  bool IsSignalsSet(int count, const int* indices, bool all) const;
  uint64_t PollAndReset(int count, const int* indices);

 private:
  uint64_t in_use_ = 0;
  std::mutex open_mutex_;
  uint64_t signalled_ = 0;
  std::condition_variable cv_;
  std::mutex signal_mutex_;
};

// One index of a factory for the lifetime of the object; index -1 when none was free.
class MultipleWaitEvent {
 public:
  explicit MultipleWaitEvent(MultipleWaitEventFactory& factory) : factory_(factory), index_(factory.Open()) {}
  ~MultipleWaitEvent() { factory_.Close(index_); }
  void Set() { factory_.Set(index_); }
  int index() const { return index_; }
  MultipleWaitEvent(const MultipleWaitEvent&) = delete;
  MultipleWaitEvent& operator=(const MultipleWaitEvent&) = delete;

 private:
  MultipleWaitEventFactory& factory_;
  int index_;
};

}  // namespace utils
}  // namespace kelto
