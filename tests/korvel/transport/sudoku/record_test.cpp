/*
 * Checks the encrypted record layer at two levels. The lower one drives recordSender and
 * recordReceiver directly with chosen epochs and sequence numbers, which makes replay, jump and
 * rotation rules exact; the upper one goes through RecordConn over in-memory connections and a
 * real pipe. On the wire a record is a two-byte length, a 12-byte header of epoch and sequence,
 * the ciphertext and a 16-byte tag. The receiver takes its position from the first record that
 * authenticates and from then on accepts only the next sequence number or a slightly later epoch.
 */
#include <gtest/gtest.h>

#include "korvel/common/net/deadline/pipe.h"
#include "korvel/transport/sudoku/crypto/keys.h"
#include "korvel/transport/sudoku/crypto/record.h"
#include "korvel/transport/sudoku/obfs/sudoku/conn.h"
#include "tests/korvel/transport/sudoku/mem_conn.h"

using namespace korvel::sudoku::crypto;
using namespace sudokutest;

namespace {

// One key has exactly the minimum of 32 bytes and the other is longer, which is also allowed. They
// differ so that mixing up the two directions would fail.
const Bytes kKeyA(32, 0xA1), kKeyB(40, 0xB2);

// The records of a wire capture: the L bytes after each length.
std::vector<Bytes> records(const Bytes& wire) {
  // Expects a capture that ends on a record boundary, since L is not compared with the bytes left.
  std::vector<Bytes> out;
  for (size_t i = 0; i + 2 <= wire.size();) {
    size_t L = size_t(wire[i]) << 8 | wire[i + 1];
    out.emplace_back(wire.begin() + std::ptrdiff_t(i + 2), wire.begin() + std::ptrdiff_t(i + 2 + L));
    i += 2 + L;
  }
  return out;
}

// Puts back the length prefix that sealOne strips. The body must fit a 16-bit length.
Bytes frame(const Bytes& body) {
  Bytes out{uint8_t(body.size() >> 8), uint8_t(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Fixes the starting position that a RecordConn would pick at random, so that error texts can be
// compared exactly.
recordSender sender(const std::string& method, uint32_t epoch, uint64_t seq) {
  recordSender s;
  s.method = method;
  s.base = kKeyA;
  s.epoch = epoch;
  s.seq = seq;
  return s;
}

// Shares kKeyA with sender and has no position yet, so its first genuine record may carry any
// epoch and sequence.
recordReceiver receiver(const std::string& method) {
  recordReceiver r;
  r.method = method;
  r.base = kKeyA;
  return r;
}

Bytes sealOne(recordSender& s, const Bytes& plain) {
  Bytes out;
  EXPECT_FALSE(s.seal(plain, out));
  // Drops the length prefix, because open takes only what follows it. Each call also moves the
  // sender on by one sequence number.
  return Bytes(out.begin() + 2, out.end());
}

std::shared_ptr<RecordConn> conn(korvel::net::ConnPtr c, const std::string& method, const Bytes& send,
                                 const Bytes& recv) {
  auto r = RecordConn::New(std::move(c), method, send, recv);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : nullptr;
}

}  // namespace

TEST(SudokuRecord, RoundTripsAndCutsAtTheLargestRecord) {
  for (const char* method : {"aes-128-gcm", "chacha20-poly1305", ""}) {
    auto sink = std::make_shared<memConn>();
    auto w = conn(sink, method, kKeyA, kKeyB);
    // 65507 plus the 12-byte header and 16-byte tag is 65535, the most a 16-bit length can hold.
    // One byte more has to spill into a second record.
    Bytes big = randomBytes(65507, 1), bigger = randomBytes(65508, 2);
    ASSERT_EQ(await(w->Write(bytesOf(big))).value(), big.size());
    auto recs = records(sink->written());
    ASSERT_EQ(recs.size(), 1u) << method;
    EXPECT_EQ(recs[0].size(), 65535u);
    ASSERT_EQ(await(w->Write(bytesOf(bigger))).value(), bigger.size());
    recs = records(sink->written());
    // The sink keeps everything, so this is one record from the first write and two from the
    // second, the last holding a single byte of plaintext.
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[2].size(), 12u + 1 + 16);
    EXPECT_EQ(await(w->Write({})).value(), 0u);
    // An empty write returns 0 and sends no record.
    EXPECT_EQ(records(sink->written()).size(), 3u);

    // The peer reads with the keys swapped, in small pieces.
    auto r = conn(std::make_shared<memConn>(sink->written()), method, kKeyB, kKeyA);
    auto [got, err] = readAll(*r, 1000);
    Bytes want = big;
    want.insert(want.end(), bigger.begin(), bigger.end());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(err.Is(korvel::ErrEOF())) << err.Text();
  }
}

TEST(SudokuRecord, StartsAtRandomPositionsInTheLowerEpochHalf) {
  auto s1 = std::make_shared<memConn>(), s2 = std::make_shared<memConn>();
  auto a = conn(s1, "aes-128-gcm", kKeyA, kKeyA), b = conn(s2, "aes-128-gcm", kKeyA, kKeyA);
  await(a->Write(bytesOf(std::string("x"))));
  await(b->Write(bytesOf(std::string("x"))));
  auto ra = records(s1->written())[0], rb = records(s2->written())[0];
  // Both connections use the same key, so equal headers would mean a repeated nonce; random
  // starting positions keep them apart.
  EXPECT_NE(Bytes(ra.begin(), ra.begin() + 12), Bytes(rb.begin(), rb.begin() + 12));
  for (const auto& r : {ra, rb}) {
    uint32_t epoch = uint32_t(r[0]) << 24 | uint32_t(r[1]) << 16 | uint32_t(r[2]) << 8 | r[3];
    EXPECT_GE(epoch, 1u);
    // Starting below 0x80000000 leaves at least half of the epoch range before a wrap, which the
    // peer would refuse as a replay.
    EXPECT_LT(epoch, 0x80000000u);
  }
}

TEST(SudokuRecord, RefusesReplaysOldEpochsAndFarJumps) {
  const std::string m = "chacha20-poly1305";
  auto s = sender(m, 100, 5000);
  Bytes r1 = sealOne(s, {1}), r2 = sealOne(s, {2});
  Bytes plain;
  {
    auto rx = receiver(m);
    ASSERT_FALSE(rx.open(r1, plain));
    // A refused replay does not disturb the receiver: it still wants 5001, which is what r2
    // carries.
    EXPECT_EQ(rx.open(r1, plain).Text(), "out of order: epoch=100 got=5000 want=5001");
    ASSERT_FALSE(rx.open(r2, plain));
    EXPECT_EQ(plain, Bytes{2});
  }
  {
    auto rx = receiver(m);
    ASSERT_FALSE(rx.open(r1, plain));
    auto older = sender(m, 99, 1);
    EXPECT_EQ(rx.open(sealOne(older, {3}), plain).Text(), "replayed epoch: got 99 want >=100");
    // Nine epochs ahead is refused before any decryption is tried: the body is garbage.
    Bytes forged = {0, 0, 0, 109, 0, 0, 0, 0, 0, 0, 0, 1};
    // At 40 bytes the record is longer than header and tag together, so its size cannot be the
    // reason for the refusal.
    forged.resize(40, 0xEE);
    EXPECT_EQ(rx.open(forged, plain).Text(), "epoch jump too large: got=9 want<=8");
    // Eight ahead, any sequence: accepted.
    auto ahead = sender(m, 108, 777);
    EXPECT_FALSE(rx.open(sealOne(ahead, {4}), plain));
    EXPECT_EQ(rx.epoch, 108u);
    // A new epoch brings its own sequence number: the record had 777, so 778 is expected next.
    EXPECT_EQ(rx.seq, 778u);
  }
  {
    // A wrap from 0xFFFFFFFF to 0 reads as a replay.
    auto top = sender(m, 0xFFFFFFFF, 1), wrapped = sender(m, 0, 1);
    auto rx = receiver(m);
    ASSERT_FALSE(rx.open(sealOne(top, {5}), plain));
    EXPECT_EQ(rx.open(sealOne(wrapped, {6}), plain).Text(), "replayed epoch: got 0 want >=4294967295");
  }
}

TEST(SudokuRecord, AFlippedBitFailsAndTheNextGenuineRecordIsAccepted) {
  for (const char* m : {"aes-128-gcm", "chacha20-poly1305"}) {
    auto s = sender(m, 7, 70);
    Bytes r1 = sealOne(s, randomBytes(300, 3)), r2 = sealOne(s, randomBytes(300, 4));
    Bytes bad = r1;
    // Offset 40 lies past the 12-byte header, so the damage is in the ciphertext and the epoch and
    // sequence still read correctly.
    bad[40] ^= 0x01;
    auto rx = receiver(m);
    Bytes plain;
    auto err = rx.open(bad, plain);
    EXPECT_EQ(err.Text(), "decryption failed: epoch=7 seq=70: cipher: message authentication failed");
    // The position is taken over only after a record authenticates. If a damaged one could set it,
    // the genuine r1 would then be refused as out of order.
    EXPECT_FALSE(rx.initialized);
    EXPECT_FALSE(rx.open(r1, plain));
    EXPECT_FALSE(rx.open(r2, plain));
    EXPECT_EQ(plain, randomBytes(300, 4));
  }
}

TEST(SudokuRecord, RotatesTheEpochAfter32MiB) {
  const std::string m = "aes-128-gcm";
  auto s = sender(m, 40, 9);
  auto rx = receiver(m);
  Bytes chunk = randomBytes(s.maxPlaintext(), 5), plain, rec;
  int64_t sent = 0;
  uint32_t epoch = 40;
  int records = 0;
  while (s.epoch == 40) {
    // seal appends to its output, so the buffer has to be emptied each time.
    rec.clear();
    ASSERT_FALSE(s.seal(chunk, rec));
    ASSERT_FALSE(rx.open(std::span(rec).subspan(2), plain));
    // Sealing does not rotate by itself; the plaintext size is reported afterwards, and the epoch
    // moves once the total reaches the limit.
    ASSERT_FALSE(s.maybeBumpSendEpochLocked(chunk.size()));
    sent += int64_t(chunk.size());
    ++records;
  }
  EXPECT_GE(sent, kEpochBytes);
  EXPECT_LT(sent - int64_t(chunk.size()), kEpochBytes);
  // 32 MiB is 33554432 bytes. 512 records of 65507 bytes carry 33539584, just short of it, so the
  // 513th triggers the change.
  EXPECT_EQ(records, 513);
  uint64_t seq = s.seq;
  rec.clear();
  ASSERT_FALSE(s.seal(Bytes{1, 2, 3}, rec));
  // Skips the two length bytes and reads the lowest byte of the big-endian epoch, which goes from
  // 40 to 41.
  EXPECT_EQ(rec[2 + 3], epoch + 1);
  ASSERT_FALSE(rx.open(std::span(rec).subspan(2), plain));
  EXPECT_EQ(rx.epoch, epoch + 1);
  EXPECT_EQ(rx.seq, seq + 1);
}

TEST(SudokuRecord, KeysMethodsAndEmptyRecords) {
  auto sink = std::make_shared<memConn>();
  auto e = RecordConn::New(sink, "aes-128-gcm", Bytes(31, 1), kKeyA);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "invalid send base key: need at least 32 bytes, got 31");
  e = RecordConn::New(sink, "aes-128-gcm", kKeyA, Bytes(5, 1));
  EXPECT_EQ(e.error().Text(), "invalid recv base key: need at least 32 bytes, got 5");
  EXPECT_EQ(RecordConn::New(nullptr, "", kKeyA, kKeyA).error().Text(), "nil conn");

  // "none" passes bytes through and takes keys of any length.
  auto none = conn(sink, "none", Bytes(1, 1), {});
  await(none->Write(bytesOf(std::string("plain"))));
  EXPECT_EQ(sink->written(), (Bytes{'p', 'l', 'a', 'i', 'n'}));

  auto odd = conn(std::make_shared<memConn>(), "aes-256-xyz", kKeyA, kKeyA);
  // An unknown cipher name does not stop the connection from being created; the error appears on
  // the first write.
  EXPECT_EQ(await(odd->Write(bytesOf(std::string("x")))).error().Text(), "unsupported cipher: aes-256-xyz");

  // An empty record is skipped: the read goes on to the next one instead of ending the stream.
  auto s = sender("chacha20-poly1305", 3, 3);
  Bytes wire = frame(sealOne(s, {}));
  Bytes second = frame(sealOne(s, {9, 9}));
  wire.insert(wire.end(), second.begin(), second.end());
  auto r = RecordConn::New(std::make_shared<memConn>(wire), "chacha20-poly1305", kKeyB, kKeyA);
  ASSERT_TRUE(r.has_value());
  auto [got, err] = readAll(**r, 64);
  EXPECT_EQ(got, (Bytes{9, 9}));
  EXPECT_TRUE(err.Is(korvel::ErrEOF()));

  // A length of 11 cannot even cover the header, so it is refused from the prefix alone, without
  // waiting for a body.
  auto shortFrame = RecordConn::New(std::make_shared<memConn>(Bytes{0, 11}), "", kKeyA, kKeyA);
  EXPECT_EQ(readAll(**shortFrame, 8).second.Text(), "frame too short");
}

namespace {
// The arguments are taken by value so that the coroutine owns them across its suspensions. The
// first write finishes before the keys change, and closing at the end lets the reader's loop stop.
korvel::net::Task<korvel::Error> writeThenRekey(std::shared_ptr<RecordConn> c, Bytes first, Bytes second,
                                                Bytes send, Bytes recv) {
  auto r = co_await c->Write(bytesOf(first));
  if (!r) co_return r.error();
  if (auto e = co_await c->Rekey(send, recv)) co_return e;
  r = co_await c->Write(bytesOf(second));
  if (!r) co_return r.error();
  co_return c->Close();
}
}  // namespace

TEST(SudokuRecord, RekeysOverASudokuStreamOnTheKernelPipe) {
  auto t = *korvel::sudoku::obfs::NewTableWithCustom("record-key", "entropy", "");
  auto [a, b] = korvel::net::deadline::Pipe();
  auto wa = std::make_shared<korvel::sudoku::obfs::Conn>(a, t, 10, 20, false);
  auto wb = std::make_shared<korvel::sudoku::obfs::Conn>(b, t, 0, 0, false);
  Bytes k2(32, 0x33);
  // The receive key of one end is the send key of the other.
  auto ra = conn(wa, "aes-128-gcm", kKeyA, kKeyB), rb = conn(wb, "aes-128-gcm", kKeyB, kKeyA);
  Bytes first = randomBytes(3000, 7), second = randomBytes(2000, 8);
  // The writer runs alongside this thread, which has to drain the pipe for it.
  auto sending = testsupport::start(writeThenRekey(ra, first, second, k2, k2));
  // Reads exactly the first message and no further, because the next record is sealed under the
  // new keys and must not be opened before this side has called Rekey.
  Bytes got(first.size());
  std::vector<std::byte> buf(first.size());
  size_t n = 0;
  while (n < first.size()) n += await(rb->Read(std::span(buf).subspan(n))).value();
  EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(buf.data()), reinterpret_cast<uint8_t*>(buf.data()) + n), first);
  ASSERT_FALSE(await(rb->Rekey(k2, k2)));
  auto [rest, err] = readAll(*rb, 512);
  // Collected only after the stream has been drained, so the writer is never waited for while its
  // bytes still lack a reader.
  EXPECT_FALSE(sending.get());
  EXPECT_EQ(rest, second);
}

