#pragma once

// Fills the engine's access-point client factory: the built-in addresses of the area first, then the addresses of the
// access-point domains as DNS answers them, retrying a failed resolution a few times. Runs on the base context's
// default worker (the major worker); no locks.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "engine/transport/signal.h"

namespace kelto {
namespace base {
class BaseContext;
class BaseWorker;
}  // namespace base
namespace commons {
class dns_parser;
class timer_base;
}  // namespace commons

namespace zeb {

// Where the manager hands its server lists.
class ApServerListSink {
 public:
  virtual ~ApServerListSink() = default;
  virtual bool IsInitialized() = 0;
  virtual void Clear() = 0;
  virtual void Append(const std::vector<const char*>& ips, const std::vector<uint16_t>& ports, uint32_t type) = 0;
  virtual void SetDnsResult(const std::vector<const char*>& ips, const std::vector<uint16_t>& ports,
                            uint32_t type) = 0;
};

// The facility's access-point client factory, looked up at every call.
class FacilityApServerList : public ApServerListSink {
 public:
  bool IsInitialized() override;
  void Clear() override;
  void Append(const std::vector<const char*>& ips, const std::vector<uint16_t>& ports, uint32_t type) override;
  void SetDnsResult(const std::vector<const char*>& ips, const std::vector<uint16_t>& ports, uint32_t type) override;
};

class ZebApAddressManager : public has_slots<thread::st> {
 public:
  struct DefaultConfig {
    std::vector<std::string> plain_domains;  // empty: the base context's plain access-point domain
    std::vector<std::string> tls_domains;    // empty: the base context's TLS access-point domain
    std::vector<std::string> further_domains;
    std::list<std::string> plain_ips;  // types 1 and 0; empty: the base context's kind 0 list
    std::list<std::string> tls_ips;    // type 2; empty: the base context's kind 1 list
    std::vector<uint16_t> type0_ports;
    std::vector<uint16_t> type1_ports;
    std::vector<uint16_t> type2_ports;
    std::list<std::string> further_ips;
    bool flag_a = false;
    bool flag_b = false;
    base::BaseWorker* worker = nullptr;  // null: the base context's default worker
    uint64_t further_value = 0;

    // Ports from the deployment settings: type 0 the plain list, type 1 the reliable-UDP port, type 2 the TLS port.
    static DefaultConfig FromSettings();
  };

  // Null config: the defaults; null sink: the facility's factory.
  ZebApAddressManager(base::BaseContext& context, DefaultConfig* config, ApServerListSink* sink = nullptr);
  ~ZebApAddressManager() override;

  void SetConfig(DefaultConfig* config);
  // Rebuilds the factory's list for the area unless the factory is initialised and force is false.
  void InitializeAPList(uint32_t area, bool force);
  // One tick of the retry timer.
  void OnRetryTimer();

  uint64_t retry_count() const { return retry_count_; }
  bool retrying() const { return retry_timer_ != nullptr; }

 private:
  void LoadEmbeddedIps();
  void StartDomainResolution();
  void MakeDnsParseRequest();
  void QueryDomains(const std::list<std::string>& domains, bool tls);
  void OnParsedDns(int error, const std::vector<std::string>& addresses, bool tls, const std::string& domain);
  void AbandonQueries();
  std::string PickDomain(const std::vector<std::string>& candidates, int kind);

  base::BaseContext& context_;
  std::list<std::unique_ptr<commons::dns_parser>> queries_;
  std::unique_ptr<commons::timer_base> retry_timer_;
  uint64_t retry_count_ = 0;
  DefaultConfig config_;
  std::shared_ptr<base::BaseWorker> default_worker_;
  base::BaseWorker* worker_ = nullptr;
  std::list<std::string> pending_plain_;
  std::list<std::string> pending_tls_;
  uint32_t area_ = 0xFFFFFFFF;
  FacilityApServerList facility_sink_;
  ApServerListSink* sink_;
};

}  // namespace zeb
}  // namespace kelto
