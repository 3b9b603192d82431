// Feeds one datagram to every parser of the transport's wire formats: data packets in clear and under a fixed
// "AESG" pair, initial packets, tag-value maps and option blobs.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/kut/base/options.h"
#include "engine/kut/base/tag_value_map.h"
#include "engine/kut/crypto/crypto_utils.h"
#include "engine/kut/protocol/data_packet.h"
#include "engine/kut/protocol/initial_packet.h"

namespace {

kelto::kut::CrypterPair* FixedPair() {
  // The static local is built on the first call and kept for the life of the process, so later
  // inputs skip the derivation and all meet the same keys.
  static kelto::kut::CrypterPair* pair = [] {
    auto* p = new kelto::kut::CrypterPair();
    kelto::kut::CryptoUtils::DeriveKeys(std::string(32, 'k'), kelto::kut::kAESG, "client", "server", "", "",
                                        kelto::kut::kServer, kelto::kut::CryptoUtils::Diversification::Never(), p,
                                        nullptr);
    return p;
  }();
  return pair;
}

// Gives each parser its own buffer of exactly `size` bytes, so none depends on what an earlier one
// did with its slice.
kelto::memory::MemSlice Copy(const uint8_t* data, size_t size) {
  return kelto::memory::MemSlice(kelto::memory::MemBuf::Create(data, static_cast<uint32_t>(size)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::kut;
  DataPacket clear;
  // The result is ignored: a rejected datagram is a normal outcome, and the parsers below still
  // run on it.
  clear.SerializeFrom(Copy(data, size));
  DataPacket::IsValidDataPacketBuffer(Copy(data, size));
  DataPacket sealed(FixedPair());
  sealed.SerializeFrom(Copy(data, size));

  InitialPacket initial;
  // Only a packet that parsed is written back out, so the serializer meets field values taken from
  // the input.
  if (initial.SerializeFrom(Copy(data, size))) {
    kelto::memory::MemSlice out;
    initial.SerializeTo(&out);
  }

  KutTagValueMap tags;
  tags.SerializeFrom(kelto::strings::StringPiece(reinterpret_cast<const char*>(data), size));
  Options options;
  options.SerializeFrom(std::vector<uint8_t>(data, data + size));
  return 0;
}
