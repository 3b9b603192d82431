/*
 * Defines the keys under which handshake values are stored in initial packets and their crypto
 * block, each packed from four characters.
 */
#pragma once

#include <cstdint>

#include "engine/kut/crypto/encrypter_interface.h"

namespace kelto {
namespace kut {

// Tags of initial packets.
constexpr uint32_t kCPTO = MakeKutTag('C', 'P', 'T', 'O');
constexpr uint32_t kPDMD = MakeKutTag('P', 'D', 'M', 'D');
// Three-letter names still need a fourth character, here a zero byte.
constexpr uint32_t kSNI = MakeKutTag('S', 'N', 'I', '\0');
constexpr uint32_t kCCRT = MakeKutTag('C', 'C', 'R', 'T');
constexpr uint32_t kCCS = MakeKutTag('C', 'C', 'S', '\0');
constexpr uint32_t kPROF = MakeKutTag('P', 'R', 'O', 'F');
// Filled up with 0xff instead of the zero byte used for SNI and CCS. Use the constant, since a tag
// built with zero padding would not match in a lookup.
constexpr uint32_t kCRT = MakeKutTag('C', 'R', 'T', '\xff');
constexpr uint32_t kPEID = MakeKutTag('P', 'E', 'I', 'D');
constexpr uint32_t k0RTT = MakeKutTag('0', 'R', 'T', 'T');
constexpr uint32_t kNELD = MakeKutTag('N', 'E', 'L', 'D');
constexpr uint32_t kREXF = MakeKutTag('R', 'E', 'X', 'F');
constexpr uint32_t kFGPT = MakeKutTag('F', 'G', 'P', 'T');
constexpr uint32_t kP2PP = MakeKutTag('P', '2', 'P', 'P');

// Entries of the crypto block ("CPTO"); "SCID" also tags a client hello.
constexpr uint32_t kKEXS = MakeKutTag('K', 'E', 'X', 'S');
constexpr uint32_t kAEAD = MakeKutTag('A', 'E', 'A', 'D');
constexpr uint32_t kPUBS = MakeKutTag('P', 'U', 'B', 'S');
constexpr uint32_t kNONC = MakeKutTag('N', 'O', 'N', 'C');
constexpr uint32_t kSCID = MakeKutTag('S', 'C', 'I', 'D');

}  // namespace kut
}  // namespace kelto
