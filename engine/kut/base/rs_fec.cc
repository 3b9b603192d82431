/*
 * Computes and undoes erasure parity with byte arithmetic in a 256-element field, where addition
 * is XOR and multiplication is a table lookup. Both directions derive the same parity matrix from
 * k and m. Encoding multiplies the data by it, and decoding inverts the k x k matrix of the pieces
 * that survived. The string functions split, pad and lay out buffers around the packet functions
 * and build the shared tables themselves; direct callers of the packet functions must have called
 * RsFecInitTables first.
 */
#include "engine/kut/base/rs_fec.h"

#include <cstring>
#include <mutex>

#include "engine/kut/base/kut_logging.h"

namespace kelto {
namespace kut {
namespace {

constexpr int kMaxPieces = 254;
constexpr int kNn = 255;

uint8_t Alpha_to[256];
uint8_t Index_of[256];
uint8_t mul_table[256][256];

// Reduces a sum of logarithms modulo 255 without division: 300 becomes 45, and 510 becomes 255 and
// then 0.
int modnn(int x) {
  while (x >= kNn) {
    x -= kNn;
    x = (x >> 8) + (x & kNn);
  }
  return x;
}

void generate_gf() {
  uint8_t mask = 1;
  Alpha_to[8] = 0;
  for (int i = 0; i < 8; ++i, mask <<= 1) {
    Alpha_to[i] = mask;
    Index_of[Alpha_to[i]] = static_cast<uint8_t>(i);
  }
  // x^8 reduces to the low byte of the field polynomial, 0x1D. Later powers double the previous
  // one and fold the overflow back the same way: 232 doubles to 464, and after the XOR and the
  // cast it is 205.
  Alpha_to[8] = 0x1D;
  Index_of[Alpha_to[8]] = 8;
  for (int i = 9; i < kNn; ++i) {
    uint8_t prev = Alpha_to[i - 1];
    Alpha_to[i] = static_cast<uint8_t>(prev >= 128 ? (prev << 1) ^ 0x1D : prev << 1);
    Index_of[Alpha_to[i]] = static_cast<uint8_t>(i);
  }
  // Zero has no logarithm, so 255 marks it. Exponents must be reduced to 0..254 before a lookup,
  // because entry 255 holds 0, not 1.
  Index_of[0] = kNn;
  Alpha_to[kNn] = 0;
}

void init_mul_table() {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      mul_table[a][b] = (a && b) ? Alpha_to[modnn(Index_of[a] + Index_of[b])] : 0;
    }
  }
}

uint8_t gf_mul(uint8_t a, uint8_t b) { return mul_table[a][b]; }
// The remainder matters for a = 1, whose logarithm 0 would otherwise select entry 255. Zero has no
// inverse, so a must be non-zero.
uint8_t gf_inv(uint8_t a) { return Alpha_to[(kNn - Index_of[a]) % kNn]; }

// Adds c times src to dst. It accumulates, so callers zero dst first when they want a plain
// product.
void muladd(uint8_t* dst, const uint8_t* src, uint8_t c, int len) {
  if (c == 0) return;
  const uint8_t* row = mul_table[c];
  for (int i = 0; i < len; ++i) dst[i] ^= row[src[i]];
}

// P[j][d]: coefficient of x^j in x^(m+d) mod g(x), computed by polynomial remainders.
void gen_parity_matrix(int k, int m, std::vector<uint8_t>* p) {
  p->assign(static_cast<size_t>(m) * k, 0);
  if (m == 0) return;
  // g(x), leading coefficient 1, g[i] is the coefficient of x^i.
  std::vector<uint8_t> g(m + 1, 0);
  g[0] = 1;
  for (int i = 1; i <= m; ++i) {
    uint8_t root = Alpha_to[i];
    // Multiplies g by (x + root) in place. Going down from the top keeps g[j - 1] unchanged until
    // it is used. For m = 2 the roots 2 and 4 give x^2 + 6x + 8.
    for (int j = i; j > 0; --j) g[j] = g[j - 1] ^ gf_mul(g[j], root);
    g[0] = gf_mul(g[0], root);
  }
  // r = x^m mod g = -(g - x^m) = g[0..m-1] in characteristic 2; then multiply by x repeatedly.
  std::vector<uint8_t> r(g.begin(), g.begin() + m);
  for (int d = 0; d < k; ++d) {
    for (int j = 0; j < m; ++j) (*p)[static_cast<size_t>(j) * k + d] = r[j];
    // The coefficient that moves up to x^m is replaced by top times the rest of g. With m = 2, r
    // goes from 6x + 8 to 28x + 48.
    uint8_t top = r[m - 1];
    for (int j = m - 1; j > 0; --j) r[j] = r[j - 1] ^ gf_mul(top, g[j]);
    r[0] = gf_mul(top, g[0]);
  }
}

}  // namespace

