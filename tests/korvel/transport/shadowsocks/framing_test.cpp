// The AEAD and stream-cipher framings on real socket pairs: chunk sizes, the zero chunk, the copy path, the
// length's top bits, nonces, reads split anywhere, datagram bounds, IVs, and a broken chunk staying broken.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "korvel/transport/shadowsocks/core/cipher.h"
#include "korvel/transport/shadowsocks/shadowaead/conn.h"
#include "korvel/transport/shadowsocks/shadowstream/conn.h"
#include "tests/korvel/transport/shadowsocks/ss_test.h"
#include "tests/support/scripted_conn.h"

namespace korvel::shadowsocks {
namespace {

using sstest::await;
using sstest::bytesOf;

// Each call makes a new cipher from the same password, so a writer and a reader built apart still
// share the 16-byte key.
shadowaead::CipherPtr aead() { return *shadowaead::AESGCM(core::Kdf("pw", 16)); }
// Passed to sstest::wire, which hands back the bytes that the wrapped connection wrote.
auto wrapAEAD = [](net::ConnPtr c) { return std::make_shared<shadowaead::Conn>(std::move(c), aead()); };
// The salt comes once, at the front of a stream or datagram; a tag follows each sealed piece, so a
// chunk with a payload has two.
constexpr size_t kSalt = 16, kTag = 16;

// Reads through a fresh AEAD reader until the stream ends or fails.
std::pair<std::string, std::string> readBack(const std::string& wire) {
  // A new reader for each call, since its key comes from the salt at the start of the bytes and
  // its nonces count from there.
  auto r = std::make_shared<shadowaead::Conn>(sstest::replay(wire), aead());
  std::string out;
  std::vector<std::byte> b(100000);
  for (;;) {
    auto n = await(r->Read(b));
    // The one way out of the loop, so the second string always says how the stream ended: "EOF"
    // for a clean end, other words for the rest.
    if (!n) return {out, n.error().Text()};
    out.append(reinterpret_cast<const char*>(b.data()), *n);
  }
}

TEST(AEADFraming, ChunkBoundaries) {
  // 16383 is the largest payload of one chunk, and one byte more must spill into a second.
  for (size_t n : {size_t{16383}, size_t{16384}}) {
    const std::string data(n, 'x');
    auto w = sstest::wire(wrapAEAD, [&](auto& c) { ASSERT_TRUE(await(c->Write(bytesOf(data)))); });
    const size_t chunks = n <= 16383 ? 1 : 2;
    // Each chunk costs 2 + 2 * 16 = 34 bytes: 16383 gives 16 + 16383 + 34 = 16433 and 16384 gives
    // 16 + 16384 + 68 = 16468.
    EXPECT_EQ(w.size(), kSalt + n + chunks * (2 + 2 * kTag)) << n;
    auto [got, end] = readBack(w);
    EXPECT_EQ(got, data);
    EXPECT_EQ(end, "EOF");
  }
}

TEST(AEADFraming, EmptyWriteIsAZeroChunk) {
  auto w = sstest::wire(wrapAEAD, [](auto& c) {
    ASSERT_TRUE(await(c->Write(bytesOf("a"))));
    ASSERT_TRUE(await(c->Write({})));
  });
  // 16 + 35 + 18 = 69: the empty write sends a sealed length of zero and nothing after it, not
  // even a payload tag.
  EXPECT_EQ(w.size(), kSalt + (2 + kTag + 1 + kTag) + (2 + kTag));
  auto [got, end] = readBack(w);
  EXPECT_EQ(got, "a");
  // The reader reports the zero length as an error of its own, after delivering the data before
  // it.
  EXPECT_EQ(end, "zero chunk");
}

TEST(AEADFraming, CopyFromASourceEndsWithAnEmptyChunk) {
  auto w = sstest::wire(wrapAEAD, [](auto& c) {
    auto src = sstest::replay("hello");
    auto n = await(c->ReadFrom(*src));
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, 5u);
  });
  // 16 + 39 + 34 = 89: unlike an empty write, the copy's last chunk also seals its empty payload,
  // which adds another 16-byte tag.
  EXPECT_EQ(w.size(), kSalt + (2 + kTag + 5 + kTag) + (2 + kTag + kTag));
  EXPECT_EQ(readBack(w), std::make_pair(std::string("hello"), std::string("zero chunk")));

