#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <vector>

namespace kelto {
namespace shim {

// The process-wide generator shared by the allocators, seeded once.
std::mt19937_64& getRndGenerator();

// Lends local UDP ports; the search starts at a random place and walks upward, wrapping once.
class port_allocator {
 public:
  virtual bool alloc_port(uint16_t& port) = 0;
  // False for a port the allocator does not hold; freeing a port not lent is harmless.
  virtual bool free_port(uint16_t port) = 0;
  virtual ~port_allocator() = default;
};

class port_range_allocator : public port_allocator {
 public:
  // An inverted pair covers the single port `lowest`.
  port_range_allocator(uint16_t lowest, uint16_t highest);
  bool alloc_port(uint16_t& port) override;
  bool free_port(uint16_t port) override;

 private:
  uint16_t lowest_;
  std::vector<bool> used_;
  std::mutex mutex_;
};

class port_list_allocator : public port_allocator {
 public:
  explicit port_list_allocator(const std::set<uint16_t>& ports);
  bool alloc_port(uint16_t& port) override;
  bool free_port(uint16_t port) override;

 private:
  struct entry {
    uint16_t port;
    bool in_use;
  };
  std::vector<entry> entries_;
  std::mutex mutex_;
};

}  // namespace shim
}  // namespace kelto
