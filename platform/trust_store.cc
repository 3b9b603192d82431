/*
 * Holds one process-wide CA file path behind a mutex; each read returns a copy, so a later set
 * cannot change it under the reader.
 */
#include "platform/trust_store.h"

#include <mutex>

namespace plat {
namespace {

std::mutex& trustMutex() {
  static std::mutex m;
  return m;
}

std::string& caFileSlot() {
  static std::string path;
  return path;
}

}  // namespace

void TrustStore::setCAFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(trustMutex());
  caFileSlot() = path;
}

std::string TrustStore::caFile() {
  std::lock_guard<std::mutex> lock(trustMutex());
  return caFileSlot();
}

}  // namespace plat
