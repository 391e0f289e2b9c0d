/*
 * Reads and writes the compressed binary form of a rule set. Reading unpacks the input step by
 * step with zstdReader, checks the header against the strategy, skips the extra data and gives the
 * remaining bytes to FromMrs. Writing goes the other way: MrsPlain lays out the same header and
 * appends the body from the strategy, and WriteMrs compresses it. Start must succeed before
 * anything is read from a zstdReader.
 */
#include "korvel/rules/provider/mrs.h"

#include <zstd.h>

#include <array>
#include <cstring>

#include "korvel/common/base/format.h"

namespace korvel::rules::provider {
namespace {

constexpr std::array<uint8_t, 4> kMagic{'M', 'R', 'S', 1};

// Reads the unpacked stream in order, never holding more than the caller keeps: skipped bytes are unpacked into
// a scratch buffer and dropped.
class zstdReader {
 public:
  // The input is not copied, so the bytes behind the span must outlive the reader. A failed
  // decoder creation shows up in Start; the destructor copes with it, as ZSTD_freeDStream accepts
  // null.
  explicit zstdReader(std::span<const uint8_t> in) : ds_(ZSTD_createDStream()), in_{in.data(), in.size(), 0} {}
  ~zstdReader() { ZSTD_freeDStream(ds_); }
  zstdReader(const zstdReader&) = delete;
  zstdReader& operator=(const zstdReader&) = delete;

  Error Start() {
    if (!ds_) return Error("zstd: cannot create decoder");
    size_t r = ZSTD_initDStream(ds_);
    if (ZSTD_isError(r)) return Error(Sprintf("zstd: %s", ZSTD_getErrorName(r)));
    return {};
  }

  // Exactly out.size() bytes: ErrEOF when the stream ends before the first, ErrUnexpectedEOF after it.
  Error ReadFull(std::span<uint8_t> out) {
    size_t got = 0;
    // read may deliver less than asked for, so the pieces are gathered until the buffer is full.
    while (got < out.size()) {
      auto n = read(out.subspan(got));
      if (!n) return n.error();
      if (*n == 0) return got == 0 ? ErrEOF() : ErrUnexpectedEOF();
      got += *n;
    }
    return {};
  }

  Error Skip(int64_t n) {
    std::array<uint8_t, 16384> scratch;
    while (n > 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(n, scratch.size()));
      auto got = read(std::span(scratch.data(), want));
      if (!got) return got.error();
      // Unlike ReadFull, an end before the first byte is also unexpected, because the header has
      // promised n bytes.
      if (*got == 0) return ErrUnexpectedEOF();
      n -= static_cast<int64_t>(*got);
    }
    return {};
  }

  // The rest of the stream.
  Result<std::vector<uint8_t>> ReadAll() {
    std::vector<uint8_t> out;
    for (;;) {
      size_t at = out.size();
      out.resize(at + 65536);
      auto n = read(std::span(out).subspan(at));
      if (!n) return Fail(n.error());
      // Cuts the buffer back to what arrived, so that the next round appends without a gap and the
      // final empty read leaves no padding.
      out.resize(at + *n);
      if (*n == 0) return out;
    }
  }

 private:
  // Up to out.size() bytes; 0 at the end of the stream. The total stays within kMaxMrsContent.
  Result<size_t> read(std::span<uint8_t> out) {
    if (out.empty()) return size_t{0};
    const int64_t room = kMaxMrsContent - total_;
    // At the limit one more byte is still requested. With total_ at 268435456, a stream that ends
    // there returns 0 and is accepted, while one further byte trips the check below.
    ZSTD_outBuffer ob{out.data(), std::min<size_t>(out.size(), static_cast<size_t>(std::max<int64_t>(room, 1))), 0};
    // The decoder can take input, such as a frame header, without giving output. Returning 0 then
    // would look like the end of the stream.
    while (ob.pos == 0) {
      if (in_.pos == in_.size && frameDone_) return size_t{0};
      size_t r = ZSTD_decompressStream(ds_, &ob, &in_);
      if (ZSTD_isError(r)) return Fail(Error(Sprintf("zstd: %s", ZSTD_getErrorName(r))));
      // 0 means a frame is fully decoded and flushed. If input remains, the next call starts on
      // another frame, so concatenated frames read as one stream.
      frameDone_ = r == 0;
      // Neither input taken nor output given: the decoder waits for input that is not there.
      if (ob.pos == 0 && in_.pos == in_.size && !frameDone_) return Fail(ErrUnexpectedEOF());
    }
    total_ += static_cast<int64_t>(ob.pos);
    if (total_ > kMaxMrsContent) return Fail(Error(Sprintf("MRS content exceeds %d bytes", kMaxMrsContent)));
    return ob.pos;
  }

