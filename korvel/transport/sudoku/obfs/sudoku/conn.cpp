/*
 * Carries bytes over a connection as table-chosen symbols mixed with padding, and turns them back.
 * A write encodes into a reused buffer and sends that buffer whole. A read decodes raw bytes
 * straight into the caller's buffer, parks any surplus in a pendingBuffer and drains it before
 * touching the connection again. Decoder state outlives a read, so a chunk may end anywhere, even
 * inside a symbol group. Writes on the two connection types are serialised by writeMu_, but reads
 * take no such lock, so only one Read may run at a time per connection.
 */
#include "korvel/transport/sudoku/obfs/sudoku/conn.h"

#include <algorithm>
#include <cstring>

namespace korvel::sudoku::obfs {

namespace {

constexpr size_t kConnRawSize = 32768;
constexpr size_t kPackedReaderSize = 65536;
constexpr size_t kPackedRawSize = 98304;
// One above the largest 32-bit draw, so a threshold of this size stands for padding at 100
// percent.
constexpr uint64_t kAlways = uint64_t(1) << 32;

// The 24 orders of four positions.
constexpr std::array<std::array<uint8_t, 4>, 24> kOrders = [] {
  std::array<std::array<uint8_t, 4>, 24> out{};
  std::array<uint8_t, 4> p{0, 1, 2, 3};
  size_t n = 0;
  do {
    // The array must start sorted: next_permutation returns false once it wraps back to sorted
    // order, which ends the loop after exactly 24 entries.
    out[n++] = p;
  } while (std::next_permutation(p.begin(), p.end()));
  return out;
}();

// Releases the lock at every exit of the coroutine, errors included. It must be built only after
// Lock has been awaited, and before the first early return.
struct unlocker {
  net::packet::AsyncMutex& mu;
  ~unlocker() { mu.Unlock(); }
};

std::span<const uint8_t> u8(std::span<const std::byte> b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}
std::span<uint8_t> u8(std::span<std::byte> b) { return {reinterpret_cast<uint8_t*>(b.data()), b.size()}; }

Error passCloseWrite(net::Conn& c) {
  auto e = c.CloseWrite();
  // A transport that can't half-close counts as success here; other errors reach the caller.
  if (e && e.Is(net::ErrCloseWriteUnsupported())) return Error();
  return e;
}

// One raw read: bytes the buffered reader already holds first, else the connection.
net::Task<Result<size_t>> readRawLimited(net::Conn& c, net::BufReader& r, std::span<uint8_t> buf) {
  // Bytes in the reader came off the wire earlier, so they must go first. They are returned alone,
  // even when fewer than asked for, so the call doesn't wait for the network while it holds data.
  if (r.Buffered() > 0) {
    auto un = r.Unread();
    size_t n = std::min(un.size(), buf.size());
    std::memcpy(buf.data(), un.data(), n);
    r.Consume(n);
    co_return n;
  }
  co_return co_await c.Read(std::as_writable_bytes(buf));
}

// Caps a raw read so that little of it decodes past the caller's room. With rawSize 32768, perByte
// 5 and room 1000 the limit is 5064; with room 8192 the whole buffer is used, as (32768 - 64) / 5
// is 6540. Dividing first keeps a huge room from overflowing the product.
size_t readLimit(size_t rawSize, size_t perByte, size_t room) {
  if (rawSize > 64 && (rawSize - 64) / perByte >= room) return perByte * room + 64;
  return rawSize;
}

}  // namespace

const Error& ErrMapMiss() {
  static const Error e("INVALID_SUDOKU_MAP_MISS");
  return e;
}

void pendingBuffer::ensureAppendCapacity(size_t n) {
  // Slides the unread bytes to the front only when the tail lacks space and something has been
  // consumed. With off at 0 there is nothing to reclaim and the vector grows by itself.
  if (off > 0 && data.capacity() - data.size() < n) {
    data.erase(data.begin(), data.begin() + std::ptrdiff_t(off));
    off = 0;
  }
}

size_t pendingBuffer::take(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), available());
  std::memcpy(out.data(), data.data() + off, n);
  off += n;
  // Resetting a drained buffer lets later appends start at the front again without moving bytes.
  if (off == data.size()) reset();
  return n;
}

