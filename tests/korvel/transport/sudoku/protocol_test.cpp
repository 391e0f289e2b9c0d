/*
 * Exercises the protocol's setup layers one by one: configuration checks, address encoding, KIP
 * framing, key derivation and the HTTP tunnel's tokens and early data. Most tests compare exact
 * bytes or error texts, so a change in wire format or wording shows up here even if both
 * directions still agree. Network-shaped functions run over an in-memory connection and are driven
 * to completion with await. Time-dependent checks receive a fixed time as an argument, which keeps
 * their window edges exact to the second. The tests share no mutable state, but steps inside one
 * test often build on earlier ones.
 */
#include <gtest/gtest.h>

#include "korvel/component/http/message.h"
#include "korvel/transport/sudoku/crypto/keys.h"
#include "korvel/transport/sudoku/handshake.h"
#include "korvel/transport/sudoku/obfs/httpmask/auth.h"
#include "tests/korvel/transport/sudoku/mem_conn.h"

using namespace korvel;
using namespace korvel::sudoku;
using sudokutest::await;
using sudokutest::memConn;

namespace {

// Passes Validate as it stands, so an error in an edited copy comes from the edit alone.
ProtocolConfig validCfg() {
  auto c = DefaultConfig();
  c.Key = "k";
  c.Table = *sudoku::obfs::NewTableWithCustom("k", "prefer_entropy", "");
  return c;
}

}  // namespace

// Several cases hold two faults at once to pin which is reported first. An empty key beats the bad
// AEAD method, and a padding-min of -1 beats a padding-max of 200. An empty expected text means
// the config is accepted.
TEST(SudokuConfig, ValidateInOrder) {
  struct Case {
    std::function<void(ProtocolConfig&)> edit;
    const char* want;
  } cases[] = {
      {[](auto& c) { c.Table = nullptr; }, "table cannot be nil (or provide tables)"},
      {[](auto& c) { c.Tables = {c.Table, nullptr}; }, "tables[1] cannot be nil"},
      {[](auto& c) { c.Key = ""; c.AEADMethod = "x"; }, "key cannot be empty"},
      {[](auto& c) { c.AEADMethod = "AES-128-GCM"; },
       "invalid aead-method: AES-128-GCM, must be one of: aes-128-gcm, chacha20-poly1305, none"},
      {[](auto& c) { c.PaddingMin = -1; c.PaddingMax = 200; }, "padding-min must be between 0 and 100, got -1"},
      {[](auto& c) { c.PaddingMax = 101; }, "padding-max must be between 0 and 100, got 101"},
      {[](auto& c) { c.PaddingMin = 50; c.PaddingMax = 20; }, "padding-max (20) must be >= padding-min (50)"},
      {[](auto& c) { c.HandshakeTimeoutSeconds = -1; }, "handshake-timeout must be >= 0, got -1"},
      {[](auto& c) { c.HTTPMaskMode = "Bogus"; },
       "invalid http-mask-mode: Bogus, must be one of: legacy, stream, poll, auto, ws"},
      {[](auto& c) { c.HTTPMaskPathRoot = "/"; }, "invalid http-mask-path-root: must be a single path segment"},
      {[](auto& c) { c.HTTPMaskPathRoot = "a/b"; }, "invalid http-mask-path-root: must be a single path segment"},
      {[](auto& c) { c.HTTPMaskPathRoot = "a b"; }, "invalid http-mask-path-root: contains invalid character ' '"},
      {[](auto& c) { c.HTTPMaskMultiplex = "maybe"; },
       "invalid http-mask-multiplex: maybe, must be one of: off, auto, on"},
      {[](auto& c) { c.Key = "  "; c.HTTPMaskMode = " stream "; c.HTTPMaskPathRoot = "/cdn/";
                     // Accepted as a whole: a key of spaces is not treated as empty, the mode may
                     // have spaces around it, one leading and one trailing slash still leave a
                     // single path segment, and the multiplex value ignores case.
                     c.HTTPMaskMultiplex = "ON"; }, ""},
      {[](auto& c) { c.HTTPMaskMode = "WS"; }, ""},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh config, so edits do not pile up.
    auto cfg = validCfg();
    c.edit(cfg);
    EXPECT_EQ(Validate(cfg).Text(), c.want);
  }
  // The client check asks for more than Validate does: the same valid config fails first for its
  // server address and, once that is set, for its target address.
  auto cfg = validCfg();
  EXPECT_EQ(ValidateClient(cfg).Text(), "server address cannot be empty");
  cfg.ServerAddress = "s:1";
  EXPECT_EQ(ValidateClient(cfg).Text(), "target address cannot be empty");
}

