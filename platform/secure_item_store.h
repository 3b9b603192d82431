#pragma once

#include <string>

namespace plat {

// The platform's protected store of small secret items, each named by a service and an account.
// Statuses follow the platform's numbering.
class SecureItemStore {
 public:
  enum Status : int {
    kSuccess = 0,
    kNotAvailable = -25291,  // the store cannot be used (no key, no directory, I/O failure)
    kDuplicateItem = -25299,
    kItemNotFound = -25300,
    kDecodeFailed = -26275,  // the item exists but cannot be opened (damaged or sealed with another key)
  };

  struct ItemId {
    std::string service;
    std::string account;
  };

  virtual ~SecureItemStore() = default;
  // kDuplicateItem when the item exists.
  virtual int add(const ItemId& id, const std::string& data) = 0;
  // kItemNotFound when it does not; a damaged item is replaced.
  virtual int update(const ItemId& id, const std::string& data) = 0;
  // The item's data; `data` is untouched unless kSuccess.
  virtual int copy(const ItemId& id, std::string& data) = 0;
  virtual int remove(const ItemId& id) = 0;
};

}  // namespace plat