void encodeSudokuPayloadNoPadding(Bytes& out, const Table& t, sudokuRand& r, std::span<const uint8_t> data) {
  out.reserve(out.size() + 4 * data.size());
  for (uint8_t b : data) {
    const auto& sets = t.EncodeTable[b];
    const auto& hs = sets[size_t(r.Intn(int(sets.size())))];
    // The four hints go out in a random order, while the table stores a set under one key only.
    // Decoding therefore relies on hintSetKey giving the same key for all 24 orders.
    const auto& order = kOrders[size_t(r.Intn(24))];
    for (uint8_t p : order) out.push_back(hs[p]);
  }
}

void encodeSudokuPayload(Bytes& out, const Table& t, sudokuRand& r, uint64_t threshold,
                         std::span<const uint8_t> data) {
  // Returns before the closing padding decision, so an empty payload adds nothing to the wire.
  if (data.empty()) return;
  if (threshold == 0) return encodeSudokuPayloadNoPadding(out, t, r, data);
  const auto& pool = t.PaddingPool;
  auto pad = [&] { out.push_back(pool[size_t(r.Intn(int(pool.size())))]); };
  out.reserve(out.size() + 6 * data.size() + 1);
  const bool always = threshold >= kAlways;
  auto decide = [&] { return always || r.Uint32() < threshold; };
  // Each byte has five padding decisions, one before the byte and one before each hint, and a last
  // one follows the whole payload. At 100 percent two bytes therefore become 2 * 9 + 1 = 19 wire
  // bytes.
  for (uint8_t b : data) {
    if (decide()) pad();
    const auto& sets = t.EncodeTable[b];
    const auto& hs = sets[size_t(r.Intn(int(sets.size())))];
    const auto& order = kOrders[size_t(r.Intn(24))];
    for (uint8_t p : order) {
      if (decide()) pad();
      out.push_back(hs[p]);
    }
  }
  if (decide()) pad();
}

Result<size_t> hintDecoder::decode(const Table& t, std::span<const uint8_t> raw, std::span<uint8_t> out,
                                   size_t pos, pendingBuffer& pending) {
  if (failed) return Fail(ErrMapMiss());
  const auto& l = t.layout();
  size_t j = 0, n = raw.size();
  while (j < n) {
    // Fast path for four adjacent hints. It needs an empty hintBuf, or it would cut across a set
    // begun earlier, and room in out, as it never writes to pending.
    if (hintCount == 0 && pos < out.size() && j + 4 <= n && l.isHint(raw[j]) && l.isHint(raw[j + 1]) &&
        l.isHint(raw[j + 2]) && l.isHint(raw[j + 3])) {
      int v = t.DecodeMap.find(hintSetKey(raw[j], raw[j + 1], raw[j + 2], raw[j + 3]));
      if (v < 0) {
        // The pure form has no marker to realign on, so after a miss the borders between sets are
        // unknown. The flag makes later calls fail as well.
        failed = true;
        return Fail(ErrMapMiss());
      }
      out[pos++] = uint8_t(v);
      j += 4;
      continue;
    }
    uint8_t b = raw[j++];
    // A non-hint byte is padding and may fall inside a set. If a chunk ends after two hints,
    // hintCount stays 2 and the next chunk completes the set.
    if (!l.isHint(b)) continue;
    hintBuf[size_t(hintCount++)] = b;
    if (hintCount < 4) continue;
    int v = t.DecodeMap.find(hintSetKey(hintBuf[0], hintBuf[1], hintBuf[2], hintBuf[3]));
    if (v < 0) {
      failed = true;
      return Fail(ErrMapMiss());
    }
    hintCount = 0;
    pos = appendDecodedByte(out, pos, pending, uint8_t(v));
  }
  return pos;
}

packedEncoder::packedEncoder(const Table& t, sudokuRand r, uint64_t threshold)
    : rng(r), paddingThreshold(threshold), padMarker(t.layout().padMarker) {
  for (uint8_t b : t.PaddingPool) {
    // The marker must not serve as padding, because the decoder would drop the bits it holds on
    // seeing it. The ASCII pool of 32 bytes keeps 31 here.
    if (b != padMarker) padPool.push_back(b);
  }
}

