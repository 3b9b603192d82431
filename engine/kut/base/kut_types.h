#pragma once

#include <cstdint>
#include <string>

namespace kelto {
namespace kut {

enum Perspective : uint8_t { kClient = 0, kServer = 1 };

enum class Source : uint8_t { kPeer = 0, kSelf = 1 };

enum ErrorCode : uint16_t {
  kNoError = 0,
  kTimedOut = 1,
  kReset = 2,
  kFlowControlSentTooMuchData = 3,
  kUnitializedStream = 4,
  kSessionClosed = 5,
  kIllegalOperation = 6,
  // Local only, never on the wire: this side found a stream the peer ended normally still missing bytes. Neither the
  // peer's reset nor a normal end.
  kBytesMissing = 0x100,
};

// The codes with which a side ends without losing what it sent.
inline bool IsNormalEnd(ErrorCode code) { return code == kNoError || code == kSessionClosed; }

// The code a close frame carries: a local-only code goes out as a reset.
inline ErrorCode WireCode(ErrorCode code) { return code == kBytesMissing ? kReset : code; }

enum ErrorEventType : uint16_t {
  kFailToParseNetworkPacket = 0,
  kFailToParseInitialPacket = 1,
  kFailToParseDataPacket = 2,
  kUnsupportedInitialPacket = 3,
  kInvalidHandshake = 4,
  kInvalidCryptoHandshake = 5,
  kInvalidCryptoComputeSharedKey = 6,
  kInvalidProofDemand = 7,
  kInvalidDataPacket = 8,
  kHandshakeTimedOut = 9,
  kResetByPeer = 10,
  kErrorInZeroRttHandshake = 11,
  kPerspectiveConflict = 12,
  kDropDataPacket = 13,
  kErrorEventTypeCount = 14,
};

enum AddressChangeType : uint8_t {
  NO_CHANGE = 0,
  PORT_CHANGE = 1,
  IPV4_SUBNET_CHANGE = 2,
  IPV4_TO_IPV4_CHANGE = 3,
  IPV4_TO_IPV6_CHANGE = 4,
  IPV6_TO_IPV4_CHANGE = 5,
  IPV6_TO_IPV6_CHANGE = 6,
};

enum AckDelayAlgorithmType : uint8_t { kConst = 0, kPpsBased = 1, kRttBased = 2 };

// Printed names for logs and callbacks; out-of-range values get the fallbacks of each function.
struct Utils {
  static std::string PerspectiveToString(int perspective);
  static std::string SourceToString(int source);
  static std::string ErrorCodeToString(int code);
  static std::string ErrorEventTypeToString(int type);
  static std::string AddressChangeTypeToString(int type);
  static std::string AckDelayAlgorithmTypeToString(int type);
};

}  // namespace kut
}  // namespace kelto
