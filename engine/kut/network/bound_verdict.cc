#include "engine/kut/network/bound_verdict.h"

namespace kelto::kut {

BoundVerdict::BoundVerdict(PlatformInterface* platform)
    : clock_(platform->GetClock()), alarm_(platform->CreateAlarm(nullptr)) {}

void BoundVerdict::Request(std::function<void()> judge) {
  if (alarm_->IsSet()) return;
  alarm_->SetCallback(std::move(judge));
  // Due now: the platform runs it after the reads of its next turn.
  alarm_->Set(clock_->Now());
}

}  // namespace kelto::kut