TEST(SudokuConfig, PaddingTableTypesAndSeeds) {
  using P = std::pair<int64_t, int64_t>;
  // With one bound given, the default for the other yields if the two would cross. A minimum of 40
  // lifts the default maximum of 30 to 40, and a maximum of 5 pulls the default minimum of 10 down
  // to 5.
  EXPECT_EQ(ResolvePadding(40, std::nullopt, 10, 30), P(40, 40));
  EXPECT_EQ(ResolvePadding(std::nullopt, 5, 10, 30), P(5, 5));
  EXPECT_EQ(ResolvePadding(std::nullopt, std::nullopt, 10, 30), P(10, 30));
  // Two explicit bounds come back untouched even when reversed; Validate is what rejects 50 and
  // 20.
  EXPECT_EQ(ResolvePadding(50, 20, 10, 30), P(50, 20));

  EXPECT_EQ(*NormalizeTableType(""), "prefer_entropy");
  // Names match without regard to case, and a same-style pair collapses to its short name, while a
  // mixed pair keeps its long form.
  EXPECT_EQ(*NormalizeTableType("UP_ASCII_DOWN_ASCII"), "prefer_ascii");
  EXPECT_EQ(*NormalizeTableType("up_ascii_down_entropy"), "up_ascii_down_entropy");
  EXPECT_FALSE(NormalizeTableType("sideways").has_value());
  // An empty pattern list still yields one table.
  auto one = NewClientTablesWithCustomPatterns("s", "prefer_entropy", "", {});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->size(), 1u);

  // A scalar whose 32 bytes are no point encoding, so it reads as a private key.
  std::string priv;
  // Tries the little-endian values 2, 3 and so on until one is not a valid y coordinate. Such
  // small numbers are also below the group order, so RecoverPublicKey accepts the one found as a
  // scalar.
  for (int k = 2;; ++k) {
    crypto::Point enc{};
    enc[0] = uint8_t(k);
    if (!isEdwardsPoint(enc)) {
      priv = crypto::EncodePoint(enc);
      break;
    }
  }
  std::string pub = crypto::EncodePoint(*crypto::RecoverPublicKey(priv));
  std::string upper = pub;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // Client and server must reach the same seed text from different spellings of one key. Upper
  // case is lowered, outer spaces are dropped and a private key is replaced by its public key; a
  // plain passphrase stays as it is.
  EXPECT_EQ(ClientAEADSeed(upper), pub);
  EXPECT_EQ(ServerAEADSeed(" " + pub + " "), pub);
  EXPECT_EQ(ClientAEADSeed(priv), pub);
  EXPECT_EQ(ClientAEADSeed("05" + std::string(62, '0')), "05" + std::string(62, '0'));  // y = 5 is a point
  EXPECT_EQ(ClientAEADSeed("passphrase"), "passphrase");
  EXPECT_EQ(ClientAEADSeed(""), "");
  // The identity and a small-order point are points too; a y at or above p is not.
  std::string identity = "01" + std::string(62, '0');
  EXPECT_EQ(ClientAEADSeed(identity), identity);
  std::string order2 = "ec" + std::string(60, 'f') + "7f";  // y = -1
  EXPECT_EQ(ClientAEADSeed(order2), order2);
  std::string yp = "ed" + std::string(60, 'f') + "7f";  // y = p: not canonical, and not a scalar either
  EXPECT_EQ(ClientAEADSeed(yp), yp);
}

