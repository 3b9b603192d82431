#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace quorvix {

// Plain arrays, not strings: threads still running at exit log with them after static destruction.
inline constexpr char CHAT_LOGIN_TIME[] = "chat login time";
inline constexpr char IM_LOGIN_TIME[] = "im login time";
inline constexpr char RETRIEVE_TOKEN_TIME[] = "retrieve token time";
inline constexpr char DOWNLOAD_FILE[] = "download file time";
inline constexpr char UPLOAD_FILE[] = "upload file time";
inline constexpr char LOAD_ALL_CONVERSATIONS_TIME[] = "load all conversations time";

// Two readings of CLOCK_MONOTONIC around a measured step.
struct QXTimeTag {
  int64_t startSeconds = 0;
  int64_t startNanoseconds = 0;
  int64_t endSeconds = 0;
  int64_t endNanoseconds = 0;

  QXTimeTag() = default;
  QXTimeTag(const timespec& start, const timespec& end)
      : startSeconds(start.tv_sec),
        startNanoseconds(start.tv_nsec),
        endSeconds(end.tv_sec),
        endNanoseconds(end.tv_nsec) {}

  // Elapsed time as "%2d:%2d:%3d" minutes (capped at 59), seconds and
  // milliseconds; a negative span reads as zero.
  std::string timeStr() const;
};

// Writes one SDK-log line with the duration of a measured step.
class QXCollector {
 public:
  static void collectLoginTime(QXTimeTag tag);
  static void collectIMLoginTime(QXTimeTag tag);
  static void collectRetrieveTokenTime(QXTimeTag tag);
  static void collectDownloadFileTime(QXTimeTag tag, long size, const std::string& path);
  static void collectUploadFileTime(QXTimeTag tag, long size, const std::string& path);
  static void collectLoadingAllConversations(long conversationCount, long messageCount, const timespec& start,
                                             const timespec& end);
};

}  // namespace quorvix
