#include "engine/utils/tools/device.h"

#include <errno.h>
#include <sys/random.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "engine/utils/tools/tools.h"

namespace kelto {
namespace commons {
namespace {

constexpr size_t kDeviceIdLimit = 255;

std::string home() {
  const char* value = std::getenv("HOME");
  return value && *value ? value : "/tmp";
}

std::string device_model() {
  std::ifstream in("/sys/class/dmi/id/product_name");
  std::string model;
  if (in && std::getline(in, model) && !model.empty()) return model;
  return "Linux";
}

struct utsname uname_facts() {
  struct utsname facts {};
  uname(&facts);
  return facts;
}

}  // namespace

void random_bytes(void* out, size_t size) {
  auto* next = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t got = getrandom(next, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    next += got;
    size -= static_cast<size_t>(got);
  }
  // Only a kernel without the call gets here: the device it would have read.
  if (size > 0) {
    std::random_device device("/dev/urandom");
    for (; size > 0; --size) *next++ = static_cast<unsigned char>(device());
  }
}

std::string uuid() {
  unsigned char bytes[16];
  random_bytes(bytes, sizeof(bytes));
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof(text),
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1],
                bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  std::string dashed(text);
  return uuid_normalize(dashed);
}

std::string get_config_dir() { return home() + "/Documents"; }

std::string get_data_dir() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && *cache) return cache;
  return home() + "/.cache";
}

std::string device_id() {
  struct utsname facts = uname_facts();
  std::string id = device_model() + "/" + facts.machine + "/" + facts.sysname + "/" + facts.release;
  if (id.size() > kDeviceIdLimit) id.resize(kDeviceIdLimit);
  return id;
}

std::string device_info() { return device_model() + "/" + uname_facts().machine; }

std::string system_info() {
  struct utsname facts = uname_facts();
  return std::string(facts.sysname) + "/" + facts.release;
}

}  // namespace commons
}  // namespace kelto
