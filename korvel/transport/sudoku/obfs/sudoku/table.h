// Sudoku byte tables: the 288 4x4 grids, the byte layouts that write a hint (digit, cell) as one wire byte, the
// key-seeded mapping of byte values to grids, and the small random source every stream owns. Everything here is
// built once per configured key and read-only afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/common/base/error.h"

namespace korvel::sudoku::obfs {

// 16 cells row by row, digits 1 to 4.
using Grid = std::array<uint8_t, 16>;
// Four hint bytes of one hint set, in ascending cell order.
using HintSet = std::array<uint8_t, 4>;

// The 288 valid grids in ascending lexicographic order.
const std::vector<Grid>& GenerateAllGrids();

// The key of four hint bytes: sorted ascending, read big-endian. Independent of arrival order.
inline uint32_t hintSetKey(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // Branch-free compare-exchange: the bytes are random, so a branch would mispredict half the time.
  auto sw = [](uint8_t& x, uint8_t& y) {
    unsigned lo = x < y ? x : y, hi = x ^ y ^ lo;
    x = uint8_t(lo);
    y = uint8_t(hi);
  };
  sw(a, b);
  sw(c, d);
  sw(a, c);
  sw(b, d);
  sw(b, c);
  return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d;
}

struct byteLayout {
  std::string name;
  uint8_t hintMask = 0;
  uint8_t hintValue = 0;
  uint8_t padMarker = 0;
  std::vector<uint8_t> paddingPool;
  std::array<bool, 256> hintTable{};
  std::array<std::array<uint8_t, 16>, 4> encodeHint{};
  std::array<uint8_t, 64> encodeGroup{};
  std::array<uint8_t, 256> decodeGroup{};
  std::array<bool, 256> groupValid{};

  bool isHint(uint8_t b) const { return hintTable[b]; }
  std::pair<uint8_t, bool> decodePackedGroup(uint8_t b) const { return {decodeGroup[b], groupValid[b]}; }
};

byteLayout newASCIILayout();
byteLayout newEntropyLayout();
Result<byteLayout> newCustomLayout(std::string_view pattern);
Result<byteLayout> resolveLayout(std::string_view mode, std::string_view customPattern);

// Hint-set key to byte value, open addressing; keys are never 0 (the four bytes of a set differ).
class hintMap {
 public:
  void build(const std::vector<std::pair<uint32_t, uint8_t>>& entries);
  // The byte of key, or -1.
  int find(uint32_t key) const {
    if (keys_.empty()) return -1;
    for (uint32_t i = slot(key);; i = (i + 1) & mask_) {
      uint32_t k = keys_[i];
      if (k == key && k != 0) return values_[i];
      if (k == 0) return -1;
    }
  }
  size_t size() const { return count_; }

 private:
  // Hint-set keys share most of their bits; a full mix keeps the probe runs short.
  uint32_t slot(uint32_t key) const {
    key ^= key >> 16;
    key *= 0x85EBCA6Bu;
    key ^= key >> 13;
    key *= 0xC2B2AE35u;
    key ^= key >> 16;
    return key >> shift_;
  }
  std::vector<uint32_t> keys_;
  std::vector<uint8_t> values_;
  uint32_t mask_ = 0;
  int shift_ = 32;
  size_t count_ = 0;
};

class Table {
 public:
  std::array<std::vector<HintSet>, 256> EncodeTable;
  hintMap DecodeMap;
  std::vector<uint8_t> PaddingPool;
  bool IsASCII = false;

  const byteLayout& layout() const { return *layout_; }
  uint32_t Hint() const { return hint_; }
  // The other direction's table, or this one when both directions are equal.
  const Table& opposite() const { return opposite_ ? *opposite_ : *this; }

 private:
  friend Result<std::unique_ptr<Table>> newSingleDirectionTable(std::string_view, std::string_view,
                                                                 std::string_view);
  friend Result<std::shared_ptr<const Table>> NewTableWithCustom(std::string_view, std::string_view,
                                                                  std::string_view);
  std::shared_ptr<const byteLayout> layout_;
  const Table* opposite_ = nullptr;
  uint32_t hint_ = 0;
};
using TablePtr = std::shared_ptr<const Table>;

// (uplink token, downlink token), each "ascii" or "entropy".
Result<std::pair<std::string, std::string>> ParseASCIIMode(std::string_view mode);
Result<std::string> NormalizeASCIIMode(std::string_view mode);
// The uplink table; its downlink table through OppositeDirection. Both live as long as either is held.
Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view mode, std::string_view customPattern);
Result<std::unique_ptr<Table>> newSingleDirectionTable(std::string_view key, std::string_view mode,
                                                       std::string_view customPattern);
// The downlink table of t (t itself when both directions are equal), sharing t's lifetime; null for null.
TablePtr OppositeDirection(const TablePtr& t);
inline uint32_t Hint(const TablePtr& t) { return t ? t->Hint() : 0; }
uint32_t tableHintFingerprint(std::string_view key, std::string_view mode, std::string_view upPattern,
                              std::string_view downPattern);

// The additive lagged Fibonacci generator that shuffles the grids; peers must agree on it bit for bit.
class laggedRand {
 public:
  explicit laggedRand(int64_t seed);
  uint64_t Uint64();
  uint32_t Uint32() { return uint32_t((Uint64() & 0x7FFFFFFFFFFFFFFFull) >> 31); }
  // Uniform below n, 1 <= n < 2^31.
  int32_t int31n(int32_t n);
  template <class T>
  void Shuffle(std::vector<T>& v) {
    for (size_t i = v.size(); i-- > 1;) std::swap(v[i], v[size_t(int31n(int32_t(i + 1)))]);
  }

 private:
  std::array<uint64_t, 607> w_;
  int tap_ = 0, feed_ = 334;
};

// xorshift64*: a stream's own source for local choices (encodings, padding); not shared between streams.
struct sudokuRand {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint32_t cached = 0;
  bool haveCached = false;

  uint64_t Uint64();
  uint32_t Uint32();
  int Intn(int n);
};
sudokuRand newSeededRand();
// The padding probability in units of 2^-32, picked once per stream.
uint64_t pickPaddingThreshold(sudokuRand* r, int minPercent, int maxPercent);

}  // namespace korvel::sudoku::obfs
