// Hands name-lookup answers and upload answers to their consumers in the started engine. Lookups: the platform
// resolver answers with arbitrary address texts (or fails) to the access-point address manager's domain queries and
// to the base context's cached and uncached queries, and the lookup manager gets libevent answers of arbitrary
// address records. Uploads: the diagnostics uploader sends an item to a loopback HTTP peer that answers with an
// arbitrary response, well-formed or raw. Every host name is new, so no cached answer of an earlier input is used.
//
// Input: records of u8 op, u16 little-endian length and that many bytes. op % 4: 0 the record's bytes answer the
// access-point domains, 1 they answer a context query (bit 2 of op: through the cache), 2 they are libevent address
// records, 3 they are the upload answer (bit 2 of op: raw bytes, else a status byte, a header line and a body).
// An answer's bytes: bit 3 of op fails the lookup; else entries of a kind byte (% 3: 4 bytes of IPv4, 16 of IPv6,
// a length byte and text) until the bytes run out.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/facilities/diag/result_uploader.h"
#include "engine/main/base_context.h"
#include "engine/main/rtc_globals.h"
#include "engine/rtc_core/ap/zeb_ap_address_manager.h"
#include "engine/runtime/commons/ip.h"
#include "engine/utils/mgnt/dns_parser_manager.h"
#include "engine/utils/mgnt/platform_dns_resolver.h"
#include "fuzz/engine/fuzz_engine_env.h"
#include "fuzz/engine/fuzz_records.h"
#include "fuzz/loopback_listener.h"
#include "testing/engine/dns_parser_manager_peer.h"
#include "testing/engine/memory_storage.h"

namespace {

using kelto::fuzzing::Record;

// One answer of the platform resolver.
struct Lookup {
  bool found = false;
  std::vector<std::string> addresses;
};

Lookup LookupOf(const Record& record) {
  Lookup lookup;
  lookup.found = (record.control & 8) == 0;
  size_t at = 0;
  while (at < record.length) {
    const uint8_t kind = record.bytes[at++] % 3;
    const char* bytes = reinterpret_cast<const char*>(record.bytes) + at;
    const size_t left = record.length - at;
    char text[INET6_ADDRSTRLEN] = {0};
    if (kind == 0 && left >= 4) {
      inet_ntop(AF_INET, bytes, text, sizeof(text));
      lookup.addresses.emplace_back(text);
      at += 4;
    } else if (kind == 1 && left >= 16) {
      inet_ntop(AF_INET6, bytes, text, sizeof(text));
      lookup.addresses.emplace_back(text);
      at += 16;
    } else {
      const size_t length = left == 0 ? 0 : static_cast<uint8_t>(bytes[0]) % left;
      lookup.addresses.emplace_back(left == 0 ? bytes : bytes + 1, length);
      at += 1 + length;
    }
  }
  return lookup;
}

// The platform resolver's lookup answers the names of the current input, once each.
class Resolver {
 public:
  Resolver() {
    kelto::commons::PlatformDnsResolver::Shared().SetLookup(
        [this](const std::string& host, std::vector<std::string>* addresses) {
          std::lock_guard<std::mutex> lock(mutex_);
          if (host != host_) return false;
          *addresses = answer_.addresses;
          return answer_.found;
        });
  }
  // A name no earlier input used, answered with `lookup`.
  std::string Answer(const Lookup& lookup) {
    std::lock_guard<std::mutex> lock(mutex_);
    host_ = "h" + std::to_string(++count_) + ".example";
    answer_ = lookup;
    return host_;
  }
  // Returns once the resolver's thread has delivered every answer asked for so far: it runs one lookup at a time
  // and waits until each answer is taken.
  void Drain() {
    std::mutex mutex;
    std::condition_variable done;
    bool drained = false;
    kelto::commons::PlatformDnsResolver::Shared().ResolveHostAndCache("drain.example", [&](bool, const auto&) {
      std::lock_guard<std::mutex> lock(mutex);
      drained = true;
      done.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    if (!done.wait_for(lock, std::chrono::seconds(30), [&] { return drained; })) std::abort();
  }

 private:
  std::mutex mutex_;
  std::string host_;
  Lookup answer_;
  uint64_t count_ = 0;
};

// Takes the access-point address manager's lists and checks each address it is handed.
class Sink : public kelto::zeb::ApServerListSink {
 public:
  bool IsInitialized() override { return false; }
  void Clear() override {}
  void Append(const std::vector<const char*>&, const std::vector<uint16_t>&, uint32_t) override {}
  void SetDnsResult(const std::vector<const char*>& ips, const std::vector<uint16_t>&, uint32_t) override {
    for (const char* ip : ips) {
      if (ip == nullptr || !kelto::commons::ip::is_valid(ip)) std::abort();
    }
  }
};

// Answers each connection with the current answer once its request head has arrived, then closes it.
class UploadPeer {
 public:
  UploadPeer() {
    listener_ = fuzzing::ListenOnLoopback(&port_);
    std::thread([this] { Run(); }).detach();  // for the process
  }
  uint16_t port() const { return port_; }
  void SetAnswer(std::string answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(answer);
  }

 private:
  void Run() {
    for (;;) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1u << 20)) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
      }
      std::string answer;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        answer = answer_;
      }
      for (size_t at = 0; at < answer.size();) {
        const ssize_t n = send(fd, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      // Reads what the client still sends until it closes, so the answer is not cut by a reset.
      shutdown(fd, SHUT_WR);
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0 || read(fd, buffer, sizeof(buffer)) <= 0) break;
      }
      close(fd);
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::string answer_;
};

