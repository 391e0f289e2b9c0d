/*
 * Builds the tables that turn a byte into sets of four hint bytes and back, together with the wire
 * layouts and random generators they need. A mode is parsed into two directions; for each distinct
 * one a layout is resolved, the list of all 4x4 grids is shuffled by a seed taken from the key,
 * and the first 256 grids become the byte values. Both ends must reach identical tables from the
 * same settings, so grid order, layouts and laggedRand must stay deterministic. sudokuRand plays
 * no part in building them. The grid list and cell counts are built on first use and then shared.
 */
#include "korvel/transport/sudoku/obfs/sudoku/table.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>

namespace korvel::sudoku::obfs {

namespace {

constexpr uint64_t kLagged[607] = {
#include "korvel/transport/sudoku/obfs/sudoku/lagged_table.inc"
};

// Changes A to Z only, so the result doesn't depend on the locale; mode names and patterns feed
// the fingerprint.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Tests row, column and 2x2 box but skips the cell itself. Empty cells hold 0 and never clash with
// digits 1 to 4.
bool validAt(const Grid& g, int cell, uint8_t d) {
  int r = cell / 4, c = cell % 4;
  for (int i = 0; i < 4; ++i) {
    if (i != c && g[r * 4 + i] == d) return false;
    if (i != r && g[i * 4 + c] == d) return false;
  }
  // Rounds down to the corner of the box: cell 11 is row 2, column 3, so its box starts at row 2,
  // column 2.
  int br = r / 2 * 2, bc = c / 2 * 2;
  for (int i = br; i < br + 2; ++i) {
    for (int j = bc; j < bc + 2; ++j) {
      if ((i != r || j != c) && g[i * 4 + j] == d) return false;
    }
  }
  return true;
}

void fillGrids(Grid& g, int cell, std::vector<Grid>& out) {
  if (cell == 16) {
    out.push_back(g);
    return;
  }
  // Trying digits in rising order fixes the order of the finished list. The keyed shuffle starts
  // from that order, so changing it would change every table.
  for (uint8_t d = 1; d <= 4; ++d) {
    if (validAt(g, cell, d)) {
      g[cell] = d;
      fillGrids(g, cell + 1, out);
      // Clears the cell before going back, or validAt would see a stale digit on the next branch.
      g[cell] = 0;
    }
  }
}

using CellSet = std::array<uint8_t, 4>;

void chooseCells(int start, int depth, CellSet& cur, std::vector<CellSet>& out) {
  if (depth == 4) {
    out.push_back(cur);
    return;
  }
  // Stops early enough to leave cells for the remaining picks: the first pick ends at cell 12.
  // Cells rise within a set, so no set appears twice, and there are 1820 in all.
  for (int c = start; c <= 16 - (4 - depth); ++c) {
    cur[depth] = uint8_t(c);
    chooseCells(c + 1, depth + 1, cur, out);
  }
}

uint8_t digitCode(const Grid& g, const CellSet& cs) {
  // Packs four digits into one byte, two bits each: digits 3, 1, 4, 2 give 141. The grid must be
  // complete, as an empty cell has no code.
  return uint8_t((g[cs[0]] - 1) << 6 | (g[cs[1]] - 1) << 4 | (g[cs[2]] - 1) << 2 | (g[cs[3]] - 1));
}

// How many grids show each four digits at each cell set, saturated at 2: the same for every key, so counted once.
struct uniqueness {
  std::vector<CellSet> sets;
  std::vector<std::array<uint8_t, 256>> counts;
  uniqueness() {
    CellSet cur{};
    chooseCells(0, 0, cur, sets);
    counts.assign(sets.size(), {});
    for (const auto& g : GenerateAllGrids()) {
      for (size_t i = 0; i < sets.size(); ++i) {
        auto& n = counts[i][digitCode(g, sets[i])];
        // Later code only asks whether a count is exactly 1, so counting beyond 2 would add
        // nothing.
        if (n < 2) ++n;
      }
    }
  }
};

const uniqueness& cellCounts() {
  // The language runs this initialisation once, even when several threads arrive together.
  static const uniqueness u;
  return u;
}

std::array<uint8_t, 32> sha256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string quoteChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u == '\'' || u == '\\') return std::string("'\\") + c + "'";
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  char buf[16];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", u);
  return buf;
}