TEST(SudokuKeys, RecoverPublicKey) {
  // The encoding of the curve's base point, which is the public key of scalar 1.
  const std::string base = "5866666666666666666666666666666666666666666666666666666666666666";
  // Serves both as the scalar 1 and as the encoding of the identity point, whose y is 1.
  const std::string one = "01" + std::string(62, '0');
  EXPECT_EQ(EncodePoint(RecoverPublicKey(one).value()), base);
  EXPECT_EQ(EncodePoint(RecoverPublicKey("01" + std::string(62, '0')).value()), base);

  // l - 1 and l, little-endian hex.
  const std::string lMinus1 = "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  const std::string l = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  auto scalar = [](int v) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", v);
    return std::string(b) + std::string(62, '0');
  };
  // Split halves give the point of their sum, also across l.
  EXPECT_EQ(RecoverPublicKey(scalar(5) + scalar(7)).value(), RecoverPublicKey(scalar(12)).value());
  // l - 1 plus 2 is l + 1, which reduces to 1 and gives the base point again.
  EXPECT_EQ(EncodePoint(RecoverPublicKey(lMinus1 + scalar(2)).value()), base);
  // A sum of 0 is the identity.
  EXPECT_EQ(EncodePoint(RecoverPublicKey(lMinus1 + scalar(1)).value()), one);
  // The largest scalar in canonical form is accepted; l itself is refused below.
  EXPECT_TRUE(RecoverPublicKey(lMinus1).has_value());
  EXPECT_EQ(RecoverPublicKey("ECD3F55C1A631258D69CF7A2DEF9DE1400000000000000000000000000000010").value(),
            RecoverPublicKey(lMinus1).value());

  // A split key is read as r followed by k, and the message names the half that is out of range.
  // 33 bytes fit neither form.
  struct {
    std::string key, want;
  } bad[] = {
      {l, "invalid scalar: edwards25519: invalid scalar encoding"},
      {l + scalar(1), "invalid scalar r: edwards25519: invalid scalar encoding"},
      {scalar(1) + l, "invalid scalar k: edwards25519: invalid scalar encoding"},
      {one + "00", "invalid key length: must be 32 bytes (Master) or 64 bytes (Split)"},
      {"zz", "invalid hex: encoding/hex: invalid byte: U+007A 'z'"},
      {"abc", "invalid hex: encoding/hex: odd length hex string"},
  };
  for (const auto& c : bad) {
    auto r = RecoverPublicKey(c.key);
    ASSERT_FALSE(r.has_value()) << c.key;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}