void packedEncoder::maybeAppendPackedPadding(Bytes& out) {
  if (paddingThreshold != 0 && rng.Uint32() < paddingThreshold) {
    // Scales a 32-bit draw to an index below the pool size: a draw of 0x80000000 with 31 entries
    // gives 15.
    out.push_back(padPool[size_t((uint64_t(rng.Uint32()) * padPool.size()) >> 32)]);
  }
}

void packedEncoder::appendPackedGroup(Bytes& out, const byteLayout& l, uint8_t g) {
  maybeAppendPackedPadding(out);
  // The mask matters, since push hands over values that can still carry older bits above the low
  // six.
  out.push_back(l.encodeGroup[g & 0x3F]);
}

// Adds eight bits and emits groups from the top. From an empty buffer 0xAB gives group 0x2A and
// leaves the bits 11; a following 0xCD gives 0x3C and leaves four bits. Three bytes make exactly
// four groups.
void packedEncoder::push(Bytes& out, const byteLayout& l, uint8_t b) {
  bitBuf = bitBuf << 8 | b;
  bitCount += 8;
  while (bitCount >= 6) {
    bitCount -= 6;
    appendPackedGroup(out, l, uint8_t(bitBuf >> bitCount));
  }
  bitBuf &= (uint64_t(1) << bitCount) - 1;
}

void packedEncoder::finishBits(Bytes& out, const byteLayout& l) {
  if (bitCount == 0) return;
  // Fills the last group with zero bits on the right. For a single byte 0xAB the groups are 0x2A
  // and 0x30. The decoder is then left with four zero bits, which the marker tells it to drop;
  // without it they would shift the next write.
  appendPackedGroup(out, l, uint8_t((bitBuf << (6 - bitCount)) & 0x3F));
  bitBuf = 0;
  bitCount = 0;
  out.push_back(padMarker);
}

void packedEncoder::write(Bytes& out, const byteLayout& l, std::span<const uint8_t> data) {
  size_t n = data.size();
  out.reserve(out.size() + (paddingThreshold ? 3 * n / 2 + 32 : (n + 2) / 3 * 4 + 32));
  // A protected prefix of forced padding hides the exact start of the groups.
  int forced = rng.Intn(2) + 1;
  for (int k = 0; k < forced; ++k) out.push_back(getPaddingByte());
  // The first 14 bytes get a padding byte after every one or two data bytes, whatever the
  // threshold is. This needs a non-empty padPool, which PackedConn checks before calling.
  int gap = rng.Intn(2) + 1, counter = 0;
  size_t i = 0;
  for (size_t head = std::min<size_t>(n, 14); i < head; ++i) {
    push(out, l, data[i]);
    if (++counter == gap) {
      out.push_back(getPaddingByte());
      gap = rng.Intn(2) + 1;
      counter = 0;
    }
  }
  // Brings the stream back to a group border, which the direct triples below require. Fourteen
  // bytes are 112 bits, leaving four over, so one more byte makes twelve and empties the buffer.
  for (; i < n && bitCount != 0; ++i) push(out, l, data[i]);
  auto triple = [&](const uint8_t* p) {
    appendPackedGroup(out, l, uint8_t(p[0] >> 2));
    appendPackedGroup(out, l, uint8_t((p[0] & 0x03) << 4 | p[1] >> 4));
    appendPackedGroup(out, l, uint8_t((p[1] & 0x0F) << 2 | p[2] >> 6));
    appendPackedGroup(out, l, uint8_t(p[2] & 0x3F));
  };
  // Gives the same output as the loop of three below; it only handles four triples per round.
  for (; n - i >= 12; i += 12) {
    for (size_t k = 0; k < 12; k += 3) triple(&data[i + k]);
  }
  for (; n - i >= 3; i += 3) triple(&data[i]);
  // One or two bytes can remain; they go through the bit buffer, and finishBits closes the partial
  // group.
  for (; i < n; ++i) push(out, l, data[i]);
  finishBits(out, l);
  maybeAppendPackedPadding(out);
}