void RsFecInitTables() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The product table is built from the logarithms, so it comes second. Concurrent callers wait
    // in call_once until both are ready.
    generate_gf();
    init_mul_table();
  });
}

int rs_packet_encode3(uint8_t** packets, int len, int k, int m) {
  if (k + m > kMaxPieces) return -1;
  std::vector<uint8_t> p;
  gen_parity_matrix(k, m, &p);
  for (int j = 0; j < m; ++j) {
    uint8_t* parity = packets[k + j];
    std::memset(parity, 0, len);
    for (int d = 0; d < k; ++d) muladd(parity, packets[d], p[static_cast<size_t>(j) * k + d], len);
  }
  return 0;
}

int rs_packet_decode3(uint8_t** packets, int len, int k, int m, int* erasures) {
  if (m == 0) return 0;
  if (k + m > kMaxPieces) return -1;
  int missing_data = 0;
  for (int i = 0; i < k; ++i) missing_data += erasures[i] ? 1 : 0;
  if (missing_data == 0) return 0;
  int missing = 0;
  for (int i = 0; i < k + m; ++i) missing += erasures[i] ? 1 : 0;
  // Fewer than k pieces would be left, too few to solve for k unknowns.
  if (missing > m) return -1;

  std::vector<uint8_t> p;
  gen_parity_matrix(k, m, &p);
  // One row per taken piece: a unit row for data, a parity row otherwise.
  std::vector<uint8_t> mat(static_cast<size_t>(k) * k, 0);
  std::vector<int> index(k);
  std::vector<bool> from_parity(k);
  int rows = 0;
  // Surviving data comes before parity. With k = 3, m = 2 and piece 1 lost, the rows stand for
  // pieces 0, 2 and 3.
  for (int i = 0; i < k + m && rows < k; ++i) {
    if (erasures[i]) continue;
    uint8_t* row = &mat[static_cast<size_t>(rows) * k];
    if (i < k) {
      row[i] = 1;
    } else {
      for (int d = 0; d < k; ++d) row[d] = p[static_cast<size_t>(i - k) * k + d];
    }
    index[rows] = i;
    from_parity[rows] = i >= k;
    ++rows;
  }
  if (rows < k) return -1;

  // Gauss-Jordan over an augmented identity: inv = mat^-1.
  std::vector<uint8_t> inv(static_cast<size_t>(k) * k, 0);
  for (int i = 0; i < k; ++i) inv[static_cast<size_t>(i) * k + i] = 1;
  for (int c = 0; c < k; ++c) {
    int pivot = -1;
    // A lost data piece leaves a zero on the diagonal. In that example row 1 is the unit row of
    // piece 2, so column 1 takes its pivot from the parity row.
    for (int r = c; r < k; ++r) {
      if (mat[static_cast<size_t>(r) * k + c]) {
        pivot = r;
        break;
      }
    }
    if (pivot < 0) return -1;
    if (pivot != c) {
      for (int x = 0; x < k; ++x) {
        std::swap(mat[static_cast<size_t>(pivot) * k + x], mat[static_cast<size_t>(c) * k + x]);
        std::swap(inv[static_cast<size_t>(pivot) * k + x], inv[static_cast<size_t>(c) * k + x]);
      }
    }
    uint8_t* prow = &mat[static_cast<size_t>(c) * k];
    uint8_t* pinv = &inv[static_cast<size_t>(c) * k];
    uint8_t pv = prow[c];
    if (pv != 1) {
      uint8_t f = gf_inv(pv);
      for (int x = 0; x < k; ++x) {
        prow[x] = gf_mul(prow[x], f);
        pinv[x] = gf_mul(pinv[x], f);
      }
    }
    for (int r = 0; r < k; ++r) {
      if (r == c) continue;
      // f is copied first because the next call turns this very entry into zero. Both matrices
      // must get the same step.
      uint8_t f = mat[static_cast<size_t>(r) * k + c];
      if (!f) continue;
      muladd(&mat[static_cast<size_t>(r) * k], prow, f, k);
      muladd(&inv[static_cast<size_t>(r) * k], pinv, f, k);
    }
  }
  // Row operations on (mat | I) leave inv = mat^-1 with columns in the original row order, so column j still
  // belongs to the piece remembered for row j.
  for (int d = 0; d < k; ++d) {
    // Row d of inv writes data piece d as a sum over the taken pieces. Those are all present ones,
    // so filling a lost buffer never changes an input.
    if (!erasures[d]) continue;
    uint8_t* dst = packets[d];
    std::memset(dst, 0, len);
    for (int j = 0; j < k; ++j) muladd(dst, packets[index[j]], inv[static_cast<size_t>(d) * k + j], len);
  }
  return 0;
}

