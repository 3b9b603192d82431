#include "engine/utils/log/logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kelto {
namespace {

// What one delegate heard; the test keeps it alive past every call.
struct Heard {
  std::atomic<int> lines{0};
  std::string last;
};

logging::LogDelegate Recorder() {
  return [](logging::Severity, const char* format, va_list args, void* user) {
    char text[128];
    std::vsnprintf(text, sizeof(text), format, args);
    auto* heard = static_cast<Heard*>(user);
    heard->last = text;
    heard->lines.fetch_add(1);
  };
}

TEST(EngineLogDelegate, EachOwnerRemovesOnlyItsOwnAndTheNewestRemainingOneTakesOver) {
  Heard first, second;
  logging::SetLogDelegate(nullptr, nullptr);
  logging::AddLogDelegate(Recorder(), &first);
  logging::AddLogDelegate(Recorder(), &second);
  logging::Log(1, "line %d", 1);
  logging::RemoveLogDelegate(&first);  // the older owner goes: the newer keeps the log
  logging::Log(1, "line %d", 2);
  EXPECT_EQ(first.lines.load(), 0);
  EXPECT_EQ(second.lines.load(), 2);
  EXPECT_EQ(second.last, "line 2");

  logging::AddLogDelegate(Recorder(), &first);
  logging::RemoveLogDelegate(&first);
  logging::AddLogDelegate(Recorder(), &first);
  logging::RemoveLogDelegate(&second);  // the newer owner goes: the older one hears again
  logging::Log(1, "line %d", 3);
  EXPECT_EQ(first.lines.load(), 1);
  EXPECT_EQ(first.last, "line 3");
  logging::RemoveLogDelegate(&second);  // not installed any more: changes nothing
  logging::Log(1, "line %d", 4);
  EXPECT_EQ(first.lines.load(), 2);
  logging::RemoveLogDelegate(&first);
  logging::Log(1, "line %d", 5);
  EXPECT_EQ(first.lines.load(), 2);
  EXPECT_EQ(second.lines.load(), 2);
}

// A statement asks whether it will be written before it is built: not without a delegate, and for the newest
// delegate only the severities its gate lets through.
TEST(EngineLogDelegate, WillLogFollowsTheNewestDelegatesGate) {
  Heard first, second;
  logging::SetLogDelegate(nullptr, nullptr);
  auto will_log = [] {
    std::vector<bool> answers;
    for (logging::Severity severity = 0; severity <= 4; ++severity) answers.push_back(logging::WillLog(severity));
    return answers;
  };
  EXPECT_EQ(will_log(), std::vector<bool>(5, false));
  logging::AddLogDelegate(Recorder(), &first);
  EXPECT_EQ(will_log(), std::vector<bool>(5, true));
  logging::AddLogDelegate(Recorder(), &second, [](logging::Severity severity) { return severity >= 2; });
  EXPECT_EQ(will_log(), (std::vector<bool>{false, false, true, true, true}));
  logging::RemoveLogDelegate(&second);
  EXPECT_EQ(will_log(), std::vector<bool>(5, true));
  logging::SetLogDelegate(Recorder(), &second, [](logging::Severity severity) { return severity == 0; });
  EXPECT_EQ(will_log(), (std::vector<bool>{true, false, false, false, false}));
  logging::SetLogDelegate(nullptr, nullptr);
  EXPECT_EQ(will_log(), std::vector<bool>(5, false));
  EXPECT_EQ(first.lines.load() + second.lines.load(), 0);
}

// A delegate whose state lives on the heap: a call that reads it after the delegate was replaced is a use after
// free under the address sanitizer.
logging::LogDelegate Counting(std::shared_ptr<std::atomic<int>> count, std::string padding) {
  return [count, padding](logging::Severity, const char*, va_list, void*) {
    if (!padding.empty()) count->fetch_add(1);
  };
}

TEST(EngineLogDelegate, ReplacingItWhileOtherThreadsLogNeverCallsAReleasedDelegate) {
  constexpr int kSwaps = 2000;
  std::atomic<bool> stop{false};
  auto written = std::make_shared<std::atomic<int>>(0);
  logging::SetLogDelegate(Counting(written, std::string(64, 'a')), nullptr);
  std::vector<std::thread> writers;
  for (int i = 0; i < 3; ++i) {
    writers.emplace_back([&stop] {
      while (!stop.load()) logging::Log(0, "busy %d", 1);
    });
  }
  // The swaps go on until the writers have logged through them, however late the threads get scheduled.
  constexpr int kLines = 100;
  for (int i = 0; i < kSwaps || (written->load() < kLines && i < 1000 * kSwaps); ++i) {
    logging::SetLogDelegate(Counting(written, std::string(64 + i % 7, 'b')), nullptr);
  }
  stop = true;
  for (auto& writer : writers) writer.join();
  logging::SetLogDelegate(nullptr, nullptr);
  EXPECT_GE(written->load(), kLines);
}

TEST(EngineLogDelegate, RemovalReturnsOnlyAfterLinesInFlightThroughItHaveEnded) {
  // After RemoveLogDelegate returns, the removed delegate is never running: its owner may free what it reaches.
  constexpr int kRounds = 300;
  std::atomic<bool> stop{false};
  std::atomic<int> late{0};
  struct Owner {
    std::atomic<bool> freed{false};
    std::atomic<int>* late;
  };
  logging::SetLogDelegate(nullptr, nullptr);
  std::thread writer([&stop] {
    while (!stop.load()) logging::Log(0, "busy");
  });
  for (int i = 0; i < kRounds; ++i) {
    auto owner = std::make_unique<Owner>();
    owner->late = &late;
    logging::AddLogDelegate(
        [](logging::Severity, const char*, va_list, void* user) {
          auto* o = static_cast<Owner*>(user);
          if (o->freed.load()) o->late->fetch_add(1);
          std::this_thread::yield();
          if (o->freed.load()) o->late->fetch_add(1);
        },
        owner.get());
    logging::RemoveLogDelegate(owner.get());
    owner->freed = true;
    std::this_thread::yield();
  }
  stop = true;
  writer.join();
  EXPECT_EQ(late.load(), 0);
}

}  // namespace
}  // namespace kelto