// Since write ends its own partial group, a flush after it adds at most one padding byte and often
// nothing.
void packedEncoder::flush(Bytes& out, const byteLayout& l) {
  finishBits(out, l);
  maybeAppendPackedPadding(out);
}

Result<size_t> packedDecoder::decode(const Table& t, std::span<const uint8_t> raw, std::span<uint8_t> out,
                                     size_t pos, pendingBuffer& pending) {
  if (failed) return Fail(ErrMapMiss());
  const auto& l = t.layout();
  const uint8_t marker = l.padMarker;
  size_t j = 0, n = raw.size();
  while (j < n) {
    // Fast path for four adjacent groups, taken only on a byte border and with room for three
    // bytes. Groups 19, 22, 5 and 46 give 0x4D, 0x61 and 0x6E.
    if (readBits == 0 && out.size() >= pos + 3 && j + 4 <= n && l.isHint(raw[j]) && l.isHint(raw[j + 1]) &&
        l.isHint(raw[j + 2]) && l.isHint(raw[j + 3])) {
      uint32_t g0 = l.decodeGroup[raw[j]], g1 = l.decodeGroup[raw[j + 1]], g2 = l.decodeGroup[raw[j + 2]],
               g3 = l.decodeGroup[raw[j + 3]];
      out[pos++] = uint8_t(g0 << 2 | g1 >> 4);
      out[pos++] = uint8_t((g1 << 4 | g2 >> 2) & 0xFF);
      out[pos++] = uint8_t((g2 << 6 | g3) & 0xFF);
      j += 4;
      continue;
    }
    uint8_t b = raw[j++];
    if (l.isHint(b)) {
      auto [g, ok] = l.decodePackedGroup(b);
      if (!ok) {
        failed = true;
        return Fail(ErrMapMiss());
      }
      readBitBuf = readBitBuf << 6 | g;
      readBits += 6;
      // At most six bits are held before a group arrives, so one group completes at most one byte,
      // and the mask keeps just the bits not yet delivered.
      if (readBits >= 8) {
        readBits -= 8;
        pos = appendDecodedByte(out, pos, pending, uint8_t(readBitBuf >> readBits));
        readBitBuf &= (uint64_t(1) << readBits) - 1;
      }
    } else if (b == marker) {
      // Only the marker clears partial bits. Other non-hint bytes fall through as padding and may
      // stand between any two groups.
      readBitBuf = 0;
      readBits = 0;
    }
  }
  return pos;
}

// ---- Conn ----

Conn::Conn(net::ConnPtr c, TablePtr table, int paddingMin, int paddingMax, bool record)
    : c_(std::move(c)), table_(std::move(table)), reader_(c_, kConnRawSize), rawBuf_(kConnRawSize),
      rng_(newSeededRand()) {
  // Drawn once, so the padding rate stays the same for the life of the connection.
  paddingThreshold_ = pickPaddingThreshold(&rng_, paddingMin, paddingMax);
  writeBuf_.reserve(4096);
  if (record) recording_.store(true);
}

Error Conn::CloseWrite() { return passCloseWrite(*c_); }

void Conn::StopRecording() {
  std::lock_guard lk(recordLock_);
  recording_.store(false);
  // Swapping with an empty vector gives the memory back, which clear would not do.
  Bytes().swap(recorder_);
}

// The lock covers the recorder, not the reader. Call it while no Read is running, since a Read
// takes bytes out of the reader before it records them.
Bytes Conn::GetBufferedAndRecorded() {
  std::lock_guard lk(recordLock_);
  Bytes out = recorder_;
  auto un = reader_.Unread();
  auto p = reinterpret_cast<const uint8_t*>(un.data());
  out.insert(out.end(), p, p + un.size());
  return out;
}

