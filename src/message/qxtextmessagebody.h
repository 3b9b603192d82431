/*
 * Holds a message text that can be changed, plus language codes and translations that come from
 * decoded JSON.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

#include "src/message/qxmessagebody.h"

namespace quorvix {

class QXTextMessageBody : public QXMessageBody {
public:
    explicit QXTextMessageBody(const std::string& text);
    void dummy() const override {}

    const std::string& text() const { return mText; }
    void setText(const std::string& text) { mText = text; }
    // Returns a copy, so changes to the result do not reach the body.
    std::map<std::string, std::string> getTranslations() const { return translations; }

private:
    // The codec is what fills the translations, which have no setter.
    friend class QXTextMessageBodyPrivate;
    void init();

    std::string mText;
    // Filled by decoding only.
    std::vector<std::string> targetLanguages;
    std::map<std::string, std::string> translations;
};

}  // namespace quorvix
