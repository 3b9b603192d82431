/*
 * Tracks pending host-name lookups by id, pairing the caller's callback with a parser object from
 * the factory. create_parser registers the item and asks the platform resolver, whose answer comes
 * back through on_platform_answer; on_parse is the matching end for a libevent lookup. Both ends
 * take the item out of the map before running the callback, and both drop address texts that are
 * not valid.
 */
#include "engine/utils/mgnt/dns_parser_manager.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <limits>

#include "engine/runtime/commons/ip.h"
#include "engine/utils/log/logging.h"
#include "engine/utils/mgnt/platform_dns_resolver.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"

namespace kelto {
namespace commons {

std::shared_ptr<dns_parser_manager> dns_parser_manager::Create(std::shared_ptr<base::BaseWorker> worker) {
  if (!worker) worker = utils::major_worker();
  return std::shared_ptr<dns_parser_manager>(new dns_parser_manager(std::move(worker)));
}

dns_parser_manager::dns_parser_manager(std::shared_ptr<base::BaseWorker> worker) : worker_(std::move(worker)) {}

// Clears on the worker, where the map is otherwise used. The lambda returns 0, so another result
// is taken to mean that it did not run, and the clearing is then done here. Callbacks are emptied
// first, so cancelling a parser reports nothing to a caller.
dns_parser_manager::~dns_parser_manager() {
  auto clear = [this] {
    for (auto& entry : items_) {
      entry.second.callback = nullptr;
      if (entry.second.parser != nullptr) entry.second.parser->cancel(true);
      delete entry.second.parser;
    }
    items_.clear();
    return 0;
  };
  if (!worker_ || worker_->sync_call(KL_FROM_HERE, clear) != 0) clear();
}

uint32_t dns_parser_manager::create_parser(callback_type callback, io_engine_base* /*engine*/,
                                           const std::string& host, const std::vector<std::string>* /*servers*/,
                                           int /*family*/, int /*socktype*/, int /*protocol*/, int /*flags*/) {
  if (factory_ == nullptr) return 0;
  uint32_t id = get_available_id();
  if (id == 0) return 0;
  // shared_from_this needs a manager already owned by a shared pointer, which is why Create is the
  // only way to build one.
  dns_parser_base* parser = factory_(shared_from_this(), id);
  if (parser == nullptr) return 0;
  if (items_.count(id) != 0) {
    delete parser;
    return 0;
  }
  items_[id] = parser_item{parser, std::move(callback)};
  if (!platform_) platform_ = DNSParserDarwinWrapper::Create();
  if (!platform_) return 0;
  // The completion is stored in platform_, which the manager owns, so a strong pointer in it would
  // form a cycle. The locked pointer keeps the manager alive through on_platform_answer, even when
  // deleting the parser there releases another reference.
  std::weak_ptr<dns_parser_manager> weak = weak_from_this();
  platform_->ResolveHost(id, host.c_str(), worker_, [weak, id](bool success, const std::vector<std::string>& list) {
    if (auto self = weak.lock()) self->on_platform_answer(id, success, list);
  });
  return id;
}

// Ids start at 1 because 0 reports failure. The gap search runs only once the largest id is in
// use: with 1, 2 and the maximum taken, it stops at the maximum and returns 3.
uint32_t dns_parser_manager::get_available_id() const {
  if (items_.empty()) return 1;
  uint32_t largest = items_.rbegin()->first;
  if (largest != std::numeric_limits<uint32_t>::max()) return largest + 1;
  uint32_t previous = 0;
  for (const auto& entry : items_) {
    if (entry.first > previous + 1) return previous + 1;
    previous = entry.first;
  }
  return 0;
}

void dns_parser_manager::on_platform_answer(uint32_t id, bool success, const std::vector<std::string>& addresses) {
  auto it = items_.find(id);
  if (it == items_.end()) return;
  // The callback may start or silence lookups, so the iterator must not be used after it runs; the
  // item is therefore emptied and erased first.
  callback_type callback = std::move(it->second.callback);
  dns_parser_base* parser = it->second.parser;
  items_.erase(it);
  if (callback) {
    std::vector<std::string> kept;
    for (const auto& text : addresses) {
      if (ip::is_valid(text)) kept.push_back(text);
    }
    // A successful answer whose addresses were all dropped still reports 0, with an empty list.
    callback(success ? 0 : -1, kept);
  }
  delete parser;
}

// The item stays in the map so that its id is not handed out again while the old answer is still
// on its way.
void dns_parser_manager::erase_handler(uint32_t id) {
  auto it = items_.find(id);
  if (it == items_.end()) return;
  it->second.callback = nullptr;
  if (it->second.parser != nullptr) it->second.parser->cancel(false);
}

void dns_parser_manager::on_parse(uint32_t id, int error, const ::addrinfo* list) {
  auto it = items_.find(id);
  if (it == items_.end()) return;
  callback_type callback = std::move(it->second.callback);
  items_.erase(it);  // the libevent parser frees itself
  if (!callback) return;
  std::vector<std::string> kept;
  // An error skips the list, so the callback gets the error code as it came and no addresses. The
  // list still belongs to the caller, which frees it afterwards.
  for (const ::addrinfo* entry = error == 0 ? list : nullptr; entry != nullptr; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (entry->ai_family == AF_INET6) {
      if (inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr, text,
                    sizeof(text)) == nullptr) {
        continue;
      }
    } else if (entry->ai_family == AF_INET) {
      if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, text, sizeof(text)) ==
          nullptr) {
        continue;
      }
      logging::Log(1, "[dns] parsed ip %s", ip::to_desensitize_string(text).c_str());
    } else {
      continue;
    }
    if (ip::is_valid(text)) kept.push_back(text);
  }
  callback(error, kept);
}

}  // namespace commons
}  // namespace kelto
