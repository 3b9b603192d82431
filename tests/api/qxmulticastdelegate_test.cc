#include "api/qxmulticastdelegate.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qxsdk {
namespace {

struct Listener {
  virtual ~Listener() = default;
  std::function<void()> ping;
  std::function<void()> pong;
};
struct LoudListener : Listener {};

TEST(MulticastDelegateEnumeratorTest, WalksACopyOfTheLiveNodesAndUsesUpEveryNodeItLooksAt) {
  QXMulticastDelegate<Listener> multicast;
  plat::SerialQueue q1("q1");
  plat::SerialQueue q2("q2");
  auto plain = std::make_shared<Listener>();
  plain->ping = [] {};
  auto loud = std::make_shared<LoudListener>();
  loud->pong = [] {};
  auto gone = std::make_shared<Listener>();
  multicast.addDelegate(plain, &q1);
  multicast.addDelegate(gone, &q1);
  multicast.addDelegate(loud, &q2);
  multicast.addDelegate(plain, &q2);
  gone.reset();
  EXPECT_EQ(1u, multicast.countOfClass<LoudListener>());
  EXPECT_EQ(3u, multicast.countOfClass<Listener>());

  auto all = multicast.delegateEnumerator();
  multicast.removeAllDelegates();  // the copy keeps its nodes
  EXPECT_EQ(4u, all.count());
  EXPECT_EQ(2u, all.countForSelector(&Listener::ping));
  EXPECT_EQ(1u, all.countOfClass<LoudListener>());
  std::vector<std::string> seen;
  std::shared_ptr<Listener> delegate;
  plat::Queue* queue = nullptr;
  while (all.getNextDelegate(&delegate, &queue)) {
    seen.push_back(std::string(delegate == plain ? "plain" : "loud") + "@" + queue->label());
  }
  EXPECT_EQ((std::vector<std::string>{"plain@q1", "loud@q2", "plain@q2"}), seen);
  EXPECT_FALSE(all.getNextDelegate(nullptr, nullptr));

  multicast.addDelegate(plain, &q1);
  multicast.addDelegate(loud, &q2);
  multicast.addDelegate(plain, &q2);
  auto pongs = multicast.delegateEnumerator();
  EXPECT_TRUE(pongs.getNextDelegate(&delegate, &queue, &Listener::pong));
  EXPECT_EQ(loud, delegate);
  EXPECT_EQ(&q2, queue);
  // The plain node before the loud one was used up on the way.
  EXPECT_TRUE(pongs.getNextDelegate(&delegate, &queue));
  EXPECT_EQ(plain, delegate);
  EXPECT_EQ(&q2, queue);
  EXPECT_FALSE(pongs.getNextDelegate(&delegate, nullptr));

  auto louds = multicast.delegateEnumerator();
  EXPECT_TRUE(louds.getNextDelegateOfClass<LoudListener>(nullptr, &queue));
  EXPECT_EQ(&q2, queue);
  EXPECT_FALSE(louds.getNextDelegateOfClass<LoudListener>(nullptr, &queue));
}

}  // namespace
}  // namespace qxsdk
