/*
 * Parses the payload once at construction, then offers the queue it names as a JID and, if
 * present, in debug text.
 */
#include "protocol/notice.h"

namespace quorvix {
namespace protocol {

Notice::Notice(const std::string& payload) { notice_.ParseFromString(payload); }

JID Notice::queue() const { return JID(notice_.queue()); }

std::string Notice::toString() {
    startObj();
    if (notice_.has_queue()) {
        setProperty("queue");
        setValue(JID(notice_.queue()).full());
    }
    endObj();
    return BaseNode::toString();
}

}  // namespace protocol
}  // namespace quorvix