net::Task<Result<size_t>> Conn::Write(std::span<const std::byte> buf) {
  if (buf.empty()) co_return size_t(0);
  if (!c_ || !table_) co_return Fail(ErrClosedPipe());
  co_await writeMu_.Lock();
  unlocker u{writeMu_};
  // The buffer and the random state are shared by all writers, so both are touched only under the
  // lock, which is held until the last byte is sent.
  writeBuf_.clear();
  encodeSudokuPayload(writeBuf_, *table_, rng_, paddingThreshold_, u8(buf));
  if (auto e = co_await net::WriteFull(*c_, writeBuf_)) co_return Fail(e);
  // Reports the plain bytes taken, not the longer wire length.
  co_return buf.size();
}

net::Task<Result<size_t>> Conn::Read(std::span<std::byte> bytes) {
  if (bytes.empty()) co_return size_t(0);
  if (!c_ || !table_) co_return Fail(ErrClosedPipe());
  auto buf = u8(bytes);
  if (decoder_.failed) co_return Fail(ErrMapMiss());
  // Leftovers go out first to keep the order, and the call returns without waiting for the
  // network.
  if (pendingData_.available() > 0) co_return pendingData_.take(buf);
  size_t i = 0;
  Error readErr;
  // A chunk may hold only padding or part of a set, so the loop reads on until at least one byte
  // is decoded or the connection fails.
  for (;;) {
    size_t limit = readLimit(rawBuf_.size(), 5, buf.size() - i);
    auto r = co_await readRawLimited(*c_, reader_, std::span(rawBuf_).first(limit));
    if (!r) {
      readErr = r.error();
      break;
    }
    auto raw = std::span<const uint8_t>(rawBuf_).first(*r);
    // Recording comes before decoding, so a chunk that fails to decode is still in the record.
    if (!raw.empty() && recording_.load()) {
      std::lock_guard lk(recordLock_);
      // Checked again under the lock, because StopRecording may have emptied the recorder since
      // the first test.
      if (recording_.load()) recorder_.insert(recorder_.end(), raw.begin(), raw.end());
    }
    auto pos = decoder_.decode(*table_, raw, buf, i, pendingData_);
    if (!pos) co_return Fail(pos.error());
    i = *pos;
    if (i > 0) co_return i;
  }
  if (i > 0) co_return i;
  if (pendingData_.available() > 0) co_return pendingData_.take(buf);
  co_return Fail(readErr);
}

// ---- PackedConn ----

PackedConn::PackedConn(net::ConnPtr c, TablePtr downlink, int paddingMin, int paddingMax)
    : c_(std::move(c)), table_(std::move(downlink)), reader_(c_, kPackedReaderSize), rawBuf_(kPackedRawSize),
      encoder_(*table_, newSeededRand(), 0) {
  // The threshold comes from the encoder's own generator, so it can be set only after the encoder
  // exists. The table must not be null, as building the encoder reads its layout.
  encoder_.paddingThreshold = pickPaddingThreshold(&encoder_.rng, paddingMin, paddingMax);
  writeBuf_.reserve(4096);
}

Error PackedConn::CloseWrite() { return passCloseWrite(*c_); }

net::Task<Result<size_t>> PackedConn::Write(std::span<const std::byte> buf) {
  if (buf.empty()) co_return size_t(0);
  if (!c_ || !table_ || encoder_.padPool.empty()) co_return Fail(ErrClosedPipe());
  co_await writeMu_.Lock();
  unlocker u{writeMu_};
  writeBuf_.clear();
  encoder_.write(writeBuf_, table_->layout(), u8(buf));
  if (auto e = co_await net::WriteFull(*c_, writeBuf_)) co_return Fail(e);
  co_return buf.size();
}

net::Task<Error> PackedConn::Flush() {
  if (!c_ || !table_ || encoder_.padPool.empty()) co_return ErrClosedPipe();
  // Takes the same lock as Write, so a flush can't land in the middle of another write's groups.
  co_await writeMu_.Lock();
  unlocker u{writeMu_};
  writeBuf_.clear();
  encoder_.flush(writeBuf_, table_->layout());
  if (writeBuf_.empty()) co_return Error();
  co_return co_await net::WriteFull(*c_, writeBuf_);
}

