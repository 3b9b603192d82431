#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kelto {
namespace utils {

// A key/subkey/value store with an expiry per record. This system builds only the empty store.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual bool Open(const std::string& name) = 0;
  virtual void Close() = 0;
  virtual bool Touch(const std::string& key) = 0;
  virtual bool Drop(const std::string& key) = 0;
  // Bytes stored.
  virtual size_t Save(const std::string& key, const std::string& subkey, const void* data, size_t length,
                      unsigned long long expire) = 0;
  // Bytes loaded; with a null buffer and length 0, the size of the stored value.
  virtual size_t Load(const std::string& key, const std::string& subkey, void* buffer, size_t length,
                      unsigned long long* expire) = 0;
  virtual bool Delete(const std::string& key, const std::string& subkey) = 0;

  bool Save(const std::string& key, const std::string& subkey, long long value, unsigned long long expire);
  bool Save(const std::string& key, const std::string& subkey, const std::string& value, unsigned long long expire);
  bool Load(const std::string& key, const std::string& subkey, long long& value, unsigned long long* expire);
  bool Load(const std::string& key, const std::string& subkey, std::string& value, unsigned long long* expire);

  static std::shared_ptr<Storage> Create();
  static std::shared_ptr<Storage> CreateEmpty();
};

// Keeps nothing: every save reports the length it was given, every load the length asked for.
class StorageEmpty : public Storage {
 public:
  bool Open(const std::string&) override { return true; }
  void Close() override {}
  bool Touch(const std::string&) override { return true; }
  bool Drop(const std::string&) override { return true; }
  size_t Save(const std::string&, const std::string&, const void*, size_t length, unsigned long long) override {
    return length;
  }
  size_t Load(const std::string&, const std::string&, void*, size_t length, unsigned long long*) override {
    return length;
  }
  bool Delete(const std::string&, const std::string&) override { return true; }
};

}  // namespace utils
}  // namespace kelto