TEST(SudokuAddress, EncodeAndDecode) {
  auto hex = [](const Bytes& b) {
    std::string s;
    char buf[3];
    for (auto x : b) snprintf(buf, sizeof buf, "%02x", x), s += buf;
    return s;
  };
  // The layout is a type byte (1 for IPv4, 3 for a name, 4 for IPv6), the address, then the port
  // as two big-endian bytes: 443 is 01bb. A name carries a length byte first, 0b for the 11
  // letters of example.com.
  EXPECT_EQ(hex(*EncodeAddress("[2001:db8::1]:443")), "0420010db800000000000000000000000101bb");
  // An IPv4-mapped IPv6 address is sent in the shorter IPv4 form.
  EXPECT_EQ(hex(*EncodeAddress("[::ffff:1.2.3.4]:80")), "01010203040050");
  EXPECT_EQ(hex(*EncodeAddress("example.com:80")), "030b6578616d706c652e636f6d0050");
  // The zone has no place on the wire and is dropped.
  EXPECT_EQ(hex(*EncodeAddress("[fe80::1%eth0]:1")), "04fe8000000000000000000000000000010001");
  // The length byte can count to 255, so a name of 256 bytes is refused.
  EXPECT_EQ(EncodeAddress(std::string(256, 'a') + ":1").error().Text(), "domain too long");
  EXPECT_FALSE(EncodeAddress("nohost").has_value());
  EXPECT_FALSE(EncodeAddress("a:65536").has_value());

  // These texts are already in the form the decoder prints, so they must survive the round trip
  // unchanged. The buffer decoder and the connection decoder have to agree on each of them.
  for (const char* a : {"[2001:db8::1]:443", "1.2.3.4:80", "example.com:80", ":0"}) {
    auto enc = *EncodeAddress(a);
    EXPECT_EQ(*DecodeAddressBytes(enc), a);
    auto c = std::make_shared<memConn>(enc, 1);
    EXPECT_EQ(*await(DecodeAddress(*c)), a);
  }
  EXPECT_EQ(DecodeAddressBytes(Bytes{2, 0, 0}).error().Text(), "unknown address type: 2");
  // Type 1 needs four address bytes and two port bytes; only two bytes follow here.
  EXPECT_EQ(DecodeAddressBytes(Bytes{1, 1, 2}).error(), ErrUnexpectedEOF());
  // The wire takes any name bytes; one with a bracket comes out as sent, and its text does not split again.
  EXPECT_EQ(*DecodeAddressBytes(Bytes{3, 3, 'a', ']', 'b', 0, 80}), "a]b:80");
  EXPECT_FALSE(EncodeAddress("a]b:80").has_value());
}

