/*
 * Prints packet numbers and their half-open intervals, with a word in place of the unset value
 * 4294967295.
 */
#include "engine/kut/base/packet_number.h"

namespace kelto {
namespace kut {

std::ostream& operator<<(std::ostream& os, PacketNumber p) {
  if (!p.IsInitialized()) return os << "uninitialized";
  return os << p.value();
}

std::ostream& operator<<(std::ostream& os, const Interval<PacketNumber>& i) {
  return os << "[" << i.min() << ", " << i.max() << ")";
}

}  // namespace kut
}  // namespace kelto
