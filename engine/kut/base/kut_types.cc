/*
 * Turns enum values, passed as plain ints, into printable names. Most functions hand a static name
 * table to Lookup, while error codes have their own path because their values are not contiguous.
 * A name's position in its table is its enum value, so the tables must keep the order of the enums
 * in the header.
 */
#include "engine/kut/base/kut_types.h"

namespace kelto {
namespace kut {
namespace {

// N is deduced from the table, so the bound follows when a name is added. With two names, 1 gives
// the second, while 2 and -1 give the fallback.
template <size_t N>
std::string Lookup(const char* const (&names)[N], int value, const char* fallback) {
  if (value >= 0 && static_cast<size_t>(value) < N) return names[value];
  return fallback;
}

}  // namespace

std::string Utils::PerspectiveToString(int perspective) {
  static const char* const kNames[] = {"Perspective::kClient", "Perspective::kServer"};
  return Lookup(kNames, perspective, "INVALID_PERSPECTIVE");
}

// Source is a scoped enum, so a value of it needs an explicit cast to reach this int parameter.
std::string Utils::SourceToString(int source) {
  static const char* const kNames[] = {"Source::kPeer", "Source::kSelf"};
  return Lookup(kNames, source, "INVALID_SOURCE");
}

std::string Utils::ErrorCodeToString(int code) {
  static const char* const kNames[] = {"kNoError",         "kTimedOut",      "kReset",           "kFlowControlSentTooMuchData",
                                       "kUnitializedStream", "kSessionClosed", "kIllegalOperation"};
  // This bound is written by hand and must change together with the table.
  if (code >= 0 && code < 7) return kNames[code];
  // Its value, 256, lies far beyond the table, hence the separate test. Other unknown codes print
  // as decimal numbers, so 7 gives "7".
  if (code == kBytesMissing) return "kBytesMissing";
  return std::to_string(code);
}

std::string Utils::ErrorEventTypeToString(int type) {
  // The count enumerator has an entry too: 14 prints its name, and 15 is the first value to get
  // the fallback.
  static const char* const kNames[] = {"kFailToParseNetworkPacket",
                                       "kFailToParseInitialPacket",
                                       "kFailToParseDataPacket",
                                       "kUnsupportedInitialPacket",
                                       "kInvalidHandshake",
                                       "kInvalidCryptoHandshake",
                                       "kInvalidCryptoComputeSharedKey",
                                       "kInvalidProofDemand",
                                       "kInvalidDataPacket",
                                       "kHandshakeTimedOut",
                                       "kResetByPeer",
                                       "kErrorInZeroRttHandshake",
                                       "kPerspectiveConflict",
                                       "kDropDataPacket",
                                       "kErrorEventTypeCount"};
  return Lookup(kNames, type, "INVALID_ERROR_TYPE");
}

std::string Utils::AddressChangeTypeToString(int type) {
  static const char* const kNames[] = {"NO_CHANGE",           "PORT_CHANGE",         "IPV4_SUBNET_CHANGE",
                                       "IPV4_TO_IPV4_CHANGE", "IPV4_TO_IPV6_CHANGE", "IPV6_TO_IPV4_CHANGE",
                                       "IPV6_TO_IPV6_CHANGE"};
  return Lookup(kNames, type, "INVALID_ADDRESS_CHANGE_TYPE");
}

std::string Utils::AckDelayAlgorithmTypeToString(int type) {
  static const char* const kNames[] = {"kConst", "kPpsBased", "kRttBased"};
  return Lookup(kNames, type, "INVALID_ACK_DELAY_ALGORITHM_TYPE");
}

}  // namespace kut
}  // namespace kelto
