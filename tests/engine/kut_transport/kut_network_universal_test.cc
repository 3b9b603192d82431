/*
 * Checks a network adapter whose sending and receiving are done by functions the caller supplies.
 * Incoming bytes pass through OnData, which in framed mode caches them until a whole frame is
 * there, then through the caller's conversion function to the registered callback. Outgoing spans
 * are joined into one string and given to the sender, whose return value decides success. The last
 * tests cover the string that is reused between sends, which must stay correct when the sender
 * takes it or sends again from inside the call.
 */
#include "engine/transport/kut_network_universal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelto {
namespace transport {
namespace {

// What kut would receive.
class RecordingCallback : public kut::NetworkInterface::EventCallback {
 public:
  // Besides keeping the bytes, this checks the addresses on each delivery: the peer is the one
  // given to Create, and the local address is zero.
  void OnPacketReceived(kut::NetworkInterface*, const kut::NetworkAddress& self, const kut::NetworkAddress& peer,
                        const memory::MemSliceSpan& datagram) override {
    std::vector<uint8_t> bytes = datagram.ToRawBuffer();
    datagrams.emplace_back(bytes.begin(), bytes.end());
    EXPECT_EQ(kut::NetworkAddress(uint64_t{0}), self);
    EXPECT_EQ(kut::NetworkAddress(uint64_t{42}), peer);
  }
  void OnPacketSent(kut::NetworkInterface*, const kut::NetworkAddress&, const kut::NetworkAddress&,
                    const memory::MemSliceSpan&) override {}
  std::vector<std::string> datagrams;
};

// The conversion function puts angle brackets around its input, so an expected "<...>" proves both
// that the function was called and exactly which bytes it was given. The callback is registered as
// a plain pointer and therefore has to outlive its use by the network.
std::unique_ptr<KutNetworkUniversal> Make(bool framed, RecordingCallback* callback) {
  std::unique_ptr<KutNetworkUniversal> network(KutNetworkUniversal::Create(
      [](std::string&&) { return 0; }, [](const char* data, size_t len) { return "<" + std::string(data, len) + ">"; },
      nullptr, kut::NetworkAddress(uint64_t{42}), framed));
  network->RegisterEventCallback(callback);
  return network;
}

// Puts a two-byte length in front of the body, low byte first. The length counts its own two
// bytes: "abc" gives 5, so the frame is 05 00 followed by the three letters.
std::string Frame(const std::string& body) {
  size_t total = body.size() + 2;
  return std::string(1, static_cast<char>(total & 0xFF)) + std::string(1, static_cast<char>(total >> 8)) + body;
}

// The length prefix stays on the frame that is passed on, as the expected values show. A length
// below 3 cannot hold any body; it empties the cache, including a good frame in the same push, and
// reading starts afresh with the next push.
TEST(KutNetworkUniversalTest, FramedBytesAreCutByTheirLength) {
  struct Case {
    const char* name;
    std::vector<std::string> pushes;
    std::vector<std::string> expected;
  };
  const std::string a = Frame("abc"), b = Frame("de");
  const Case cases[] = {
      {"one frame split over two pushes", {a.substr(0, 3), a.substr(3)}, {"<" + a + ">"}},
      {"two frames in one push", {a + b}, {"<" + a + ">", "<" + b + ">"}},
      {"length above the cached bytes waits", {a.substr(0, 4)}, {}},
      {"one cached byte waits", {a.substr(0, 1)}, {}},
      {"two cached bytes wait", {a.substr(0, 2)}, {}},
      {"length below 3 drops what is cached", {std::string("\x02\x00zz", 4), b}, {"<" + b + ">"}},
      {"zero length drops the frames behind it", {std::string("\x00\x00", 2) + a, b}, {"<" + b + ">"}},
  };
  for (const Case& c : cases) {
    // Each case has its own network, so bytes left waiting by one cannot complete a frame in
    // another.
    RecordingCallback callback;
    auto network = Make(true, &callback);
    // The full size is returned even when the bytes are only cached or are dropped, so a caller
    // must not take it as a sign of delivery.
    for (const std::string& push : c.pushes) EXPECT_EQ(push.size(), network->OnData(push.data(), push.size()));
    EXPECT_EQ(c.expected, callback.datagrams) << c.name;
  }
}

TEST(KutNetworkUniversalTest, ASplitFrameIsDeliveredOnlyAfterItsSecondPart) {
  RecordingCallback callback;
  auto network = Make(true, &callback);
  const std::string a = Frame("abc");
  // Three bytes are the length and the letter a. The length says 5, so the frame has to wait for
  // the other two.
  network->OnData(a.data(), 3);
  EXPECT_TRUE(callback.datagrams.empty());
  network->OnData(a.data() + 3, a.size() - 3);
  EXPECT_EQ(std::vector<std::string>{"<" + a + ">"}, callback.datagrams);
}

// Without framing there is no minimum length and no caching, so a single byte is a datagram too.
TEST(KutNetworkUniversalTest, UnframedPushesAreOneDatagramEach) {
  RecordingCallback callback;
  auto network = Make(false, &callback);
  network->OnData("\x01", 1);
  network->OnData("hello", 5);
  EXPECT_EQ((std::vector<std::string>{"<\x01>", "<hello>"}), callback.datagrams);
  // With the callback removed, later data is dropped without a call, and the count stays at 2.
  network->RegisterEventCallback(nullptr);
  network->OnData("x", 1);
  EXPECT_EQ(2u, callback.datagrams.size());
}

TEST(KutNetworkUniversalTest, SendsSucceedOnlyThroughASenderReturningZero) {
  std::vector<std::string> sent;
  std::unique_ptr<KutNetworkUniversal> network(KutNetworkUniversal::Create(
      nullptr, nullptr, nullptr, kut::NetworkAddress(uint64_t{42}), false));
  // No sender has been registered yet, so the send reports failure.
  EXPECT_FALSE(network->SendBuffer(kut::NetworkAddress(), memory::MemSliceSpan("a", 1)));
  network->RegisterSender([&](std::string&& datagram) {
    sent.push_back(datagram);
    return 0;
  });
  // A span of two slices must reach the sender as one string, "abcd", not as two datagrams.
  memory::MemSliceSpan two("ab", 2);
  two.EmplaceBack(memory::MemSlice(memory::MemBuf::Create("cd", 2)));
  EXPECT_TRUE(network->SendBufferWithOpt(kut::NetworkAddress(), std::move(two), 0));
  EXPECT_EQ(std::vector<std::string>{"abcd"}, sent);
  network->RegisterSender([](std::string&&) { return -1; });
  EXPECT_FALSE(network->SendBuffer(kut::NetworkAddress(), memory::MemSliceSpan("a", 1)));
}

// The datagram's string is kept from send to send for its room: each send still hands the sender exactly its own
// bytes, a shorter one after a longer one included, whether the sender reads the string or takes it.
TEST(KutNetworkUniversalTest, TheKeptSendStringCarriesExactlyEachDatagram) {
  std::vector<std::string> sent;
  std::vector<size_t> capacities;
  bool take = false;
  std::unique_ptr<KutNetworkUniversal> network(KutNetworkUniversal::Create(
      [&](std::string&& datagram) {
        // The capacity is read before the string may be moved away, since a move can change it.
        capacities.push_back(datagram.capacity());
        if (take) {
          sent.push_back(std::move(datagram));
        } else {
          sent.push_back(datagram);
        }
        return 0;
      },
      nullptr, nullptr, kut::NetworkAddress(uint64_t{42}), false));
  const std::string long_one(600, 'L');
  auto send = [&](const std::string& bytes) {
    return network->SendBuffer(kut::NetworkAddress(), memory::MemSliceSpan(bytes.data(), bytes.size()));
  };
  EXPECT_TRUE(send(long_one));
  EXPECT_TRUE(send("short"));
  // From here the sender moves the string out, so the next send starts from whatever a moved-from
  // string holds and must still deliver only its own bytes.
  take = true;
  EXPECT_TRUE(send(std::string(300, 'T')));
  EXPECT_TRUE(send("after"));
  take = false;
  EXPECT_TRUE(send("again"));
  EXPECT_EQ(sent, (std::vector<std::string>{long_one, "short", std::string(300, 'T'), "after", "again"}));
  // The short datagram came in the long one's room.
  EXPECT_GE(capacities[1], long_one.size());
}

// A send made from inside the sender (a peer answering at once) must not write into the string the outer send is
// still reading.
TEST(KutNetworkUniversalTest, ASendFromInsideTheSenderLeavesTheOuterDatagramWhole) {
  std::vector<std::string> seen;
  // The sender needs the network that Create is only about to return, so the pointer is declared
  // first and captured by reference. It is set before the first send.
  KutNetworkUniversal* network = nullptr;
  int depth = 0;
  auto send = [&](const std::string& bytes) {
    return network->SendBuffer(kut::NetworkAddress(), memory::MemSliceSpan(bytes.data(), bytes.size()));
  };
  network = KutNetworkUniversal::Create(
      [&](std::string&& datagram) {
        // Only the outermost call sends again; the nested one sees depth 1 and just records, which
        // keeps the recursion to a single level.
        if (depth++ == 0) {
          EXPECT_TRUE(send(std::string(700, 'i')));
        }
        // Recording comes after the nested send, so any damage to the outer string would show.
        // Each outer send therefore yields the 700-byte datagram first and its own second, four
        // entries in all.
        seen.push_back(datagram);
        --depth;
        return 0;
      },
      nullptr, nullptr, kut::NetworkAddress(uint64_t{42}), false);
  std::unique_ptr<KutNetworkUniversal> owner(network);
  EXPECT_TRUE(send(std::string(400, 'o')));
  EXPECT_TRUE(send("x"));
  EXPECT_EQ(seen, (std::vector<std::string>{std::string(700, 'i'), std::string(400, 'o'), std::string(700, 'i'), "x"}));
}

}  // namespace
}  // namespace transport
}  // namespace kelto
