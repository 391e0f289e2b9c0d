// The record layer over a loopback TCP pair: the peer end reads and writes raw records with the matching keys.
#include <gtest/gtest.h>

#include <cstring>

#include "fixture.h"
#include "korvel/transport/harvelin/secure/conn.h"
#include "korvel/transport/harvelin/secure/crypto.h"

namespace korvel::harvelin::secure {
namespace {

using harveltest::await;

std::vector<uint8_t> hex(std::string_view h) {
  std::vector<uint8_t> out;
  // Takes two digits at a time; the condition drops a single digit left at the end, and an empty
  // string gives an empty vector, as the third HKDF case needs.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string hexOf(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // The high half comes first, so 0xa5 becomes "a5".
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// The inputs are fixed, so every call derives the same keys. Pair relies on this: it calls keys()
// once for each end and gets matching states that advance separately.
statePair keys() {
  std::array<uint8_t, 64> ikm{};
  ikm[0] = 7;
  std::array<uint8_t, 32> salt{};
  salt[5] = 9;
  return derive(ikm, salt, "traffic");
}

std::array<uint8_t, 24> nonce(uint64_t seq) {
  std::array<uint8_t, 24> n{};
  // The sequence number fills the last 8 of the 24 bytes with its highest byte first, and the rest
  // stays zero. For number 1 only n[23] is set, to 1.
  for (int i = 0; i < 8; ++i) n[16 + i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
  return n;
}

// A record sealed by hand: any length field and any inner plaintext.
std::vector<uint8_t> craft(const recordState& st, uint64_t seq, uint16_t lengthField, const std::vector<uint8_t>& inner) {
  std::vector<uint8_t> out(HeaderSize + inner.size() + AEAD::TagSize);
  // The length is written high byte first and is the caller's choice, so it may disagree with the
  // size of the inner plaintext.
  uint8_t lf[2] = {static_cast<uint8_t>(lengthField >> 8), static_cast<uint8_t>(lengthField)};
  auto n = nonce(seq);
  // The header is sealed first because its sealed bytes are the associated data of the body.
  // Changing a header bit later therefore breaks the body's tag as well as the header's own. Both
  // seals use the nonce of the same record number.
  st.length.Seal(out.data(), n, lf, {});
  st.body.Seal(out.data() + HeaderSize, n, inner, std::span<const uint8_t>(out.data(), HeaderSize));
  return out;
}

struct Pair {
  net::ConnPtr raw, peer;
  std::shared_ptr<Conn> conn;  // reads state B, writes state A
  statePair peerKeys = keys();  // the peer reads with A and writes with B
  explicit Pair(PaddingOptions p = {256, 5, 65536}) {
    auto lp = await(net::LoopbackPair());
    raw = lp->first;
    peer = lp->second;
    // A second derivation, because these states are moved into the connection while peerKeys stays
    // with the test.
    auto k = keys();
    conn = std::make_shared<Conn>(raw, std::move(k.B), std::move(k.A), p);
  }
  void send(const std::vector<uint8_t>& b) { ASSERT_TRUE(await(peer->Write(std::as_bytes(std::span(b))))); }
  // Sealing advances the peer's write state, so records have to be sent in the order they were
  // sealed; craft() is the way to choose a number freely.
  std::vector<uint8_t> sealed(std::string_view payload) {
    std::vector<uint8_t> out;
    EXPECT_FALSE(peerKeys.B.seal(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), {}, 3, out));
    return out;
  }
  // Opens one record at the peer end with the keys the connection writes with. The plaintext is
  // copied out before the local buffers go.
  Result<std::vector<uint8_t>> peerRead() {
    Bytes scratch, plain, raw;
    auto p = await(readRecord(*peer, peerKeys.A, {}, scratch, plain, &raw));
    if (!p) return Fail(p.error());
    // The size of the sealed body: 2 bytes of inner length, the payload, the padding and a 16-byte
    // tag. It is updated only when the record was read successfully.
    lastBody = raw.size() - HeaderSize;
    return std::vector<uint8_t>(p->begin(), p->end());
  }
  // Makes a single Read, so it returns at most n bytes and may return fewer than have been sent.
  Result<std::string> read(size_t n = 65536) {
    std::vector<std::byte> b(n);
    auto r = await(conn->Read(b));
    if (!r) return Fail(r.error());
    return std::string(reinterpret_cast<const char*>(b.data()), *r);
  }
  size_t lastBody = 0;
};

TEST(RecordConn, WriteCutsRecordsOf16382) {
  Pair p;
  std::vector<uint8_t> data(40000);
  // The pattern repeats every 256 bytes, and 16382 is not a multiple of that, so records in the
  // wrong order would show in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
  // Started and not awaited: 40000 bytes may exceed what the sockets buffer, and then the write
  // could finish only while the peer reads.
  auto w = harveltest::start(p.conn->Write(std::as_bytes(std::span(data))));
  std::vector<uint8_t> got;
  // Two full records take 32764 of the 40000 bytes and leave 7236 for the third.
  for (size_t want : {16382u, 16382u, 7236u}) {
    auto r = p.peerRead();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->size(), want);
    // Each record carries its own padding, within the per-record limit.
    EXPECT_LE(p.lastBody, 2 + want + 256 + 16);
    got.insert(got.end(), r->begin(), r->end());
  }
  // Write reports payload bytes only; headers, tags and padding are not counted.
  ASSERT_EQ(*w.get(), 40000u);
  EXPECT_EQ(got, data);

  // And back: the peer's records come out as one byte stream.
  p.send(p.sealed("hello "));
  p.send(p.sealed("world"));
  // One Read does not join records, even with room for both. The next one asks for 3 bytes of
  // "world", and the remaining "ld" is kept for the call after it.
  EXPECT_EQ(*p.read(), "hello ");
  EXPECT_EQ(*p.read(3), "wor");
  EXPECT_EQ(*p.read(), "ld");
}

TEST(RecordConn, BrokenRecordsAreRefused) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>(const recordState&)> bytes;
    int goodFirst = 0;  // records that read well before the broken one
  };
  // The length field is honest here, while the inner length is whatever the case claims. Payload
  // and padding are both filled with 0x41, so only that inner length separates them.
  auto plainRecord = [](const recordState& st, uint64_t seq, size_t n, size_t pad, size_t claimed) {
    std::vector<uint8_t> inner = {static_cast<uint8_t>(claimed >> 8), static_cast<uint8_t>(claimed)};
    inner.resize(2 + n + pad, 0x41);
    return craft(st, seq, static_cast<uint16_t>(inner.size() + 16), inner);
  };
  // The lengths lie just outside the accepted range. 17 is a tag and one byte, too little for the
  // 2-byte inner length. The largest record body is 2 + 16382 + 256 + 16 = 16656, so 16657 is one
  // too many. The skipped record carries number 1 where the reader expects 0, and the repeated one
  // carries 0 where it expects 1.
  std::vector<Case> cases = {
      {"length 17", [](const recordState& st) { return craft(st, 0, 17, std::vector<uint8_t>(1, 0)); }},
      {"length 16657",
       [](const recordState& st) {
         auto r = craft(st, 0, 16657, {0, 0});
         // Filled up to the claimed length, so a reader that accepted the length would find all
         // its bytes and not wait for more.
         r.resize(HeaderSize + 16657);
         return r;
       }},
      {"inner length 10 over 9 bytes", [&](const recordState& st) { return plainRecord(st, 0, 9, 0, 10); }},
      {"257 bytes of padding", [&](const recordState& st) { return plainRecord(st, 0, 1, 257, 1); }},
      {"flipped header bit",
       [&](const recordState& st) {
         auto r = plainRecord(st, 0, 5, 0, 5);
         r[3] ^= 0x10;
         return r;
       }},
      {"flipped body bit",
       [&](const recordState& st) {
         auto r = plainRecord(st, 0, 5, 0, 5);
         r[HeaderSize + 4] ^= 0x01;
         return r;
       }},
      {"skipped record", [&](const recordState& st) { return plainRecord(st, 1, 5, 0, 5); }},
      {"repeated record",
       [&](const recordState& st) {
         auto r = plainRecord(st, 0, 5, 0, 5);
         auto twice = r;
         twice.insert(twice.end(), r.begin(), r.end());
         return twice;
       },
       1},
  };
  for (auto& c : cases) {
    // A failure is final for its connection, so each case needs a new pair.
    Pair p;
    p.send(c.bytes(p.peerKeys.B));
    for (int i = 0; i < c.goodFirst; ++i) ASSERT_TRUE(p.read()) << c.name;
    auto r = p.read();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), "naive: invalid record") << c.name;
    // The failure is final, for writes too.
    auto w = await(p.conn->Write(harveltest::bytesOf("x")));
    ASSERT_FALSE(w) << c.name;
    // Writing uses other keys than reading, yet it reports the error that reading met.
    EXPECT_EQ(w.error().Text(), "naive: invalid record") << c.name;
  }
}