net::Task<Result<size_t>> PackedConn::Read(std::span<std::byte> bytes) {
  if (bytes.empty()) co_return size_t(0);
  if (!c_ || !table_) co_return Fail(ErrClosedPipe());
  auto buf = u8(bytes);
  if (decoder_.failed) co_return Fail(ErrMapMiss());
  if (pendingData_.available() > 0) co_return pendingData_.take(buf);
  size_t i = 0;
  for (;;) {
    size_t limit = readLimit(rawBuf_.size(), 2, buf.size() - i);
    auto r = co_await readRawLimited(*c_, reader_, std::span(rawBuf_).first(limit));
    if (!r) {
      // At the end of the stream no further group can complete the held bits, so they are dropped.
      if (r.error().Is(ErrEOF())) {
        decoder_.readBitBuf = 0;
        decoder_.readBits = 0;
      }
      if (i > 0) co_return i;
      if (pendingData_.available() > 0) co_return pendingData_.take(buf);
      co_return Fail(r.error());
    }
    auto pos = decoder_.decode(*table_, std::span<const uint8_t>(rawBuf_).first(*r), buf, i, pendingData_);
    if (!pos) co_return Fail(pos.error());
    i = *pos;
    if (i > 0) co_return i;
  }
}

// ---- downlink writers ----

sudokuDataWriter::sudokuDataWriter(net::ConnPtr w, TablePtr downlink, int paddingMin, int paddingMax)
    : writer_(std::move(w)), table_(std::move(downlink)), rng_(newSeededRand()) {
  paddingThreshold_ = pickPaddingThreshold(&rng_, paddingMin, paddingMax);
  writeBuf_.reserve(4096);
}

// Uses its buffer and random state without locking; DownlinkWriter::Write holds its lock around
// this call.
net::Task<Result<size_t>> sudokuDataWriter::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  if (!writer_ || !table_) co_return Fail(ErrClosedPipe());
  writeBuf_.clear();
  encodeSudokuPayload(writeBuf_, *table_, rng_, paddingThreshold_, b);
  if (auto e = co_await net::WriteFull(*writer_, writeBuf_)) co_return Fail(e);
  co_return b.size();
}

namespace {
// Lets a DownlinkWriter drive a PackedConn. Two locks nest here, the DownlinkWriter's outside and
// the connection's inside; the inner one also keeps out a Flush called directly.
class packedDataWriter final : public downlinkDataWriter {
 public:
  explicit packedDataWriter(std::shared_ptr<PackedConn> c) : c_(std::move(c)) {}
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override { return c_->Write(std::as_bytes(b)); }

 private:
  std::shared_ptr<PackedConn> c_;
};
}  // namespace

net::Task<Result<size_t>> DownlinkWriter::Write(std::span<const uint8_t> b) {
  if (!dataWriter_) co_return Fail(ErrClosedPipe());
  if (b.empty()) co_return size_t(0);
  co_await writeMu_.Lock();
  unlocker u{writeMu_};
  co_return co_await dataWriter_->Write(b);
}

std::shared_ptr<DownlinkWriter> NewDownlinkWriter(net::ConnPtr w, TablePtr downlink, int paddingMin,
                                                  int paddingMax) {
  return std::make_shared<DownlinkWriter>(
      std::make_unique<sudokuDataWriter>(std::move(w), std::move(downlink), paddingMin, paddingMax));
}

std::pair<std::shared_ptr<DownlinkWriter>, std::vector<FlushFunc>> NewServerDownlinkWriter(
    net::ConnPtr c, TablePtr downlink, int paddingMin, int paddingMax, bool pure) {
  // The pure form holds no bits between writes, so its flush list is empty.
  if (pure) return {NewDownlinkWriter(std::move(c), std::move(downlink), paddingMin, paddingMax), {}};
  auto pc = std::make_shared<PackedConn>(std::move(c), std::move(downlink), paddingMin, paddingMax);
  // The captured pointer keeps the connection alive for as long as the flush function exists, even
  // after the writer is gone.
  std::vector<FlushFunc> flushes{[pc]() { return pc->Flush(); }};
  return {std::make_shared<DownlinkWriter>(std::make_unique<packedDataWriter>(pc)), std::move(flushes)};
}

}  // namespace korvel::sudoku::obfs
