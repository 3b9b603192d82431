/*
 * Adds a duration to a file message body; the setter stores any value as given, with no range
 * check, and the getter returns it unchanged.
 */
#pragma once

#include <cstdint>
#include <string>

#include "src/message/qxfilemessagebody.h"

namespace quorvix {

class QXVoiceMessageBody : public QXFileMessageBody {
public:
    QXVoiceMessageBody();
    QXVoiceMessageBody(const std::string& localPath, int32_t duration);

    // In whatever unit the creator uses.
    int32_t duration() const { return mDuration; }
    void setDuration(int32_t duration) { mDuration = duration; }

private:
    void init();

    int32_t mDuration = 0;
};

}  // namespace quorvix