Error invalidMode(std::string_view mode) { return Error("invalid ascii mode: " + std::string(mode)); }

Result<std::string> modeToken(std::string_view t) {
  auto s = lower(trim(t));
  if (s == "ascii" || s == "prefer_ascii") return std::string("ascii");
  if (s == "entropy" || s == "prefer_entropy" || s.empty()) return std::string("entropy");
  // The empty error only signals failure; ParseASCIIMode replaces it with a message naming the
  // whole mode.
  return Fail(Error());
}

// Gives equal settings one spelling, so that up_prefer_ascii_down_ascii and ascii lead to the same
// fingerprint.
std::string canonicalMode(const std::string& up, const std::string& down) {
  if (up == "ascii" && down == "ascii") return "prefer_ascii";
  if (up == "entropy" && down == "entropy") return "prefer_entropy";
  return "up_" + up + "_down_" + down;
}

}  // namespace

const std::vector<Grid>& GenerateAllGrids() {
  static const std::vector<Grid> grids = [] {
    std::vector<Grid> out;
    Grid g{};
    // The search yields 288 grids, enough to give each of the 256 byte values its own.
    fillGrids(g, 0, out);
    return out;
  }();
  return grids;
}

byteLayout newASCIILayout() {
  byteLayout l;
  l.name = "ascii";
  l.hintMask = 0x40;
  l.hintValue = 0x40;
  l.padMarker = 0x3F;
  for (int d = 0; d < 4; ++d) {
    for (int c = 0; c < 16; ++c) {
      // The digit sits in bits 5 and 4 and the cell in bits 3 to 0. Digit index 3 with cell 15
      // would give the control character 0x7F, so a newline is sent instead.
      uint8_t b = uint8_t(0x40 | d * 16 | c);
      l.encodeHint[d][c] = b == 0x7F ? 0x0A : b;
    }
  }
  for (int g = 0; g < 64; ++g) {
    uint8_t b = uint8_t(0x40 | g);
    l.encodeGroup[g] = b == 0x7F ? 0x0A : b;
  }
  for (int b = 0; b < 256; ++b) {
    if (b & 0x40) {
      l.hintTable[b] = l.groupValid[b] = true;
      l.decodeGroup[b] = uint8_t(b & 0x3F);
    }
  }
  // The newline lacks bit 0x40, so the loop above misses it and it needs its own entry. It decodes
  // to 63, as 0x7F does.
  l.hintTable[0x0A] = l.groupValid[0x0A] = true;
  l.decodeGroup[0x0A] = 63;
  // These bytes lack bit 0x40 and so can't be taken for hints. The marker 0x3F is among them.
  for (int b = 0x20; b <= 0x3F; ++b) l.paddingPool.push_back(uint8_t(b));
  return l;
}

byteLayout newEntropyLayout() {
  byteLayout l;
  l.name = "entropy";
  l.hintMask = 0x90;
  l.hintValue = 0x00;
  l.padMarker = 0x80;
  for (int d = 0; d < 4; ++d) {
    for (int c = 0; c < 16; ++c) l.encodeHint[d][c] = uint8_t(d * 32 + c);
  }
  // Moves the top two group bits up by one place to keep bit 4 clear: group 0x25 becomes 0x45, and
  // the decoder below turns 0x45 back into 0x25.
  for (int g = 0; g < 64; ++g) l.encodeGroup[g] = uint8_t((g & 0x0F) | ((g & 0x30) * 2));
  for (int b = 0; b < 256; ++b) {
    if ((b & 0x90) == 0) {
      l.hintTable[b] = l.groupValid[b] = true;
      l.decodeGroup[b] = uint8_t((b & 0x0F) | (((b >> 5) * 16) & 0x3F));
    }
  }
  // Each padding byte has bit 7 or bit 4 set, which no hint byte of this layout has.
  for (int i = 0; i < 8; ++i) {
    l.paddingPool.push_back(uint8_t(0x80 + i));
    l.paddingPool.push_back(uint8_t(0x10 + i));
  }
  return l;
}

