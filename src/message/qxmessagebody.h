#pragma once

#include <cstdint>
#include <string>

#include "src/qxbaseobject.h"

namespace quorvix {

class QXMessageBodyPrivate;

// One piece of a message's content. Concrete bodies install their own JSON codec
// (the private part) when they are constructed.
class QXMessageBody : public QXBaseObject {
public:
    enum QXMessageBodyType : int32_t {
        TEXT = 0,
        IMAGE = 1,
        VIDEO = 2,
        LOCATION = 3,
        VOICE = 4,
        FILE = 5,
        COMMAND = 6,
        CUSTOM = 7,
    };

    ~QXMessageBody() override;
    QXMessageBody(const QXMessageBody&) = delete;
    QXMessageBody& operator=(const QXMessageBody&) = delete;

    // Keeps the base abstract: only concrete bodies exist.
    virtual void dummy() const = 0;

    QXMessageBodyType type() const { return mType; }

    // The codec; null only while a constructor runs.
    QXMessageBodyPrivate* privatePart() const { return mPrivate; }

protected:
    explicit QXMessageBody(QXMessageBodyType type);
    // Replaces (and deletes) the codec installed so far.
    void setPrivatePart(QXMessageBodyPrivate* part);

private:
    QXMessageBodyPrivate* mPrivate = nullptr;
    const QXMessageBodyType mType;
};

}  // namespace quorvix