  // The copy to a writer delivers every chunk and ends cleanly with the stream.
  auto plain = sstest::wire(wrapAEAD, [](auto& c) { ASSERT_TRUE(await(c->Write(bytesOf(std::string(40000, 'q'))))); });
  auto [a, b] = socktest::pair();
  auto r = std::make_shared<shadowaead::Conn>(sstest::replay(plain), aead());
  // Runs beside the reading below, so the copy need not wait for room in the pair's buffers.
  auto copied = socktest::start(r->WriteTo(*a));
  auto got = socktest::readN(b, 40000);
  // The end of the source counts as success here, where a plain Read would report "EOF".
  ASSERT_TRUE(copied.get());
  EXPECT_EQ(got, std::string(40000, 'q'));
}

TEST(AEADFraming, LengthTopBitsAreIgnoredAndNoncesCount) {
  auto c = aead();
  // The chunk is sealed by hand because the header bits it needs are not ones that a normal write
  // would set.
  std::vector<uint8_t> salt(kSalt, 5);
  auto a = c->Encrypter(salt);
  ASSERT_TRUE(a);
  // 0xC005 with its top two bits dropped is 5, the length of the body. Both buffers have 16 spare
  // bytes at the end for the tag, as they are sealed in place.
  std::vector<uint8_t> nonce(12, 0), len = {0xC0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                     body = {'a', 'b', 'c', 'd', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  (*a)->Seal(len.data(), nonce.data(), std::span(len).first(2));
  // Length and payload use successive nonces under one key; the reader counts the same way and
  // could not open the body without this step.
  shadowaead::Increment(nonce);
  (*a)->Seal(body.data(), nonce.data(), std::span(body).first(5));
  std::string w(salt.begin(), salt.end());
  w.append(len.begin(), len.end());
  w.append(body.begin(), body.end());
  // Had the top bits counted, the reader would have waited for 49157 bytes and reported a cut
  // stream.
  EXPECT_EQ(readBack(w), std::make_pair(std::string("abcde"), std::string("EOF")));

  auto [x, y] = socktest::pair();
  // Empties the far end so the writes cannot stall. The connection is passed as an argument and
  // not captured, because the coroutine outlives the temporary lambda.
  auto drain = socktest::start([](net::ConnPtr c) -> net::Task<void> {
    std::vector<std::byte> b(65536);
    while (co_await c->Read(b)) {
    }
  }(y));
  auto conn = wrapAEAD(x);
  // Each write is one chunk and uses two nonces, so the counter ends at 512, or 0x200. Stored
  // lowest byte first that is 0 and then 2, which shows that the carry works.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(await(conn->Write(bytesOf("z"))));
  std::vector<uint8_t> want(12, 0);
  want[1] = 2;
  EXPECT_EQ(std::vector<uint8_t>(conn->WriteNonce().begin(), conn->WriteNonce().end()), want);
  // Closing this end makes the drain's read fail and its loop finish; waiting for it before the
  // close would hang.
  x->Close();
  drain.get();
}

TEST(AEADFraming, AStreamCutInsideAChunkIsUnexpectedEOF) {
  // The whole stream is 16 + 18 + 21 = 55 bytes, and the cuts leave 34 and 37 of them. Neither may
  // deliver part of the payload, since its tag has not been checked.
  const auto w = sstest::wire(wrapAEAD, [](auto& c) { ASSERT_TRUE(await(c->Write(bytesOf("hello")))); });
  // Right after the length block (the payload promised, none sent) and inside the payload.
  for (size_t cut : {kSalt + 2 + kTag, kSalt + 2 + kTag + 3})
    EXPECT_EQ(readBack(w.substr(0, cut)), std::make_pair(std::string(), std::string("unexpected EOF"))) << cut;
}

TEST(AEADFraming, ChunksComeWholeWhereverTheReadsSplitThem) {
  std::string data;
  // The text repeats every 23 bytes, so a lost or doubled piece shifts what follows unless its
  // length is a multiple of 23.
  for (size_t i = 0; i < 70000; ++i) data.push_back(static_cast<char>('a' + i % 23));
  // Chunks of every size up to the largest, and one written alone.
  auto w = sstest::wire(wrapAEAD, [&](auto& c) {
    ASSERT_TRUE(await(c->Write(bytesOf(data.substr(0, 1)))));
    // 40000 bytes go out as chunks of 16383, 16383 and 7234.
    ASSERT_TRUE(await(c->Write(bytesOf(data.substr(1, 40000)))));
    ASSERT_TRUE(await(c->Write(bytesOf(data.substr(40001)))));
  });
  // Steps: a byte, odd sizes, a whole chunk on the wire and more; buffers: small, the least that opens in
  // place, the relay's.
  for (size_t step : {size_t{1}, size_t{7}, size_t{16417}, size_t{16418}, size_t{65536}}) {
    // With room for only 100 bytes the reader has to keep an opened chunk and hand it out over
    // many reads.
    for (size_t room : {size_t{100}, shadowaead::ChunkBufferSize, size_t{32768}}) {
      auto r = std::make_shared<shadowaead::Conn>(std::make_shared<testsupport::ScriptedConn>(w, step, false), aead());
      std::string out;
      std::vector<std::byte> b(room);
      Result<size_t> n;
      while ((n = await(r->Read(b)))) out.append(reinterpret_cast<const char*>(b.data()), *n);
      EXPECT_EQ(n.error().Text(), "EOF") << step << " " << room;
      // Compared as a truth value, so a failure prints a length and not 70000 characters.
      EXPECT_TRUE(out == data) << step << " " << room << ": " << out.size() << " bytes";
    }
  }
}

TEST(AEADFraming, ReadsOnPastAZeroChunkThatArrivedWithWhatFollows) {
  auto w = sstest::wire(wrapAEAD, [](auto& c) {
    ASSERT_TRUE(await(c->Write(bytesOf("one"))));
    ASSERT_TRUE(await(c->Write({})));
    ASSERT_TRUE(await(c->Write(bytesOf("two"))));
  });
  auto r = std::make_shared<shadowaead::Conn>(sstest::replay(w), aead());
  std::vector<std::byte> b(32768);
  auto text = [&](const Result<size_t>& n) {
    return n ? std::string(reinterpret_cast<const char*>(b.data()), *n) : n.error().Text();
  };
  EXPECT_EQ(text(await(r->Read(b))), "one");
  EXPECT_EQ(text(await(r->Read(b))), "zero chunk");
  // Without this call the zero chunk stays the end of the stream. The bytes of "two" may already
  // sit in the reader's buffer, and resuming must not drop them.
  r->Resume();
  EXPECT_EQ(text(await(r->Read(b))), "two");
  EXPECT_EQ(text(await(r->Read(b))), "EOF");
}

TEST(AEADFraming, AFailedChunkFailsEveryLaterRead) {
  auto w = sstest::wire(wrapAEAD, [](auto& c) {
    ASSERT_TRUE(await(c->Write(bytesOf("hello"))));
    ASSERT_TRUE(await(c->Write(bytesOf("world"))));
  });
  // Index 35, the second byte of the payload; the length block stays intact, so it is the
  // payload's tag that fails.
  w[kSalt + 2 + kTag + 1] ^= 0x01;  // a bit of the first payload
  auto r = std::make_shared<shadowaead::Conn>(sstest::replay(w), aead());
  std::vector<std::byte> b(100);
  // The second chunk is undamaged, yet the second read must repeat the error and not return
  // "world".
  for (int i = 0; i < 2; ++i) {
    auto n = await(r->Read(b));
    ASSERT_FALSE(n) << i;
    EXPECT_EQ(n.error().Text(), "cipher: message authentication failed") << i;
  }
}

TEST(AEADFraming, DatagramBounds) {
  auto c = aead();
  // Exactly a salt and a tag, 32 bytes, the smallest datagram there is.
  std::vector<uint8_t> pkt(kSalt + kTag), out(8);
  auto n = shadowaead::Pack(pkt, {}, *c);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, kSalt + kTag);
  auto m = shadowaead::Unpack(out, pkt, *c);
  ASSERT_TRUE(m) << m.error().Text();
  // An empty message is a success of length zero, which must not be taken for a failure.
  EXPECT_EQ(*m, 0u);
  EXPECT_EQ(shadowaead::Unpack(out, std::span(pkt).first(kSalt + kTag - 1), *c).error().Text(), "short packet");
  std::vector<uint8_t> small(kSalt + kTag - 1);
  EXPECT_EQ(shadowaead::Pack(small, {}, *c).error().Text(), "short buffer");
  // 16 + 20 + 16 = 52 bytes hold the packet exactly, while tiny is one byte short of the text.
  std::vector<uint8_t> big(kSalt + 20 + kTag), tiny(19);
  const std::vector<uint8_t> twenty(20, 1);
  ASSERT_TRUE(shadowaead::Pack(big, twenty, *c));
  EXPECT_EQ(shadowaead::Unpack(tiny, big, *c).error().Text(), "short buffer");
}

TEST(StreamFraming, IVFirstAndRoundTrip) {
  for (const char* method : {"aes-128-cfb", "aes-256-ctr", "chacha20", "chacha20-ietf", "xchacha20", "rc4-md5"}) {
    auto picked = core::PickCipher(method, {}, "pw");
    ASSERT_TRUE(picked) << method;
    // The cast to a reference throws if the name gives some other kind of cipher, so a wrong entry
    // in the list cannot pass unnoticed.
    auto sc = dynamic_cast<const core::StreamCipher&>(**picked).Stream;
    std::vector<uint8_t> iv;
    const std::string data(5000, 'd');
    auto w = sstest::wire([&](net::ConnPtr c) { return std::make_shared<shadowstream::Conn>(std::move(c), sc); },
                          [&](auto& c) {
                            // Asked for before the first write, so that the IV at the front of the
                            // wire can be checked against it; it is copied to remain usable once
                            // the connection is gone.
                            auto got = c->ObtainWriteIV();
                            iv.assign(got.begin(), got.end());
                            ASSERT_TRUE(await(c->Write(bytesOf(data))));
                          });
    // This framing has no lengths and no tags: the wire is the IV and then exactly 5000 bytes.
    ASSERT_EQ(w.size(), sc->IVSize() + data.size()) << method;
    EXPECT_EQ(w.substr(0, iv.size()), std::string(iv.begin(), iv.end())) << method;
    auto r = std::make_shared<shadowstream::Conn>(sstest::replay(w), sc);
    std::string back;
    // 777 does not divide 5000, so the last read gives 338 bytes, and the key stream has to carry
    // on correctly from one read to the next.
    std::vector<std::byte> b(777);
    while (auto n = await(r->Read(b))) back.append(reinterpret_cast<const char*>(b.data()), *n);
    EXPECT_TRUE(back == data) << method;

    std::vector<uint8_t> pkt(64);
    auto n = shadowstream::Pack(pkt, std::vector<uint8_t>{1, 2, 3}, *sc);
    ASSERT_TRUE(n);
    // The result is a view into pkt, which therefore has to stay alive while body is used.
    auto body = shadowstream::UnpackInplace(std::span(pkt).first(*n), *sc);
    ASSERT_TRUE(body);
    EXPECT_EQ(std::vector<uint8_t>(body->begin(), body->end()), (std::vector<uint8_t>{1, 2, 3}));
    // One byte less than an IV must be refused by its length alone.
    EXPECT_EQ(shadowstream::UnpackInplace(std::span(pkt).first(sc->IVSize() - 1), *sc).error().Text(),
              "short packet");
  }
}

}  // namespace
}  // namespace korvel::shadowsocks
