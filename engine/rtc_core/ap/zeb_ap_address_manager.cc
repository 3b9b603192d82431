/*
 * Supplies a server list in two stages: known addresses go in at once, then DNS answers are added
 * as they arrive. InitializeAPList starts a cycle, and MakeDnsParseRequest runs one round of it,
 * asking for one TLS and one plain domain. A domain stays pending until it is answered without
 * error, and the retry timer repeats the round until nothing is pending or the retries run out.
 * The pending lists, queries and timer are shared without locks, so calls and callbacks belong on
 * one worker.
 */
#include "engine/rtc_core/ap/zeb_ap_address_manager.h"

#include "engine/facilities/impl/ap/deployment_settings.h"
#include "engine/facilities/impl/ap/rte_ap_client.h"
#include "engine/main/base_context.h"
#include "engine/main/facility.h"
#include "engine/runtime/commons/ip.h"
#include "engine/transport/network_transport_helper.h"
#include "engine/utils/log/log_service.h"
#include "engine/utils/log/random.h"
#include "engine/utils/mgnt/dns_parser_manager.h"
#include "engine/utils/net/io_engine.h"
#include "engine/utils/thread/base_worker.h"

namespace kelto {
namespace zeb {
namespace {

constexpr uint32_t kTypePlain = 0;
constexpr uint32_t kTypeKut = 1;
constexpr uint32_t kTypeTls = 2;
// Compared with a count that starts at 0 in the first round, so the timer gives up after four
// rounds: see OnRetryTimer.
constexpr uint64_t kMaxRetries = 2;

// The pointers borrow from the strings passed in, so the result must not outlive that vector or be
// used after it changes.
std::vector<const char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<const char*> pointers;
  pointers.reserve(texts.size());
  for (const std::string& text : texts) pointers.push_back(text.c_str());
  return pointers;
}

}  // namespace

bool FacilityApServerList::IsInitialized() {
  return rte_ap_client_factory_is_initialized(facility::GetApClientFactory()) != 0;
}

void FacilityApServerList::Clear() { rte_ap_client_factory_clear_server_list(facility::GetApClientFactory()); }

void FacilityApServerList::Append(const std::vector<const char*>& ips, const std::vector<uint16_t>& ports,
                                  uint32_t type) {
  rte_ap_client_factory_append_server_list(facility::GetApClientFactory(), ips.data(), ips.size(),
                                           ports.empty() ? nullptr : ports.data(), ports.size(), type);
}

void FacilityApServerList::SetDnsResult(const std::vector<const char*>& ips, const std::vector<uint16_t>& ports,
                                        uint32_t type) {
  rte_ap_client_factory_set_dns_result(facility::GetApClientFactory(), ips.data(), ips.size(),
                                       ports.empty() ? nullptr : ports.data(), ports.size(), type);
}

ZebApAddressManager::DefaultConfig ZebApAddressManager::DefaultConfig::FromSettings() {
  const DeploymentSettings& settings = DeploymentSettings::Get();
  DefaultConfig config;
  config.type0_ports = settings.zeb_ap_plain_ports;
  config.type1_ports = {settings.kut_port};
  config.type2_ports = {settings.tls_port};
  return config;
}

// The settings defaults are in place before SetConfig runs, so a null config works with them.
// SetConfig also fills the list, so construction can already start DNS queries.
ZebApAddressManager::ZebApAddressManager(base::BaseContext& context, DefaultConfig* config, ApServerListSink* sink)
    : context_(context), config_(DefaultConfig::FromSettings()), sink_(sink != nullptr ? sink : &facility_sink_) {
  SetConfig(config);
}

ZebApAddressManager::~ZebApAddressManager() {
  pending_plain_.clear();
  pending_tls_.clear();
  config_ = DefaultConfig();
  // The timer and query callbacks capture this, so they are released before the signal connections
  // and the members go.
  retry_timer_.reset();
  AbandonQueries();
  disconnect_all();
}

void ZebApAddressManager::SetConfig(DefaultConfig* config) {
  // A given config replaces the whole structure, ports from the settings included; null keeps the
  // current one.
  if (config != nullptr) config_ = *config;
  if (config_.worker != nullptr) {
    worker_ = config_.worker;
  } else {
    // The shared pointer keeps the default worker alive behind the raw worker_. A worker named in
    // the config is not owned here, so its owner must keep it alive.
    default_worker_ = context_.acquireDefaultWorker();
    worker_ = default_worker_.get();
  }
  if (transport::INetworkTransportHelper* helper = facility::GetTransportHelper()) {
    // Not forced, so a connection change rebuilds the list only while the sink is still
    // uninitialised.
    helper->connection_changed.connect(this, [this](rtc::CONNECTION_CHANGED_REASON_TYPE) { InitializeAPList(1, false); });
  }
  InitializeAPList(config != nullptr ? 1 : 0, false);
}

void ZebApAddressManager::InitializeAPList(uint32_t area, bool force) {
  if (sink_->IsInitialized() && !force) return;
  commons::log(commons::kLogInfo, " initializing ap server list");
  sink_->Clear();
  area_ = area;
  // Loaded before DNS starts, so built-in addresses are available even if no domain resolves.
  LoadEmbeddedIps();
  StartDomainResolution();
}

void ZebApAddressManager::LoadEmbeddedIps() {
  // Configured addresses replace the defaults of the area rather than being merged with them.
  std::list<std::string> tls = config_.tls_ips.empty() ? context_.getDefaultIps(base::ApIpType::kTls, area_)
                                                        : config_.tls_ips;
  if (!tls.empty()) {
    std::vector<std::string> texts(tls.begin(), tls.end());
    sink_->Append(Pointers(texts), config_.type2_ports, kTypeTls);
  }
  std::list<std::string> plain = config_.plain_ips.empty()
                                     ? context_.getDefaultIps(base::ApIpType::kPlain, area_)
                                     : config_.plain_ips;
  if (!plain.empty()) {
    std::vector<std::string> texts(plain.begin(), plain.end());
    // The same plain addresses are listed twice, once for each type with its own ports.
    sink_->Append(Pointers(texts), config_.type1_ports, kTypeKut);
    sink_->Append(Pointers(texts), config_.type0_ports, kTypePlain);
  }
}

void ZebApAddressManager::StartDomainResolution() {
  // Removing the timer makes the next request create a new one and restart the count at 0; with
  // the old one in place it would count as a retry.
  retry_timer_.reset();
  AbandonQueries();
  MakeDnsParseRequest();
}

void ZebApAddressManager::MakeDnsParseRequest() {
  if (!retry_timer_) {
    if (worker_ != nullptr) {
      retry_timer_ = worker_->createTimer([this] { OnRetryTimer(); }, DeploymentSettings::Get().zeb_ap_dns_retry_ms,
                                          true);
      retry_count_ = 0;
    } else {
      // Without a worker there is no timer, so no retry follows by itself.
      ++retry_count_;
    }
  } else {
    ++retry_count_;
  }
  // A round starts over for both kinds: if TLS was answered and plain was not, the next tick asks
  // for both again.
  AbandonQueries();
  pending_plain_.clear();
  pending_tls_.clear();
  // Both lists are filled before either query starts. An answer given at once for TLS would
  // otherwise find both empty and drop the timer while plain is still to be asked.
  std::string tls = PickDomain(config_.tls_domains, static_cast<int>(base::DomainType::kAccessPointTls));
  if (!tls.empty()) pending_tls_.push_back(tls);
  std::string plain = PickDomain(config_.plain_domains, static_cast<int>(base::DomainType::kAccessPoint));
  if (!plain.empty()) pending_plain_.push_back(plain);
  QueryDomains(pending_tls_, true);
  QueryDomains(pending_plain_, false);
}

std::string ZebApAddressManager::PickDomain(const std::vector<std::string>& candidates, int kind) {
  if (candidates.empty()) return context_.getDefaultDomain(static_cast<base::DomainType>(kind), area_);
  // Drawn anew in each round, so a retry may reach another candidate: a random 7 with three
  // candidates picks index 1. The check above keeps the divisor from being zero.
  return candidates[commons::getRndGenerator()() % candidates.size()];
}

void ZebApAddressManager::QueryDomains(const std::list<std::string>& domains, bool tls) {
  // A copy: an answer given at once changes the pending lists.
  const std::list<std::string> copy = domains;
  for (const std::string& domain : copy) {
    commons::log(commons::kLogInfo, "[ap-base] queryDns %s", domain.c_str());
    commons::dns_parser* query = context_.queryDns(
        worker_, domain,
        [this, tls, domain](int error, const std::vector<std::string>& addresses) {
          OnParsedDns(error, addresses, tls, domain);
        },
        false);
    if (query != nullptr) queries_.emplace_back(query);
  }
}

void ZebApAddressManager::OnParsedDns(int error, const std::vector<std::string>& addresses, bool tls,
                                      const std::string& domain) {
  std::string text;
  if (error == 0) {
    for (const std::string& address : addresses) text += commons::ip::to_desensitize_string(address) + ", ";
  }
  commons::log(commons::kLogInfo, "[ap-base] OnParsedDns %s with err %d, %s", domain.c_str(), error, text.c_str());
  // Returning before the removal keeps the domain pending, and with it the retry timer.
  if (error != 0) return;
  std::vector<const char*> ips = Pointers(addresses);
  if (tls) {
    pending_tls_.remove(domain);
    sink_->SetDnsResult(ips, config_.type2_ports, kTypeTls);
  } else {
    pending_plain_.remove(domain);
    sink_->SetDnsResult(ips, config_.type1_ports, kTypeKut);
    sink_->SetDnsResult(ips, config_.type0_ports, kTypePlain);
  }
  if (pending_tls_.empty() && pending_plain_.empty()) retry_timer_.reset();
}

void ZebApAddressManager::OnRetryTimer() {
  // The rounds run with counts 0, 1, 2 and 3. The tick that finds 2 still starts a round, which
  // raises the count to 3; the next tick finds 3 and stops.
  if (retry_count_ > kMaxRetries) {
    retry_timer_.reset();
    return;
  }
  MakeDnsParseRequest();
  commons::log(commons::kLogInfo, "[ap-base] dns parse retry time: %u", static_cast<unsigned>(retry_count_));
}

void ZebApAddressManager::AbandonQueries() { queries_.clear(); }

}  // namespace zeb
}  // namespace kelto