// Tells when the uploader has taken an answer: it records a failure or clears one for the request.
class Storage : public kelto::testing::MemoryStorage {
 public:
  size_t Save(const std::string& section, const std::string& key, const void* data, size_t length,
              unsigned long long expiry) override {
    const size_t saved = MemoryStorage::Save(section, key, data, length, expiry);
    if (section == kelto::diag::ResultUploader::kFailedSection) Taken();
    return saved;
  }
  bool Delete(const std::string& section, const std::string& key) override {
    const bool deleted = MemoryStorage::Delete(section, key);
    if (section == kelto::diag::ResultUploader::kFailedSection) Taken();
    return deleted;
  }
  void Expect() {
    std::lock_guard<std::mutex> lock(mutex_);
    taken_ = false;
  }
  bool WaitTaken() {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, std::chrono::seconds(60), [this] { return taken_; });
  }

 private:
  void Taken() {
    std::lock_guard<std::mutex> lock(mutex_);
    taken_ = true;
    done_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable done_;
  bool taken_ = false;
};

std::string UploadAnswer(const Record& record) {
  const std::string bytes(reinterpret_cast<const char*>(record.bytes), record.length);
  if (record.control & 4) return bytes;
  static const int kStatuses[] = {200, 201, 204, 206, 301, 400, 401, 403, 404, 413, 500, 503};
  const int status = kStatuses[(bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0])) % 12];
  const std::string rest = bytes.empty() ? bytes : bytes.substr(1);
  const size_t line_end = rest.find('\n');
  const std::string header = line_end == std::string::npos ? std::string() : rest.substr(0, line_end);
  const std::string body = line_end == std::string::npos ? rest : rest.substr(line_end + 1);
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  if (!header.empty()) answer += header + "\r\n";
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return answer;
}

struct Env {
  Env() {
    context = engine.service()->getBaseContext();
    if (context == nullptr) std::abort();
    storage = std::make_shared<Storage>();
    uploader = kelto::diag::ResultUploader::Create(storage);
    if (!uploader->worker()) std::abort();
  }
  // First: the engine's start-up sets a lookup that never answers, which the resolver below replaces.
  kelto::fuzzing::EngineEnv& engine = kelto::fuzzing::EngineEnv::Get();
  kelto::base::BaseContext* context = nullptr;
  Resolver resolver;
  UploadPeer peer;
  std::shared_ptr<Storage> storage;
  std::unique_ptr<kelto::diag::ResultUploader> uploader;
  uint64_t uploads = 0;
};

void AnswerApDomains(Env& env, const Record& record) {
  kelto::zeb::ApServerListSink* sink = new Sink();
  std::unique_ptr<kelto::zeb::ZebApAddressManager> manager;
  const std::string host = env.resolver.Answer(LookupOf(record));
  kelto::fuzzing::EngineEnv::Get().OnMajor([&] {
    kelto::zeb::ZebApAddressManager::DefaultConfig config = kelto::zeb::ZebApAddressManager::DefaultConfig::FromSettings();
    config.plain_domains = {host};
    config.tls_domains = {host};
    manager = std::make_unique<kelto::zeb::ZebApAddressManager>(*env.context, &config, sink);
    manager->InitializeAPList(1, true);
  });
  env.resolver.Drain();
  kelto::fuzzing::EngineEnv::Get().OnMajor([&] { manager.reset(); });
  delete sink;
}

