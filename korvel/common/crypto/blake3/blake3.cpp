/*
 * Turns a byte stream into BLAKE3 output of any length by hashing 1024-byte chunks and joining
 * their chaining values pairwise into a tree. Update gathers 64-byte blocks, compresses them into
 * the current chunk's chaining value and passes finished chunks to pushCV, which keeps the pending
 * left subtrees on a stack. Finalize folds that stack over the current chunk using local copies,
 * so the hasher's own state does not change. The modes share this path and differ in their key
 * words and mode flags.
 */
#include "korvel/common/crypto/blake3/blake3.h"

#include <algorithm>
#include <cstring>

namespace korvel::blake3 {
namespace {

constexpr uint32_t kIV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr size_t kPerm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr uint32_t ChunkStart = 1, ChunkEnd = 2, Parent = 4, Root = 8, KeyedHash = 16, DeriveKeyContext = 32,
                   DeriveKeyMaterial = 64;

// n must stay within 1 to 31, since shifting a 32-bit value by 32 is undefined; g uses 16, 12, 8
// and 7.
uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void g(uint32_t* s, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// The full 16-word output of one compression.
void compress(const uint32_t cv[8], const uint32_t block[16], uint64_t counter, uint32_t len, uint32_t flags,
              uint32_t out[16]) {
  uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7], kIV[0], kIV[1], kIV[2], kIV[3],
                    static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32), len, flags};
  uint32_t m[16];
  std::memcpy(m, block, sizeof m);
  for (int round = 0; round < 7; ++round) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    // The message is permuted between rounds, so seven rounds need six permutations. The copy p is
    // needed because permuting m in place would overwrite words still to be read.
    if (round < 6) {
      uint32_t p[16];
      for (int i = 0; i < 16; ++i) p[i] = m[kPerm[i]];
      std::memcpy(m, p, sizeof m);
    }
  }
  // out must not overlap cv: out[i] is written before cv[i] is read for the upper half.
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

// Reads little-endian words whatever the host's byte order: bytes 01 02 03 04 become 0x04030201.
void words(const uint8_t* b, uint32_t* w, size_t n) {
  for (size_t i = 0; i < n; ++i)
    w[i] = uint32_t{b[4 * i]} | uint32_t{b[4 * i + 1]} << 8 | uint32_t{b[4 * i + 2]} << 16 |
           uint32_t{b[4 * i + 3]} << 24;
}

// What the last compression of a chunk or parent would be fed, kept until it is known whether it is the root.
struct output {
  uint32_t cv[8];
  uint32_t block[16];
  uint64_t counter;
  uint32_t len;
  uint32_t flags;
  // A chaining value is the first 8 of the 16 output words.
  void chaining(uint32_t out[8]) const {
    uint32_t full[16];
    compress(cv, block, counter, len, flags, full);
    std::memcpy(out, full, 32);
  }
  // Repeats the same compression with the Root flag and a block number in place of the stored
  // counter. Each pass yields 64 bytes, so 100 bytes take two passes, the second cut off after 36.
  void root(std::span<uint8_t> out) const {
    uint64_t block_ = 0;
    size_t done = 0;
    while (done < out.size()) {
      uint32_t full[16];
      compress(cv, block, block_++, len, flags | Root, full);
      for (size_t i = 0; i < 64 && done < out.size(); ++i, ++done)
        out[done] = static_cast<uint8_t>(full[i / 4] >> (8 * (i % 4)));
    }
  }
};

// The key words, not a child's value, take the place of the chaining value; the children fill the
// block. Swapping left and right would change the hash.
output parentOutput(const uint32_t left[8], const uint32_t right[8], const uint32_t key[8], uint32_t flags) {
  output o;
  std::memcpy(o.cv, key, 32);
  std::memcpy(o.block, left, 32);
  std::memcpy(o.block + 8, right, 32);
  o.counter = 0;
  o.len = 64;
  o.flags = flags | Parent;
  return o;
}

}  // namespace

Hasher::Hasher() : Hasher(kIV, 0) {}

Hasher::Hasher(std::span<const uint8_t, 32> key) : flags_(KeyedHash) {
  uint32_t k[8];
  words(key.data(), k, 8);
  std::memcpy(key_, k, 32);
  resetChunk(0);
}

Hasher::Hasher(const uint32_t key[8], uint32_t flags) : flags_(flags) {
  std::memcpy(key_, key, 32);
  resetChunk(0);
}