  ZSTD_DStream* ds_;
  ZSTD_inBuffer in_;
  bool frameDone_ = true;
  int64_t total_ = 0;
};

// The first byte is the highest: six zeros, 1, 2 give 258. A set top bit gives a negative number,
// which the check on the extra length relies on.
int64_t bigEndian(const std::array<uint8_t, 8>& b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return static_cast<int64_t>(v);
}

void putBigEndian(std::vector<uint8_t>& out, int64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (i * 8)));
}

}  // namespace

Result<StrategyPtr> rulesMrsParse(std::span<const uint8_t> content, StrategyPtr strategy) {
  auto* mrs = dynamic_cast<mrsRuleStrategy*>(strategy.get());
  if (!mrs) return Fail("invalid format");
  zstdReader in(content);
  if (auto e = in.Start()) return Fail(e);
  std::array<uint8_t, 4> magic;
  if (auto e = in.ReadFull(magic)) return Fail(e);
  if (magic != kMagic) return Fail("invalid MrsMagic bytes");
  std::array<uint8_t, 1> behavior;
  if (auto e = in.ReadFull(behavior)) return Fail(e);
  if (behavior[0] != cp::Byte(mrs->Behavior())) return Fail("invalid behavior");
  std::array<uint8_t, 8> word;
  if (auto e = in.ReadFull(word)) return Fail(e);
  const int64_t count = bigEndian(word);
  if (auto e = in.ReadFull(word)) return Fail(e);
  const int64_t extra = bigEndian(word);
  // Skip would treat a negative length as nothing to do, so it has to be refused here.
  if (extra < 0) return Fail("length is invalid");
  if (auto e = in.Skip(extra)) return Fail(e);
  // The body's own counts are checked against what is there before anything is allocated for them.
  auto body = in.ReadAll();
  if (!body) return Fail(body.error());
  std::span<const uint8_t> rest(*body);
  if (auto e = mrs->FromMrs(rest, count)) return Fail(e);
  return strategy;
}

Result<std::vector<uint8_t>> MrsPlain(const ruleStrategy& s, int64_t extraLen) {
  auto* mrs = dynamic_cast<const mrsRuleStrategy*>(&s);
  if (!mrs) return Fail("invalid format");
  std::vector<uint8_t> out(kMagic.begin(), kMagic.end());
  out.push_back(cp::Byte(mrs->Behavior()));
  putBigEndian(out, mrs->Count());
  putBigEndian(out, extraLen);
  // The new bytes are zeros. The header takes 4 + 1 + 8 + 8 = 21 bytes, so with extraLen 3 the
  // body starts at offset 24.
  out.resize(out.size() + static_cast<size_t>(std::max<int64_t>(extraLen, 0)));
  if (auto e = mrs->WriteMrs([&](std::span<const uint8_t> b) {
        out.insert(out.end(), b.begin(), b.end());
        return Error();
      }))
    return Fail(e);
  return out;
}

Result<std::vector<uint8_t>> WriteMrs(const ruleStrategy& s) {
  auto plain = MrsPlain(s);
  if (!plain) return plain;
  // compressBound gives the worst-case size, so one call is enough; the buffer is then cut to the
  // n bytes used.
  std::vector<uint8_t> out(ZSTD_compressBound(plain->size()));
  size_t n = ZSTD_compress(out.data(), out.size(), plain->data(), plain->size(), 3);
  if (ZSTD_isError(n)) return Fail(Error(Sprintf("zstd: %s", ZSTD_getErrorName(n))));
  out.resize(n);
  return out;
}

}  // namespace korvel::rules::provider