TEST(RecordConn, EmptyRecordsAreInvisible) {
  Pair p;
  p.send(p.sealed(""));
  p.send(p.sealed(""));
  p.send(p.sealed("data"));
  // The two empty records must be passed over inside one Read. Returning 0 for them would look
  // like a read without data to the caller.
  EXPECT_EQ(*p.read(), "data");
  // A write of nothing sends nothing.
  ASSERT_EQ(*await(p.conn->Write({})), 0u);
}

TEST(RecordConn, EndOfStreamIsFinal) {
  struct Case {
    const char* name;
    size_t cut;  // bytes of the second record that arrive
    const Error& want;
  };
  // The cut decides the error: an end exactly between records is a plain end of stream, while an
  // end after 7 header bytes or 2 body bytes is an unexpected one.
  for (const Case& c : {Case{"between records", 0, ErrEOF()}, Case{"inside a header", 7, ErrUnexpectedEOF()},
                        Case{"inside a body", HeaderSize + 2, ErrUnexpectedEOF()}}) {
    Pair p;
    auto first = p.sealed("one");
    auto second = p.sealed("two");
    second.resize(c.cut);
    first.insert(first.end(), second.begin(), second.end());
    // The whole first record and the cut second one go out in one write, so "one" must still be
    // delivered before the error.
    p.send(first);
    // Ends only the peer's sending direction. The write below fails because the connection
    // remembers the error, not because the peer has gone.
    p.peer->CloseWrite();
    EXPECT_EQ(*p.read(), "one") << c.name;
    // Read twice to show that the error is repeated and not reported just once.
    for (int i = 0; i < 2; ++i) {
      auto r = p.read();
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Is(c.want)) << c.name << ": " << r.error().Text();
    }
    auto w = await(p.conn->Write(harveltest::bytesOf("x")));
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Is(c.want)) << c.name;
  }
}

