/*
 * Supplies random bytes and UUIDs, and builds directory and identity strings from environment
 * variables, uname and the DMI product name. random_bytes uses the installed random call first and
 * leaves whatever it could not fill to KeyedClockBytes; uuid shapes 16 such bytes into a version 4
 * UUID. The strings are read from their sources anew at each call. The state shared between
 * threads is the random call pointer and the fallback's block counter, both atomic.
 */
#include "engine/utils/tools/device.h"

#include <errno.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "engine/utils/tools/tools.h"

namespace kelto {
namespace commons {
namespace {

constexpr size_t kDeviceIdLimit = 255;

std::string home() {
  const char* value = std::getenv("HOME");
  // An empty HOME is treated like an unset one; otherwise the paths built on it would start at the
  // root directory.
  return value && *value ? value : "/tmp";
}

std::string device_model() {
  std::ifstream in("/sys/class/dmi/id/product_name");
  std::string model;
  if (in && std::getline(in, model) && !model.empty()) return model;
  return "Linux";
}

struct utsname uname_facts() {
  // Zeroed first, so that a failing uname leaves empty, terminated strings for the callers to
  // join.
  struct utsname facts {};
  uname(&facts);
  return facts;
}

ssize_t KernelRandom(void* out, size_t size, unsigned int flags) { return getrandom(out, size, flags); }

std::atomic<internal::RandomCall> g_random_call{&KernelRandom};

// bits must lie between 1 and 63, since shifting a 64-bit value by 64 is undefined; the callers
// pass 13 to 32.
uint64_t RotateLeft(uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

// SipHash-2-4 of `count` words under a 128-bit key: a keyed hash from which no output tells the key or another output.
uint64_t KeyedHash(const uint64_t key[2], const uint64_t* words, size_t count) {
  uint64_t v[4] = {0x736f6d6570736575ULL ^ key[0], 0x646f72616e646f6dULL ^ key[1], 0x6c7967656e657261ULL ^ key[0],
                   0x7465646279746573ULL ^ key[1]};
  const auto rounds = [&v](int n) {
    for (int i = 0; i < n; ++i) {
      v[0] += v[1];
      v[1] = RotateLeft(v[1], 13) ^ v[0];
      v[0] = RotateLeft(v[0], 32);
      v[2] += v[3];
      v[3] = RotateLeft(v[3], 16) ^ v[2];
      v[0] += v[3];
      v[3] = RotateLeft(v[3], 21) ^ v[0];
      v[2] += v[1];
      v[1] = RotateLeft(v[1], 17) ^ v[2];
      v[2] = RotateLeft(v[2], 32);
    }
  };
  const auto absorb = [&](uint64_t word) {
    v[3] ^= word;
    rounds(2);
    v[0] ^= word;
  };
  for (size_t i = 0; i < count; ++i) absorb(words[i]);
  // The closing word carries the input length in bytes in its top byte, so inputs of different
  // lengths end differently: four words give 32 << 56.
  absorb(static_cast<uint64_t>(count * 8) << 56);
  v[2] ^= 0xff;
  rounds(4);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

// Where the kernel lacks its random call (too old, or a filter refuses it): a keyed hash of a counter, the clocks and
// the process id, keyed by the 16 random bytes the kernel handed the process at its start. No descriptor needed.
void KeyedClockBytes(unsigned char* out, size_t size) {
  // Shared by all calls and threads, so two blocks differ in their input even when neither clock
  // has moved between them.
  static std::atomic<uint64_t> counter{0};
  uint64_t key[2] = {0, 0};
  if (const auto* start_bytes = reinterpret_cast<const void*>(getauxval(AT_RANDOM))) {
    std::memcpy(key, start_bytes, sizeof(key));
  }
  while (size > 0) {
    timespec steady{};
    timespec wall{};
    clock_gettime(CLOCK_MONOTONIC, &steady);
    clock_gettime(CLOCK_REALTIME, &wall);
    const uint64_t words[] = {counter.fetch_add(1, std::memory_order_relaxed),
                              static_cast<uint64_t>(steady.tv_sec) * 1000000000ULL + steady.tv_nsec,
                              static_cast<uint64_t>(wall.tv_sec) * 1000000000ULL + wall.tv_nsec,
                              static_cast<uint64_t>(getpid())};
    const uint64_t block = KeyedHash(key, words, sizeof(words) / sizeof(words[0]));
    // The last block is cut to what is still needed: a request for 10 bytes takes 8 from the first
    // block and 2 from the second.
    const size_t taken = std::min(size, sizeof(block));
    std::memcpy(out, &block, taken);
    out += taken;
    size -= taken;
  }
}

}  // namespace

namespace internal {

void SetRandomCallForTesting(RandomCall call) {
  g_random_call.store(call != nullptr ? call : &KernelRandom, std::memory_order_release);
}

}  // namespace internal

void random_bytes(void* out, size_t size) {
  auto* next = static_cast<unsigned char*>(out);
  const internal::RandomCall call = g_random_call.load(std::memory_order_acquire);
  while (size > 0) {
    const ssize_t got = call(next, size, 0);
    // An interrupted call wrote nothing, so it is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    // Zero ends the loop as well, because a call that makes no progress would otherwise repeat
    // forever.
    if (got <= 0) break;
    next += got;
    size -= static_cast<size_t>(got);
  }
  // Bytes already obtained are kept. If the call gives 10 of 16 bytes and then fails, the fallback
  // fills the last 6.
  if (size > 0) KeyedClockBytes(next, size);
}

std::string uuid() {
  unsigned char bytes[16];
  random_bytes(bytes, sizeof(bytes));
  // The high four bits become the version, 4, and the next line sets the top two bits of byte 8 to
  // the variant, binary 10. So 0xAB here becomes 0x4B, and 0xFF there becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  // 32 digits, 4 dashes and the terminator.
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
  // Cuts from the end, so the kernel release is the first part to be lost.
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
