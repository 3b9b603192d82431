#pragma once

#include <cstdint>

namespace quorvix {
namespace protocol {

// Why a link ended or an operation on it failed; 0 is success.
enum ConnectionError : int32_t {
    kConnNoError = 0,
    kConnIoError = 1,                 // socket read/write failed, or a frame was unreadable
    kConnNoStatus = 2,                // a reply carried no status
    kConnStreamClosed = 3,            // the server closed the connection
    kConnRefused = 4,                 // connection refused or connect failed
    kConnHostNotFound = 5,            // name lookup failed or empty host
    kConnTimeout = 6,                 // connect timed out
    kConnAuthenticationFailed = 8,
    kConnUnauthorized = 11,           // provision status UNAUTHORIZED
    kConnUserRemoved = 12,
    kConnLoginOnAnotherDevice = 13,
    kConnUserDisconnected = 14,       // asked for by the caller; listeners are not told
    kConnNotConnected = 15,
    kConnBindAnotherDevice = 16,      // provision status BIND_ANOTHER_DEVICE
    kConnImForbidden = 17,            // provision status IM_FORBIDDEN
    kConnTooManyDevices = 18,         // provision status TOO_MANY_DEVICES
    kConnPasswordChanged = 19,
    kConnKickedByAnotherDevice = 20,
    kConnEncryptionFailed = 21,       // renegotiation budget used up, or a payload did not decrypt
    kConnResourceChanged = 22,        // provision status RESOURCE_CHANGED
};

}  // namespace protocol
}  // namespace quorvix