TEST(RecordConn, CloseIsFinalAndOnce) {
  Pair p;
  Error first = p.conn->Close();
  // The second Close returns the result of the first.
  EXPECT_EQ(p.conn->Close(), first);
  auto r = p.read();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNetClosing()));
  auto w = await(p.conn->Write(harveltest::bytesOf("x")));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrNetClosing()));
  // The stream below is closed: the peer sees its end.
  std::vector<std::byte> b(4);
  EXPECT_FALSE(await(p.peer->Read(b)));
}

TEST(Padding, FollowsTheTrafficBudget) {
  // Default limits: one-byte writes get no padding until the 20th byte.
  Pair p;
  // The allowance is 5 percent of the payload in whole bytes: 19 * 5 / 100 is 0, and 20 * 5 / 100
  // is 1. Each of these records is therefore 2 + 1 + 16 = 19 bytes.
  for (int i = 0; i < 19; ++i) {
    ASSERT_TRUE(await(p.conn->Write(harveltest::bytesOf("z"))));
    ASSERT_TRUE(p.peerRead());
    EXPECT_EQ(p.lastBody, 2u + 1 + 16) << "record " << i;
  }
  EXPECT_EQ(p.conn->paddingUsed(), 0u);

  // MaxTotal bounds the whole connection; MaxPadding each record; MaxPercent the share of the payload.
  paddingBudget b;
  // At 100 percent the share of the payload doesn't bind, since each record offers 16382 bytes.
  // Only the 256 per record and the 1000 in total are left to limit the sum.
  b.options = {256, 100, 1000};
  uint64_t sum = 0;
  for (int i = 0; i < 400; ++i) {
    size_t pad = b.next(16382);
    EXPECT_LE(pad, 256u);
    sum += pad;
  }
  EXPECT_LE(sum, 1000u);
  // The budget's own count must equal what it handed out, because later allowances are worked out
  // from it.
  EXPECT_EQ(sum, b.used);
  EXPECT_GT(sum, 0u);

  paddingBudget pct;
  pct.options = {256, 5, 1 << 20};
  for (int i = 0; i < 300; ++i) {
    pct.next(100);
    // The share has to hold after every record, not just at the end. It grows from 5 bytes after
    // the first 100 to 1500 after all 300, so the total of 1 << 20 never comes into play.
    EXPECT_LE(pct.used, pct.payload * 5 / 100);
  }
  // A zero limit turns padding off.
  for (PaddingOptions off : {PaddingOptions{0, 5, 100}, PaddingOptions{128, 0, 0}, PaddingOptions{256, 5, 0}}) {
    paddingBudget z;
    z.options = off;
    for (int i = 0; i < 50; ++i) EXPECT_EQ(z.next(16382), 0u);
  }
}

