// Method names and keys, and each primitive against its published vectors.
#include <gtest/gtest.h>

#include "korvel/transport/shadowsocks/core/cipher.h"
#include "korvel/transport/shadowsocks/engine/engine.h"
#include "korvel/transport/shadowsocks/engine/ss2022.h"
#include "korvel/transport/shadowsocks/shadowaead/conn.h"
#include "korvel/transport/shadowsocks/shadowstream/conn.h"
#include "tests/korvel/transport/shadowsocks/ss_test.h"

namespace korvel::shadowsocks {
namespace {

using sstest::hex;
using sstest::unhex;

// The key argument is left empty, so PickCipher must derive the key from the password. The
// dynamic_cast then shows which family the name led to, AEAD or stream, before any size is read.
TEST(PickCipher, SpellingsAndSizes) {
  // saltOrIV is compared with SaltSize() for an AEAD row and with IVSize() for a stream row; the
  // two families do not share an accessor.
  struct row {
    const char* name;
    bool aead;
    size_t key, saltOrIV;
  };
  const row rows[] = {
      {"aes-256-gcm", true, 32, 32},         {"AeS-256-GcM", true, 32, 32},
      {"AEAD_AES_256_GCM", true, 32, 32},    {"aes-128-gcm", true, 16, 16},
      {"aes-192-ccm", true, 24, 24},         {"chacha20-ietf-poly1305", true, 32, 32},
      {"xchacha20-ietf-poly1305", true, 32, 32}, {"xchacha8-ietf-poly1305", true, 32, 32},
      {"chacha20-ietf", false, 32, 12},      {"chacha20", false, 32, 8},
      {"xchacha20", false, 32, 24},          {"rc4-md5", false, 16, 16},
      {"aes-192-cfb", false, 24, 16},        {"AES-256-CTR", false, 32, 16},
  };
  for (const auto& r : rows) {
    auto c = core::PickCipher(r.name, {}, "pw");
    ASSERT_TRUE(c) << r.name << ": " << c.error().Text();
    if (r.aead) {
      // The cast gives null when the name led to the other family, so the assertion must come
      // before the fields are read.
      auto* a = dynamic_cast<const core::AeadCipher*>(c->get());
      ASSERT_TRUE(a) << r.name;
      EXPECT_EQ(a->Key.size(), r.key) << r.name;
      EXPECT_EQ(a->Aead->KeySize(), r.key) << r.name;
      EXPECT_EQ(a->Aead->SaltSize(), r.saltOrIV) << r.name;
      // Ties the derived key to Kdf at this cipher's own length: "aes-192-ccm" needs 24 bytes, so
      // it must equal Kdf("pw", 24).
      EXPECT_EQ(a->Key, core::Kdf("pw", r.key)) << r.name;
    } else {
      auto* s = dynamic_cast<const core::StreamCipher*>(c->get());
      ASSERT_TRUE(s) << r.name;
      EXPECT_EQ(s->Key.size(), r.key) << r.name;
      EXPECT_EQ(s->Stream->IVSize(), r.saltOrIV) << r.name;
    }
  }
  // "none" is refused here although engine::NewMethod accepts it; the two lookups keep separate
  // name lists. The next line shows that a known name with one letter more does not match by
  // prefix.
  EXPECT_EQ(core::PickCipher("none", {}, "pw").error().Text(), "cipher not supported");
  EXPECT_EQ(core::PickCipher("aes-128-gcmx", {}, "pw").error().Text(), "cipher not supported");
  // Needs no password, and its StreamConn hands back the very connection it was given instead of a
  // wrapper.
  auto dummy = core::PickCipher("Dummy", {}, "");
  ASSERT_TRUE(dummy);
  auto [a, b] = socktest::pair();
  EXPECT_EQ((*dummy)->StreamConn(a), a);

  // A key that is given is checked against the method's length and not replaced by a derived one.
  // For RC4-MD5 that check belongs to PickCipher: the shadowstream constructor takes the same 8
  // bytes. Chacha20Poly1305 refuses them by itself.
  const std::vector<uint8_t> eight(8, 7);
  EXPECT_EQ(core::PickCipher("RC4-MD5", eight, "").error().Text(), "key size error: need 16 bytes");
  EXPECT_TRUE(shadowstream::RC4MD5(eight));
  EXPECT_EQ(core::PickCipher("aes-256-gcm", eight, "").error().Text(), "key size error: need 32 bytes");
  EXPECT_EQ(shadowaead::Chacha20Poly1305(eight).error().Text(), "key size error: need 32 bytes");
}

// OpenSSL's derivation chains MD5 digests, each over the previous digest and the password, and
// cuts the result to length. A 16-byte key is one digest, 24 bytes take one and a half, 32 take
// two, so each longer key below starts with the shorter one. A change here would break every peer
// that uses a password.
TEST(PickCipher, KdfAsOpenSSL) {
  // openssl enc -aes-{128,192,256}-cbc -md md5 -nosalt -P -pass pass:secret (and pass: for the empty one)
  EXPECT_EQ(hex(core::Kdf("secret", 16)), "5eb65d433a752f20d1da4eb86c784c8a");
  EXPECT_EQ(hex(core::Kdf("secret", 24)), "5ea920124f4f72a0cbf1af467ee97f52d7839cda5604fafa");
  EXPECT_EQ(hex(core::Kdf("secret", 32)), "5ebf137ba84ceea86ddfed7384f089a83103e7642d01da650c862eb0089489f3");
  EXPECT_EQ(hex(core::Kdf("", 32)), "d41d8cd98f00b204e9800998ecf8427e59adb24ef3cdbe0297f05b395827453f");
}

// A packet sealed under one name must open under the other, which holds only if both names lead to
// the same cipher, key derivation and salt size.
TEST(PickCipher, XChacha8NameInteroperatesWithXChacha20) {
  auto a = core::PickCipher("xchacha8-ietf-poly1305", {}, "pw");
  auto b = core::PickCipher("xchacha20-ietf-poly1305", {}, "pw");
  ASSERT_TRUE(a && b);
  // The reference form of dynamic_cast throws on a wrong type instead of giving null. ca and cb
  // point into the ciphers held by a and b, which must stay alive while they are used.
  const auto& ca = *dynamic_cast<const core::AeadCipher&>(**a).Aead;
  const auto& cb = *dynamic_cast<const core::AeadCipher&>(**b).Aead;
  // A packet is salt, ciphertext and tag: 32 + 2 + 16 = 50 bytes here, so 128 leaves room.
  std::vector<uint8_t> pkt(128), out(128);
  const std::vector<uint8_t> msg = {'h', 'i'};
  auto n = shadowaead::Pack(pkt, msg, ca);
  ASSERT_TRUE(n);
  // Only the n bytes written may be passed on. The unused tail of pkt would be taken for
  // ciphertext and tag, and the open would fail.
  auto m = shadowaead::Unpack(out, std::span(pkt).first(*n), cb);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(*m)), msg);
}

