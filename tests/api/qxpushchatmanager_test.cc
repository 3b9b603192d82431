/*
 * Checks that chat manager delegates are registered per queue, removed from all their queues at
 * once, and not kept alive by the listener. The registrations helper turns a walk over the
 * listener into "name@queue" texts, so one comparison covers membership, order and queue.
 */
#include "api/qxpushchatmanager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/serial_queue.h"

namespace qxsdk {
namespace {

// (delegate name, queue label) of every live registration, in order.
std::vector<std::string> registrations(QXChatManagerListener& listener,
                                       const std::vector<std::pair<std::string, QXChatManagerDelegate*>>& names) {
  std::vector<std::string> out;
  auto walk = listener.delegateEnumerator();
  std::shared_ptr<QXChatManagerDelegate> delegate;
  plat::Queue* queue = nullptr;
  while (walk.getNextDelegate(&delegate, &queue)) {
    std::string name = "?";
    // Matches by address only. The names list holds raw pointers that may outlive their delegates,
    // so they must never be dereferenced.
    for (const auto& n : names) {
      if (n.second == delegate.get()) name = n.first;
    }
    out.push_back(name + "@" + queue->label());
  }
  return out;
}

TEST(ChatManagerListenerTest, DelegatesAreKeptPerQueueAndRemovedFromEveryQueue) {
  QXChatManagerListener listener;
  plat::SerialQueue q1("q1");
  plat::SerialQueue q2("q2");
  auto first = std::make_shared<QXChatManagerDelegate>();
  auto second = std::make_shared<QXChatManagerDelegate>();
  const std::vector<std::pair<std::string, QXChatManagerDelegate*>> names = {{"first", first.get()},
                                                                             {"second", second.get()}};

  listener.removeDelegate(first);  // nothing registered yet
  // A null delegate is ignored rather than stored.
  listener.addDelegate(nullptr, &q1);
  EXPECT_EQ(0u, listener.delegateCount());

  // A null queue stands for the main queue, as the expected "first@" label below shows.
  listener.addDelegate(first, nullptr);
  listener.addDelegate(first, &q2);
  listener.addDelegate(second, &q1);
  listener.addDelegate(second, &q1);  // twice on one queue: two registrations
  const std::string main = plat::mainQueue().label();
  EXPECT_EQ((std::vector<std::string>{"first@" + main, "first@q2", "second@q1", "second@q1"}),
            registrations(listener, names));

  listener.removeDelegate(nullptr);
  EXPECT_EQ(4u, listener.delegateCount());
  // Names no queue, so the registrations on the main queue and on q2 both go.
  listener.removeDelegate(first);
  EXPECT_EQ((std::vector<std::string>{"second@q1", "second@q1"}), registrations(listener, names));

  // A delegate that went away is no longer handed out, though its registrations still count.
  second.reset();
  // The walk skips both expired registrations, while delegateCount still reports 2.
  EXPECT_TRUE(registrations(listener, names).empty());
  EXPECT_EQ(2u, listener.delegateCount());
}

}  // namespace
}  // namespace qxsdk