void AnswerContextQuery(Env& env, const Record& record) {
  const std::string host = env.resolver.Answer(LookupOf(record));
  std::unique_ptr<kelto::commons::dns_parser> query;
  kelto::fuzzing::EngineEnv::Get().OnMajor([&] {
    query.reset(env.context->queryDns(
        nullptr, host,
        [](int, const std::vector<std::string>& addresses) {
          for (const std::string& address : addresses) {
            if (!kelto::commons::ip::is_valid(address)) std::abort();
          }
        },
        (record.control & 4) != 0));
  });
  env.resolver.Drain();
  kelto::fuzzing::EngineEnv::Get().OnMajor([&] { query.reset(); });
}

void AnswerFromLibevent(const Record& record) {
  const Lookup lookup = LookupOf(record);
  // The records as libevent lists them: each address of the answer, or a record of another family.
  std::vector<addrinfo> entries(lookup.addresses.size());
  std::vector<sockaddr_in6> addresses(lookup.addresses.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& text = lookup.addresses[i];
    addrinfo& entry = entries[i];
    sockaddr_in6& address = addresses[i];
    std::memset(&address, 0, sizeof(address));
    entry.ai_addr = reinterpret_cast<sockaddr*>(&address);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
      entry.ai_family = v4->sin_family = AF_INET;
    } else if (inet_pton(AF_INET6, text.c_str(), &address.sin6_addr) == 1) {
      entry.ai_family = address.sin6_family = AF_INET6;
    } else {
      entry.ai_family = AF_UNIX;
      std::memcpy(&address, text.data(), text.size() < sizeof(address) ? text.size() : sizeof(address));
    }
    entry.ai_next = i + 1 < entries.size() ? &entries[i + 1] : nullptr;
  }
  std::shared_ptr<kelto::commons::dns_parser_manager> manager = kelto::rtc::RtcGlobals::dns_parser_manager();
  if (!manager) std::abort();
  kelto::fuzzing::EngineEnv::Get().OnMajor([&] {
    const uint32_t id = manager->get_available_id();
    size_t heard = 0;
    kelto::testing::DnsParserManagerPeer::AddPending(
        *manager, id, nullptr, [&heard, &lookup](int, const std::vector<std::string>& kept) {
          for (const std::string& address : kept) {
            if (!kelto::commons::ip::is_valid(address)) std::abort();
          }
          if (kept.size() > lookup.addresses.size()) std::abort();
          ++heard;
        });
    manager->on_parse(id, lookup.found ? 0 : 3, entries.empty() ? nullptr : entries.data());
    if (heard != 1 || manager->has_handler(id)) std::abort();
  });
}

void AnswerUpload(Env& env, const Record& record) {
  env.peer.SetAnswer(UploadAnswer(record));
  kelto::diag::UploadTarget target;
  target.uri.host = "127.0.0.1";
  target.uri.port = env.peer.port();
  target.uri.path = "/upload/api/upload_offline";
  target.file_field = "file";
  target.file_name = "dump.zip";
  target.method = "POST";
  // A request id is sent once a week at most, so each input's is new.
  const std::string id = "r" + std::to_string(++env.uploads);
  env.storage->Expect();
  env.uploader->AppendUploadItem(id, target, "zip bytes");
  env.uploader->worker()->sync_call(KL_FROM_HERE, [&env] {
    env.uploader->OnUploadTimer();
    return 0;
  });
  if (!env.storage->WaitTaken()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env* env = new Env();  // the started engine, its resolver and peer for the process
  Record record;
  for (int ops = 0; ops < 4 && kelto::fuzzing::NextRecord(data, size, &record); ++ops) {
    switch (record.control % 4) {
      case 0:
        AnswerApDomains(*env, record);
        break;
      case 1:
        AnswerContextQuery(*env, record);
        break;
      case 2:
        AnswerFromLibevent(record);
        break;
      default:
        AnswerUpload(*env, record);
        break;
    }
  }
  return 0;
}