// Works in two passes: the context is hashed to 32 bytes, which then become the key of the
// returned hasher.
Hasher Hasher::DeriveKey(std::string_view context) {
  Hasher h(kIV, DeriveKeyContext);
  h.Update(std::span(reinterpret_cast<const uint8_t*>(context.data()), context.size()));
  uint8_t ck[32];
  h.Finalize(ck);
  uint32_t k[8];
  words(ck, k, 8);
  return Hasher(k, DeriveKeyMaterial);
}

void Hasher::resetChunk(uint64_t counter) {
  std::memcpy(chunk_.cv, key_, 32);
  chunk_.counter = counter;
  // Finalize compresses the whole block array, so bytes beyond blockLen must be zero.
  std::memset(chunk_.block, 0, 64);
  chunk_.blockLen = 0;
  chunk_.blocksDone = 0;
}

// totalChunks counts the finished chunks including this one and must not be 0, or the loop would
// not end. With 4 (binary 100) two merges leave one entry; with 6 (110) one merge leaves two,
// covering 4 and 2 chunks.
void Hasher::pushCV(const uint32_t cv[8], uint64_t totalChunks) {
  uint32_t c[8];
  std::memcpy(c, cv, 32);
  // Merge completed subtrees: one per trailing zero bit of the chunk count.
  while ((totalChunks & 1) == 0) {
    --stackLen_;
    parentOutput(stack_[stackLen_], c, key_, flags_).chaining(c);
    totalChunks >>= 1;
  }
  std::memcpy(stack_[stackLen_++], c, 32);
}

void Hasher::Update(std::span<const uint8_t> in) {
  while (!in.empty()) {
    // A full chunk is closed only when more input follows. Until then it may be the last one,
    // which Finalize has to treat as the root or as the rightmost leaf.
    if (chunk_.Len() == 1024) {
      uint32_t block[16];
      words(chunk_.block, block, 16);
      output o;
      std::memcpy(o.cv, chunk_.cv, 32);
      std::memcpy(o.block, block, 64);
      o.counter = chunk_.counter;
      o.len = static_cast<uint32_t>(chunk_.blockLen);
      o.flags = flags_ | ChunkEnd | (chunk_.blocksDone == 0 ? ChunkStart : 0);
      uint32_t cv[8];
      o.chaining(cv);
      const uint64_t total = chunk_.counter + 1;
      pushCV(cv, total);
      resetChunk(total);
    }
    // A full block waits in the same way, because the chunk's last block needs the ChunkEnd flag.
    if (chunk_.blockLen == 64) {
      uint32_t block[16], full[16];
      words(chunk_.block, block, 16);
      compress(chunk_.cv, block, chunk_.counter, 64, flags_ | (chunk_.blocksDone == 0 ? ChunkStart : 0), full);
      std::memcpy(chunk_.cv, full, 32);
      ++chunk_.blocksDone;
      std::memset(chunk_.block, 0, 64);
      chunk_.blockLen = 0;
    }
    const size_t take = std::min(64 - chunk_.blockLen, std::min(in.size(), 1024 - chunk_.Len()));
    std::memcpy(chunk_.block + chunk_.blockLen, in.data(), take);
    chunk_.blockLen += take;
    in = in.subspan(take);
  }
}

void Hasher::Finalize(std::span<uint8_t> out) const {
  output o;
  uint32_t block[16];
  words(chunk_.block, block, 16);
  std::memcpy(o.cv, chunk_.cv, 32);
  std::memcpy(o.block, block, 64);
  o.counter = chunk_.counter;
  o.len = static_cast<uint32_t>(chunk_.blockLen);
  o.flags = flags_ | ChunkEnd | (chunk_.blocksDone == 0 ? ChunkStart : 0);
  // Joins from the newest subtree to the oldest. After 3500 bytes the stack holds chunks 0-1 and
  // chunk 2; the partial chunk 3 joins chunk 2 first, then that pair joins 0-1.
  for (size_t i = stackLen_; i > 0; --i) {
    uint32_t cv[8];
    o.chaining(cv);
    o = parentOutput(stack_[i - 1], cv, key_, flags_);
  }
  o.root(out);
}

std::vector<uint8_t> Sum(std::span<const uint8_t> in, size_t n) {
  Hasher h;
  h.Update(in);
  std::vector<uint8_t> out(n);
  h.Finalize(out);
  return out;
}

std::vector<uint8_t> DeriveKey(std::string_view context, std::span<const uint8_t> material, size_t n) {
  auto h = Hasher::DeriveKey(context);
  h.Update(material);
  std::vector<uint8_t> out(n);
  h.Finalize(out);
  return out;
}

}  // namespace korvel::blake3
