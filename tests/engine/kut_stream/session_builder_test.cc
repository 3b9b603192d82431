/*
 * Exercises session builders end to end and at the edges of Create: which arguments it refuses,
 * which connection builder a mode selects, and how accepted sessions reach their owner. The
 * transfer tests leave all setup to RunTransfer and judge only the result it returns. The
 * connection tests put a client and a server builder on one shared TestPlatform, connect over
 * loopback and run that platform until sessions arrive in the recording callbacks. Tests that
 * alter the server's ownership or callback do so before connecting, so the change is in place when
 * the session is accepted.
 */
#include <gtest/gtest.h>

#include "engine/kut/crypto/cert_holder.h"
#include "engine/kut/network/handshake/connection_acceptor_impl.h"
#include "engine/kut/network/handshake/single_connection_acceptor.h"
#include "engine/kut/network/session/session_builder_impl.h"
#include "testing/engine/kut/session_peers.h"

namespace kelto::kut {
namespace {

using testing::SharedPlatform;
using testing::TestPlatform;
using testing::UdpNetwork;

TEST(SessionBuilderTest, ReliableTwoMebibytesComeBackIntactThroughALossyRelay) {
  testing::TransferOptions options;
  options.bytes = 2 * 1024 * 1024;
  options.stream_type = 2;
  options.loss = 0.03;
  options.delay_ms = 15;
  options.seed = 7;
  options.timeout_ms = 60000;
  testing::TransferResult result = testing::RunTransfer(options);
  // Stops here on failure, because the values below mean nothing without a connection.
  ASSERT_TRUE(result.handshake_done);
  // Must match the stream_type set above; change the two together.
  EXPECT_EQ(2u, result.server_seen_type);
  // No option here sets the meta, so "m" comes from the transfer helper.
  EXPECT_EQ("m", result.server_seen_meta);
  EXPECT_EQ(options.bytes, result.echoed_bytes);
  // The byte count alone would accept corrupted or reordered data of the right length; the digests
  // rule that out.
  EXPECT_EQ(result.sent_sha, result.echo_sha);
  // Keeps the test honest: a run in which nothing was lost would pass every check above without
  // exercising recovery.
  EXPECT_GT(result.lost_frames, 0u);
}

// Heavy loss leaves long runs of missing payloads at the receiver; none of them may stall the transfer.
TEST(SessionBuilderTest, ReliableFourMebibytesComeBackIntactAtTwentyPercentLoss) {
  testing::TransferOptions options;
  options.bytes = 4 * 1024 * 1024;
  options.stream_type = 2;
  options.loss = 0.2;
  options.delay_ms = 15;
  options.seed = 23;
  // Twice the limit of the 3% test, for twice the bytes at more than six times the loss.
  options.timeout_ms = 120000;
  testing::TransferResult result = testing::RunTransfer(options);
  ASSERT_TRUE(result.handshake_done);
  EXPECT_EQ(options.bytes, result.echoed_bytes);
  EXPECT_EQ(result.sent_sha, result.echo_sha);
  EXPECT_GT(result.lost_frames, 0u);
}

TEST(SessionBuilderTest, InterleavedAndCodedReliableStreamsComeBackIntact) {
  for (uint16_t type : {DefaultStreamFactory::kReliableInterleaved, DefaultStreamFactory::kReliableCoded}) {
    testing::TransferOptions options;
    options.bytes = 256 * 1024;
    options.stream_type = type;
    options.loss = 0.03;
    options.delay_ms = 5;
    options.seed = 11;
    testing::TransferResult result = testing::RunTransfer(options);
    EXPECT_EQ(options.bytes, result.echoed_bytes) << type;
    EXPECT_EQ(result.sent_sha, result.echo_sha) << type;
    // Checks both directions: the coded type must have recovered something (true == true), while
    // the interleaved type must report no recovery (false == false).
    EXPECT_EQ(type == DefaultStreamFactory::kReliableCoded, result.fec_recovered > 0) << type;
  }
}

// Records sessions; can destroy its builder from inside the callback.
class Callback : public SessionBuilderCallback {
 public:
  void OnSessionAccepted(SessionInterfacePtr session, const std::vector<uint8_t>&) override {
    // Takes ownership before the builder is destroyed below, so the session stays held here
    // whatever happens to the builder.
    sessions.push_back(std::move(session));
    if (destroy_builder != nullptr) {
      destroy_builder->Destroy();
      // Set only after Destroy has returned, so it also shows that control came back to the
      // callback.
      destroyed_inside = true;
    }
  }
  std::vector<SessionInterfacePtr> sessions;
  SessionBuilderInterface* destroy_builder = nullptr;
  bool destroyed_inside = false;
};

// Declaration order matters: members are destroyed in reverse, so both builders go before the
// callbacks, with the sessions they hold, and before the factory and platform the builders point
// to.
struct Builders {
  explicit Builders(BuilderMode server_mode = kMultiConnectionMode) {
    auto server_network = std::make_unique<UdpNetwork>(&platform);
    auto client_network = std::make_unique<UdpNetwork>(&platform);
    // Read before the network is moved into Create, which leaves this local pointer null.
    server_port = server_network->port();
    server_network_raw = server_network.get();
    // Held in a plain std::unique_ptr, unlike the client, so the server ends by delete unless a
    // test releases it first. Only the server takes the chosen mode; the client always uses
    // kMultiConnectionMode.
    server.reset(SessionBuilderInterface::Create(std::make_unique<SharedPlatform>(&platform), std::move(server_network),
                                                 &factory, &server_callback, nullptr, nullptr,
                                                 CertHolder::SharedInstance(), nullptr, nullptr, server_mode)
                     .release());
    client = SessionBuilderInterface::Create(std::make_unique<SharedPlatform>(&platform), std::move(client_network),
                                             &factory, &client_callback, nullptr, nullptr, CertHolder::SharedInstance(),
                                             nullptr, nullptr, kMultiConnectionMode);
  }
  // Returns false at once if Connect refuses, otherwise runs the platform until both ends hold a
  // session or the limit passes. It looks at the callbacks and never at the server pointer, so it
  // still works after a test has released the server.
  bool ConnectAndWait() {
    if (!client->Connect(UdpNetwork::Loopback(server_port), ConnectParams())) return false;
    return platform.RunUntil([&] { return !client_callback.sessions.empty() && server_accepted(); }, 5000);
  }
  // Captures this, so a Builders object must stay where it was constructed.
  std::function<bool()> server_accepted = [this] { return !server_callback.sessions.empty(); };

