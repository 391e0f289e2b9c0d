/*
 * Turns KCP datagrams into numbered packets with parity, and gets lost ones back from what
 * arrived. The encoder and the decoder split a sequence id the same way: id / (data + parity) is
 * the group and the remainder is the shard's position, data first, so both ends need equal counts.
 * FecEncoder sends data packets at once and keeps a copy for the parity that closes the group.
 * FecDecoder hands data on at once and turns to ReedSolomon::ReconstructData when a group has
 * enough shards but lacks data. Parity covers the size field too, so a rebuilt shard knows its own
 * length.
 */
#include "korvel/transport/kcptun/fec.h"

#include <array>
#include <cstring>

#include "korvel/transport/kcptun/le.h"

namespace korvel::kcptun {
namespace {

struct gf {
  std::array<uint8_t, 512> exp{};
  std::array<int, 256> log{};
  std::vector<std::array<uint8_t, 256>> mul;
  // Walks the powers of 2 to fill both tables, then a full product table, so that the shard loops
  // need one lookup per byte. Zero has no logarithm and is handled apart.
  gf() : mul(256) {
    int x = 1;
    for (int i = 0; i < 255; i++) {
      exp[i] = static_cast<uint8_t>(x);
      log[x] = i;
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    // The sum of two logarithms reaches 254 + 254 = 508, so the powers are repeated past 255 to
    // spare a modulo.
    for (int i = 255; i < 512; i++) exp[i] = exp[i - 255];
    for (int a = 0; a < 256; a++)
      for (int b = 0; b < 256; b++) mul[a][b] = (a == 0 || b == 0) ? 0 : exp[log[a] + log[b]];
  }
  uint8_t pow(int a, int n) const {
    // This test comes first so that 0^0 is 1: row 0 of the Vandermonde matrix must be 1, 0, 0 and
    // so on, not all zero.
    if (n == 0) return 1;
    if (a == 0) return 0;
    return exp[(log[a] * n) % 255];
  }
  // The argument must not be zero. For a = 2, log is 1 and exp[254] is the inverse, as the
  // exponents add up to 255, which is 1 again.
  uint8_t inv(uint8_t a) const { return exp[255 - log[a]]; }
};

const gf& field() {
  static const gf g;
  return g;
}

using Matrix = std::vector<std::vector<uint8_t>>;

Matrix multiply(const Matrix& a, const Matrix& b) {
  const auto& g = field();
  Matrix out(a.size(), std::vector<uint8_t>(b[0].size()));
  for (size_t r = 0; r < a.size(); r++)
    for (size_t c = 0; c < b[0].size(); c++) {
      uint8_t v = 0;
      for (size_t k = 0; k < b.size(); k++) v ^= g.mul[a[r][k]][b[k][c]];
      out[r][c] = v;
    }
  return out;
}

// Gauss-Jordan; false for a singular matrix.
bool invert(Matrix m, Matrix* out) {
  const auto& g = field();
  const size_t n = m.size();
  Matrix id(n, std::vector<uint8_t>(n));
  for (size_t i = 0; i < n; i++) id[i][i] = 1;
  for (size_t col = 0; col < n; col++) {
    // A zero on the diagonal cannot be scaled to 1, so a lower row with a nonzero entry is swapped
    // in, in both matrices alike.
    size_t piv = col;
    while (piv < n && m[piv][col] == 0) piv++;
    if (piv == n) return false;
    std::swap(m[piv], m[col]);
    std::swap(id[piv], id[col]);
    const uint8_t s = g.inv(m[col][col]);
    for (size_t k = 0; k < n; k++) {
      m[col][k] = g.mul[m[col][k]][s];
      id[col][k] = g.mul[id[col][k]][s];
    }
    for (size_t r = 0; r < n; r++) {
      if (r == col || m[r][col] == 0) continue;
      const uint8_t f = m[r][col];
      for (size_t k = 0; k < n; k++) {
        m[r][k] ^= g.mul[f][m[col][k]];
        id[r][k] ^= g.mul[f][id[col][k]];
      }
    }
  }
  *out = std::move(id);
  return true;
}

// dst ^= c * src
void mulAdd(uint8_t c, const std::vector<uint8_t>& src, std::vector<uint8_t>& dst) {
  if (c == 0) return;
  const auto& t = field().mul[c];
  for (size_t i = 0; i < src.size(); i++) dst[i] ^= t[src[i]];
}


}  // namespace

ReedSolomon::ReedSolomon(int data, int parity) : data_(data), parity_(parity) {
  const auto& g = field();
  const int n = data + parity;
  Matrix v(static_cast<size_t>(n), std::vector<uint8_t>(static_cast<size_t>(data)));
  for (int r = 0; r < n; r++)
    for (int c = 0; c < data; c++) v[r][c] = g.pow(r, c);
  // Multiplying by the inverse of the top square turns the first data rows into the identity. Data
  // shards therefore travel unchanged, and the rows below give the parity.
  Matrix top(v.begin(), v.begin() + data), inv;
  invert(top, &inv);
  matrix_ = multiply(v, inv);
}

void ReedSolomon::Encode(std::vector<std::vector<uint8_t>>& shards) const {
  const size_t len = shards[0].size();
  for (int i = 0; i < parity_; i++) {
    auto& p = shards[static_cast<size_t>(data_ + i)];
    // mulAdd XORs into its target, so the parity of an earlier group has to be zeroed first.
    p.assign(len, 0);
    for (int c = 0; c < data_; c++) mulAdd(matrix_[static_cast<size_t>(data_ + i)][c], shards[c], p);
  }
}

bool ReedSolomon::ReconstructData(std::vector<std::vector<uint8_t>>& shards) const {
  std::vector<size_t> rows;
  size_t len = 0;
  // Takes the first data_ shards present, in index order; an empty vector means missing. With
  // fewer there are not enough equations to solve.
  for (size_t i = 0; i < shards.size() && rows.size() < static_cast<size_t>(data_); i++) {
    if (shards[i].empty()) continue;
    if (len == 0) len = shards[i].size();
    if (shards[i].size() != len) return false;
    rows.push_back(i);
  }
  if (rows.size() < static_cast<size_t>(data_)) return false;
  // The chosen matrix rows times the original data gave the chosen shards, so row d of the inverse
  // applied to those shards gives data shard d.
  Matrix sub, inv;
  for (auto r : rows) sub.push_back(matrix_[r]);
  if (!invert(sub, &inv)) return false;
  for (int d = 0; d < data_; d++) {
    if (!shards[d].empty()) continue;
    std::vector<uint8_t> out(len, 0);
    for (size_t k = 0; k < rows.size(); k++) mulAdd(inv[d][k], shards[rows[k]], out);
    shards[d] = std::move(out);
  }
  return true;
}

std::optional<std::span<const uint8_t>> ShardPayload(std::span<const uint8_t> shard) {
  if (shard.size() < 2) return std::nullopt;
  // Bytes 05 00 a b c 00 00 give size 5: two for the field and three of payload, with the padding
  // cut off. Size 2 is a valid empty payload.
  const size_t size = shard[0] | size_t{shard[1]} << 8;
  if (size < 2 || size > shard.size()) return std::nullopt;
  return shard.subspan(2, size - 2);
}

FecEncoder::FecEncoder(int data, int parity)
    : rs_(data, parity),
      paws_(0xFFFFFFFFu / static_cast<uint32_t>(data + parity) * static_cast<uint32_t>(data + parity)),
      shards_(static_cast<size_t>(data + parity)) {}

std::vector<std::vector<uint8_t>> FecEncoder::Encode(std::span<const uint8_t> kcp) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> pkt(kFecHeaderPlus2 + kcp.size());
  le::Put32(pkt.data(), next_);
  pkt[4] = kTypeData & 0xff;
  pkt[5] = 0;
  const size_t size = kcp.size() + 2;
  pkt[6] = static_cast<uint8_t>(size);
  pkt[7] = static_cast<uint8_t>(size >> 8);
  if (!kcp.empty()) std::memcpy(pkt.data() + kFecHeaderPlus2, kcp.data(), kcp.size());
  next_ = (next_ + 1) % paws_;
  // The copy starts at the size field. For 100 KCP bytes the size is 102, the shard 102 bytes and
  // the packet 108.
  shards_[count_].assign(pkt.begin() + kFecHeader, pkt.end());
  maxSize_ = std::max(maxSize_, shards_[count_].size());
  count_++;
  out.push_back(std::move(pkt));
  if (count_ == static_cast<size_t>(rs_.DataShards())) {
    // Parity needs equal lengths, so short shards are zero-padded here. The packets already
    // returned stay unpadded, and the decoder must pad them the same way.
    for (size_t i = 0; i < count_; i++) shards_[i].resize(maxSize_, 0);
    rs_.Encode(shards_);
    for (int i = 0; i < rs_.ParityShards(); i++) {
      const auto& p = shards_[count_ + static_cast<size_t>(i)];
      std::vector<uint8_t> par(kFecHeader + p.size());
      le::Put32(par.data(), next_);
      par[4] = kTypeParity & 0xff;
      par[5] = 0;
      std::memcpy(par.data() + kFecHeader, p.data(), p.size());
      next_ = (next_ + 1) % paws_;
      out.push_back(std::move(par));
    }
    count_ = 0;
    maxSize_ = 0;
  }
  return out;
}

FecDecoder::FecDecoder(int data, int parity)
    : rs_(data, parity),
      paws_(0xFFFFFFFFu / static_cast<uint32_t>(data + parity) * static_cast<uint32_t>(data + parity)) {}

std::vector<std::pair<std::vector<uint8_t>, bool>> FecDecoder::Decode(std::span<const uint8_t> pkt) {
  std::vector<std::pair<std::vector<uint8_t>, bool>> out;
  if (pkt.size() < kFecHeader) return out;
  const uint32_t seq = uint32_t(pkt[0]) | uint32_t(pkt[1]) << 8 | uint32_t(pkt[2]) << 16 | uint32_t(pkt[3]) << 24;
  const uint16_t flag = static_cast<uint16_t>(pkt[4] | pkt[5] << 8);
  if (seq >= paws_ || (flag != kTypeData && flag != kTypeParity)) return out;
  const int data = rs_.DataShards(), n = data + rs_.ParityShards();
  const uint32_t gid = seq / static_cast<uint32_t>(n);
  const int idx = static_cast<int>(seq % static_cast<uint32_t>(n));
  const auto shard = pkt.subspan(kFecHeader);
  // The flag must agree with the position, or the packet belongs to a pattern this side does not follow.
  if ((flag == kTypeData) != (idx < data)) return out;
  if (flag == kTypeData) {
    // Received data goes out before any group bookkeeping, so it never waits for parity; a
    // repeated packet yields its bytes again.
    auto p = ShardPayload(shard);
    if (!p) return out;
    out.emplace_back(std::vector<uint8_t>(p->begin(), p->end()), true);
  }
  group* g = nullptr;
  for (auto& x : groups_)
    if (x.id == gid) g = &x;
  if (!g) {
    groups_.push_back(group{gid, std::vector<std::vector<uint8_t>>(static_cast<size_t>(n)),
                            std::vector<bool>(static_cast<size_t>(n)), 0, false});
    // At most three groups are kept and the one created first goes, which bounds memory when
    // groups stay incomplete.
    if (groups_.size() > 3) groups_.pop_front();
    g = &groups_.back();
  }
  // Repeats must not raise count, or a group would seem complete with too few distinct shards. A
  // done group needs nothing more.
  if (g->done || g->have[idx]) return out;
  g->have[idx] = true;
  g->shards[idx].assign(shard.begin(), shard.end());
  g->count++;
  if (g->count < data) return out;
  g->done = true;
  size_t len = 0;
  bool missing = false;
  for (int i = 0; i < n; i++) {
    if (i < data && !g->have[i]) missing = true;
    // Parity shards have the length of the longest data shard of their group, which is the length
    // to pad to.
    if (i >= data && g->have[i]) len = g->shards[i].size();
  }
  if (missing && len > 0) {
    std::vector<bool> had = g->have;
    bool fits = true;
    for (int i = 0; i < data; i++) {
      if (!had[i]) continue;
      // A data shard longer than the parity cannot have been part of its computation, so the group
      // is given up instead of rebuilt wrongly.
      if (g->shards[i].size() > len) fits = false;
      g->shards[i].resize(len, 0);
    }
    for (int i = data; i < n; i++)
      if (had[i] && g->shards[i].size() != len) fits = false;
    if (fits && rs_.ReconstructData(g->shards)) {
      for (int i = 0; i < data; i++) {
        if (had[i]) continue;
        if (auto p = ShardPayload(g->shards[i])) out.emplace_back(std::vector<uint8_t>(p->begin(), p->end()), false);
      }
    }
  }
  // Frees the shard bytes but keeps the group entry, whose done flag turns away late packets.
  g->shards.assign(static_cast<size_t>(n), {});
  return out;
}

}  // namespace korvel::kcptun
