#pragma once

#include "protocol/generated/msync.pb.h"

namespace quorvix {
namespace protocol {

// Payload encryption of an envelope; the same numbers as the wire enum.
enum EncryptType {
    ENCRYPT_NONE = quorvix::pb::ENCRYPT_NONE,
    ENCRYPT_AES_128_CBC = quorvix::pb::ENCRYPT_AES_128_CBC,
    ENCRYPT_AES_256_CBC = quorvix::pb::ENCRYPT_AES_256_CBC,
};

}  // namespace protocol
}  // namespace quorvix
