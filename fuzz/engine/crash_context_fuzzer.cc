// Feeds arbitrary bytes as the crash context file: both records must read as what they hold or as defaults, a session
// record that reads must write and read again to the same text, and the signal-side writer must leave the file
// exactly as WriteFile does.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "engine/facilities/tools/crash_info.h"
#include "engine/utils/files/file_path.h"
#include "engine/utils/files/signal_key_value_file.h"

namespace {

const std::string& Directory() {
  static const std::string directory = [] {
    char pattern[] = "/tmp/crash_context_fuzz_XXXXXX";
    return std::string(mkdtemp(pattern));
  }();
  return directory;
}

void Put(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string Get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::utils;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string path = Directory() + "/crash_context";
  Put(path, bytes);

  std::string text;
  if (ReadFile(path, "crash_ctx", text)) CrashContext::FromJson(text);
  if (ReadFile(path, "crash_general_ctx", text)) {
    const std::string once = CrashGeneralContext::FromJson(text).ToJson();
    if (CrashGeneralContext::FromJson(once).ToJson() != once) __builtin_trap();
  }
  CrashContext::FromJson(bytes);
  CrashGeneralContext::FromJson(bytes);

  const std::string copy = Directory() + "/copy";
  Put(copy, bytes);
  SignalKeyValueFile file;
  file.Prepare(copy);
  const bool written = file.Write("sdk_crash_count", "1");
  WriteFile(path, "sdk_crash_count", "1");
  if (written && Get(copy) != Get(path)) __builtin_trap();
  return 0;
}
