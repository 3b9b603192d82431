#pragma once

// Reaches the DNS parser manager's pending lookups, so a test can hand it a libevent parser it queries itself.

#include <cstdint>

#include "engine/utils/mgnt/dns_parser_manager.h"

namespace kelto {
namespace testing {

class DnsParserManagerPeer {
 public:
  static void AddPending(commons::dns_parser_manager& manager, uint32_t id, commons::dns_parser_base* parser,
                         commons::dns_parser_manager::callback_type callback) {
    manager.items_[id] = commons::dns_parser_manager::parser_item{parser, std::move(callback)};
  }
};

}  // namespace testing
}  // namespace kelto