TEST(Crypto, PublishedVectors) {
  // RFC 5869 test cases 1 to 3.
  struct Hkdf {
    const char *ikm, *salt, *info, *okm;
  };
  for (const Hkdf& v : {
           Hkdf{"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
                "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
           Hkdf{"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
                "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
                "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f"
                "909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
                "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
                "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
                "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
                "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
           Hkdf{"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
                "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"}}) {
    auto want = hex(v.okm);
    // HKDF fills the span it is given, so the expected text sets the output length: 42, 82 and 42
    // bytes. Each is longer than one 32-byte hash and needs more than one round of expansion.
    std::vector<uint8_t> out(want.size());
    HKDF(hex(v.ikm), hex(v.salt), hex(v.info), out);
    EXPECT_EQ(hexOf(out), v.okm);
  }

  // RFC 7748, 5.2 and 6.1.
  auto k32 = [](std::string_view h) {
    // The text must have exactly 64 digits: fewer would leave the end of the key unset, and more
    // would run past it.
    Key32 k;
    auto b = hex(h);
    std::copy(b.begin(), b.end(), k.begin());
    return k;
  };
  auto r = X25519(k32("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                  k32("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(r);
  EXPECT_EQ(hexOf(*r), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  auto alice = k32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // The same private key as kNodePrivateHex in the fixture. Its public key, checked below in hex,
  // is the one kNodePublicB64 holds in Base64.
  auto bob = k32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hexOf(X25519Public(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexOf(X25519Public(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto shared = X25519(alice, X25519Public(bob));
  ASSERT_TRUE(shared);
  EXPECT_EQ(hexOf(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order point gives the all-zero secret, which is refused.
  EXPECT_FALSE(X25519(alice, Key32{}));
  // A key of 31 bytes is refused for its length.
  EXPECT_FALSE(ParseX25519PublicKey(std::vector<uint8_t>(31)));
}

}  // namespace
}  // namespace korvel::harvelin::secure
