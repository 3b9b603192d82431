/*
 * Builds the typed integer and string calls on the raw byte Save and Load that a store implements,
 * and creates the stores. A typed call succeeds only when the byte counts fit.
 */
#include "engine/utils/storage/storage.h"

#include <vector>

namespace kelto {
namespace utils {

bool Storage::Save(const std::string& key, const std::string& subkey, long long value, unsigned long long expire) {
  // The integer is stored as its raw bytes in the machine's own byte order.
  return Save(key, subkey, &value, sizeof(value), expire) == sizeof(value);
}

bool Storage::Save(const std::string& key, const std::string& subkey, const std::string& value,
                   unsigned long long expire) {
  return Save(key, subkey, value.data(), value.size(), expire) == value.size();
}

bool Storage::Load(const std::string& key, const std::string& subkey, long long& value, unsigned long long* expire) {
  return Load(key, subkey, &value, sizeof(value), expire) == sizeof(value);
}

bool Storage::Load(const std::string& key, const std::string& subkey, std::string& value,
                   unsigned long long* expire) {
  // The first call asks only for the size. Zero means nothing to load, so a stored empty string
  // also gives false and leaves value unchanged.
  size_t size = Load(key, subkey, nullptr, 0, expire);
  if (size == 0) return false;
  std::vector<char> buffer(size);
  if (Load(key, subkey, buffer.data(), size, expire) == 0) return false;
  value.assign(buffer.data(), size);
  return true;
}

std::shared_ptr<Storage> Storage::Create() { return std::make_shared<StorageEmpty>(); }
std::shared_ptr<Storage> Storage::CreateEmpty() { return std::make_shared<StorageEmpty>(); }

}  // namespace utils
}  // namespace kelto
