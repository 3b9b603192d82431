#pragma once

#include <string>
#include <utility>
#include <vector>

#include "src/message/qxmessagebody.h"

namespace quorvix {

class QXCmdMessageBody : public QXMessageBody {
public:
    using Params = std::vector<std::pair<std::string, std::string>>;

    QXCmdMessageBody();
    explicit QXCmdMessageBody(const std::string& action);
    void dummy() const override {}

    const std::string& action() const { return mAction; }
    // The API layer assigns the action of a body it wraps.
    void setAction(const std::string& action) { mAction = action; }
    const Params& params() const { return mParams; }
    void setParams(const Params& params) {
        if (&params != &mParams) mParams = params;
    }

    // Not part of the JSON form; set from the route type of the incoming message.
    bool isDeliverOnlineOnly = false;

private:
    friend class QXCmdMessageBodyPrivate;
    void init();

    std::string mAction;
    Params mParams;
};

}  // namespace quorvix