// Unlike core::PickCipher, this lookup is case-sensitive and does not know "dummy", but it does
// know "none".
TEST(Engine, ExactNamesOnly) {
  EXPECT_EQ(engine::NewMethod("AES-128-GCM", "pw", nullptr).error().Text(), "unknown method: AES-128-GCM");
  EXPECT_EQ(engine::NewMethod("dummy", "pw", nullptr).error().Text(), "unknown method: dummy");
  for (const char* ok : {"none", "aes-128-gcm", "chacha20-ietf-poly1305", "rc4-md5", "chacha20"})
    EXPECT_TRUE(engine::NewMethod(ok, "pw", nullptr)) << ok;
  // The name's length travels in one byte, so 255 is the longest that fits and 256 must be
  // refused, not cut short. The longest address takes 1 type byte, 1 length byte, 255 for the name
  // and 2 for the port, 259 in all.
  const auto long_ = std::string(256, 'a');
  EXPECT_EQ(engine::SocksAddr(HostPort(long_, 1)).error().Text(), "address type not supported");
  EXPECT_EQ(engine::SocksAddr(HostPort(std::string(255, 'a'), 1))->size(), 1 + 1 + 255 + 2u);
}

// A name too long for the request's length byte fails the plain dial, and the early dial's first write, of every
// kind of method before a byte goes out.
TEST(Engine, ALongNameSendsNothing) {
  const HostPort to(std::string(256, 'a'), 80);
  // The 2022 method reads its password as a base64 key: 24 characters, two of them padding, decode
  // to the 16 bytes it needs.
  for (auto [name, password] : {std::pair{"aes-128-gcm", "pw"}, std::pair{"2022-blake3-aes-128-gcm", "AAAAAAAAAAAAAAAAAAAAAA=="}}) {
    SCOPED_TRACE(name);
    auto m = engine::NewMethod(name, password, nullptr);
    ASSERT_TRUE(m) << m.error().Text();
    auto [a, b] = socktest::pair();
    auto c = sstest::await((*m)->DialConn(a, to));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "address type not supported");
    // DialEarlyConn returns a connection with no error of its own, so the first Write is where the
    // bad address can be reported. It reuses a, which the failed dial above left open.
    auto early = (*m)->DialEarlyConn(a, to);
    auto w = sstest::await(early->Write(sstest::bytesOf("GET /")));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(), "address type not supported");
    // Closing a ends b's stream, so the read below covers whatever either attempt might have sent.
    // It has to follow both.
    a->Close();
    EXPECT_EQ(socktest::readAll(b), "");
  }
}

