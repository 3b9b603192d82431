#pragma once

// A storage that keeps what it is given in memory, with each record's expiry, standing in for a persistent engine
// storage so tests can read back what the engine saved.

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "engine/utils/storage/storage.h"

namespace kelto {
namespace testing {

class MemoryStorage : public utils::Storage {
 public:
  struct Record {
    std::string bytes;
    unsigned long long expiry = 0;
  };

  bool Open(const std::string&) override { return true; }
  void Close() override {}
  bool Touch(const std::string&) override { return true; }
  bool Drop(const std::string& section) override;
  size_t Save(const std::string& section, const std::string& key, const void* data, size_t length,
              unsigned long long expiry) override;
  // A null buffer with length 0 asks for the stored size; otherwise at most `length` bytes are copied.
  size_t Load(const std::string& section, const std::string& key, void* buffer, size_t length,
              unsigned long long* expiry) override;
  bool Delete(const std::string& section, const std::string& key) override;

  // True with a copy of the record when one is kept.
  bool Find(const std::string& section, const std::string& key, Record* record) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Record> records_;
};

}  // namespace testing
}  // namespace kelto
