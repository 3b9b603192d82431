/*
 * Checks that a notification centre holds requests until their trigger is due, then passes them to
 * a delegate and a presenter and lists them as delivered. Time comes from a ManualClock that the
 * tests advance by hand, so deliveries happen at known ticks. For a due request the control path
 * is the delivery hook, then the delegate, then the presenter with the options the delegate handed
 * to its completion. The identifier is the key throughout: adding it again replaces the waiting or
 * delivered entry. The second test also pins the limit on delivered entries and the order in which
 * they fall out.
 */
#include "platform/user_notification_center.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace plat {
namespace {

// The trigger interval is fixed at ten ticks, so a request added at 1000 is due at 1010. The
// expected times in the tests rest on this.
NotificationRequest request(const std::string& id, const std::string& title) {
  NotificationRequest r;
  r.identifier = id;
  r.content.title = title;
  r.trigger.interval = Delta(10);
  return r;
}

class Recorder : public UserNotificationCenterDelegate {
 public:
  // Hands its completion kPresentationAlert, which reaches the presenter as the number 4 in the
  // expected "b 4 at 1010".
  void willPresentNotification(UserNotificationCenter&, const UserNotification& n,
                               std::function<void(PresentationOptions)> completion) override {
    events.push_back("present " + n.request.identifier);
    completion(kPresentationAlert);
  }
  void didReceiveNotificationResponse(UserNotificationCenter&, const NotificationResponse& r,
                                      std::function<void()> completion) override {
    events.push_back("tap " + r.notification.request.identifier);
    completion();
  }
  void openSettingsForNotification(UserNotificationCenter&, const UserNotification*) override {
    events.push_back("settings");
  }
  std::vector<std::string> events;
};

// The callbacks fill a local through a reference, so this works only because the getters call back
// before they return.
std::vector<std::string> ids(UserNotificationCenter& center, bool delivered) {
  std::vector<std::string> out;
  if (delivered) {
    center.getDeliveredNotifications([&](std::vector<UserNotification> all) {
      for (const auto& n : all) out.push_back(n.request.identifier + " " + n.request.content.title);
    });
  } else {
    center.getPendingNotificationRequests([&](std::vector<NotificationRequest> all) {
      for (const auto& r : all) out.push_back(r.identifier + " " + r.content.title);
    });
  }
  return out;
}

TEST(UserNotificationCenterTest, RequestsWaitForTheirTriggerAndTheSameIdentifierReplaces) {
  ManualClock clock(Time(1000));
  UserNotificationCenter center;
  center.setClock(&clock);
  auto recorder = std::make_shared<Recorder>();
  center.setDelegate(recorder);
  std::vector<std::string> shown;
  center.setPresenter([&](const UserNotification& n, PresentationOptions o) {
    shown.push_back(n.request.identifier + " " + std::to_string(o) + " at " + std::to_string(n.date.count()));
  });
  // The hook runs once the request has left the pending list, before the delegate hears of it.
  center.setDeliveryHook([&](const UserNotification& n) {
    // Reads the pending list from inside the hook, so the centre has to accept calls while it is
    // delivering.
    const std::vector<std::string> waiting = ids(center, false);
    const bool stillPending =
        std::find(waiting.begin(), waiting.end(), n.request.identifier + " " + n.request.content.title) !=
        waiting.end();
    recorder->events.push_back("took " + n.request.identifier + (stillPending ? " still pending" : ""));
  });
  center.addNotificationRequest(request("a", "first"), nullptr);
  center.addNotificationRequest(request("b", "other"), nullptr);
  clock.advance(Delta(5));
  // Adding "a" again at 1005 restarts its wait: it is due at 1015 instead of 1010 and moves behind
  // "b" in the pending list.
  center.addNotificationRequest(request("a", "second"), nullptr);
  EXPECT_EQ((std::vector<std::string>{"b other", "a second"}), ids(center, false));
  clock.advance(Delta(5));
  EXPECT_EQ(std::vector<std::string>{"a second"}, ids(center, false));
  EXPECT_EQ(std::vector<std::string>{"b other"}, ids(center, true));
  clock.advance(Delta(5));
  EXPECT_EQ((std::vector<std::string>{"b other", "a second"}), ids(center, true));
  EXPECT_EQ((std::vector<std::string>{"b 4 at 1010", "a 4 at 1015"}), shown);
  center.removeDeliveredNotifications({"b"});
  center.addNotificationRequest(request("c", "gone"), nullptr);
  // "c" is withdrawn before its ten ticks pass, so the advance of 100 delivers nothing and leaves
  // no trace in the events.
  center.removePendingNotificationRequests({"c"});
  clock.advance(Delta(100));
  EXPECT_EQ(std::vector<std::string>{"a second"}, ids(center, true));
  center.simulateResponse({UserNotification{Time(0), request("a", "second")}});
  center.simulateOpenSettings(nullptr);
  EXPECT_EQ((std::vector<std::string>{"took b", "present b", "took a", "present a", "tap a", "settings"}),
            recorder->events);
  center.reset();
}

TEST(UserNotificationCenterTest, ReplacingByIdentifierKeepsOneAndTheBoundDropsTheOldestDelivered) {
  ManualClock clock(Time(1000));
  UserNotificationCenter center;
  center.setClock(&clock);
  std::vector<std::string> shown;
  center.setPresenter([&](const UserNotification& n, PresentationOptions) {
    shown.push_back(n.request.identifier + " " + n.request.content.title);
  });
  // Advancing by exactly the trigger interval delivers this request before the next is added, so
  // the delivered order equals the call order.
  auto show = [&](const std::string& id, const std::string& title) {
    center.addNotificationRequest(request(id, title), nullptr);
    clock.advance(Delta(10));
  };
  show("a", "first");
  show("a", "second");
  EXPECT_EQ(std::vector<std::string>{"a second"}, ids(center, true));
  EXPECT_EQ((std::vector<std::string>{"a first", "a second"}), shown);

  const size_t limit = UserNotificationCenter::kDeliveredLimit;
  ASSERT_EQ(64u, limit);
  std::vector<std::string> expected;
  for (size_t i = 0; i < limit; ++i) {
    show("n" + std::to_string(i), "t");
    expected.push_back("n" + std::to_string(i) + " t");
  }
  // "a" was the oldest of 65.
  EXPECT_EQ(expected, ids(center, true));
  // A replaced notification leaves its place and comes back last; the count stays at the bound.
  show("n5", "again");
  // The list holds n0 to n63, so n5 sits at index 5.
  expected.erase(expected.begin() + 5);
  expected.push_back("n5 again");
  EXPECT_EQ(expected, ids(center, true));
  show("x", "t");
  // "x" would be the 65th entry, which pushes out n0 at the front.
  expected.erase(expected.begin());
  expected.push_back("x t");
  EXPECT_EQ(expected, ids(center, true));
  // Replaced and dropped entries were presented too: two for "a", 64 for the loop, "n5 again" and
  // "x" make 68.
  EXPECT_EQ(limit + 4, shown.size());
  // Removing what the bound dropped is harmless; removing a held one leaves the rest in order.
  center.removeDeliveredNotifications({"a", "n0", "x"});
  // Of the three identifiers only "x" is still held, and it is the last entry.
  expected.pop_back();
  EXPECT_EQ(expected, ids(center, true));
  EXPECT_TRUE(ids(center, false).empty());
}

}  // namespace
}  // namespace plat
