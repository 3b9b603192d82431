/*
 * Turns the start and end readings of a measured step into short text and writes it to the SDK log
 * as one labelled line. It keeps no state. The two login durations go to the error stream and the
 * other measurements to the debug stream.
 */
#include "src/qxcollector.h"

#include <cstdio>

#include "src/utils/qxlog.h"

namespace quorvix {

// The nanosecond difference may be negative and then borrows from the seconds. From 10 s 900000000
// ns to 12 s 100000000 ns gives 2000 - 800 = 1200 ms, printed as " 0: 1:200".
std::string QXTimeTag::timeStr() const {
  // 128-bit so that absurd readings cannot overflow.
  __int128 elapsed = static_cast<__int128>(endSeconds - static_cast<__int128>(startSeconds)) * 1000 +
                     (static_cast<__int128>(endNanoseconds) - startNanoseconds) / 1000000;
  if (elapsed < 0) {
    elapsed = 0;
  }
  __int128 minutes = elapsed / 60000;
  // Only the minutes are capped; seconds and milliseconds keep their real remainders. So 3661005
  // ms, which is 61 minutes, prints as "59: 1:  5".
  if (minutes > 59) {
    minutes = 59;
  }
  int seconds = static_cast<int>((elapsed / 1000) % 60);
  int millis = static_cast<int>(elapsed % 1000);
  char buffer[16];
  // The fields are padded with spaces, not zeros. The limits above keep the text to 9 characters
  // plus the terminator, which fits the buffer.
  std::snprintf(buffer, sizeof(buffer), "%2d:%2d:%3d", static_cast<int>(minutes), seconds, millis);
  return buffer;
}

void QXCollector::collectLoginTime(QXTimeTag tag) {
  QXLog::getInstance(0).getErrorLogStream() << "[" << CHAT_LOGIN_TIME << "]" << tag.timeStr();
}

void QXCollector::collectIMLoginTime(QXTimeTag tag) {
  QXLog::getInstance(0).getErrorLogStream() << "[" << IM_LOGIN_TIME << "]" << tag.timeStr();
}

void QXCollector::collectRetrieveTokenTime(QXTimeTag tag) {
  QXLog::getInstance(0).getDebugLogStream() << "[" << RETRIEVE_TOKEN_TIME << "]" << tag.timeStr();
}

void QXCollector::collectDownloadFileTime(QXTimeTag tag, long size, const std::string& path) {
  QXLog::getInstance(0).getDebugLogStream()
      << "[" << DOWNLOAD_FILE << "]"
      << " download file : " << path << " size : " << std::to_string(size)
      << " time spent : " << tag.timeStr();
}

void QXCollector::collectUploadFileTime(QXTimeTag tag, long size, const std::string& path) {
  QXLog::getInstance(0).getDebugLogStream()
      << "[" << UPLOAD_FILE << "]"
      << " upload file : " << path << " size : " << std::to_string(size) << " time spent : " << tag.timeStr();
}

void QXCollector::collectLoadingAllConversations(long conversationCount, long messageCount,
                                                 const timespec& start, const timespec& end) {
  QXLog::getInstance(0).getDebugLogStream()
      << "[" << LOAD_ALL_CONVERSATIONS_TIME << "]"
      << " time spent on loading all conversations : conversation size " << std::to_string(conversationCount)
      << " messages count : " << std::to_string(messageCount)
      << " with time spent : " << QXTimeTag(start, end).timeStr();
}

}  // namespace quorvix
