#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/runtime/commons/ip.h"
#include "engine/utils/net/io_engine.h"
#include "engine/utils/net/tcp_client.h"
#include "engine/utils/net/udp_server.h"

namespace kelto {
namespace commons {

class dns_parser_manager;
class dns_parser_base;

using dns_parser_creator = dns_parser_base* (*)(std::shared_ptr<dns_parser_manager>, uint32_t);

// What every worker takes its event loop (and its endpoints) from.
struct io_engine_factory {
  std::function<std::unique_ptr<io_engine_base>()> create_io_engine_fn;
  dns_parser_creator create_dns_parser = nullptr;
  std::function<std::unique_ptr<udp_server_base>(io_engine_base*, udp_server_callbacks&&)> create_udp_server;
  std::function<std::unique_ptr<tcp_client_base>(io_engine_base*, const ip::sockaddr_t&, tcp_client_callbacks&&, bool)>
      create_tcp_client;

  // A new engine, or null when the factory has no engine creator.
  std::unique_ptr<io_engine_base> create_io_engine() const {
    return create_io_engine_fn ? create_io_engine_fn() : nullptr;
  }
};

}  // namespace commons
}  // namespace kelto
