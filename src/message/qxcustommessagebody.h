/*
 * Message body made of an event name, set by a constructor or by decoding, and an ordered list of
 * string pairs in which keys may repeat.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "src/message/qxmessagebody.h"

namespace quorvix {

class QXCustomMessageBody : public QXMessageBody {
public:
    using Exts = std::vector<std::pair<std::string, std::string>>;

    QXCustomMessageBody();
    explicit QXCustomMessageBody(const std::string& event);
    void dummy() const override {}

    const std::string& event() const { return mEvent; }
    const Exts& exts() const { return mExts; }
    void setExts(const Exts& exts) {
        if (&exts != &mExts) mExts = exts;
    }

private:
    // Decoding writes mEvent directly, as there is no setter for it.
    friend class QXCustomMessageBodyPrivate;
    void init();

    std::string mEvent;
    Exts mExts;
};

}  // namespace quorvix
