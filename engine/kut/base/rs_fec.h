#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kelto {
namespace kut {

// Systematic Reed-Solomon erasure code over GF(2^8) (polynomial 0x11D). The parity bytes are part of the wire
// contract: parity piece k + j carries the coefficient of x^j in D(x)·x^m mod g(x), g(x) = (x + a)(x + a^2)...(x + a^m).

// Builds the field tables; idempotent and thread-safe on first use. The packet layer needs them built.
void RsFecInitTables();

// packets[0..k-1] hold data, packets[k..k+m-1] receive parity; every buffer holds len bytes. 0, or -1 when
// k + m exceeds 254 (nothing written).
int rs_packet_encode3(uint8_t** packets, int len, int k, int m);

// Rebuilds the missing data pieces (erasures[i] != 0) in place; missing parity is left alone. 0 on success, -1 when
// k + m exceeds 254 or more than m pieces are missing. m = 0 returns 0 at once.
int rs_packet_decode3(uint8_t** packets, int len, int k, int m, int* erasures);

// Splits data into k pieces of ceil(size / k) bytes (zero padded) followed by m parity pieces; empty on refusal.
std::vector<std::string> RsFecEncode(const std::string& data, size_t k, size_t m);

// Rebuilds from any k pieces keyed by index; returns the k data pieces and the m parity slots concatenated, or empty
// (fewer than k pieces, pieces of unequal length, or a failed decode, which logs "rs decode fail").
std::string RsFecDecode(const std::map<uint8_t, std::string>& pieces, size_t k, size_t m);

}  // namespace kut
}  // namespace kelto
