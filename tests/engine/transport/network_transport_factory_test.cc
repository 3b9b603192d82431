#include "engine/transport/network_transport_factory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/transport/network_transport_helper.h"
#include "engine/transport/transport_delegate_interop.h"
#include "tests/engine/transport/transport_test_support.h"

namespace kelto {
namespace transport {
namespace {

class QuietObserver : public INetworkTransportObserver {
 public:
  void OnConnect(INetworkTransport*, bool) override {}
  void OnError(INetworkTransport*, TransportErrorType) override {}
  int OnData(INetworkTransport*, const char*, size_t) override { return 0; }
};

// The reliable-UDP and acceleration kinds open their links through the helper; without one the factory refuses
// them at once instead of handing out a transport that fails on first use.
TEST(NetworkTransportFactoryTest, ReliableUdpAndAccelerationKindsNeedAHelper) {
  testsupport::FacilityFixture facility;
  auto delegate = std::make_shared<TransportDelegateInteropImpl>(facility.table());
  NetworkTransportHelper helper(delegate);
  QuietObserver observer;
  NetworkTransportFactory factory;

  struct Case {
    const char* name;
    uint32_t kind;
    bool with_helper;
    bool built;
    TransportType type;  // of the built transport
  } cases[] = {
      {"reliable UDP, no helper", 2, false, false, kTransportNone},
      {"acceleration, no helper", 3, false, false, kTransportNone},
      {"reliable UDP, helper", 2, true, true, kTransportKut},
      // The acceleration transport reports the type it was asked for.
      {"acceleration, helper", 3, true, true, kTransportUdpProxy},
      {"unknown kind, helper", 4, true, false, kTransportNone},
  };
  for (const Case& c : cases) {
    NetworkTransportConfiguration config;
    config.kind = c.kind;
    config.delegate = delegate;
    config.helper = c.with_helper ? &helper : nullptr;
    config.transport_type = kTransportUdpProxy;
    NetworkTransportPtr transport(factory.CreateNetworkTransportClient(&observer, config));
    EXPECT_EQ(c.built, transport != nullptr) << c.name;
    if (transport) {
      EXPECT_EQ(c.type, transport->Type()) << c.name;
    }
  }
}

}  // namespace
}  // namespace transport
}  // namespace kelto
