/*
 * Checks two things: the guard that holds back an object's deletion while calls into it are still
 * running, and the packet observer that cuts received bytes into frames. Guarded counts deletions
 * in an int owned by the test, so the count can be read after the object is gone. Packets turns
 * each decoded header into text for the slicing cases to compare.
 */
#include "engine/transport/network_transport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/transport/network_packet_observer.h"

namespace kelto {
namespace transport {
namespace {

// A guarded object that counts its deletions.
struct Guarded {
  bool in_call_ = false;
  bool destroy_pending_ = false;
  // Starts non-null and is never dereferenced here, so a null seen later must have been written by
  // GuardedDestroy.
  INetworkTransportObserver* observer_ = reinterpret_cast<INetworkTransportObserver*>(1);
  int* deletions;
  explicit Guarded(int* d) : deletions(d) {}
  void DeleteNow() {
    ++*deletions;
    delete this;
  }
};

TEST(DestroyGuardTest, DestroyInsideNestedCallsDeletesOnceWhenTheOutermostReturns) {
  int deletions = 0;
  auto* object = new Guarded(&deletions);
  std::vector<std::string> order;
  {
    DestroyGuard<Guarded> outer(object, [&order] { order.push_back("before delete"); });
    {
      DestroyGuard<Guarded> inner(object);
      // With guards open this only marks the object; the repeat must not lead to a second
      // deletion.
      GuardedDestroy(object);
      GuardedDestroy(object);
      EXPECT_EQ(object->observer_, nullptr);
    }
    EXPECT_EQ(deletions, 0);
  }
  EXPECT_EQ(deletions, 1);
  EXPECT_EQ(order, std::vector<std::string>{"before delete"});

  // No guard is open now, so the deletion happens inside the call and the count goes from 1 to 2.
  auto* idle = new Guarded(&deletions);
  GuardedDestroy(idle);
  EXPECT_EQ(deletions, 2);
}

struct Packets : INetworkPacketObserver {
  void OnConnect(INetworkTransport*, bool) override {}
  void OnError(INetworkTransport*, TransportErrorType) override {}
  void OnPacket(INetworkTransport*, commons::unpacker& body, uint16_t server_type, uint16_t uri) override {
    seen.push_back(std::to_string(server_type) + "/" + std::to_string(uri) + " pos " +
                   std::to_string(body.position()));
  }
  std::vector<std::string> seen;
};

TEST(NetworkPacketObserverTest, SlicesFramesByTheirLength) {
  struct Case {
    const char* name;
    std::string bytes;
    int consumed;
    size_t packets;
  };
  const std::vector<Case> cases = {
      {"two bytes wait", std::string("\x08\x00", 2), 0, 0},
      {"length above the buffer waits", std::string("\x09\x00\x01\x00\x02\x00xy", 8), 0, 0},
      {"six or less drops all", std::string("\x06\x00\x01\x00\x02\x00zz", 8), 8, 0},
      {"one frame and a tail", std::string("\x07\x00\x03\x00\x04\x00q\x07", 8), 7, 1},
  };
  // In the last case 07 00 announces 7 of the 8 bytes, so 7 are consumed and the stray byte stays
  // with the caller.
  for (const Case& c : cases) {
    Packets observer;
    EXPECT_EQ(observer.OnData(nullptr, c.bytes.data(), c.bytes.size()), c.consumed) << c.name;
    EXPECT_EQ(observer.seen.size(), c.packets) << c.name;
    if (c.packets) {
      EXPECT_EQ(observer.seen[0], "3/4 pos 2") << c.name;
    }
  }
}

}  // namespace
}  // namespace transport
}  // namespace kelto
