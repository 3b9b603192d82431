#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace quorvix {
namespace testing {

// Runs `call` on a thread of its own; true when it returned within `bound`. A call that does not return (a deadlock,
// a hang) is left running with what it uses, so the test fails instead of hanging its binary.
inline bool returnsWithin(std::function<void()> call, std::chrono::milliseconds bound) {
  auto returned = std::make_shared<std::promise<void>>();
  std::future<void> done = returned->get_future();
  std::thread([call = std::move(call), returned] {
    call();
    returned->set_value();
  }).detach();
  return done.wait_for(bound) == std::future_status::ready;
}

}  // namespace testing
}  // namespace quorvix
