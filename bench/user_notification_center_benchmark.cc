// Local notifications added to the platform's notification center, as a page of command messages
// makes them: each is delivered before the next arrives (each), or all wait as pending and are
// delivered together (together). The reference inserts the same identifiers and
// requests into a plain hash map in the same run. Equal per-item times at 10,000 and 100,000 show
// linear cost; "held" is what the center keeps delivered afterwards.

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/user_notification_center.h"

namespace {

constexpr plat::Delta kTrigger(10);

// The shape the local-notification manager gives a request.
plat::NotificationRequest makeRequest(const std::string& identifier) {
  plat::NotificationRequest request;
  request.identifier = identifier;
  request.content.title = "Welcome";
  request.content.body = "notice " + identifier;
  request.content.userInfo = plat::Value(plat::Value::Dictionary{{"qxtype", plat::Value("qx_custom_localpush")}});
  request.trigger.interval = kTrigger;
  return request;
}

std::vector<std::string> identifiers(int64_t count) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) out.push_back("3f2a9c1e-5b7d-4e8f-a0c2-" + std::to_string(100000000000 + i));
  return out;
}

size_t heldDelivered(plat::UserNotificationCenter& center) {
  size_t held = 0;
  center.getDeliveredNotifications([&](std::vector<plat::UserNotification> all) { held = all.size(); });
  return held;
}

// Each request is delivered before the next is added, or all wait as pending and are delivered together.
void BM_AddAndDeliver(benchmark::State& state, bool deliverEach) {
  const std::vector<std::string> ids = identifiers(state.range(0));
  size_t held = 0;
  for (auto _ : state) {
    plat::ManualClock clock;
    plat::UserNotificationCenter center;
    center.setClock(&clock);
    for (const std::string& id : ids) {
      center.addNotificationRequest(makeRequest(id), nullptr);
      if (deliverEach) clock.advance(kTrigger);
    }
    clock.advance(kTrigger);
    held = heldDelivered(center);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["held"] = static_cast<double>(held);
}
BENCHMARK_CAPTURE(BM_AddAndDeliver, each, true)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AddAndDeliver, together, false)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Reference: the same identifiers and requests into a plain map.
void BM_MapInsertReference(benchmark::State& state) {
  const std::vector<std::string> ids = identifiers(state.range(0));
  size_t held = 0;
  for (auto _ : state) {
    std::unordered_map<std::string, plat::NotificationRequest> map;
    for (const std::string& id : ids) map[id] = makeRequest(id);
    held = map.size();
    benchmark::DoNotOptimize(held);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["held"] = static_cast<double>(held);
}
BENCHMARK(BM_MapInsertReference)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
