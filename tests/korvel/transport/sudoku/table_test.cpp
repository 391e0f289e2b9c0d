/*
 * Pins the tables that map each byte to sets of four hints, and the generators and layouts they
 * are built from. The main path runs from the key through a SHA-256 seed, the lagged generator and
 * a shuffle of the 288 grids to the encode and decode tables; golden values fix the generator and
 * the shuffle bit for bit. Layouts decide which wire bytes are hints and which are padding, and
 * are checked apart from the key. A change in seed, grid order or shuffle would give the same key
 * another mapping.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <numeric>
#include <set>

#include "korvel/transport/sudoku/obfs/sudoku/table.h"

using namespace korvel::sudoku::obfs;

namespace {

#include "tests/korvel/transport/sudoku/golden_vectors.inc"

struct goldenOutputs {
  int64_t seed;
  uint64_t out[8];
};
struct goldenDraws {
  int64_t seed;
  int32_t n;
  int32_t draws[6];
};
struct goldenShuffle {
  const char* key;
  int perm[288];
};
const goldenOutputs kOutputs[] = {SUDOKU_GOLDEN_OUTPUTS};
const goldenDraws kDraws[] = {SUDOKU_GOLDEN_DRAWS};
const goldenShuffle kShuffles[] = {SUDOKU_GOLDEN_SHUFFLES};

// The seed is the first 8 hash bytes read big-endian, so 00 00 00 00 00 00 01 02 gives 258. A set
// top bit makes the seed negative.
int64_t keySeed(const std::string& key) {
  uint8_t h[32];
  unsigned len = 0;
  EVP_Digest(key.data(), key.size(), h, &len, EVP_sha256(), nullptr);
  uint64_t s = 0;
  for (int i = 0; i < 8; ++i) s = s << 8 | h[i];
  return static_cast<int64_t>(s);
}

Grid rows(const char* a, const char* b, const char* c, const char* d) {
  Grid g{};
  const char* r[] = {a, b, c, d};
  // Row i / 4, column i % 4: index 6 is the third digit of the second string.
  for (int i = 0; i < 16; ++i) g[size_t(i)] = uint8_t(r[i / 4][i % 4] - '0');
  return g;
}

bool validGrid(const Grid& g) {
  auto unit = [&](auto cell) {
    unsigned seen = 0;
    for (int i = 0; i < 4; ++i) seen |= 1u << g[size_t(cell(i))];
    // Four cells must set bits 1 to 4, so a repeated digit leaves a gap and a 0 sets bit 0; both
    // fail.
    return seen == 0b11110;
  };
  // Row, column and box k. For k = 3 the box covers cells 10, 11, 14 and 15.
  for (int k = 0; k < 4; ++k) {
    if (!unit([&](int i) { return k * 4 + i; }) || !unit([&](int i) { return i * 4 + k; }) ||
        !unit([&](int i) { return (k / 2 * 2 + i / 2) * 4 + k % 2 * 2 + i % 2; })) {
      return false;
    }
  }
  return true;
}

// A failed build is reported here and gives nullptr, so assert on the pointer before using it.
TablePtr table(const std::string& key, const std::string& mode, const std::string& pattern = "") {
  auto t = NewTableWithCustom(key, mode, pattern);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().Text());
  return t ? *t : nullptr;
}

}  // namespace

TEST(SudokuTableGenerator, MatchesTheGoldenOutputsAndDraws) {
  for (const auto& g : kOutputs) {
    // One generator gives the values in sequence, so a single extra or missing draw shifts all
    // that follow.
    laggedRand r(g.seed);
    for (uint64_t want : g.out) EXPECT_EQ(r.Uint64(), want) << "seed " << g.seed;
  }
  for (const auto& g : kDraws) {
    laggedRand r(g.seed);
    for (int32_t want : g.draws) EXPECT_EQ(r.int31n(g.n), want) << "seed " << g.seed << " n " << g.n;
  }
}

TEST(SudokuTableGenerator, ShufflesTheGridsAsTheGoldenVectorsAndTablesFollowIt) {
  const auto& grids = GenerateAllGrids();
  for (const auto& g : kShuffles) {
    std::vector<int> perm(288);
    std::iota(perm.begin(), perm.end(), 0);
    laggedRand r(keySeed(g.key));
    r.Shuffle(perm);
    EXPECT_TRUE(std::equal(perm.begin(), perm.end(), g.perm)) << "key " << g.key;
    // Byte k of an entropy table encodes grid perm[k]: hint byte = (digit-1)*32 + cell.
    auto t = table(g.key, "entropy");
    ASSERT_TRUE(t);
    // The sample takes both ends of the byte range; the last 32 entries of the permutation stand
    // for no byte. A hint byte of 0x47 reads as digit 3 at cell 7.
    for (int k : {0, 1, 77, 255}) {
      const Grid& want = grids[size_t(g.perm[k])];
      for (const auto& hs : t->EncodeTable[size_t(k)]) {
        for (uint8_t b : hs) ASSERT_EQ(want[b & 15], (b >> 5) + 1) << "key " << g.key << " byte " << k;
      }
    }
  }
}

TEST(SudokuGrids, AreThe288ValidGridsInLexicographicOrder) {
  const auto& grids = GenerateAllGrids();
  ASSERT_EQ(grids.size(), 288u);
  EXPECT_EQ(grids[0], rows("1234", "3412", "2143", "4321"));
  EXPECT_EQ(grids[1], rows("1234", "3412", "2341", "4123"));
  EXPECT_EQ(grids[287], rows("4321", "2143", "3412", "1234"));
  EXPECT_TRUE(std::is_sorted(grids.begin(), grids.end()));
  // In a sorted list equal grids would be neighbours, so finding no pair means 288 distinct ones,
  // which is the number of valid 4x4 sudoku grids.
  EXPECT_EQ(std::adjacent_find(grids.begin(), grids.end()), grids.end());
  for (const auto& g : grids) EXPECT_TRUE(validGrid(g));
}

TEST(SudokuTable, EveryByteHasAtLeastTwelveSetsAndEveryOrderDecodesToIt) {
  for (const char* mode : {"ascii", "entropy"}) {
    auto t = table("order-key", mode);
    ASSERT_TRUE(t);
    size_t total = 0;
    for (int k = 0; k < 256; ++k) {
      const auto& sets = t->EncodeTable[size_t(k)];
      EXPECT_GE(sets.size(), 12u) << mode << " byte " << k;
      EXPECT_LE(sets.size(), 128u);
      total += sets.size();
      for (const auto& hs : sets) {
        std::array<uint8_t, 4> p = hs;
        // next_permutation runs through all orders only from the sorted one. Reaching 24 also
        // proves that the four hints differ, as a repeated hint would give 12 or fewer.
        std::sort(p.begin(), p.end());
        int orders = 0;
        do {
          ASSERT_EQ(t->DecodeMap.find(hintSetKey(p[0], p[1], p[2], p[3])), k);
          ++orders;
        } while (std::next_permutation(p.begin(), p.end()));
        ASSERT_EQ(orders, 24);
      }
    }
    // No key is stored twice.
    EXPECT_EQ(t->DecodeMap.size(), total);
    EXPECT_EQ(t->DecodeMap.find(hintSetKey(0x41, 0x41, 0x41, 0x41)), -1);
  }
}

TEST(SudokuTable, SameInputsSameTableAndAnotherKeyAnotherMapping) {
  auto a = table("k1", "prefer_entropy"), b = table("k1", "entropy"), c = table("k2", "entropy");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->EncodeTable, b->EncodeTable);
  EXPECT_EQ(a->Hint(), b->Hint());
  EXPECT_NE(a->EncodeTable, c->EncodeTable);
  EXPECT_NE(a->Hint(), c->Hint());
}

TEST(SudokuTable, ModesAndTheirTables) {
  // Modes that give one table, its own opposite, and one fingerprint.
  auto ascii = table("k", "ascii");
  ASSERT_TRUE(ascii);
  for (const char* m : {"prefer_ascii", "up_ascii_down_ascii", "  ASCII "}) {
    auto t = table("k", m);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Hint(), ascii->Hint()) << m;
    EXPECT_TRUE(t->IsASCII);
    EXPECT_EQ(OppositeDirection(t).get(), t.get());
  }
  auto entropy = table("k", "entropy");
  // An empty direction counts as entropy, so up__down_ folds into the single entropy table.
  for (const char* m : {"", "prefer_entropy", "up__down_"}) {
    auto t = table("k", m);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Hint(), entropy->Hint()) << m;
    EXPECT_EQ(t->layout().name, "entropy");
  }
  // Two directions: a pattern shapes only the entropy one.
  auto up = table("k", "up_ascii_down_entropy", "xpxvvpvv");
  ASSERT_TRUE(up);
  auto down = OppositeDirection(up);
  up.reset();  // the downlink keeps the pair alive
  ASSERT_NE(down.get(), nullptr);
  const auto& upRef = down->opposite();
  EXPECT_TRUE(upRef.IsASCII);
  EXPECT_EQ(down->layout().name, "custom(xpxvvpvv)");
  EXPECT_EQ(&upRef.opposite(), down.get());
  EXPECT_EQ(upRef.Hint(), down->Hint());
  EXPECT_EQ(Hint(nullptr), 0u);
  EXPECT_EQ(OppositeDirection(nullptr), nullptr);

  EXPECT_EQ(*NormalizeASCIIMode("up_ASCII_down_prefer_entropy"), "up_ascii_down_entropy");
  EXPECT_EQ(*NormalizeASCIIMode("up_entropy_down_entropy"), "prefer_entropy");
}

TEST(SudokuTable, RefusesBadModesAndPatterns) {
  struct {
    const char* mode;
    const char* pattern;
    const char* want;
  } cases[] = {
      {"ascii2", "", "invalid ascii mode: ascii2"},
      {"up_ascii", "", "invalid ascii mode: up_ascii"},
      {"up_ascii_down_foo", "", "invalid ascii mode: up_ascii_down_foo"},
      {" Up_Ascii ", "", "invalid ascii mode:  Up_Ascii "},
      {"entropy", "xpxvvpv", "custom table must have 8 symbols, got 7"},
      {"entropy", "xxxvvpvv", "custom table must contain exactly 2 x, 2 p, 4 v"},
      {"entropy", "xpxvvpvq", "invalid char 'q' in custom table"},
  };
  // The messages quote the mode as given, blanks included. xpxvvpvq also has too few v, so the
  // character check has to come before the count.
  for (const auto& c : cases) {
    auto t = NewTableWithCustom("k", c.mode, c.pattern);
    ASSERT_FALSE(t.has_value()) << c.mode << " " << c.pattern;
    EXPECT_EQ(t.error().Text(), c.want);
  }
  // An ASCII direction ignores the pattern.
  EXPECT_TRUE(NewTableWithCustom("k", "ascii", "bogus").has_value());
}

TEST(SudokuLayout, CustomPatternLayout) {
  auto l = newCustomLayout("xpxvvpvv");
  ASSERT_TRUE(l.has_value());
  // The leftmost symbol is bit 7, so x at places 0 and 2 gives 0x80 | 0x20 = 0xA0. Hints have both
  // bits set; 0x2F & 0xA0 is only 0x20, which makes 0x2F padding.
  EXPECT_EQ(l->hintMask, 0xA0);
  EXPECT_EQ(l->hintValue, 0xA0);
  EXPECT_EQ(l->encodeHint[0][0], 0xA0);
  EXPECT_EQ(l->encodeHint[3][15], 0xFF);
  ASSERT_EQ(l->paddingPool.size(), 44u);
  EXPECT_EQ(std::vector<uint8_t>(l->paddingPool.begin(), l->paddingPool.begin() + 4),
            (std::vector<uint8_t>{0x2F, 0x37, 0x3B, 0x3D}));
  EXPECT_EQ(l->padMarker, 0x2F);
  for (uint8_t p : l->paddingPool) EXPECT_FALSE(l->isHint(p));
  for (int g = 0; g < 64; ++g) EXPECT_EQ(l->decodePackedGroup(l->encodeGroup[size_t(g)]).first, g);

  // Blanks inside: the same layout, another fingerprint.
  auto spaced = newCustomLayout(" xpx vvp vv ");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->encodeHint, l->encodeHint);
  EXPECT_EQ(spaced->paddingPool, l->paddingPool);
  EXPECT_EQ(spaced->name, l->name);
  auto a = table("k", "entropy", "xpxvvpvv"), b = table("k", "entropy", "xpx vvp vv");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->EncodeTable, b->EncodeTable);
  EXPECT_NE(a->Hint(), b->Hint());
}

TEST(SudokuLayout, AsciiAndEntropyBytes) {
  auto a = newASCIILayout();
  EXPECT_EQ(a.encodeHint[3][15], 0x0A);
  EXPECT_EQ(a.paddingPool.size(), 32u);
  for (uint8_t p : a.paddingPool) EXPECT_FALSE(a.isHint(p));
  for (const auto& row : a.encodeHint) {
    for (uint8_t h : row) EXPECT_TRUE(h == 0x0A || (h >= 0x40 && h < 0x7F));
  }
  // These bytes are not in the encode table above but still count as hints when read.
  EXPECT_TRUE(a.isHint(0x7F));
  for (int b = 0xC0; b <= 0xFF; ++b) EXPECT_TRUE(a.isHint(uint8_t(b)));

  auto e = newEntropyLayout();
  for (const auto& row : e.encodeHint) {
    // 0x90 picks bits 7 and 4: both clear in hints, at least one set in padding.
    for (uint8_t h : row) EXPECT_EQ(h & 0x90, 0);
  }
  EXPECT_EQ(e.paddingPool.size(), 16u);
  for (uint8_t p : e.paddingPool) EXPECT_NE(p & 0x90, 0);
  for (int g = 0; g < 64; ++g) EXPECT_EQ(e.decodePackedGroup(e.encodeGroup[size_t(g)]).first, g);
}

TEST(SudokuRand, DrawsAndPaddingThresholds) {
  sudokuRand r;
  r.state = 12345;
  auto before = r.state;
  EXPECT_EQ(r.Intn(1), 0);
  EXPECT_EQ(r.Intn(0), 0);
  EXPECT_EQ(r.state, before);
  // The copy must be taken before a draw. Both then start from one state, and two Uint32 calls
  // hand out the high and then the low half of the same 64-bit value.
  sudokuRand copy = r;
  uint64_t whole = copy.Uint64();
  EXPECT_EQ(r.Uint32(), uint32_t(whole >> 32));
  EXPECT_EQ(r.Uint32(), uint32_t(whole));

  // A threshold is a share of 2^32, so 10 % is 429496729 and 100 % is 2^32 itself, which needs 64
  // bits. A maximum below the minimum is raised to it, percentages are held within 0 and 100, and
  // a null generator gives 0.
  constexpr uint64_t T10 = (uint64_t(10) << 32) / 100, T20 = (uint64_t(20) << 32) / 100;
  EXPECT_EQ(pickPaddingThreshold(&r, 0, 0), 0u);
  EXPECT_EQ(pickPaddingThreshold(&r, 100, 5), uint64_t(1) << 32);
  EXPECT_EQ(pickPaddingThreshold(&r, 100, 300), uint64_t(1) << 32);
  EXPECT_EQ(pickPaddingThreshold(&r, 10, 5), T10);
  EXPECT_EQ(pickPaddingThreshold(nullptr, 50, 50), 0u);
  for (int i = 0; i < 200; ++i) EXPECT_LT(pickPaddingThreshold(&r, -5, 20), T20);
  EXPECT_NE(newSeededRand().state, newSeededRand().state);
}
