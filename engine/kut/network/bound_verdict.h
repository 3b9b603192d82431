#pragma once

#include <functional>
#include <memory>

#include "engine/kut/network/platform_interface.h"
#include "engine/utils/tools/alarm.h"

namespace kelto::kut {

// Judges a bound on a peer (its silence, a handshake's length) in a fresh loop turn. The loop reads its sockets
// before it runs the alarms that came due, so the peer's datagrams that already wait when the bound is reached are
// taken in before the verdict, and the verdict looks only at what is then known. A host starved on its own side
// reaches its bounds late, in a turn that ran before that read; judged there, a live link would end. The verdict
// runs at the time it was asked for, so no bound grows. On the platform's thread; destroying it drops a waiting
// verdict.
class BoundVerdict {
 public:
  explicit BoundVerdict(PlatformInterface* platform);

  // Runs `judge` in the next loop turn. While a verdict waits a new request is dropped: the first one stands.
  void Request(std::function<void()> judge);
  void Cancel() { alarm_->Cancel(); }
  bool pending() const { return alarm_->IsSet(); }

 private:
  const Clock* clock_;
  std::unique_ptr<base::Alarm> alarm_;
};

}  // namespace kelto::kut