// The expected values come from outside this code: a round trip alone would also pass if sealing
// and opening shared the same mistake.
TEST(Primitives, PublishedVectors) {
  // RFC 5869 test case 4 (HKDF with SHA-1).
  EXPECT_EQ(hex(shadowaead::HKDFSHA1(unhex("0b0b0b0b0b0b0b0b0b0b0b"), unhex("000102030405060708090a0b0c"),
                                     unhex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896");

  // AES-GCM test case 2 of the GCM paper: zero key, zero IV, one zero block.
  auto gcm = shadowaead::NewAESGCM(std::vector<uint8_t>(16, 0));
  ASSERT_TRUE(gcm);
  // Seal writes the ciphertext and then the tag through a bare pointer, so the caller must provide
  // the room: 16 + 16 = 32 bytes.
  std::vector<uint8_t> zero12(12, 0), block(16, 0), sealed(32);
  (*gcm)->Seal(sealed.data(), zero12.data(), block);
  EXPECT_EQ(hex(sealed), "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf");
  std::vector<uint8_t> opened(16);
  EXPECT_TRUE((*gcm)->Open(opened.data(), zero12.data(), sealed));
  // Byte 3 lies in the ciphertext half, so this shows that the tag covers the data; the loop below
  // damages the tag itself.
  sealed[3] ^= 1;
  EXPECT_FALSE((*gcm)->Open(opened.data(), zero12.data(), sealed));

  // The AEADs round-trip in place, refuse a changed tag, and GCM, CCM and ChaCha20-Poly1305 differ.
  for (auto make : {&shadowaead::NewAESGCM, &shadowaead::NewAESCCM, &shadowaead::NewChacha20Poly1305,
                    &shadowaead::NewXChacha20Poly1305}) {
    // One 32-byte key suits all four: AES takes it as AES-256, and the ChaCha20 forms accept no
    // other length.
    auto a = make(std::vector<uint8_t>(32, 9));
    ASSERT_TRUE(a);
    // The nonce length differs between these AEADs, 24 bytes for XChaCha20 against 12 for
    // ChaCha20-Poly1305, so it is asked of the object.
    std::vector<uint8_t> nonce((*a)->NonceSize(), 3), buf(5 + 16);
    std::memcpy(buf.data(), "hello", 5);
    (*a)->Seal(buf.data(), nonce.data(), std::span(buf).first(5));
    EXPECT_TRUE((*a)->Open(buf.data(), nonce.data(), buf));
    // The open has put the plaintext back at the start of buf, and the second Seal relies on that.
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 5), "hello");
    (*a)->Seal(buf.data(), nonce.data(), std::span(buf).first(5));
    buf.back() ^= 0x80;
    EXPECT_FALSE((*a)->Open(buf.data(), nonce.data(), buf));
    // An empty message has a tag too, and a changed tag or nonce fails (CCM's empty open once accepted any tag).
    std::vector<uint8_t> empty(16);
    (*a)->Seal(empty.data(), nonce.data(), {});
    EXPECT_TRUE((*a)->Open(empty.data(), nonce.data(), empty));
    // The nonce is changed in a copy and tried while the tag is still intact; spoiling the tag
    // first would hide which of the two caused the refusal.
    std::vector<uint8_t> other = nonce;
    other[0] ^= 1;
    EXPECT_FALSE((*a)->Open(empty.data(), other.data(), empty));
    empty[0] ^= 1;
    EXPECT_FALSE((*a)->Open(empty.data(), nonce.data(), empty));
  }

  // Each call moves the stream on, so successive calls on one object continue the same keystream.
  // The split tests below depend on this, and on hex output that can simply be joined.
  auto xorWith = [](shadowstream::Stream& s, const std::string& in) {
    std::vector<uint8_t> out(in.size());
    s.XORKeyStream(out.data(), reinterpret_cast<const uint8_t*>(in.data()), in.size());
    return hex(out);
  };
  // RC4: the well-known key/plaintext pairs.
  struct rc4row {
    const char *key, *plain, *cipher;
  };
  for (auto r : {rc4row{"Key", "Plaintext", "bbf316e8d940af0ad3"}, rc4row{"Wiki", "pedia", "1021bf0420"},
                 rc4row{"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"}}) {
    shadowstream::RC4 s(std::span(reinterpret_cast<const uint8_t*>(r.key), std::strlen(r.key)));
    EXPECT_EQ(xorWith(s, r.plain), r.cipher) << r.key;
  }

  // SP 800-38A F.5.1 (CTR) and F.3.13 (CFB128), first block.
  const std::string p1(reinterpret_cast<const char*>(unhex("6bc1bee22e409f96e93d7e117393172a").data()), 16);
  auto ctr = shadowstream::AESCTR(unhex("2b7e151628aed2a6abf7158809cf4f3c"));
  auto cfb = shadowstream::AESCFB(unhex("2b7e151628aed2a6abf7158809cf4f3c"));
  ASSERT_TRUE(ctr && cfb);
  EXPECT_EQ(xorWith(**(*ctr)->Encrypter(unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")), p1),
            "874d6191b620e3261bef6864990db6ce");
  EXPECT_EQ(xorWith(**(*cfb)->Encrypter(unhex("000102030405060708090a0b0c0d0e0f")), p1),
            "3b3fd92eb72dad20333449f8e83cfb4a");
  // CFB decrypts with its own stream.
  std::vector<uint8_t> c1 = unhex("3b3fd92eb72dad20333449f8e83cfb4a"), back(16);
  (*(*cfb)->Decrypter(unhex("000102030405060708090a0b0c0d0e0f")))->XORKeyStream(back.data(), c1.data(), 16);
  // CFB feeds ciphertext back into the cipher, which is the output when encrypting but the input
  // when decrypting. One XOR routine cannot serve both directions, as it can for CTR.
  EXPECT_EQ(hex(back), "6bc1bee22e409f96e93d7e117393172a");

  // ChaCha20 with a zero key and nonce (RFC 8439 A.1 #1): both nonce forms, also in uneven pieces.
  const std::string zeros(64, '\0');
  // XOR with zeros leaves the bare keystream, here exactly one 64-byte block. With a zero nonce
  // and counter, the 12-byte and 8-byte nonce layouts give the same starting state, so one vector
  // checks both.
  const std::string want =
      "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586";
  auto ietf = shadowstream::Chacha20IETF(std::vector<uint8_t>(32, 0));
  auto legacy = shadowstream::ChaCha20(std::vector<uint8_t>(32, 0));
  ASSERT_TRUE(ietf && legacy);
  EXPECT_EQ(xorWith(**(*ietf)->Encrypter(std::vector<uint8_t>(12, 0)), zeros), want);
  auto s = *(*legacy)->Encrypter(std::vector<uint8_t>(8, 0));
  // The pieces are 7 + 50 + 7 = 64 bytes, so the stream must remember its place inside a block, at
  // offsets 7 and 57.
  std::string pieces = xorWith(*s, zeros.substr(0, 7));
  pieces += xorWith(*s, zeros.substr(0, 50));
  pieces += xorWith(*s, zeros.substr(0, 7));
  EXPECT_EQ(pieces, want);
  // XChaCha20: pieces give what one call gives, across a block boundary.
  auto x = shadowstream::Xchacha20(std::vector<uint8_t>(32, 1));
  ASSERT_TRUE(x);
  const std::string many(200, '\0');
  auto whole = xorWith(**(*x)->Encrypter(std::vector<uint8_t>(24, 2)), many);
  // A fresh stream with the same key and nonce, since the one behind whole has already moved on.
  // The pieces end at 63, 133 and 200: the first stops a byte short of a block, the second crosses
  // 64 and 128, the third crosses 192.
  auto split = *(*x)->Encrypter(std::vector<uint8_t>(24, 2));
  std::string parts = xorWith(*split, many.substr(0, 63));
  parts += xorWith(*split, many.substr(0, 70));
  parts += xorWith(*split, many.substr(0, 67));
  EXPECT_EQ(parts, whole);
}

// The worked example of the 2022 methods' description (2022-blake3-aes-128-gcm).
TEST(SS2022, WorkedExample) {
  auto psk = unhex("000102030405060708090a0b0c0d0e0f");
  auto salt = unhex("101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(hex(ss2022::SessionSubkey(psk, salt)), "bc32fb8d5205f7b84f9691dfb9f04ff3");
  EXPECT_EQ(hex(ss2022::SessionSubkey(psk, unhex("202122232425262728292a2b2c2d2e2f"))),
            "8180421f8f56092ca7544a64ff852536");
  // Data is sealed under the subkey derived from key and salt, not under the pre-shared key
  // itself.
  auto a = shadowaead::NewAESGCM(ss2022::SessionSubkey(psk, salt));
  ASSERT_TRUE(a);
  auto fixed = unhex("0000000000650000000016");
  // 11 bytes of input and a 16-byte tag make 27, the 54 hex digits expected below.
  std::vector<uint8_t> sealed(fixed.size() + 16), nonce(12, 0);
  (*a)->Seal(sealed.data(), nonce.data(), fixed);
  EXPECT_EQ(hex(sealed), "f62b42ac395d191bd07a65d3aa213ae55b65c74be88e74c37a3803");

  // Keys are separated by colons. The last one is the user's and those before it are identity
  // keys, in order; each must decode to the length given.
  auto keys = ss2022::ParseKeys("QEFCQ0RFRkdISUpLTE1OTw==:AAECAwQFBgcICQoLDA0ODw==", 16);
  ASSERT_TRUE(keys) << keys.error().Text();
  ASSERT_EQ(keys->Identity.size(), 1u);
  EXPECT_EQ(hex(keys->Identity[0]), "404142434445464748494a4b4c4d4e4f");
  EXPECT_EQ(keys->User, psk);
  // The header depends on the salt as well as on the keys, so it has to be built with the same
  // salt the request carries.
  EXPECT_EQ(hex(ss2022::TCPIdentityHeader(*keys, 0, salt)), "613941b25519b5d9036ce9d601c5ed3e");

  auto sep = unhex("01020304050607080000000000000000");
  EXPECT_EQ(hex(ss2022::AESBlock(psk, sep)), "18ba69bb4661fee5a7cc9ec1a731e278");
  // With true as the last argument AESBlock decrypts, so this must return the block that went in
  // above.
  EXPECT_EQ(hex(ss2022::AESBlock(psk, unhex("18ba69bb4661fee5a7cc9ec1a731e278"), true)), hex(sep));
  // The salt here is the first 8 bytes of the block, so SessionSubkey must accept a salt shorter
  // than the key.
  EXPECT_EQ(hex(ss2022::SessionSubkey(psk, std::span(sep).first(8))), "b8473b44792f673ee36a405dfa755cc4");
  EXPECT_EQ(hex(ss2022::AESBlock(keys->Identity[0], sep)), "074493476a61247906cca12e0ec6fe5c");

  // The key is valid base64 but decodes to 16 bytes; the length is checked after decoding, against
  // the size the method needs.
  EXPECT_EQ(ss2022::ParseKeys("AAECAwQFBgcICQoLDA0ODw==", 32).error().Text(), "bad key length: need 32 bytes");
  EXPECT_FALSE(ss2022::ParseKeys("not base64!", 16));
  // Both keys decode to a correct 32 bytes, so the refusal comes from there being an identity key
  // at all: identity headers are made with AES blocks, which this method does not use.
  EXPECT_EQ(engine::NewMethod("2022-blake3-chacha20-poly1305",
                              "QEFCQ0RFRkdISUpLTE1OT0BBQkNERUZHSElKS0xNTk8=:QEFCQ0RFRkdISUpLTE1OT0BBQkNERUZHSElKS0xNTk8=",
                              nullptr)
                .error()
                .Text(),
            "identity headers need an AES method");
}

}  // namespace
}  // namespace korvel::shadowsocks
