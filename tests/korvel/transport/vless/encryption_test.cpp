/*
 * Exercises the VLESS encryption layer over loopback socket pairs, from single record headers up
 * to whole handshakes. The record tests skip the handshake: recordPair gives two CommonConn ends
 * matching ciphers, and what one end writes is read raw or through the other. The handshake tests
 * build a server and a client from configuration strings with fresh keys, run both ends at once,
 * then check round trips, tickets and refusals. A 0-RTT hello stays unsent until the client's
 * first write, so helpers write before they wait for the server. Client and server keep ticket
 * state between connections, which is why tests reuse the same instances.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "korvel/common/base/base64.h"
#include "korvel/component/tls/mlkem.h"
#include "korvel/transport/vless/encryption/encryption.h"
#include "tests/korvel/transport/peer.h"

namespace korvel::vless::encryption {
namespace {

using socktest::await;
using socktest::bytes;
using socktest::readN;
using socktest::send;
using testsupport::start;

Bytes rnd(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}
// The result only points into s. Passing a temporary string works in these tests because await
// finishes the operation inside the same full expression, before the temporary is destroyed.
std::span<const std::byte> span(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }
std::string str(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Two ends of a record stream that share a key, as a handshake leaves them.
std::pair<std::shared_ptr<CommonConn>, std::shared_ptr<CommonConn>> recordPair(net::ConnPtr a, net::ConnPtr b,
                                                                               bool aes = true) {
  // Each direction has its own context: ctxA serves what a seals and b opens, ctxB the way back.
  // Both ends must build a direction's cipher from the same context and key, or its records will
  // not open.
  Bytes key = rnd(96), ctxA = rnd(16), ctxB = rnd(16);
  auto ca = std::make_shared<CommonConn>(a, aes), cb = std::make_shared<CommonConn>(b, aes);
  ca->UnitedKey = cb->UnitedKey = key;
  ca->Aead = NewAEAD(ctxA, key, aes);
  cb->PeerAEAD = NewAEAD(ctxA, key, aes);
  cb->Aead = NewAEAD(ctxB, key, aes);
  ca->PeerAEAD = NewAEAD(ctxB, key, aes);
  return {ca, cb};
}

std::string readAllFrom(net::Conn& c, size_t n) {
  std::string out;
  std::vector<std::byte> b(65536);
  while (out.size() < n) {
    // The buffer is capped at what is still wanted, so bytes beyond n stay in the connection for
    // the next read. A failed read ends the loop and the short result makes the caller's
    // comparison fail.
    auto r = await(c.Read(std::span(b).first(std::min(b.size(), n - out.size()))));
    if (!r) break;
    out += str(std::span(b).first(*r));
  }
  return out;
}

TEST(VlessRecords, Headers) {
  struct tc {
    std::vector<int> h;
    size_t len;
    std::string err;
  };
  // The accepted lengths run from 17 to 17000, both included: 0x4268 is 17000 and passes, 0x4269
  // is 17001 and fails. A length out of range is still returned beside the error, while a wrong
  // first byte gives length 0.
  std::vector<tc> cases = {
      {{0x17, 3, 3, 0, 0x10}, 16, "invalid header: [23 3 3 0 16]"},
      {{0x17, 3, 3, 0, 0x11}, 17, ""},
      {{0x17, 3, 3, 0x42, 0x68}, 17000, ""},
      {{0x17, 3, 3, 0x42, 0x69}, 17001, "invalid header: [23 3 3 66 105]"},
      {{0x16, 3, 3, 0, 0x20}, 0, "invalid header: [22 3 3 0 32]"},
  };
  for (const auto& c : cases) {
    uint8_t h[5];
    for (int i = 0; i < 5; ++i) h[i] = static_cast<uint8_t>(c.h[i]);
    auto [l, e] = DecodeHeader(h);
    EXPECT_EQ(l, c.len);
    EXPECT_EQ(e.Text(), c.err);
    if (e) {
      EXPECT_TRUE(e.Is(ErrInvalidHeader()));
    }
  }
}

TEST(VlessRecords, RecordLengths) {
  auto [a, b] = socktest::pair();
  auto [w, r] = recordPair(a, b);
  // The reader's twin opens the same bytes after the test has looked at them raw.
  auto [a2, b2] = socktest::pair();
  // Reading b raw uses up the socket's bytes but leaves r's cipher at its first record. That
  // cipher moves to a twin on a second socket, where the same bytes can be sent again; r cannot
  // read after this.
  auto twin = std::make_shared<CommonConn>(b2, true);
  twin->UnitedKey = r->UnitedKey;
  twin->PeerAEAD = std::move(r->PeerAEAD);
  std::string data(20000, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  ASSERT_TRUE(await(w->Write(span(data))));
  // 20000 bytes are cut into plaintexts of 8192, 8192 and 3616. Each gains a 16-byte tag and a
  // 5-byte header, so the bodies are 8208, 8208 and 3632 bytes long.
  std::string raw = readN(b, 5 + 8208 + 5 + 8208 + 5 + 3632);
  ASSERT_EQ(raw.size(), 5u + 8208 + 5 + 8208 + 5 + 3632);
  // The length in the header counts the tag: 0x2010 is 8208, and 0x0e30 in the last record is
  // 3632.
  EXPECT_EQ(raw.substr(0, 5), bytes({0x17, 3, 3, 0x20, 0x10}));
  EXPECT_EQ(raw.substr(5 + 8208, 5), bytes({0x17, 3, 3, 0x20, 0x10}));
  EXPECT_EQ(raw.substr(2 * (5 + 8208), 5), bytes({0x17, 3, 3, 0x0e, 0x30}));
  send(a2, raw);
  EXPECT_EQ(readAllFrom(*twin, data.size()), data);
  // Nothing is written for an empty write.
  auto z = await(w->Write({}));
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, 0u);
}

TEST(VlessRecords, RoundTripsSmallReadsAndRekeying) {
  for (bool aes : {true, false}) {
    SCOPED_TRACE(aes ? "AES-256-GCM" : "ChaCha20-Poly1305");
    auto [a, b] = socktest::pair();
    auto [w, r] = recordPair(a, b, aes);
    std::string data(20000, 0);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
    ASSERT_TRUE(await(w->Write(span(data))));
    EXPECT_EQ(readAllFrom(*r, data.size()), data);

    // A 100-byte record read ten bytes at a time: the nine later reads never touch the transport.
    ASSERT_TRUE(await(w->Write(span(std::string(100, 'h')))));
    std::vector<std::byte> ten(10);
    auto first = await(r->Read(ten));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 10u);
    // The whole record has been taken off the socket by the first read, so the remaining 90 bytes
    // come from what r holds. Closing the writer also makes the read after them fail instead of
    // waiting for more data.
    a->Close();
    std::string rest;
    for (int i = 0; i < 9; ++i) {
      auto n = await(r->Read(ten));
      ASSERT_TRUE(n) << n.error().Text();
      rest += str(std::span(ten).first(*n));
    }
    EXPECT_EQ(rest, std::string(90, 'h'));
    EXPECT_FALSE(await(r->Read(ten)));
  }
  // Both counters at all-0xFF: each side replaces its cipher after that record and they still agree.
  auto [a, b] = socktest::pair();
  auto [w, r] = recordPair(a, b);
  w->Aead->Nonce = kMaxNonce;
  r->PeerAEAD->Nonce = kMaxNonce;
  // The first message is sealed with the last counter value; the other two pass only if both ends
  // built the same replacement cipher from it.
  for (std::string m : {"wraps", "rekeyed", "again"}) {
    ASSERT_TRUE(await(w->Write(span(m))));
    EXPECT_EQ(readAllFrom(*r, m.size()), m);
  }
  // Only one side rekeying is caught.
  auto [a3, b3] = socktest::pair();
  auto [w3, r3] = recordPair(a3, b3);
  // Only the writer's counter is moved, so the two ends disagree from the first record on and a
  // single read is enough to show the failure.
  w3->Aead->Nonce = kMaxNonce;
  ASSERT_TRUE(await(w3->Write(span(std::string("one")))));
  ASSERT_TRUE(await(w3->Write(span(std::string("two")))));
  std::vector<std::byte> out(16);
  EXPECT_FALSE(await(r3->Read(out)));
}

TEST(VlessRecords, Padding) {
  struct tc {
    std::string desc, err;
    size_t lens, gaps;
  };
  // Parts are split by dots and alternate between lengths and gaps, so the three-part case yields
  // two lengths and one gap. The first length needs 100 as its first number and at least 35 as its
  // second; 99-35-100 and 100-34-100 fail alike. The total limit is held against the maxima: 40000
  // and 30000 make 70000, over 65553, although the minima add up to only 35.
  std::vector<tc> cases = {
      {"", "", 0, 0},
      {"100-35-35", "", 1, 0},
      {"100-40-80.50-10-20.30-0-100", "", 2, 1},
      {"99-35-100", "first padding length must not be smaller than 35", 0, 0},
      {"100-34-100", "first padding length must not be smaller than 35", 0, 0},
      {"100-35", "invalid padding lenth/gap parameter: 100-35", 0, 0},
      {"100--35-40", "invalid padding lenth/gap parameter: 100--35-40", 0, 0},
      {"100-35-x", "strconv.Atoi: parsing \"x\": invalid syntax", 0, 0},
      {"100-35-40000.0-0-0.100-0-30000", "total padding length must not be larger than 65553", 0, 0},
      // Three pieces whose sum wraps to 35 in 64 bits.
      {"100-35-9223372036854775807.0-0-0.100-0-9223372036854775807.0-0-0.100-37-37",
       "total padding length must not be larger than 65553", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desc);
    Padding p;
    auto e = ParsePadding(c.desc, p);
    EXPECT_EQ(e.Text(), c.err);
    if (!e) {
      EXPECT_EQ(p.Lens.size(), c.lens);
      EXPECT_EQ(p.Gaps.size(), c.gaps);
    }
  }
  Padding fixed;
  ASSERT_FALSE(ParsePadding("100-35-35", fixed));
  // With equal minimum and maximum and a first number of 100 nothing is left to chance, so the
  // exact result can be compared.
  auto d = CreatPadding(fixed);
  EXPECT_EQ(d.total, 35u);
  EXPECT_EQ(d.lens, std::vector<size_t>{35});
  EXPECT_TRUE(d.gaps.empty());
  // The built-in description: a first piece of 111 to 1110 bytes, a second of at most 3332, one pause.
  for (int i = 0; i < 50; ++i) {
    // Empty padding settings select the built-in description. The values are random, so the loop
    // draws 50 times and checks bounds rather than exact sizes.
    auto b = CreatPadding(Padding{});
    ASSERT_EQ(b.lens.size(), 2u);
    EXPECT_GE(b.lens[0], 111u);
    EXPECT_LT(b.lens[0], 1111u);
    EXPECT_LT(b.lens[1], 3333u);
    ASSERT_EQ(b.gaps.size(), 1u);
    EXPECT_LT(b.gaps[0].count(), 111);
  }
  EXPECT_EQ(randBetween(7, 7), 7);
  // The distance between these bounds is 2^64 - 1, which does not fit in a signed 64-bit number,
  // so the range must be computed without signed overflow.
  EXPECT_LT(randBetween(INT64_MIN, INT64_MAX), INT64_MAX);
  for (int i = 0; i < 100; ++i) {
    // Bounds given in the wrong order are taken as 3 to 10. The upper bound is excluded, so the
    // results are 3 to 9.
    auto v = randBetween(10, 3);
    EXPECT_GE(v, 3);
    EXPECT_LT(v, 10);
  }
}

TEST(VlessRecords, XorMasksHeadersOnly) {
  Bytes key = rnd(96), iv = rnd(16);
  // Two records back to back: header at 0, body at 5, header at 25, body at 30, 47 bytes in all.
  // The offsets in the checks below follow from this.
  std::string rec = bytes({0x17, 3, 3, 0, 20}) + std::string(20, 'b') + bytes({0x17, 3, 3, 0, 17}) + std::string(17, 'c');
  // Sends rec in pieces of the given sizes and returns what reaches the socket. Every call starts
  // a fresh key stream from the same key and iv, so results for different cuts can be compared
  // byte for byte.
  auto masked = [&](std::vector<size_t> cuts) {
    auto [a, b] = socktest::pair();
    auto x = std::make_shared<XorConn>(a, NewCTR(key, iv), nullptr, 0, 0);
    size_t at = 0;
    for (size_t n : cuts) {
      EXPECT_TRUE(await(x->Write(span(rec.substr(at, n)))));
      at += n;
    }
    return readN(b, rec.size());
  };
  std::string whole = masked({rec.size()});
  // The cuts fall inside headers on purpose: 3 and 2 split the first one, while 1 + 26 ends two
  // bytes into the second, whose last three bytes follow alone. The masking must carry its place
  // in a header from one write to the next.
  EXPECT_EQ(masked({3, 2, rec.size() - 5}), whole);
  EXPECT_EQ(masked({1, 26, 3, rec.size() - 30}), whole);
  EXPECT_NE(whole.substr(0, 5), rec.substr(0, 5));
  EXPECT_EQ(whole.substr(5, 20), rec.substr(5, 20));
  EXPECT_NE(whole.substr(25, 5), rec.substr(25, 5));
  // The receiving side unmasks with the same stream.
  auto [a, b] = socktest::pair();
  auto x = std::make_shared<XorConn>(b, nullptr, NewCTR(key, iv), 0, 0);
  send(a, whole);
  EXPECT_EQ(readAllFrom(*x, rec.size()), rec);
}

// Server keys and the client's view of them, as configuration fields.
struct keySet {
  std::string server, client;
  // The bytes this key adds to the client's hello: a 32-byte X25519 public key or a 1088-byte
  // ML-KEM-768 ciphertext.
  size_t relays;
};
keySet x25519Key() {
  Bytes priv = rnd(32);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  Bytes pub(32);
  // The call takes the buffer size in n and writes the key's length back to it.
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(k, pub.data(), &n);
  EVP_PKEY_free(k);
  return {EncodeBase64(priv, Base64::RawURL), EncodeBase64(pub, Base64::RawURL), 32};
}
keySet mlkemKey() {
  Bytes seed = rnd(64);
  // The 64-byte seed is what the server is configured with; its two 32-byte halves generate the
  // key pair, and the client gets only the encapsulation key.
  auto kp = tls::mlkem768::KeyGenFromSeed(std::string_view(reinterpret_cast<char*>(seed.data()), 32),
                                          std::string_view(reinterpret_cast<char*>(seed.data()) + 32, 32));
  return {EncodeBase64(seed, Base64::RawURL), EncodeBase64(kp.ek, Base64::RawURL), 1088};
}

struct pairResult {
  Result<std::shared_ptr<CommonConn>> client, server;
  bool clientZeroRTT = false;  // the client's hello waited for its first write
};
// A handshake over a loopback pair; the client writes "ping" at once (a 0-RTT hello goes with it), the server
// reads it.
pairResult handshake(const std::shared_ptr<ClientInstance>& c, const std::shared_ptr<ServerInstance>& s) {
  auto [a, b] = socktest::pair();
  // The server has to run in the background, since the client's full handshake waits for its
  // answers.
  auto sf = start(s->Handshake(b));
  auto cr = await(c->Handshake(a));
  // Looked at before the write below, which is what sends a waiting hello.
  bool zero = cr && (*cr)->PreWrite.has_value();
  if (cr && !await((*cr)->Write(span(std::string("ping"))))) ADD_FAILURE() << "ping not written";
  // The server's result is collected only after the client has written: a server waiting for a
  // 0-RTT hello would otherwise never finish and get would block.
  pairResult r{std::move(cr), sf.get(), zero};
  if (r.server) {
    EXPECT_EQ(readAllFrom(**r.server, 4), "ping");
  }
  return r;
}

// Data both ways over a handshake's two ends; the client writes first (its 0-RTT hello goes with it).
void exchangeData(const std::shared_ptr<CommonConn>& c, const std::shared_ptr<CommonConn>& s) {
  // Each write completes before the other end starts to read, so these sizes must fit into what
  // the socket pair can buffer. Both are larger than one record, so several records go each way.
  std::string up(30000, 'u'), down(20000, 'd');
  ASSERT_TRUE(await(c->Write(span(up))));
  EXPECT_EQ(readAllFrom(*s, up.size()), up);
  ASSERT_TRUE(await(s->Write(span(down))));
  EXPECT_EQ(readAllFrom(*c, down.size()), down);
}

TEST(VlessEncryption, HandshakeMatrix) {
  // Eighteen combinations of mode, round trips and key kinds, each with its own server and client
  // and two connections in a row.
  for (std::string mode : {"native", "xorpub", "random"}) {
    for (std::string rtt : {"1rtt", "0rtt"}) {
      for (int kinds = 0; kinds < 3; ++kinds) {
        std::vector<keySet> keys;
        if (kinds == 0) keys = {x25519Key()};
        if (kinds == 1) keys = {mlkemKey()};
        if (kinds == 2) keys = {x25519Key(), mlkemKey()};
        std::string sc = "mlkem768x25519plus." + mode + ".600s", cc = "mlkem768x25519plus." + mode + "." + rtt;
        size_t relays = 0;
        for (const auto& k : keys) {
          sc += "." + k.server;
          cc += "." + k.client;
          // Each key but the last is followed by 32 more bytes, so 32 is added per key here and
          // taken off once in the checks. For both kinds together that is 32 + 32 + 1088 = 1152.
          relays += k.relays + 32;
        }
        // Forty characters cover the mode and the round-trip setting and leave out nearly all of
        // the key text, which is long for ML-KEM.
        SCOPED_TRACE(cc.substr(0, 40) + " keys " + std::to_string(kinds));
        auto s = NewServer(sc);
        auto c = NewClient(cc);
        ASSERT_TRUE(s && *s) << s.error().Text();
        ASSERT_TRUE(c && *c) << c.error().Text();
        EXPECT_EQ((*c)->RelaysLength, relays - 32);
        EXPECT_EQ((*s)->RelaysLength, relays - 32);
        // The first round is a full handshake even for a 0-RTT client, because it has no ticket
        // yet; the second can use the one just received. Both rounds must therefore share c and s.
        for (int round = 0; round < 2; ++round) {
          auto r = handshake(*c, *s);
          ASSERT_TRUE(r.client) << r.client.error().Text();
          ASSERT_TRUE(r.server) << r.server.error().Text();
          // The second connection of a 0-RTT client goes without a round trip.
          bool zero = rtt == "0rtt" && round == 1;
          EXPECT_EQ(r.clientZeroRTT, zero);
          EXPECT_EQ((*r.server)->PreWrite.has_value(), zero);
          EXPECT_EQ(dynamic_cast<XorConn*>((*r.client)->Conn.get()) != nullptr, mode == "random");
          exchangeData(*r.client, *r.server);
        }
        (*s)->Close();
      }
    }
  }
}

TEST(VlessEncryption, HelloSizeAndChaChaFallback) {
  auto k = x25519Key();
  auto s = *NewServer("mlkem768x25519plus.native.0s." + k.server);
  // A padding of 100-35-35 fixes the padding at 35 bytes, which makes the length of the hello
  // exact.
  auto c = *NewClient("mlkem768x25519plus.native.1rtt." + k.client + ".100-35-35");
  EXPECT_EQ(c->RelaysLength, 32u);
  // The full hello with one X25519 key and 35 padding bytes: 1298 + 35.
  auto [a, b] = socktest::pair();
  auto hs = start(c->Handshake(a));
  std::string hello = readN(b, 1298 + 35);
  EXPECT_EQ(hello.size(), 1333u);
  // The deadline turns waiting into a failed read: if nothing arrives in 200 ms, the hello ended
  // at 1333 bytes.
  b->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(200));
  std::vector<std::byte> more(1);
  EXPECT_FALSE(await(b->Read(more)));
  // The client is still waiting for a server answer, and closing its peer ends the handshake with
  // an error.
  b->Close();
  EXPECT_FALSE(hs.get());

  // Only the client is changed. The server has to learn the cipher choice from the handshake, as
  // the check on its UseAES shows.
  c->UseAES = false;
  auto r = handshake(c, s);
  ASSERT_TRUE(r.client && r.server) << (r.client ? r.server.error().Text() : r.client.error().Text());
  EXPECT_FALSE((*r.server)->UseAES);
  exchangeData(*r.client, *r.server);
}

TEST(VlessEncryption, TicketsReplayAndExpiry) {
  auto k = mlkemKey();
  auto s = *NewServer("mlkem768x25519plus.random.600s." + k.server);
  auto c = *NewClient("mlkem768x25519plus.random.0rtt." + k.client);
  auto full = handshake(c, s);
  ASSERT_TRUE(full.client && full.server);
  auto left = c->Expire() - std::chrono::system_clock::now();
  // For a server set to a single number the ticket lasts from about half of it to just under all
  // of it: 300 to 594 seconds of 600, with one second allowed for elapsed time.
  EXPECT_GE(left, std::chrono::seconds(299));
  EXPECT_LE(left, std::chrono::seconds(594));

  // A 0-RTT hello captured once and played to the server twice.
  auto [a, b] = socktest::pair();
  auto zc = await(c->Handshake(a));
  ASSERT_TRUE(zc);
  // This write releases the hello together with the first data. Closing a afterwards lets readAll
  // on the other end run to the end of the stream.
  ASSERT_TRUE(await((*zc)->Write(span(std::string("early")))));
  a->Close();
  std::string captured = socktest::readAll(b);
  auto play = [&] {
    auto [x, y] = socktest::pair();
    send(x, captured);
    return await(s->Handshake(y));
  };
  auto first = play();
  ASSERT_TRUE(first) << first.error().Text();
  std::vector<std::byte> out(16);
  auto n = await((*first)->Read(out));
  ASSERT_TRUE(n);
  EXPECT_EQ(str(std::span(out).first(*n)), "early");
  // The session is still valid, so only the server's memory of the first hello can turn the second
  // one away.
  auto again = play();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "replay detected");

  // A server that never issued the ticket answers with 1279 to 2278 bytes of noise.
  auto other = *NewServer("mlkem768x25519plus.random.600s." + k.server);
  {
    auto [x, y] = socktest::pair();
    send(x, captured);
    auto r = await(other->Handshake(y));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "expired ticket");
    y->Close();
    std::string noise = socktest::readAll(x);
    EXPECT_GE(noise.size(), 1279u);
    EXPECT_LT(noise.size(), 2279u);
  }
  // The client meets it as an invalid record and retires its ticket.
  ASSERT_TRUE(c->HasTicket());
  auto [p, q] = socktest::pair();
  auto srv = start(other->Handshake(q));
  // The client cannot tell that the server has changed: its handshake and first write succeed, and
  // the refusal shows only at its first read.
  auto cc = await(c->Handshake(p));
  ASSERT_TRUE(cc);
  ASSERT_TRUE(await((*cc)->Write(span(std::string("hi")))));
  auto sr = srv.get();
  ASSERT_FALSE(sr);
  EXPECT_EQ(sr.error().Text(), "expired ticket");
  auto cr = await((*cc)->Read(out));
  ASSERT_FALSE(cr);
  EXPECT_EQ(cr.error().Text(), "new handshake needed");
  EXPECT_FALSE(c->HasTicket());
  // Without a ticket the client falls back to a full handshake on its own, so the same instance
  // works with the new server.
  auto next = handshake(c, other);
  ASSERT_TRUE(next.client && next.server);
  EXPECT_FALSE(next.clientZeroRTT);
  exchangeData(*next.client, *next.server);
  s->Close();
  other->Close();
}

// The cleanup step drops the sessions whose tickets end in its minute, oldest first, and nothing else.
TEST(VlessEncryption, TicketCleanup) {
  auto k = x25519Key();
  auto s = *NewServer("mlkem768x25519plus.native.120-180s." + k.server);
  auto c = *NewClient("mlkem768x25519plus.native.1rtt." + k.client);
  // The connections are dropped at once, yet the sessions stay: they belong to the server
  // instance.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(handshake(c, s).server);
  EXPECT_EQ(s->SessionCount(), 3u);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // The minute in which the newest session falls due: the longest ticket life is added, and two
  // minutes on top keep the session past its ticket's end. At 1000 seconds this gives 1180 / 60 =
  // 19, plus 2 is 21; five minutes earlier, at 16, nothing is due.
  int64_t due = (now.count() + 180) / 60 + 2;
  s->cleanup(due - 5);
  EXPECT_EQ(s->SessionCount(), 3u);
  // The handshakes may straddle a minute: the later minute's ticket is the newest.
  s->cleanup(due);
  s->cleanup(due + 1);
  EXPECT_EQ(s->SessionCount(), 0u);
  s->Close();
}

TEST(VlessEncryption, Settings) {
  auto x = x25519Key();
  struct tc {
    std::string text, err;
  };
  // Refusals by the parser quote the whole value, refusals by the setup give the reason. A last
  // part such as 100-35-35 is read as padding and leaves no key, while the run of 24 letters
  // decodes to 18 bytes, which fits neither kind of key.
  std::vector<tc> clients = {
      {"", ""},
      {"none", ""},
      {"mlkem768x25519plus.native.1rtt", "invaild vless encryption value: mlkem768x25519plus.native.1rtt"},
      {"mlkem768x25519plus.native.1rtt.100-35-35", "failed to use encryption: empty nfsPKeysBytes"},
      {"mlkem768x25519plus.other.1rtt." + x.client, "invaild vless encryption value: mlkem768x25519plus.other.1rtt." + x.client},
      {"mlkem768x25519plus.native.2rtt." + x.client, "invaild vless encryption value: mlkem768x25519plus.native.2rtt." + x.client},
      {"mlkem768x25519plus.native.1rtt.AAAAAAAAAAAAAAAAAAAAAAAA", "invaild vless encryption value: mlkem768x25519plus.native.1rtt.AAAAAAAAAAAAAAAAAAAAAAAA"},
      {"mlkem768x25519plus.native.1rtt." + x.client + ".99-35-100", "failed to use encryption: first padding length must not be smaller than 35"},
  };
  for (const auto& c : clients) {
    SCOPED_TRACE(c.text);
    auto r = NewClient(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(r);
      // Empty text and "none" succeed with a null instance, meaning no encryption, so callers must
      // check the pointer as well as the result.
      EXPECT_FALSE(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  struct sc {
    std::string seconds;
    int64_t from, to;
    bool ok;
  };
  // The trailing s is optional. A single number leaves SecondsTo at 0, and only a range sets both;
  // a range without its end is refused.
  for (const auto& c : std::vector<sc>{{"600s", 600, 0, true}, {"600", 600, 0, true}, {"600-900s", 600, 900, true},
                                        {"0s", 0, 0, true}, {"70000", 0, 0, false}, {"x", 0, 0, false},
                                        {"600-", 0, 0, false}}) {
    SCOPED_TRACE(c.seconds);
    std::string text = "mlkem768x25519plus.native." + c.seconds + "." + x.server;
    auto s = NewServer(text);
    if (!c.ok) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), "invaild vless decryption value: " + text);
      continue;
    }
    ASSERT_TRUE(s && *s) << s.error().Text();
    EXPECT_EQ((*s)->SecondsFrom, c.from);
    EXPECT_EQ((*s)->SecondsTo, c.to);
    (*s)->Close();
  }
  // Tickets off: a 0-RTT hello is refused.
  auto on = *NewServer("mlkem768x25519plus.native.600-900s." + x.server);
  // Both servers hold the same key, so a ticket earned from the first can be presented to the
  // second.
  auto off = *NewServer("mlkem768x25519plus.native.0s." + x.server);
  auto c = *NewClient("mlkem768x25519plus.native.0rtt." + x.client);
  auto full = handshake(c, on);
  ASSERT_TRUE(full.client && full.server);
  auto left = c->Expire() - std::chrono::system_clock::now();
  // With a range the life is drawn from it directly, its upper end excluded: 600 to 899 seconds,
  // less the moment that has passed since.
  EXPECT_GE(left, std::chrono::seconds(599));
  EXPECT_LE(left, std::chrono::seconds(899));
  auto [a, b] = socktest::pair();
  auto srv = start(off->Handshake(b));
  auto zc = await(c->Handshake(a));
  ASSERT_TRUE(zc);
  ASSERT_TRUE(await((*zc)->Write(span(std::string("x")))));
  auto sr = srv.get();
  ASSERT_FALSE(sr);
  EXPECT_EQ(sr.error().Text(), "0-RTT is not allowed");
  on->Close();
  // NewClient has already initialized the instance, and a second Init must be refused whatever its
  // arguments are.
  EXPECT_EQ(NewClient("mlkem768x25519plus.native.1rtt." + x.client).value()->Init({}, 0, 0, "").Text(),
            "already initialized");
}

}  // namespace
}  // namespace korvel::vless::encryption