std::vector<std::string> RsFecEncode(const std::string& data, size_t k, size_t m) {
  RsFecInitTables();
  if (k == 0 || k + m > kMaxPieces) return {};
  // 10 bytes with k = 4 give pieces of 3 bytes, the last holding 1 byte and two zeros. The true
  // size is not recorded.
  size_t len = (data.size() + k - 1) / k;
  std::vector<std::string> pieces(k + m, std::string(len, '\0'));
  for (size_t i = 0; i < k; ++i) {
    size_t start = i * len;
    // Short data can end before a piece starts: 5 bytes with k = 4 fill three pieces of 2, and the
    // fourth stays zero. replace would throw for a start past the end.
    if (start < data.size()) pieces[i].replace(0, std::min(len, data.size() - start), data, start, len);
  }
  std::vector<uint8_t*> ptrs(k + m);
  for (size_t i = 0; i < k + m; ++i) ptrs[i] = reinterpret_cast<uint8_t*>(&pieces[i][0]);
  if (rs_packet_encode3(ptrs.data(), static_cast<int>(len), static_cast<int>(k), static_cast<int>(m)) != 0) return {};
  return pieces;
}

std::string RsFecDecode(const std::map<uint8_t, std::string>& pieces, size_t k, size_t m) {
  RsFecInitTables();
  if (k == 0 || pieces.size() < k) return {};
  size_t len = pieces.begin()->second.size();
  size_t n = k + m;
  std::string buffer(n * len, '\0');
  // Each slot counts as lost until its piece is copied in.
  std::vector<int> erasures(n, 1);
  for (const auto& piece : pieces) {
    if (piece.first >= n) continue;
    // Pieces of another length cannot be aligned with the others.
    if (piece.second.size() != len) return {};
    std::memcpy(&buffer[piece.first * len], piece.second.data(), len);
    erasures[piece.first] = 0;
  }
  std::vector<uint8_t*> ptrs(n);
  for (size_t i = 0; i < n; ++i) ptrs[i] = reinterpret_cast<uint8_t*>(&buffer[0]) + i * len;
  if (n > kMaxPieces ||
      rs_packet_decode3(ptrs.data(), static_cast<int>(len), static_cast<int>(k), static_cast<int>(m), erasures.data()) !=
          0) {
    KUT_LOG(1) << "rs decode fail";
    return {};
  }
  // Padding is still included, and the slots of lost parity pieces stay zero, so the caller has to
  // cut the result to the real size.
  return buffer;
}

}  // namespace kut
}  // namespace kelto