Result<byteLayout> newCustomLayout(std::string_view pattern) {
  std::string p;
  for (char c : trim(pattern)) {
    if (c != ' ') p += c;
  }
  p = lower(p);
  if (p.size() != 8) return Fail("custom table must have 8 symbols, got " + std::to_string(p.size()));
  std::vector<uint8_t> xs, ps, vs;
  for (size_t i = 0; i < 8; ++i) {
    // The first symbol of the pattern is the highest bit of the wire byte.
    uint8_t bit = uint8_t(0x80 >> i);
    switch (p[i]) {
      case 'x': xs.push_back(bit); break;
      case 'p': ps.push_back(bit); break;
      case 'v': vs.push_back(bit); break;
      default: return Fail("invalid char " + quoteChar(p[i]) + " in custom table");
    }
  }
  if (xs.size() != 2 || ps.size() != 2 || vs.size() != 4) {
    return Fail("custom table must contain exactly 2 x, 2 p, 4 v");
  }
  byteLayout l;
  // A byte is a hint only when both x bits are set; the other six bits carry the value.
  const uint8_t X = uint8_t(xs[0] | xs[1]);
  // Bits 5..0 of a group (or of digit << 4 | cell) go to P0 P1 V0 V1 V2 V3.
  const std::array<uint8_t, 6> roles{ps[0], ps[1], vs[0], vs[1], vs[2], vs[3]};
  // With the pattern xpxvpvvv, X is 0xA0 and the value 0x25 sets P0, V1 and V3, which gives 0xE5.
  // The decode loop below reads the same roles back into 0x25.
  auto spread = [&](int v) {
    uint8_t b = X;
    for (int i = 0; i < 6; ++i) {
      if (v & (0x20 >> i)) b |= roles[i];
    }
    return b;
  };
  for (int d = 0; d < 4; ++d) {
    for (int c = 0; c < 16; ++c) l.encodeHint[d][c] = spread(d << 4 | c);
  }
  for (int g = 0; g < 64; ++g) l.encodeGroup[g] = spread(g);
  for (int b = 0; b < 256; ++b) {
    if ((b & X) != X) continue;
    l.hintTable[b] = l.groupValid[b] = true;
    uint8_t g = 0;
    for (int i = 0; i < 6; ++i) {
      if (b & roles[i]) g |= uint8_t(0x20 >> i);
    }
    l.decodeGroup[b] = g;
  }
  std::vector<uint8_t> pool;
  for (uint8_t xb : xs) {
    for (int combo = 0; combo < 64; ++combo) {
      // Padding starts from just one x bit, so it can't pass as a hint. Requiring five set bits in
      // total leaves 22 bytes for each x bit.
      uint8_t b = xb;
      for (int i = 0; i < 6; ++i) {
        if (combo & (1 << i)) b |= roles[i];
      }
      if (std::popcount(unsigned(b)) >= 5) pool.push_back(b);
    }
  }
  std::sort(pool.begin(), pool.end());
  pool.erase(std::unique(pool.begin(), pool.end()), pool.end());
  if (pool.empty()) return Fail("custom table produced empty padding pool");
  l.paddingPool = std::move(pool);
  l.hintMask = l.hintValue = X;
  // The pool is sorted, so both ends pick the same marker, its smallest byte. For xxppvvvv that is
  // 0x4F.
  l.padMarker = l.paddingPool.front();
  l.name = "custom(" + p + ")";
  return l;
}

