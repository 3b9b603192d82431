#include "engine/utils/tools/device.h"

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

std::string uuid() {
  std::random_device device("/dev/urandom");
  unsigned char bytes[16];
  for (size_t i = 0; i < sizeof(bytes); i += 4) {
    uint32_t r = device();
    for (size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<unsigned char>(r >> (8 * j));
  }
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