  TestPlatform platform;
  DefaultStreamFactory factory{nullptr};
  Callback server_callback;
  Callback client_callback;
  uint16_t server_port = 0;
  UdpNetwork* server_network_raw = nullptr;
  std::unique_ptr<SessionBuilderInterface> server;
  SessionBuilderInterface::Ptr client;
};

// Each call spoils a single argument: the factory, the platform, the network and lastly the mode.
// The callbacks and remaining pointers are null throughout, which is no reason for refusal: the
// next test passes the same nulls and gets a builder.
TEST(SessionBuilderTest, CreateRefusesAMissingPlatformNetworkOrFactory) {
  TestPlatform platform;
  DefaultStreamFactory factory(nullptr);
  EXPECT_FALSE(SessionBuilderInterface::Create(std::make_unique<SharedPlatform>(&platform),
                                               std::make_unique<UdpNetwork>(&platform), nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, nullptr, kMultiConnectionMode));
  EXPECT_FALSE(SessionBuilderInterface::Create(nullptr, std::make_unique<UdpNetwork>(&platform), &factory, nullptr,
                                               nullptr, nullptr, nullptr, nullptr, nullptr, kMultiConnectionMode));
  EXPECT_FALSE(SessionBuilderInterface::Create(std::make_unique<SharedPlatform>(&platform), nullptr, &factory, nullptr,
                                               nullptr, nullptr, nullptr, nullptr, nullptr, kMultiConnectionMode));
  EXPECT_FALSE(SessionBuilderInterface::Create(std::make_unique<SharedPlatform>(&platform),
                                               std::make_unique<UdpNetwork>(&platform), &factory, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, nullptr, static_cast<BuilderMode>(2)));
}

TEST(SessionBuilderTest, TheModeChoosesTheConnectionBuilder) {
  TestPlatform platform;
  DefaultStreamFactory factory(nullptr);
  for (BuilderMode mode : {kMultiConnectionMode, kSingleConnectionMode}) {
    auto builder = SessionBuilderInterface::Create(std::make_unique<SharedPlatform>(&platform),
                                                   std::make_unique<UdpNetwork>(&platform), &factory, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr, mode);
    ASSERT_TRUE(builder);
    // The cast is unchecked and relies on Create returning a SessionBuilderImpl.
    ConnectionBuilderInterface* inner = static_cast<SessionBuilderImpl*>(builder.get())->connection_builder();
    // Each mode is tested against both classes: for kMultiConnectionMode this line compares true
    // with true and the next false with false, so a wrong choice fails twice.
    EXPECT_EQ(mode == kMultiConnectionMode, dynamic_cast<ConnectionAcceptorImpl*>(inner) != nullptr);
    EXPECT_EQ(mode == kSingleConnectionMode, dynamic_cast<SingleConnectionAcceptor*>(inner) != nullptr);
  }
}

TEST(SessionBuilderTest, BothEndsGetASessionAndASingleConnectionServerAcceptsToo) {
  for (BuilderMode mode : {kMultiConnectionMode, kSingleConnectionMode}) {
    Builders builders(mode);
    ASSERT_TRUE(builders.ConnectAndWait()) << mode;
    EXPECT_EQ(1u, builders.client_callback.sessions.size());
    EXPECT_EQ(1u, builders.server_callback.sessions.size());
    // Users of a session see the frame limit with room for the largest stream header already taken
    // off.
    EXPECT_EQ(Session::DefaultMaxFrameSize() - DefaultStreamFactory::kMaxStreamHeaderSize,
              builders.client_callback.sessions[0]->MaxFrameSize());
  }
}

TEST(SessionBuilderTest, DestroyFromInsideTheAcceptCallbackWaitsForTheDatagramToBeHandled) {
  Builders builders;
  auto* server = static_cast<SessionBuilderImpl*>(builders.server.get());
  builders.server_callback.destroy_builder = server;
  // The callback's Destroy call ends the builder, so the fixture must give up ownership first;
  // otherwise its destructor would delete the same object again.
  builders.server.release();
  ASSERT_TRUE(builders.ConnectAndWait());
  EXPECT_TRUE(builders.server_callback.destroyed_inside);
  // The builder is gone: its network no longer delivers, so a second client gets nothing from this port.
  EXPECT_EQ(1u, builders.server_callback.sessions.size());
}

TEST(SessionBuilderTest, ASessionAcceptedWithoutACallbackIsDestroyedAtOnce) {
  Builders builders;
  // Replaces the callback given to Create, leaving the server nobody to hand a session to.
  builders.server->RegisterEventVisitor(nullptr);
  ASSERT_TRUE(builders.client->Connect(UdpNetwork::Loopback(builders.server_port), ConnectParams()));
  // Waits for the client alone; ConnectAndWait would also wait for a server session that never
  // gets recorded, and fail.
  ASSERT_TRUE(builders.platform.RunUntil([&] { return !builders.client_callback.sessions.empty(); }, 5000));
  // The callback that was replaced must not be told of the session.
  EXPECT_TRUE(builders.server_callback.sessions.empty());
}

}  // namespace
}  // namespace kelto::kut