Result<byteLayout> resolveLayout(std::string_view mode, std::string_view customPattern) {
  auto m = lower(mode);
  if (m == "ascii" || m == "prefer_ascii") return newASCIILayout();
  if (m == "entropy" || m == "prefer_entropy" || m.empty()) {
    // A custom pattern takes effect only in entropy mode; the ASCII branch above ignores it.
    if (!trim(customPattern).empty()) return newCustomLayout(customPattern);
    return newEntropyLayout();
  }
  return Fail(invalidMode(mode));
}

void hintMap::build(const std::vector<std::pair<uint32_t, uint8_t>>& entries) {
  size_t cap = 16;
  shift_ = 28;
  // Keeps the map at most half full, so a probe always meets a free slot. The shift falls by one
  // per doubling: 5000 entries give 16384 slots and a shift of 18.
  while (cap < entries.size() * 2) {
    cap *= 2;
    --shift_;
  }
  keys_.assign(cap, 0);
  values_.assign(cap, 0);
  mask_ = uint32_t(cap - 1);
  count_ = 0;
  for (const auto& [key, value] : entries) {
    uint32_t i = slot(key);
    while (keys_[i] != 0 && keys_[i] != key) i = (i + 1) & mask_;
    // Key 0 marks a free slot, so no entry may use it. A repeated key isn't counted again, and its
    // last value stays.
    if (keys_[i] == 0) ++count_;
    keys_[i] = key;
    values_[i] = value;
  }
}

Result<std::pair<std::string, std::string>> ParseASCIIMode(std::string_view mode) {
  auto m = lower(trim(mode));
  if (m == "ascii" || m == "prefer_ascii") return std::pair<std::string, std::string>{"ascii", "ascii"};
  if (m == "entropy" || m == "prefer_entropy" || m.empty()) {
    return std::pair<std::string, std::string>{"entropy", "entropy"};
  }
  if (!m.starts_with("up_")) return Fail(invalidMode(mode));
  std::string_view rest = std::string_view(m).substr(3);
  auto at = rest.find("_down_");
  if (at == std::string_view::npos) return Fail(invalidMode(mode));
  auto up = modeToken(rest.substr(0, at));
  // Skips the six characters of the separator. An empty side means entropy, so up_ascii_down_
  // gives ASCII up and entropy down.
  auto down = modeToken(rest.substr(at + 6));
  if (!up || !down) return Fail(invalidMode(mode));
  return std::pair<std::string, std::string>{*up, *down};
}

Result<std::string> NormalizeASCIIMode(std::string_view mode) {
  auto p = ParseASCIIMode(mode);
  if (!p) return Fail(p.error());
  return canonicalMode(p->first, p->second);
}

uint32_t tableHintFingerprint(std::string_view key, std::string_view mode, std::string_view upPattern,
                              std::string_view downPattern) {
  std::string msg = "sudoku-table-hint";
  for (auto part : {std::string(key), std::string(mode), lower(trim(upPattern)), lower(trim(downPattern))}) {
    // The zero byte keeps the parts apart; without it, ab followed by c would hash like a followed
    // by bc.
    msg += '\0';
    msg += part;
  }
  auto h = sha256(msg);
  return uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
}

