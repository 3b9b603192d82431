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

std::unique_ptr<KutNetworkUniversal> Make(bool framed, RecordingCallback* callback) {
  std::unique_ptr<KutNetworkUniversal> network(KutNetworkUniversal::Create(
      [](std::string&&) { return 0; }, [](const char* data, size_t len) { return "<" + std::string(data, len) + ">"; },
      nullptr, kut::NetworkAddress(uint64_t{42}), framed));
  network->RegisterEventCallback(callback);
  return network;
}

std::string Frame(const std::string& body) {
  size_t total = body.size() + 2;
  return std::string(1, static_cast<char>(total & 0xFF)) + std::string(1, static_cast<char>(total >> 8)) + body;
}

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
    RecordingCallback callback;
    auto network = Make(true, &callback);
    for (const std::string& push : c.pushes) EXPECT_EQ(push.size(), network->OnData(push.data(), push.size()));
    EXPECT_EQ(c.expected, callback.datagrams) << c.name;
  }
}

TEST(KutNetworkUniversalTest, ASplitFrameIsDeliveredOnlyAfterItsSecondPart) {
  RecordingCallback callback;
  auto network = Make(true, &callback);
  const std::string a = Frame("abc");
  network->OnData(a.data(), 3);
  EXPECT_TRUE(callback.datagrams.empty());
  network->OnData(a.data() + 3, a.size() - 3);
  EXPECT_EQ(std::vector<std::string>{"<" + a + ">"}, callback.datagrams);
}

TEST(KutNetworkUniversalTest, UnframedPushesAreOneDatagramEach) {
  RecordingCallback callback;
  auto network = Make(false, &callback);
  network->OnData("\x01", 1);
  network->OnData("hello", 5);
  EXPECT_EQ((std::vector<std::string>{"<\x01>", "<hello>"}), callback.datagrams);
  network->RegisterEventCallback(nullptr);
  network->OnData("x", 1);
  EXPECT_EQ(2u, callback.datagrams.size());
}

TEST(KutNetworkUniversalTest, SendsSucceedOnlyThroughASenderReturningZero) {
  std::vector<std::string> sent;
  std::unique_ptr<KutNetworkUniversal> network(KutNetworkUniversal::Create(
      nullptr, nullptr, nullptr, kut::NetworkAddress(uint64_t{42}), false));
  EXPECT_FALSE(network->SendBuffer(kut::NetworkAddress(), memory::MemSliceSpan("a", 1)));
  network->RegisterSender([&](std::string&& datagram) {
    sent.push_back(datagram);
    return 0;
  });
  memory::MemSliceSpan two("ab", 2);
  two.EmplaceBack(memory::MemSlice(memory::MemBuf::Create("cd", 2)));
  EXPECT_TRUE(network->SendBufferWithOpt(kut::NetworkAddress(), std::move(two), 0));
  EXPECT_EQ(std::vector<std::string>{"abcd"}, sent);
  network->RegisterSender([](std::string&&) { return -1; });
  EXPECT_FALSE(network->SendBuffer(kut::NetworkAddress(), memory::MemSliceSpan("a", 1)));
}

}  // namespace
}  // namespace transport
}  // namespace kelto
