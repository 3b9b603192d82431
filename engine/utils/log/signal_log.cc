/*
 * Appends log lines to a file from a thread that may be crashing, using state prepared beforehand.
 * Publish copies the path into static storage, stores the mask and UTC offset, and then names the
 * filled slot in g_slot. Write reads that slot, builds a timestamped prefix on the stack and
 * appends the line with direct system calls. While no usable path is published, Write returns
 * false.
 */
#include "engine/utils/log/signal_log.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>

namespace kelto {
namespace commons {
namespace {

// Two slots so that a publication never rewrites the path a crashing thread may be reading.
char g_paths[2][SignalLog::kPathCapacity];
std::atomic<int> g_slot{-1};
std::atomic<log_filters> g_mask{0};
// Seconds east of UTC at the last publication; the crashing thread cannot consult the time zone.
std::atomic<long> g_utc_offset{0};

constexpr int64_t kSecondsPerDay = 86400;

// The civil date of a day count since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  // Counts from 0000-03-01, so a leap day ends its year. Day 0 becomes 719468: era 4, day_of_era
  // 135080, year_of_era 369, day_of_year 306, shifted_month 10, hence 1970-01-01.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  year = static_cast<int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
}

const char* LevelLetter(log_filters filter) {
  // The highest severity wins when several bits are set; an API line alone gives "I".
  if (filter & kLogFatal) return "C";
  if (filter & kLogError) return "E";
  if (filter & kLogWarn) return "W";
  if (filter & kLogDebug) return "D";
  return "I";
}

}  // namespace

void SignalLog::Publish(const std::string& file, log_filters mask) {
  // The path must leave room for its terminating zero; an empty or longer one turns writing off.
  if (file.empty() || file.size() >= kPathCapacity) {
    g_slot.store(-1);
    return;
  }
  time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) != nullptr) g_utc_offset.store(local.tm_gmtoff);
  int next = g_slot.load() == 0 ? 1 : 0;
  std::memcpy(g_paths[next], file.c_str(), file.size() + 1);
  g_mask.store(mask);
  // Stored last, so a thread that sees the new slot finds its path complete.
  g_slot.store(next);
}

bool SignalLog::Enabled() { return g_slot.load() >= 0; }

bool SignalLog::Write(log_filters filter, const char* text, size_t length) {
  int slot = g_slot.load();
  if (slot < 0 || (g_mask.load() & filter) == 0) return false;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t seconds = static_cast<int64_t>(now.tv_sec) + g_utc_offset.load();
  int64_t days = seconds / kSecondsPerDay;
  int64_t in_day = seconds % kSecondsPerDay;
  // Division truncates toward zero: -1 second gives day 0 and -1, corrected here to day -1 and
  // 86399.
  if (in_day < 0) {
    in_day += kSecondsPerDay;
    --days;
  }
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  unsigned millis = static_cast<unsigned>(now.tv_nsec / 1000000);

  SignalText<96> prefix;
  prefix.Append("[").AppendTwoDigits(month).Append("/").AppendTwoDigits(day).Append("/");
  prefix.AppendTwoDigits(static_cast<unsigned>(year % 100)).Append(" ");
  prefix.AppendTwoDigits(static_cast<unsigned>(in_day / 3600)).Append(":");
  prefix.AppendTwoDigits(static_cast<unsigned>(in_day / 60 % 60)).Append(":");
  prefix.AppendTwoDigits(static_cast<unsigned>(in_day % 60)).Append(":");
  prefix.AppendDecimal(millis / 100).AppendTwoDigits(millis % 100);
  prefix.Append("][").AppendDecimal(static_cast<uint64_t>(syscall(SYS_gettid))).Append("][");
  prefix.Append(LevelLetter(filter)).Append("]:");

  // Opened for each line, so a file renamed or removed meanwhile is created again.
  int fd = open(g_paths[slot], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // One writev per line keeps the line whole against the log's own appends.
  struct iovec parts[3] = {{const_cast<char*>(prefix.data()), prefix.size()},
                           {const_cast<char*>(text), length},
                           {const_cast<char*>("\n"), 1}};
  ssize_t written = writev(fd, parts, 3);
  close(fd);
  // A short write counts as failure, though part of the line may already be in the file.
  return written == static_cast<ssize_t>(prefix.size() + length + 1);
}

}  // namespace commons
}  // namespace kelto