Result<std::unique_ptr<Table>> newSingleDirectionTable(std::string_view key, std::string_view mode,
                                                       std::string_view customPattern) {
  auto layout = resolveLayout(mode, customPattern);
  if (!layout) return Fail(layout.error());
  auto t = std::make_unique<Table>();
  t->layout_ = std::make_shared<const byteLayout>(std::move(*layout));
  const auto& l = *t->layout_;
  t->PaddingPool = l.paddingPool;
  t->IsASCII = l.name == "ascii";

  auto h = sha256(key);
  uint64_t seed = 0;
  // The seed is the first eight bytes of the key's SHA-256, highest byte first, so it is the same
  // on any platform.
  for (int i = 0; i < 8; ++i) seed = seed << 8 | h[i];
  // A copy, because the shuffle must leave the shared list in its original order for the next
  // table.
  std::vector<Grid> grids = GenerateAllGrids();
  laggedRand rng(static_cast<int64_t>(seed));
  rng.Shuffle(grids);

  const auto& u = cellCounts();
  std::vector<std::pair<uint32_t, uint8_t>> entries;
  entries.reserve(256 * 64);
  for (int k = 0; k < 256; ++k) {
    const Grid& g = grids[size_t(k)];
    auto& list = t->EncodeTable[size_t(k)];
    for (size_t s = 0; s < u.sets.size(); ++s) {
      const auto& cs = u.sets[s];
      // Keeps only cell sets whose four digits occur in a single grid among all of them, not just
      // among the 256 chosen. Four hints then name one grid, and so one byte value.
      if (u.counts[s][digitCode(g, cs)] != 1) continue;
      HintSet hs;
      // A hint byte carries both digit and cell, which is why the encoder may send the four in any
      // order.
      for (int i = 0; i < 4; ++i) hs[size_t(i)] = l.encodeHint[g[cs[size_t(i)]] - 1][cs[size_t(i)]];
      list.push_back(hs);
      entries.emplace_back(hintSetKey(hs[0], hs[1], hs[2], hs[3]), uint8_t(k));
    }
  }
  t->DecodeMap.build(entries);
  return t;
}

namespace {
// Both tables of a pair in one allocation, so that either keeps the other alive.
struct tablePair {
  std::unique_ptr<Table> up, down;
};
}  // namespace

Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view mode, std::string_view customPattern) {
  auto dirs = ParseASCIIMode(mode);
  if (!dirs) return Fail(dirs.error());
  const auto& [up, down] = *dirs;
  // The pattern is dropped for an ASCII direction, so there it changes neither the table nor the
  // fingerprint.
  std::string upPattern(up == "entropy" ? customPattern : std::string_view());
  std::string downPattern(down == "entropy" ? customPattern : std::string_view());
  uint32_t hint = tableHintFingerprint(key, canonicalMode(up, down), upPattern, downPattern);
  auto pair = std::make_shared<tablePair>();
  auto u = newSingleDirectionTable(key, up == "ascii" ? "prefer_ascii" : "prefer_entropy", upPattern);
  if (!u) return Fail(u.error());
  pair->up = std::move(*u);
  pair->up->hint_ = hint;
  // Equal directions share a single table; a second one is built and linked only when they differ.
  if (up != down) {
    auto d = newSingleDirectionTable(key, down == "ascii" ? "prefer_ascii" : "prefer_entropy", downPattern);
    if (!d) return Fail(d.error());
    pair->down = std::move(*d);
    pair->down->hint_ = hint;
    // Plain pointers suffice, since the pair owns both tables and they live and die together.
    pair->up->opposite_ = pair->down.get();
    pair->down->opposite_ = pair->up.get();
  }
  // Must be read before the next line moves the pair. The returned pointer shows the up table but
  // owns the whole pair.
  const Table* first = pair->up.get();
  return TablePtr(std::move(pair), first);
}

TablePtr OppositeDirection(const TablePtr& t) {
  if (!t) return nullptr;
  // Shares ownership with t, so the other table stays valid after the caller lets t go.
  return TablePtr(t, &t->opposite());
}

laggedRand::laggedRand(int64_t seed) {
  constexpr int64_t m = 2147483647;
  int64_t r = seed % m;
  if (r < 0) r += m;
  // Zero must be replaced, as multiplying it would give zero at every step.
  if (r == 0) r = 89482311;
  auto step = [](int32_t x) {
    constexpr int32_t q = 44488, rr = 3399;
    int32_t hi = x / q, lo = x % q;
    // Computes 48271 * x mod 2^31 - 1 without leaving 32 bits, as the modulus is 48271 * 44488 +
    // 3399. For x = 44488 the difference is -3399, and adding the modulus gives 2147480248.
    x = 48271 * lo - rr * hi;
    if (x < 0) x += int32_t(m);
    return x;
  };
  int32_t x = int32_t(r);
  for (int i = -20; i < 607; ++i) {
    x = step(x);
    // The first 20 steps are thrown away; after that three steps make one state word. Any change
    // in their number or order gives other tables for the same key.
    if (i < 0) continue;
    uint64_t u = uint64_t(int64_t(x)) << 40;
    x = step(x);
    u ^= uint64_t(int64_t(x)) << 20;
    x = step(x);
    u ^= uint64_t(int64_t(x));
    u ^= kLagged[i];
    w_[size_t(i)] = u;
  }
}

