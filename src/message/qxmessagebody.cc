/*
 * Manages the lifetime of a body's codec, which the body owns and deletes.
 */
#include "src/message/qxmessagebody.h"

#include "src/message/qxmessagebodyprivate.h"

namespace quorvix {

QXMessageBody::QXMessageBody(QXMessageBodyType type) : mType(type) {}

QXMessageBody::~QXMessageBody() { delete mPrivate; }

void QXMessageBody::setPrivatePart(QXMessageBodyPrivate* part) {
    // Installing the same codec again must not delete it.
    if (part == mPrivate) return;
    delete mPrivate;
    mPrivate = part;
}

}  // namespace quorvix
