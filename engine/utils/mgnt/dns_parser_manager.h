#pragma once

// The engine's asynchronous host-name lookups. Each lookup gets an id and a parser object made by the installed
// factory; the platform resolver answers and the caller's callback gets 0 or -1 with the valid address texts.
// Everything runs on the major worker; there is no lock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/utils/mgnt/dns_parser.h"
#include "engine/utils/mgnt/io_engine_factory.h"

struct addrinfo;

namespace kelto {
namespace base {
class BaseWorker;
}  // namespace base

namespace testing {
class DnsParserManagerPeer;
}  // namespace testing

namespace commons {

class DNSParserDarwinWrapper;

class dns_parser_manager : public std::enable_shared_from_this<dns_parser_manager> {
 public:
  using callback_type = std::function<void(int, const std::vector<std::string>&)>;

  // A manager with no factory and no lookups; its worker is the given one (the major worker by default).
  static std::shared_ptr<dns_parser_manager> Create(std::shared_ptr<base::BaseWorker> worker = nullptr);
  ~dns_parser_manager();

  void set_parser_factory(dns_parser_creator factory) { factory_ = factory; }
  // The id of a started lookup, or 0 (no factory, no free id, no parser, id taken, no platform resolver).
  uint32_t create_parser(callback_type callback, io_engine_base* engine, const std::string& host,
                         const std::vector<std::string>* servers, int family, int socktype, int protocol, int flags);
  // 1 with nothing pending, else one past the largest, else the first gap; 0 when every id is taken.
  uint32_t get_available_id() const;
  bool has_handler(uint32_t id) const { return items_.count(id) != 0; }
  // Silences a lookup; its item goes when the lookup completes.
  void erase_handler(uint32_t id);
  // Completion of a libevent lookup; the parser frees itself afterwards.
  void on_parse(uint32_t id, int error, const ::addrinfo* list);

 private:
  friend class kelto::testing::DnsParserManagerPeer;
  struct parser_item {
    dns_parser_base* parser = nullptr;
    callback_type callback;
  };

  explicit dns_parser_manager(std::shared_ptr<base::BaseWorker> worker);
  void on_platform_answer(uint32_t id, bool success, const std::vector<std::string>& addresses);

  dns_parser_creator factory_ = nullptr;
  std::map<uint32_t, parser_item> items_;
  std::shared_ptr<base::BaseWorker> worker_;
  std::shared_ptr<DNSParserDarwinWrapper> platform_;
};

// The caller's handle of a lookup: destroying it abandons the lookup.
class dns_parser {
 public:
  dns_parser(std::shared_ptr<dns_parser_manager> manager, uint32_t id) : manager_(std::move(manager)), id_(id) {}
  ~dns_parser() {
    if (manager_) manager_->erase_handler(id_);
  }
  dns_parser(const dns_parser&) = delete;
  dns_parser& operator=(const dns_parser&) = delete;

  uint32_t id() const { return id_; }

 private:
  std::shared_ptr<dns_parser_manager> manager_;
  uint32_t id_;
};

}  // namespace commons
}  // namespace kelto