uint64_t laggedRand::Uint64() {
  // Both indexes walk down and wrap from 0 to 606, so their distance stays fixed. The sum wraps at
  // 64 bits and replaces the word at feed_.
  if (--tap_ < 0) tap_ += 607;
  if (--feed_ < 0) feed_ += 607;
  uint64_t x = w_[size_t(feed_)] + w_[size_t(tap_)];
  w_[size_t(feed_)] = x;
  return x;
}

int32_t laggedRand::int31n(int32_t n) {
  uint64_t m = uint64_t(Uint32()) * uint64_t(n);
  uint32_t low = uint32_t(m);
  if (low < uint32_t(n)) {
    // This is 2^32 mod n, the count of low parts to reject for an even spread: 256 when n is 288.
    // It is always below n, so the division is skipped when low is at least n.
    uint32_t t = uint32_t(-uint32_t(n)) % uint32_t(n);
    while (low < t) {
      m = uint64_t(Uint32()) * uint64_t(n);
      low = uint32_t(m);
    }
  }
  return int32_t(m >> 32);
}

uint64_t sudokuRand::Uint64() {
  uint64_t x = state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  state = x;
  // A full draw discards the saved half, so a later Uint32 starts from a new value.
  haveCached = false;
  return x * 0x2545F4914F6CDD1Dull;
}

uint32_t sudokuRand::Uint32() {
  if (haveCached) {
    haveCached = false;
    return cached;
  }
  uint64_t v = Uint64();
  // One 64-bit step serves two calls: the high half is returned now and the low half next time.
  cached = uint32_t(v);
  haveCached = true;
  return uint32_t(v >> 32);
}

int sudokuRand::Intn(int n) {
  // Returns without using up a draw when there is nothing to choose.
  if (n < 2) return 0;
  return int((uint64_t(Uint32()) * uint64_t(n)) >> 32);
}

sudokuRand newSeededRand() {
  sudokuRand r;
  uint8_t b[8];
  uint64_t seed = 0;
  // sodium_init returns 1 when the library is already set up, so only a negative result counts as
  // failure; the clock then supplies the seed.
  if (sodium_init() >= 0) {
    randombytes_buf(b, sizeof b);
    for (uint8_t x : b) seed = seed << 8 | x;
  } else {
    seed = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
  }
  // The state must not be zero, since the shifts and xors would keep it there.
  r.state = seed ? seed : 0x9E3779B97F4A7C15ull;
  return r;
}

uint64_t pickPaddingThreshold(sudokuRand* r, int minPercent, int maxPercent) {
  if (!r) return 0;
  int lo = std::max(minPercent, 0);
  // A maximum below the minimum is raised to it, and both are then capped at 100.
  int hi = std::max(maxPercent, lo);
  lo = std::min(lo, 100);
  hi = std::min(hi, 100);
  // Turns percent into units of 2^-32: 50 becomes 2^31 and 100 becomes 2^32, which no 32-bit draw
  // reaches.
  auto T = [](int p) { return (uint64_t(p) << 32) / 100; };
  if (T(lo) >= T(hi)) return T(lo);
  // Picks a point from the lower bound up to, but not including, the upper one. For 10 to 20
  // percent a draw of 0x80000000 gives 644245094, about 15 percent. The product fits in 64 bits
  // because the gap is at most 2^32.
  return T(lo) + (((T(hi) - T(lo)) * uint64_t(r->Uint32())) >> 32);
}

}  // namespace korvel::sudoku::obfs
