#pragma once

// Crashes run in forked children: the parent waits with waitpid (no time-out is needed: every child ends by its
// signal or by _exit) and reads what the child left in a temporary directory. Also a small minidump reader.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/utils/log/log_service.h"
#include "engine/utils/tools/crash_handler.h"

namespace kelto {
namespace testing {

// The wait status of a child that ran body and then _exit(0).
inline int RunInChild(const std::function<void()>& body) {
  pid_t child = fork();
  if (child == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return status;
}

inline bool KilledBy(int status, int signo) { return status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == signo; }
inline bool ExitedWith(int status, int code) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

// In a child: the handled signals at their default disposition (the sanitizers install their own) and no core file.
inline void DefaultDispositionsNoCore() {
  for (int signo : {SIGABRT, SIGFPE, SIGILL, SIGSEGV, SIGTERM}) signal(signo, SIG_DFL);
  struct rlimit none {};
  setrlimit(RLIMIT_CORE, &none);
}

// In a child: the engine log written to path. The service lives until the child ends.
inline void StartLog(const std::string& path) {
  auto service = std::make_shared<commons::LogService>();
  service->Start(path.c_str(), 0);
  commons::set_log_service(service);
}

// A store through a bad pointer in this image's code: SIGSEGV at an instruction inside the engine's image.
__attribute__((noinline, no_sanitize("address", "undefined"))) inline void CrashInsideImage() {
  volatile int* volatile target = reinterpret_cast<volatile int*>(static_cast<uintptr_t>(8));
  *target = 1;
}

// Appends text to a file with one write(2); usable from hooks in signal context.
inline void AppendMarker(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, text, std::strlen(text));
  (void)ignored;
  close(fd);
}

// Success when every text occurs in the haystack, each after the previous one.
inline ::testing::AssertionResult InOrder(const std::string& haystack, const std::vector<std::string>& texts) {
  size_t from = 0;
  for (const auto& text : texts) {
    size_t at = haystack.find(text, from);
    if (at == std::string::npos) {
      return ::testing::AssertionFailure() << "missing in order: " << text << "\n" << haystack;
    }
    from = at + text.size();
  }
  return ::testing::AssertionSuccess();
}

inline size_t CountOf(const std::string& haystack, const std::string& text) {
  size_t count = 0;
  for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1)) ++count;
  return count;
}

// What the test reads back from a minidump: header, directory, system information, threads, exception, the CPU
// context's instruction pointer and the maps stream.
struct MinidumpView {
  std::string error;  // empty when the file parsed
  uint32_t signature = 0;
  uint32_t version = 0;
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> streams;  // type -> (size, offset)
  uint16_t architecture = 0;
  uint32_t cpu_count = 0;
  uint32_t platform = 0;
  std::string system_text;
  std::vector<uint32_t> thread_ids;
  uint64_t stack_start = 0;
  uint32_t stack_size = 0;
  std::string stack_bytes;
  uint32_t exception_thread = 0;
  uint32_t exception_code = 0;
  uint32_t exception_flags = 0;
  uint64_t exception_address = 0;
  uint32_t context_size = 0;
  uint64_t context_ip = 0;
  std::string maps;
};

inline MinidumpView ReadMinidump(const std::string& bytes) {
  MinidumpView view;
  auto fits = [&](uint64_t at, uint64_t size) { return at + size <= bytes.size(); };
  auto u16 = [&](uint64_t at) { return static_cast<uint16_t>(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8); };
  auto u32 = [&](uint64_t at) { return static_cast<uint32_t>(u16(at) | static_cast<uint32_t>(u16(at + 2)) << 16); };
  auto u64 = [&](uint64_t at) { return u32(at) | static_cast<uint64_t>(u32(at + 4)) << 32; };
  if (!fits(0, 32)) return view.error = "short header", view;
  view.signature = u32(0);
  view.version = u32(4);
  uint32_t count = u32(8), directory = u32(12);
  if (!fits(directory, uint64_t{count} * 12)) return view.error = "directory outside the file", view;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t type = u32(directory + 12 * i), size = u32(directory + 12 * i + 4), at = u32(directory + 12 * i + 8);
    if (!fits(at, size)) return view.error = "stream outside the file", view;
    view.streams[type] = {size, at};
  }
  if (auto it = view.streams.find(7); it != view.streams.end()) {
    uint32_t at = it->second.second;
    view.architecture = u16(at);
    view.cpu_count = static_cast<uint8_t>(bytes[at + 6]);
    view.platform = u32(at + 20);
    uint32_t text = u32(at + 24);
    if (!fits(text, 4) || !fits(text + 4, u32(text))) return view.error = "system text outside the file", view;
    for (uint32_t i = 0; i < u32(text) / 2; ++i) view.system_text += static_cast<char>(u16(text + 4 + 2 * i));
  }
  if (auto it = view.streams.find(3); it != view.streams.end()) {
    uint32_t at = it->second.second;
    for (uint32_t i = 0; i < u32(at); ++i) {
      uint32_t thread = at + 4 + 48 * i;
      if (!fits(thread, 48)) return view.error = "thread outside the file", view;
      view.thread_ids.push_back(u32(thread));
      view.stack_start = u64(thread + 24);
      view.stack_size = u32(thread + 32);
      if (!fits(u32(thread + 36), view.stack_size)) return view.error = "stack outside the file", view;
      view.stack_bytes = bytes.substr(u32(thread + 36), view.stack_size);
    }
  }
  if (auto it = view.streams.find(6); it != view.streams.end()) {
    uint32_t at = it->second.second;
    view.exception_thread = u32(at);
    view.exception_code = u32(at + 8);
    view.exception_flags = u32(at + 12);
    view.exception_address = u64(at + 24);
    view.context_size = u32(at + 160);
    uint32_t context = u32(at + 164);
    if (!fits(context, view.context_size)) return view.error = "context outside the file", view;
    if (view.context_size == 1232) view.context_ip = u64(context + 248);  // AMD64
    if (view.context_size == 912) view.context_ip = u64(context + 8 + 8 * 32);  // ARM64
  }
  if (auto it = view.streams.find(0x47670009); it != view.streams.end()) {
    view.maps = bytes.substr(it->second.second, it->second.first);
  }
  return view;
}

}  // namespace testing
}  // namespace kelto
