/*
 * Keeps running counts of service starts and crashes. Starts are counted through the shared
 * storage, whereas crashes go to a small file of their own, written from a crash hook and later
 * read and reset through SwapCrashCount.
 */
#include "engine/facilities/miscellaneous/bookkeeping_info.h"

#include <cstdlib>

#include "engine/utils/files/file_path.h"
#include "engine/utils/log/signal_log.h"
#include "engine/utils/storage/storage.h"
#include "engine/utils/tools/crash_handler.h"

namespace kelto {
namespace rtc {
namespace {

// atoll's reading without the C library's locale: blanks, a sign, then the leading digits; 0 when none.
long long LeadingNumber(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  // Unsigned, so that overlong digits wrap instead of overflowing a signed type; "-12ab" gives
  // -12.
  unsigned long long value = 0;
  while (*text >= '0' && *text <= '9') value = value * 10 + static_cast<unsigned long long>(*text++ - '0');
  return negative ? static_cast<long long>(0 - value) : static_cast<long long>(value);
}

}  // namespace

std::unique_ptr<BookkeepingInfo> BookkeepingInfo::Create(std::shared_ptr<utils::Storage> storage,
                                                         const std::string& data_dir) {
  return std::unique_ptr<BookkeepingInfo>(new BookkeepingInfo(std::move(storage), data_dir));
}

BookkeepingInfo::BookkeepingInfo(std::shared_ptr<utils::Storage> storage, std::string data_dir)
    : storage_(std::move(storage)), data_dir_(std::move(data_dir)) {
  // Prepared before the hook is set, so a crash finds the file ready.
  crash_file_.Prepare(CrashContextPath());
  utils::SetCrashHandlerHook([this] { CountCrash(); });
}

// The hook captures this, so it must be cleared before the object goes.
BookkeepingInfo::~BookkeepingInfo() { utils::SetCrashHandlerHook({}); }

std::string BookkeepingInfo::CrashContextPath() const { return data_dir_ + "/crash_context"; }

void BookkeepingInfo::OnServiceInitialize() { AddNumber(kServiceInit, 1); }

void BookkeepingInfo::AddNumber(const char* key, long long delta) {
  if (!storage_) return;
  // Stays 0 for a key not stored yet, so the first call saves delta.
  long long value = 0;
  storage_->Load(kSection, key, value, nullptr);
  storage_->Save(kSection, key, value + delta, 0);
}

// Returns the old count, or 0 if the file cannot be read, and stores value in its place.
long long BookkeepingInfo::SwapCrashCount(long long value) {
  std::string path = CrashContextPath();
  long long count = GetCrashCount(path);
  SetCrashCount(path, value);
  return count;
}

long long BookkeepingInfo::GetCrashCount(const std::string& path) {
  std::string text;
  if (!utils::ReadFile(path, kCrashCountKey, text)) return 0;
  return LeadingNumber(text.c_str());
}

void BookkeepingInfo::SetCrashCount(const std::string& path, long long value) {
  utils::WriteFile(path, kCrashCountKey, std::to_string(value));
}

// Runs inside the crash handler, so it uses stack buffers and the prepared file instead of
// building strings. A signed 64-bit number needs at most 20 characters, which fit in 24.
void BookkeepingInfo::CountCrash() {
  char text[32];
  long long count = crash_file_.Read(kCrashCountKey, text, sizeof(text)) ? LeadingNumber(text) : 0;
  commons::SignalText<24> next;
  next.AppendSigned(count + 1);
  crash_file_.Write(kCrashCountKey, next.c_str());
}

}  // namespace rtc
}  // namespace kelto
