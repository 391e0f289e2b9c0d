#include "korvel/component/trie/domain_set.h"

#include <algorithm>
#include <array>
#include <bit>
#include <deque>

#include "korvel/component/trie/domain_text.h"

namespace korvel::trie {
namespace {

const Error& errVersion() {
  static const Error& e = *new Error("version is invalid");
  return e;
}
const Error& errLength() {
  static const Error& e = *new Error("length is invalid");
  return e;
}

class BitWriter {
 public:
  explicit BitWriter(std::vector<uint64_t>& words) : w_(words) {}
  void push(bool one) {
    if ((n_ & 63) == 0) w_.push_back(0);
    if (one) w_.back() |= uint64_t{1} << (n_ & 63);
    ++n_;
  }
  uint64_t size() const { return n_; }

 private:
  std::vector<uint64_t>& w_;
  uint64_t n_ = 0;
};

void setBit(std::vector<uint64_t>& v, size_t i) {
  if (v.size() <= i / 64) v.resize(i / 64 + 1, 0);
  v[i / 64] |= uint64_t{1} << (i % 64);
}

// Reads big-endian fields from the front of a byte span, refusing to go past its end.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t>& in) : in_(in) {}
  Error need(size_t n) const {
    if (in_.size() >= n) return {};
    return in_.empty() ? ErrEOF() : ErrUnexpectedEOF();
  }
  Result<uint64_t> u64() {
    if (auto e = need(8)) return Fail(e);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | in_[static_cast<size_t>(i)];
    in_ = in_.subspan(8);
    return v;
  }
  // A count of elements of `size` bytes each: at least 1 and no more than the input still holds.
  Result<size_t> count(size_t size) {
    auto v = u64();
    if (!v) return Fail(v.error());
    auto n = static_cast<int64_t>(*v);
    if (n < 1) return Fail(errLength());
    if (static_cast<uint64_t>(n) > in_.size() / size) {
      return Fail(in_.empty() ? ErrEOF() : ErrUnexpectedEOF());
    }
    return static_cast<size_t>(n);
  }
  std::span<const uint8_t> take(size_t n) {
    auto s = in_.first(n);
    in_ = in_.subspan(n);
    return s;
  }

 private:
  std::span<const uint8_t>& in_;
};

Result<std::vector<uint64_t>> readWords(Reader& r) {
  auto n = r.count(8);
  if (!n) return Fail(n.error());
  auto bytes = r.take(*n * 8);
  std::vector<uint64_t> w(*n);
  for (size_t i = 0; i < *n; ++i) {
    uint64_t v = 0;
    for (size_t j = 0; j < 8; ++j) v = (v << 8) | bytes[i * 8 + j];
    w[i] = v;
  }
  return w;
}

// The kernel targets baseline x86-64, where std::popcount is a library call; these stay inline.
uint64_t byteCounts(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555);
  x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
  return (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0F;
}
uint32_t popcount64(uint64_t x) { return static_cast<uint32_t>((byteCounts(x) * 0x0101010101010101) >> 56); }

constexpr uint64_t kOnes8 = 0x0101010101010101;
constexpr uint64_t kHighs8 = 0x8080808080808080;

// Bit position of the k-th (from 0) set bit of each byte value, for k below the byte's count.
constexpr auto kSelectInByte = [] {
  std::array<std::array<uint8_t, 8>, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    unsigned k = 0;
    for (unsigned b = 0; b < 8; ++b)
      if (v >> b & 1) t[v][k++] = static_cast<uint8_t>(b);
  }
  return t;
}();

// Position of the k-th (from 0) set bit of x, which has more than k set bits. Branch-free over bytes: the
// running byte counts (at most 64, so the high bit of each byte is free) are compared with k all at once.
[[gnu::always_inline]] inline uint32_t selectInWord(uint64_t x, uint32_t k) {
  const uint64_t cum = byteCounts(x) * kOnes8;
  // High bit set in each byte whose running count is still k or less: the wanted bit lies past it.
  const uint64_t before = ~((cum | kHighs8) - (static_cast<uint64_t>(k) + 1) * kOnes8) & kHighs8;
  const uint32_t place = static_cast<uint32_t>(((before >> 7) * kOnes8) >> 56) * 8;
  const uint32_t rankInByte = k - static_cast<uint32_t>(((cum << 8) >> place) & 0xFF);
  return place + kSelectInByte[(x >> place) & 0xFF][rankInByte];
}

