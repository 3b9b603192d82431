/*
 * Follows text and records from their sources to the engine's log or trace: API call lines, WebRTC
 * messages, transport log statements and trace scopes. ScopedRecordingLog captures each line with
 * its filter, so the tests can check routing as well as wording. The call counter, the log
 * delegate and the trace globals are shared by the whole process, so the tests allow for earlier
 * use or take down what they installed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/utils/log/api_logger.h"
#include "engine/utils/log/logging.h"
#include "engine/utils/log/trace.h"
#include "engine/utils/log/webrtc_log.h"
#include "testing/engine/recording_log.h"

namespace kelto {
namespace {

constexpr char kSignature[] = "virtual int kelto::base::KeltoService::setLogFile(const char *, unsigned int)";

// Builds the expected line separately from the logger. The id is padded to eight digits, so 11
// becomes 00000011, and the indent stands between the id and the name.
std::string api_line(unsigned long long id, const std::string& indent, const char* name, const void* self,
                     const char* arguments) {
  char text[256];
  std::snprintf(text, sizeof(text), "(%.8llu):%s %s(this:%p, %s)", id, indent.c_str(), name, self, arguments);
  return text;
}

TEST(ApiLogger, WritesNumberedNestedCallLinesToTheApiLog) {
  testing::ScopedRecordingLog log;
  int object = 0;
  // Bring the process's call counter to 10 so the nested call below is the 12th.
  while (true) {
    utils::ApiLogger probe(kSignature, &object, nullptr);
    // Stopping at id 9 makes the next id 10. If earlier tests have already pushed the counter
    // further, the first probe ends the loop, which is why the exact ids below are checked only
    // conditionally.
    if (probe.id() >= 9) break;
  }
  // Discards the lines the probes wrote, so that only the outer and inner calls are counted.
  log.recorder().clear();
  {
    utils::ApiLogger outer(kSignature, &object, nullptr);
    // Created while outer is alive, so its line is indented by two spaces; the extra name is
    // appended to the shortened signature after an arrow.
    utils::ApiLogger inner(kSignature, "inner", &object, "%s, %u", "/tmp/a.log", 5u);
    if (outer.id() == 10) {
      EXPECT_EQ(inner.id(), 11U);
    }
    std::vector<std::string> lines = log.recorder().texts(commons::kLogApi);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], api_line(outer.id(), "", "KeltoService::setLogFile", &object, "void"));
    EXPECT_EQ(lines[1], api_line(inner.id(), "  ", "KeltoService::setLogFile->inner", &object, "/tmp/a.log, 5"));
    if (inner.id() == 11) {
      EXPECT_EQ(lines[1].substr(0, 14), "(00000011):   ");
    }
  }
  // Both earlier loggers are gone, so the indent is back to none. An empty format prints "void",
  // just as a null one does.
  utils::ApiLogger after(kSignature, &object, "");
  EXPECT_EQ(log.recorder().texts(commons::kLogApi).back(),
            api_line(after.id(), "", "KeltoService::setLogFile", &object, "void"));
  EXPECT_EQ(log.recorder().lines().back().first, commons::kLogApi);
}

TEST(WebrtcLogSource, MapsSeverityToTheEngineFilter) {
  testing::ScopedRecordingLog log;
  rtc::WebrtcLogSource source;
  source.OnLogMessage("bad thing", ::rtc::LS_ERROR);
  source.OnLogMessage("chatter", ::rtc::LS_INFO);
  source.OnLogMessage("note", ::rtc::LS_WARNING, "tag");
  // The sensitive message must be dropped altogether, which leaves three lines from four calls.
  source.OnLogMessage("secret", ::rtc::LS_SENSITIVE);
  auto lines = log.recorder().lines();
  ASSERT_EQ(lines.size(), 3U);
  // Severities arrive one step lower: a WebRTC error is an engine warning, a warning is info, and
  // info is debug.
  EXPECT_EQ(lines[0], std::make_pair(commons::kLogWarn, std::string("bad thing")));
  EXPECT_EQ(lines[1], std::make_pair(commons::kLogDebug, std::string("chatter")));
  EXPECT_EQ(lines[2], std::make_pair(commons::kLogInfo, std::string("tag: note")));
  EXPECT_EQ(commons::kDefaultLogMask & commons::kLogDebug, 0U);
  // An unknown severity is treated as debug, while LS_NONE maps to no filter at all.
  EXPECT_EQ(rtc::log_severity_filter(42), commons::kLogDebug);
  EXPECT_EQ(rtc::log_severity_filter(::rtc::LS_NONE), 0U);
}

TEST(LogMessageFront, RemovingAnUnknownSinkLeavesTheMinimumAtNone) {
  rtc::WebrtcLogSource source;
  ::rtc::LogMessage::RemoveLogToStream(&source);
  EXPECT_EQ(::rtc::LogMessage::min_severity(), ::rtc::LS_NONE);
  ::rtc::LogMessage::SetLogToStderr(false);
  EXPECT_FALSE(::rtc::LogMessage::log_to_stderr());
}

struct DelegateRecord {
  std::vector<std::pair<int, std::string>> lines;
};

// The text is formatted at once because the argument list is valid only during the call; user
// carries the DelegateRecord passed at installation.
void record_delegate(logging::Severity severity, const char* format, va_list args, void* user) {
  char text[256];
  std::vsnprintf(text, sizeof(text), format, args);
  static_cast<DelegateRecord*>(user)->lines.emplace_back(severity, text);
}

TEST(TransportLogging, StatementsReachTheDelegateOnlyOnceInstalled) {
  // Clears any delegate left in place, so the statement that follows has nowhere to go.
  logging::SetLogDelegate(nullptr, nullptr);
  logging::Log(1, "dropped %d", 1);
  DelegateRecord record;
  logging::SetLogDelegate(record_delegate, &record);
  { logging::SafeLogger(__FILE__, __LINE__, 4) << "Check failed: " << 3 << " > " << 4; }
  { logging::SafeLogger logger(__FILE__, __LINE__, 2); }
  logging::Log(0, "n=%d", 5);
  logging::SetLogDelegate(nullptr, nullptr);
  // The line logged before installation is absent. SafeLogger delivers its text when it is
  // destroyed, hence the braces around it, and it delivers even when nothing was streamed.
  ASSERT_EQ(record.lines.size(), 3U);
  EXPECT_EQ(record.lines[0], std::make_pair(4, std::string("Check failed: 3 > 4")));
  EXPECT_EQ(record.lines[1], std::make_pair(2, std::string("")));
  EXPECT_EQ(record.lines[2], std::make_pair(0, std::string("n=5")));
  EXPECT_TRUE(logging::IsLoggingEnabled(0));
}

TEST(TraceRecords, AreWrittenOnlyForEnabledCategories) {
  KL_TraceRecord ring[4] = {};
  g_kelto_trace_records = ring;
  // The mask is the ring size minus one, so a sequence number is reduced to a slot from 0 to 3;
  // this needs a power-of-two size.
  g_kelto_trace_index_mask = 3;
  g_kelto_trace_records_sequence = 0;
  { utils::KL_Trace_Object scope(utils::kTraceNetworkIo, "send"); }
  EXPECT_EQ(g_kelto_trace_records_sequence.load(), 0U);
  g_kelto_trace_category_mask = utils::kTraceNetworkIo;
  // Fills the upper bits beforehand to show that a new record keeps them and rewrites only the low
  // eleven.
  ring[0].flags = 0xFFFFF800u;
  {
    utils::KL_Trace_Object scope(utils::kTraceNetworkIo, "send", "bytes", 1200);
    // The low byte holds the letter 'B' for the opening record. Bit 8 comes with the one key
    // passed here and is absent from the closing record below.
    EXPECT_EQ(ring[0].flags, 0xFFFFF800u | 'B' | (1u << 8) | (1u << 10));
    EXPECT_STREQ(ring[0].name, "send");
    EXPECT_STREQ(ring[0].key1, "bytes");
    EXPECT_EQ(ring[0].value1, 1200U);
    EXPECT_EQ(ring[0].category, utils::kTraceNetworkIo);
    EXPECT_NE(ring[0].thread_id, 0);
  }
  // The closing record is written when the scope ends and takes the next slot.
  EXPECT_EQ(ring[1].flags, static_cast<uint32_t>('E') | (1u << 10));
  { utils::KL_Trace_Object timers(utils::kTraceTimers, "timer"); }
  // The timer category is not in the mask, so the count stays at the two records of the network
  // scope.
  EXPECT_EQ(g_kelto_trace_records_sequence.load(), 2U);
  // The mask is cleared before the pointer so that no category is enabled without a ring. The ring
  // is a local array and must not stay reachable after the test.
  g_kelto_trace_category_mask = 0;
  g_kelto_trace_records = nullptr;
  g_kelto_trace_index_mask = 0;
}

TEST(NativeEventListener, IsAbsentOnThisPlatform) { EXPECT_EQ(utils::createNativeEventListener(), nullptr); }

}  // namespace
}  // namespace kelto