TEST(SudokuKIP, FramesAndHellos) {
  auto sink = std::make_shared<memConn>();
  EXPECT_FALSE(await(WriteKIPMessage(sink.get(), 0x10, Bytes(65535, 7))));
  // The header and the payload go out as two separate writes. The header is the magic, the type
  // and a big-endian length, so 65535 (FF FF) is the largest payload it can describe.
  ASSERT_EQ(sink->writes.size(), 2u);
  EXPECT_EQ(sink->writes[0], Bytes({'k', 'i', 'p', 0x10, 0xFF, 0xFF}));
  EXPECT_EQ(await(WriteKIPMessage(sink.get(), 0x10, Bytes(65536, 7))).Text(),
            "kip protocol error: payload too large: 65536");
  EXPECT_TRUE(await(WriteKIPMessage(sink.get(), 0x10, Bytes(65536, 7))).Is(ErrKIPProtocol()));
  EXPECT_FALSE(await(WriteKIPMessage(sink.get(), 0x11, {})));
  EXPECT_EQ(sink->writes.back(), Bytes({'k', 'i', 'p', 0x11, 0, 0}));

  // Replays what the sink collected. The refused 65536-byte messages must have written nothing, or
  // the second read would meet their bytes instead of the empty type 0x11 message.
  auto back = std::make_shared<memConn>(sink->written(), 1000);
  EXPECT_EQ(await(ReadKIPMessage(back.get()))->Payload.size(), 65535u);
  auto empty = await(ReadKIPMessage(back.get()));
  EXPECT_EQ(empty->Type, 0x11);
  EXPECT_TRUE(empty->Payload.empty());
  // Ending between messages is a plain end of stream, while ending inside a header, as below, is
  // an unexpected one.
  EXPECT_EQ(await(ReadKIPMessage(back.get())).error(), ErrEOF());
  auto cut = std::make_shared<memConn>(Bytes{'k', 'i', 'p'});
  EXPECT_EQ(await(ReadKIPMessage(cut.get())).error(), ErrUnexpectedEOF());
  auto bad = std::make_shared<memConn>(Bytes{'k', 'i', 'x', 1, 0, 0});
  EXPECT_EQ(await(ReadKIPMessage(bad.get())).error().Text(), "kip protocol error: bad magic");

  // A client hello needs at least 68 bytes. The table hint is four more, big-endian, at offsets 68
  // to 71: with 71 bytes it counts as absent, and with 72 the last byte alone gives 9.
  EXPECT_EQ(DecodeKIPClientHelloPayload(Bytes(67)).error().Text(), "kip protocol error: client hello too short");
  EXPECT_FALSE(DecodeKIPClientHelloPayload(Bytes(71))->HasTableHint);
  Bytes h72(72);
  h72[71] = 9;
  auto d = *DecodeKIPClientHelloPayload(h72);
  EXPECT_TRUE(d.HasTableHint);
  EXPECT_EQ(d.TableHint, 9u);
  EXPECT_EQ(d.EncodePayload(), h72);
  // Any 64-bit timestamp a peer sends decodes, encodes back and is judged without overflow.
  const SysTime now{std::chrono::seconds(1'900'000'000)};
  for (uint64_t ts : {uint64_t(30233271228956672), ~uint64_t(0), uint64_t(1) << 63, uint64_t(0),
                      uint64_t(1'900'000'060), uint64_t(1'900'000'061)}) {
    Bytes h(68);
    // The timestamp fills the first eight bytes, most significant first.
    for (int i = 0; i < 8; ++i) h[size_t(i)] = uint8_t(ts >> (56 - 8 * i));
    auto hello = *DecodeKIPClientHelloPayload(h);
    EXPECT_EQ(hello.EncodePayload(), h) << ts;
    // The limit is inclusive: 60 seconds ahead of now is still fresh, 61 is not.
    EXPECT_EQ(helloFresh(hello, now), ts == 1'900'000'060) << ts;
  }
  EXPECT_EQ(DecodeKIPServerHelloPayload(Bytes(53)).error().Text(), "kip protocol error: server hello bad len: 53");

  // User hashes: decoded hexadecimal, else the text.
  auto hash = kipUserHashFromKey(" 00ff ");
  EXPECT_EQ(userHashHex(hash), userHashHex(kipUserHashFromKey("00FF")));
  EXPECT_NE(userHashHex(hash), userHashHex(kipUserHashFromKey("00fg")));
  EXPECT_EQ(userHashHex(kipUserHashFromKey("")), "0000000000000000");
}

TEST(SudokuKeys, ScheduleAndExchange) {
  auto psk = derivePSKDirectionalBases("seed");
  // Each direction gets its own base key, and the same seed must give the same pair again.
  EXPECT_NE(psk.c2s, psk.s2c);
  EXPECT_EQ(psk.c2s, derivePSKDirectionalBases("seed").c2s);
  auto a = *newX25519Key(), b = *newX25519Key();
  // Each side combines its own private key with the other's public key and must arrive at the same
  // secret, from which both then derive equal session keys.
  auto s1 = *x25519SharedSecret(&a, b.pub), s2 = *x25519SharedSecret(&b, a.pub);
  EXPECT_EQ(s1, s2);
  Bytes nonce(16, 3);
  auto k1 = *deriveSessionDirectionalBases("seed", s1, nonce), k2 = *deriveSessionDirectionalBases("seed", s2, nonce);
  EXPECT_EQ(k1.c2s, k2.c2s);
  EXPECT_NE(k1.c2s, k1.s2c);
  EXPECT_EQ(x25519SharedSecret(nullptr, b.pub).error().Text(), "nil priv");
  EXPECT_TRUE(x25519SharedSecret(&a, Bytes(31)).error().Text().starts_with("parse peer pub: "));
  EXPECT_TRUE(x25519SharedSecret(&a, Bytes(32, 0)).error().Text().starts_with("ecdh: "));
}

TEST(SudokuTunnelAuth, TokensAndBinding) {
  using std::chrono::seconds;
  // A skew of zero is replaced by 60 seconds, and a key made only of spaces yields no
  // authenticator.
  auto auth = httpmask::newTunnelAuth(" key ", seconds(0));
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->skew, seconds(60));
  EXPECT_FALSE(httpmask::newTunnelAuth("  ", seconds(5)));
  SysTime t(seconds(1'700'000'000));
  auto tok = auth->token("stream", "post", "/session", t);
  // The token is 24 bytes, an eight-byte time followed by the signature, and base64 turns 24 bytes
  // into 32 characters without padding.
  EXPECT_EQ(tok.size(), 32u);
  auto ok = [&](std::string_view v, std::string_view mode, std::string_view method, std::string_view path, SysTime at) {
    return httpmask::verifyValue(auth, v, mode, method, path, at);
  };
  // The window includes both ends, 60 seconds either way. The method is normalized before signing,
  // so a token made for "post" matches "POST" with or without spaces.
  EXPECT_TRUE(ok(tok, "stream", "POST", "/session", t - seconds(60)));
  EXPECT_TRUE(ok(tok, "stream", " POST ", "/session", t + seconds(60)));
  EXPECT_FALSE(ok(tok, "stream", "POST", "/session", t + seconds(61)));
  // Mode, method and path are all signed, so changing any one of them voids the token.
  EXPECT_FALSE(ok(tok, "poll", "POST", "/session", t));
  EXPECT_FALSE(ok(tok, "stream", "GET", "/session", t));
  EXPECT_FALSE(ok(tok, "stream", "POST", "/stream", t));
  // The bearer prefix is optional, ignores case and may be followed by extra spaces.
  EXPECT_TRUE(ok("Bearer " + tok, "stream", "POST", "/session", t));
  EXPECT_TRUE(ok("bearer  " + tok, "stream", "POST", "/session", t));
  EXPECT_FALSE(ok("", "stream", "POST", "/session", t));
  auto raw = *httpmask::decodeBase64URL(tok);
  // The length must be exact: 23 bytes fail, and so do 25 although the first 24 are genuine.
  EXPECT_FALSE(ok(httpmask::encodeBase64URL(std::span(raw).first(23)), "stream", "POST", "/session", t));
  raw.push_back(0);
  EXPECT_FALSE(ok(httpmask::encodeBase64URL(raw), "stream", "POST", "/session", t));
  // An empty method is signed as GET.
  EXPECT_TRUE(ok(auth->token("ws", "", "/ws", t), "ws", "GET", "/ws", t));
  // Signed times at the 64-bit ends are judged without overflow: outside the window, and the window still holds.
  auto signedAt = [&](uint64_t ts) {
    Bytes v;
    for (int i = 7; i >= 0; --i) v.push_back(uint8_t(ts >> (8 * i)));
    auto sig = auth->sign("stream", "POST", "/session", int64_t(ts));
    v.insert(v.end(), sig.begin(), sig.end());
    return httpmask::encodeBase64URL(v);
  };
  // Read as signed numbers these are the smallest value, the largest value and -6. Subtracting the
  // smallest from the current time, or adding the skew to the largest, would overflow.
  for (uint64_t ts : {uint64_t(1) << 63, ~uint64_t(0) >> 1, ~uint64_t(0) - 5}) {
    EXPECT_FALSE(ok(signedAt(ts), "stream", "POST", "/session", t)) << ts;
  }
  EXPECT_TRUE(ok(signedAt(1'700'000'060), "stream", "POST", "/session", t));
  EXPECT_FALSE(ok(signedAt(1'700'000'061), "stream", "POST", "/session", t));
  // No key: every value passes, and a request gets nothing.
  EXPECT_TRUE(httpmask::verifyValue(nullptr, "junk", "stream", "GET", "/", t));
  http::Request req;
  req.Url = *http::URL::Parse("http://h/session?token=x&ed=abc");
  httpmask::applyTunnelAuth(&req, nullptr, "stream", "GET", "/session", t);
  EXPECT_FALSE(req.Headers.Has("Authorization"));
  EXPECT_EQ(req.Url.Target, "/session?token=x&ed=abc");
  httpmask::applyTunnelAuth(&req, auth, "stream", "GET", "/session", t);
  // The same inputs and time give the same token, so the expected value can simply be computed
  // again.
  auto want = auth->token("stream", "GET", "/session", t);
  EXPECT_EQ(req.Headers.Get("Authorization"), "Bearer " + want);
  // The token goes into both the header and the query. Existing parameters are kept, and the query
  // is written back sorted by name.
  EXPECT_EQ(req.Url.Target, "/session?auth=" + want + "&ed=abc&token=x");
}

TEST(SudokuTunnelAuth, EarlyFieldsAndAuthorizeBodies) {
  Bytes payload{0xFB, 0xFF, 0x01};
  auto url = *httpmask::setEarlyDataQuery("http://h/session?z=1", payload);
  // The bytes FB FF 01 split into the six-bit values 62, 63, 60 and 1, which the URL alphabet
  // writes as -_8B.
  EXPECT_EQ(url, "http://h/session?ed=-_8B&z=1");
  EXPECT_EQ(*httpmask::setEarlyDataQuery("http://h/x", {}), "http://h/x");
  EXPECT_EQ(*httpmask::parseEarlyDataQuery("/session?ed=-_8B&z=1"), payload);
  // In a query a plus sign stands for a space, so this value is blank and counts as no early data
  // rather than as bad base64.
  EXPECT_TRUE(httpmask::parseEarlyDataQuery("/session?ed=+++")->empty());
  EXPECT_TRUE(httpmask::parseEarlyDataQuery("/session")->empty());
  EXPECT_FALSE(httpmask::parseEarlyDataQuery("/session?ed=***").has_value());
  // The unused low bits of a last partial group are ignored, as the peer's decoders do.
  EXPECT_EQ(*httpmask::parseEarlyDataQuery("/session?ed=-_9"), Bytes({0xFB, 0xFF}));
  EXPECT_EQ(httpmask::parseAuthorizeResponse("token=a\ned=-_9")->earlyPayload, Bytes({0xFB, 0xFF}));

  // A token line without a value and a body without a token line are told apart.
  EXPECT_EQ(httpmask::parseAuthorizeResponse("token=\ned=").error().Text(), "empty token");
  EXPECT_EQ(httpmask::parseAuthorizeResponse("hello").error().Text(), "missing token");
  auto r = *httpmask::parseAuthorizeResponse("token=abc_-9\r\n");
  EXPECT_EQ(r.token, "abc_-9");
  EXPECT_TRUE(r.earlyPayload.empty());
  r = *httpmask::parseAuthorizeResponse("token=abc \ned=-_8B\n");
  EXPECT_EQ(r.token, "abc");
  EXPECT_EQ(r.earlyPayload, payload);
  EXPECT_TRUE(httpmask::parseAuthorizeResponse("token=a\ned=*").error().Text().starts_with(
      "decode early authorize payload failed: "));
  auto resp = httpmask::tokenHTTPResponseWithEarlyData("tok\r\n", payload);
  // The token's line ending is trimmed before the body is built. The length 17 is 9 for token=tok,
  // 1 for the newline and 7 for the ed field.
  EXPECT_TRUE(resp.ends_with("Content-Length: 17\r\nConnection: close\r\n\r\ntoken=tok\ned=-_8B")) << resp;
}

TEST(SudokuTunnelAuth, EarlyHandshakeOrUpgrade) {
  auto base = std::make_shared<memConn>();
  auto other = std::make_shared<memConn>();
  httpmask::TunnelDialOptions o;
  // With neither an early handshake nor an upgrade set, the connection comes back as it was.
  EXPECT_EQ(await(httpmask::applyEarlyHandshakeOrUpgrade(base, o))->get(), base.get());
  int upgrades = 0;
  o.Upgrade = [&](net::ConnPtr) -> net::Task<Result<net::ConnPtr>> {
    ++upgrades;
    co_return net::ConnPtr(other);
  };
  o.EarlyHandshake = std::make_shared<httpmask::ClientEarlyHandshake>();
  bool ready = false;
  o.EarlyHandshake->Ready = [&] { return ready; };
  o.EarlyHandshake->WrapConn = [](net::ConnPtr) -> Result<net::ConnPtr> { return net::ConnPtr(); };
  // An early handshake that is not ready is passed over, and the upgrade runs instead.
  EXPECT_EQ(await(httpmask::applyEarlyHandshakeOrUpgrade(base, o))->get(), other.get());
  ready = true;
  // Once ready, the early handshake replaces the upgrade, whose count stays at 1. A wrapper that
  // returns a null connection without an error means the base connection is kept.
  EXPECT_EQ(await(httpmask::applyEarlyHandshakeOrUpgrade(base, o))->get(), base.get());
  EXPECT_EQ(upgrades, 1);
  o.EarlyHandshake->WrapConn = [](net::ConnPtr) -> Result<net::ConnPtr> { return Fail("wrap failed"); };
  EXPECT_EQ(await(httpmask::applyEarlyHandshakeOrUpgrade(base, o)).error().Text(), "wrap failed");
}