// The lower-cased, reversed key of an all-ASCII name in one pass; false (out untouched past what was written)
// when a byte is not ASCII, and the Unicode path takes over.
bool asciiLowerReversed(std::string_view name, char* out) {
  const size_t n = name.size();
  for (size_t i = 0; i < n; ++i) {
    char c = name[i];
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    out[n - 1 - i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  return true;
}

}  // namespace

std::shared_ptr<DomainSet> DomainSet::Build(std::vector<std::string> names) {
  std::vector<std::string> keys;
  keys.reserve(names.size());
  for (auto& n : names) {
    keys.push_back(ReverseByCodePoint(n));
    std::string().swap(n);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (keys.empty()) return nullptr;

  auto set = std::shared_ptr<DomainSet>(new DomainSet());
  BitWriter bm(set->labelBitmap_);
  struct QElt {
    size_t s, e, col;
  };
  std::deque<QElt> queue{{0, keys.size(), 0}};
  for (size_t node = 0; !queue.empty(); ++node) {
    QElt q = queue.front();
    queue.pop_front();
    if (q.s < q.e && keys[q.s].size() == q.col) {
      // A key that ends here sorts before every longer key of the range.
      setBit(set->leaves_, node);
      ++q.s;
    }
    for (size_t j = q.s; j < q.e;) {
      char c = keys[j][q.col];
      size_t k = j + 1;
      while (k < q.e && keys[k][q.col] == c) ++k;
      queue.push_back({j, k, q.col + 1});
      set->labels_.push_back(static_cast<uint8_t>(c));
      bm.push(false);
      j = k;
    }
    bm.push(true);
    if (set->leaves_.size() <= node / 64) set->leaves_.resize(node / 64 + 1, 0);
  }
  set->init();
  return set;
}

void DomainSet::init() {
  ranks_.assign(labelBitmap_.size() + 1, 0);
  selects_.clear();
  uint32_t ones = 0;
  for (size_t w = 0; w < labelBitmap_.size(); ++w) {
    ranks_[w] = ones;
    uint64_t x = labelBitmap_[w];
    while (x) {
      int b = std::countr_zero(x);
      if (ones % 32 == 0) selects_.push_back(static_cast<uint32_t>(w * 64 + static_cast<size_t>(b)));
      ++ones;
      x &= x - 1;
    }
  }
  ranks_.back() = ones;
}

inline uint32_t DomainSet::countZeros(uint32_t i) const {
  uint32_t w = i >> 6, b = i & 63;
  uint32_t rank = ranks_[w];
  if (b) rank += popcount64(labelBitmap_[w] & ((uint64_t{1} << b) - 1));
  return i - rank;
}

// On every step of a look-up: kept inline with the walk.
[[gnu::always_inline]] inline uint32_t DomainSet::selectIthOne(uint32_t n) const {
  uint32_t w = selects_[n / 32] >> 6;
  while (ranks_[w + 1] <= n) ++w;
  return w * 64 + selectInWord(labelBitmap_[w], n - ranks_[w]);
}

bool DomainSet::Has(std::string_view name) const {
  // The lower-cased, reversed key, on the stack for ordinary names; host names are nearly always ASCII.
  char inlineKey[256];
  std::string heapKey;
  std::string_view key;
  if (name.size() <= sizeof inlineKey && asciiLowerReversed(name, inlineKey)) {
    key = std::string_view(inlineKey, name.size());
  } else {
    LowerName low(name);
    std::string_view src = low.view();
    char* kp = inlineKey;
    if (src.size() > sizeof inlineKey) {
      heapKey.resize(src.size());
      kp = heapKey.data();
    }
    ReverseByCodePoint(src, kp);
    key = std::string_view(kp, src.size());
  }
  const auto klen = static_cast<uint32_t>(key.size());

  WildcardCursor inlineCursors[16];
  std::vector<WildcardCursor> moreCursors;
  size_t ncur = 0;
  auto push = [&](WildcardCursor c) {
    if (ncur < 16) {
      inlineCursors[ncur] = c;
    } else {
      moreCursors.push_back(c);
    }
    ++ncur;
  };
  auto pop = [&]() {
    --ncur;
    if (ncur < 16) return inlineCursors[ncur];
    WildcardCursor c = moreCursors.back();
    moreCursors.pop_back();
    return c;
  };

  // Read through locals: the compiler cannot tell the cursor stores from the vectors and would reload them.
  const uint64_t* const bits = labelBitmap_.data();
  const uint8_t* const labels = labels_.data();
  auto one = [bits](uint32_t b) { return (bits[b >> 6] >> (b & 63)) & 1; };
  uint32_t node = 0, bm = 0, i = 0;
  for (;;) {
    bool advanced = false;
    if (i == klen) {
      if (leaf(node)) return true;
    } else {
      const auto want = static_cast<uint8_t>(key[i]);
      for (uint32_t b = bm; !one(b); ++b) {
        uint8_t c = labels[b - node];
        if (c == '+') return true;
        if (c == '*') push({b, i});
        if (c == want) {
          node = childAt(b, node);
          bm = nodeStart(node);
          ++i;
          advanced = true;
          break;
        }
      }
    }
    if (advanced) continue;

    // This path failed: resume the most recent "*" alternative.
    for (;;) {
      if (ncur == 0) return false;
      WildcardCursor cur = pop();
      node = countZeros(cur.bmIdx + 1);
      bm = nodeStart(node);
      size_t dot = key.find('.', cur.index);
      if (dot == std::string_view::npos) {
        if (leaf(node)) return true;
        continue;
      }
      bool found = false;
      for (uint32_t b = bm; !bit(b); ++b) {
        if (labels_[b - node] == '.') {
          node = childAt(b, node);
          bm = nodeStart(node);
          i = static_cast<uint32_t>(dot) + 1;
          found = true;
          break;
        }
      }
      if (found) break;
    }
  }
}

void DomainSet::Foreach(const std::function<bool(std::string_view)>& visit) const {
  struct Item {
    uint32_t node;
    uint32_t depth;
    uint8_t label;
  };
  std::vector<Item> stack{{0, 0, 0}};
  std::string key, name;
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    if (it.depth > 0) {
      key.resize(it.depth - 1);
      key.push_back(static_cast<char>(it.label));
    }
    if (leaf(it.node)) {
      name.resize(key.size());
      ReverseByCodePoint(key, name.data());
      if (!visit(name)) return;
    }
    // Children pushed last-label first so that they come off the stack in label order.
    uint32_t start = nodeStart(it.node);
    uint32_t end = start;
    while (!bit(end)) ++end;
    for (uint32_t b = end; b-- > start;) {
      stack.push_back({childAt(b, it.node), it.depth + 1, labels_[b - it.node]});
    }
  }
}

Error DomainSet::WriteBin(const ByteSink& sink) const {
  auto u64 = [&](uint64_t v) {
    uint8_t b[8];
    for (int i = 7; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
    return sink(b);
  };
  auto words = [&](const std::vector<uint64_t>& w) -> Error {
    if (auto e = u64(w.size())) return e;
    std::vector<uint8_t> buf(w.size() * 8);
    for (size_t i = 0; i < w.size(); ++i) {
      for (size_t j = 0; j < 8; ++j) buf[i * 8 + j] = static_cast<uint8_t>(w[i] >> (56 - 8 * j));
    }
    return sink(buf);
  };
  const uint8_t version = 1;
  if (auto e = sink(std::span<const uint8_t>(&version, 1))) return e;
  if (auto e = words(leaves_)) return e;
  if (auto e = words(labelBitmap_)) return e;
  if (auto e = u64(labels_.size())) return e;
  return sink(labels_);
}

size_t DomainSet::MemoryBytes() const {
  return sizeof(*this) + 8 * (leaves_.capacity() + labelBitmap_.capacity()) + labels_.capacity() +
         4 * (ranks_.capacity() + selects_.capacity());
}

// A set read from a file is only used when it is a tree in level order: one terminating bit per node, one label
// per edge, every edge leading to a later node, labels ascending within a node, and a leaf bit for every node.
// Lookups then stay inside the vectors, every walk ends, and the set answers as one built here would.
bool DomainSet::wellFormed() const {
  const uint64_t bits = uint64_t{labelBitmap_.size()} * 64;
  if (bits >= (uint64_t{1} << 32)) return false;
  uint64_t nodes = ranks_.back();
  if (nodes == 0) return false;
  if (labels_.size() != nodes - 1) return false;
  if (uint64_t{leaves_.size()} * 64 < nodes) return false;
  uint64_t node = 0, edge = 0;
  bool first = true;  // at the first label of the node
  for (uint64_t p = 0; node < nodes; ++p) {
    if (bit(static_cast<uint32_t>(p))) {
      ++node;
      first = true;
    } else {
      if (edge < node) return false;  // the child (edge + 1) would not come after its parent
      if (edge + 1 >= nodes) return false;
      // Labels of a node ascend strictly, as lookups (which follow the first equal label) expect.
      if (!first && labels_[edge] <= labels_[edge - 1]) return false;
      first = false;
      ++edge;
    }
  }
  return edge == nodes - 1;
}

Result<std::shared_ptr<DomainSet>> ReadDomainSetBin(std::span<const uint8_t>& in) {
  Reader r(in);
  if (auto e = r.need(1)) return Fail(e);
  if (r.take(1)[0] != 1) return Fail(errVersion());
  auto set = std::shared_ptr<DomainSet>(new DomainSet());
  auto leaves = readWords(r);
  if (!leaves) return Fail(leaves.error());
  set->leaves_ = std::move(*leaves);
  auto bitmap = readWords(r);
  if (!bitmap) return Fail(bitmap.error());
  set->labelBitmap_ = std::move(*bitmap);
  auto n = r.count(1);
  if (!n) return Fail(n.error());
  auto labels = r.take(*n);
  set->labels_.assign(labels.begin(), labels.end());
  if (set->labelBitmap_.size() * 64 >= (uint64_t{1} << 32)) return Fail(errLength());
  set->init();
  if (!set->wellFormed()) return Fail(errLength());
  return set;
}

}  // namespace korvel::trie
