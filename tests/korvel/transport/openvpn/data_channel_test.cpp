// The data channel's packet forms, its replay window and the comp-lzo framing.
#include <gtest/gtest.h>
#include <lzo/lzo1x.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "korvel/transport/openvpn/data_channel.h"

namespace korvel::openvpn {

// Gives tests a way to set the last packet id used, so the next Encrypt sends last + 1. It stands
// outside the unnamed namespace because the same name inside would be a different type, which a
// friend declaration in DataChannel could not match.
struct DataChannelTestPeer {
  static void SetSendID(DataChannel& c, uint32_t last) { c.sendPacketID_ = last; }
};

namespace {

// The step of 13 is odd, so values repeat only after 256 bytes, and a shifted or truncated payload
// does not compare equal.
std::vector<uint8_t> filled(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 13);
  return v;
}

// Four seeds make the four keys differ, so using one in place of another breaks the round trip. 64
// bytes is enough HMAC key for SHA512, the longest digest used here.
KeyMaterial keys(size_t keyLen) {
  return {.SendCipherKey = filled(keyLen, 1), .SendHMACKey = filled(64, 2), .RecvCipherKey = filled(keyLen, 3),
          .RecvHMACKey = filled(64, 4)};
}

// What one end sends with, the other must receive with, for the cipher and the HMAC alike.
KeyMaterial swapped(const KeyMaterial& k) {
  return {.SendCipherKey = k.RecvCipherKey, .SendHMACKey = k.RecvHMACKey, .RecvCipherKey = k.SendCipherKey,
          .RecvHMACKey = k.SendHMACKey};
}

// A channel and the server's end of it.
struct Pair {
  std::unique_ptr<DataChannel> client, server;
};

// The channels get pointers to local key material that is gone on return, so they must not keep
// those pointers. On failure the result holds null channels, which the caller has to check before
// use.
Pair pair(std::string_view cipher, std::string_view auth, size_t keyLen, uint32_t peer) {
  KeyMaterial k = keys(keyLen), s = swapped(k);
  auto c = NewDataChannel(&k, cipher, auth, peer);
  auto v = NewDataChannel(&s, cipher, auth, peer);
  // The streamed text is evaluated only when the expectation fails, so error() is never called
  // when both channels were made.
  EXPECT_TRUE(c && v) << (c ? v.error().Text() : c.error().Text());
  if (!c || !v) return {};
  return {std::move(*c), std::move(*v)};
}

// Reads four bytes in network order: {0, 0, 1, 2} gives 258. The caller must make sure that at + 3
// is within the vector.
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

TEST(OpenVPNDataChannel, PacketFormsAndRoundTrips) {
  struct Case {
    std::string cipher, auth;
    size_t keyLen;
  };
  // AEAD ciphers need no auth digest, so theirs is empty. "AES-CBC" with a 16-byte key checks that
  // the short name is accepted as AES-128-CBC.
  const Case cases[] = {{"AES-128-GCM", "", 16},          {"AES-192-GCM", "", 24},
                        {"AES-256-GCM", "", 32},          {"CHACHA20-POLY1305", "", 32},
                        {"AES-128-CBC", "MD5", 16},       {"AES-CBC", "SHA1", 16},
                        {"AES-192-CBC", "SHA384", 24},    {"AES-256-CBC", "SHA512", 32},
                        {"AES-256-CBC", "SHA256", 32}};
  for (const auto& c : cases) {
    for (uint32_t peer : {kNoPeerID, 5u}) {
      SCOPED_TRACE(c.cipher + "/" + c.auth + " peer " + std::to_string(peer));
      auto p = pair(c.cipher, c.auth, c.keyLen, peer);
      ASSERT_TRUE(p.client);
      for (size_t n : {size_t{0}, size_t{1}, size_t{12}, size_t{100}, size_t{1400}}) {
        auto payload = filled(n, uint8_t(n));
        auto pkt = p.client->Encrypt(payload);
        ASSERT_TRUE(pkt) << pkt.error().Text();
        // Without a peer id the header is one byte, 6 * 8 = 48. With one it is four bytes: 9 * 8 =
        // 72 and then the id in 24 bits, so peer 5 is 0, 0, 5.
        if (peer == kNoPeerID) {
          EXPECT_EQ((*pkt)[0], 48);
        } else {
          EXPECT_EQ(std::vector<uint8_t>(pkt->begin(), pkt->begin() + 4), (std::vector<uint8_t>{72, 0, 0, 5}));
        }
        // Decrypt works in place and returns a view into its argument, so the copy has to outlive
        // got.
        auto copy = *pkt;
        auto got = p.server->Decrypt(copy);
        if (n == 0 && p.client->AEAD()) {
          // An empty AEAD payload is refused on receipt.
          ASSERT_FALSE(got);
          continue;
        }
        ASSERT_TRUE(got) << n << ": " << got.error().Text();
        EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), payload);
      }
    }
  }
}

TEST(OpenVPNDataChannel, SizesAndPacketIDs) {
  auto gcm = pair("AES-128-GCM", "", 16, kNoPeerID);
  auto a = gcm.client->Encrypt(filled(100, 0));
  auto b = gcm.client->Encrypt(filled(100, 0));
  ASSERT_TRUE(a && b);
  // Header 1, packet id 4, tag 16 and payload 100 make 121 bytes. The ids start at 1 and rise by
  // one for each packet.
  EXPECT_EQ(a->size(), 121u);
  EXPECT_EQ(u32(*a, 1), 1u);
  EXPECT_EQ(u32(*b, 1), 2u);
  // The same payload under a new id is a new ciphertext.
  EXPECT_NE(std::vector<uint8_t>(a->begin() + 5, a->end()), std::vector<uint8_t>(b->begin() + 5, b->end()));

  auto cbc = pair("AES-256-CBC", "SHA256", 32, 5);
  auto p = cbc.client->Encrypt(filled(12, 9));
  ASSERT_TRUE(p);
  // Header 4, HMAC 32 and IV 16 make 52. The encrypted part holds the packet id 4, the payload 12
  // and the padding 16, which brings the total to 84.
  EXPECT_EQ(p->size(), 84u);
  // A full block of padding: the plaintext past the payload is 16 bytes of 16, visible once decrypted in place.
  auto got = cbc.server->Decrypt(*p);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 12u);
  // Reads beyond the returned view but still inside p: the payload covers bytes 56 to 67 and the
  // padding 68 to 83.
  const uint8_t* pad = got->data() + got->size();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(pad[i], 16) << i;
  // Random IVs: one plaintext, two ciphertexts.
  auto q1 = cbc.client->Encrypt(filled(12, 9)), q2 = cbc.client->Encrypt(filled(12, 9));
  // Bytes 36 to 51 are the IV, after the four-byte header and the 32-byte HMAC.
  EXPECT_NE(std::vector<uint8_t>(q1->begin() + 36, q1->begin() + 52),
            std::vector<uint8_t>(q2->begin() + 36, q2->begin() + 52));
}

TEST(OpenVPNDataChannel, ReplayWindow) {
  for (std::string cipher : {"AES-256-GCM", "AES-128-CBC"}) {
    SCOPED_TRACE(cipher);
    auto p = pair(cipher, "SHA256", cipher == "AES-256-GCM" ? 32 : 16, kNoPeerID);
    // Moves the counter to id - 1 so that Encrypt produces a genuine packet with exactly this id,
    // even one sent before.
    auto withID = [&](uint32_t id) {
      DataChannelTestPeer::SetSendID(*p.client, id - 1);
      return *p.client->Encrypt(filled(20, 1));
    };
    struct Step {
      uint32_t id;
      bool ok;
    };
    // The window covers 64 ids, counting the highest one accepted. After 1000 the oldest allowed
    // is 937, so 936 is refused although it was never seen. After 1100 the oldest is 1037, so 1036
    // is refused and 1037 passes.
    const Step steps[] = {{1000, true}, {1000, false}, {937, true}, {937, false},
                          {936, false}, {1100, true},  {1036, false}, {1037, true}};
    for (const auto& s : steps) {
      auto pkt = withID(s.id);
      auto r = p.server->Decrypt(pkt);
      EXPECT_EQ(bool(r), s.ok) << s.id;
      if (!s.ok && !r) {
        EXPECT_EQ(r.error().Text(), "openvpn replayed data packet id " + std::to_string(s.id));
      }
    }
    // The first accepted id may be 0.
    auto q = pair(cipher, "SHA256", cipher == "AES-256-GCM" ? 32 : 16, kNoPeerID);
    // With the counter at its maximum the next id would be 0 again, so Encrypt has to fail. Under
    // AEAD a repeated id would mean a repeated nonce.
    DataChannelTestPeer::SetSendID(*q.client, UINT32_MAX);
    EXPECT_FALSE(q.client->Encrypt(filled(4, 0))) << "the send id must not wrap";
  }
}

TEST(OpenVPNDataChannel, RefusesDamagedPackets) {
  auto gcm = pair("AES-128-GCM", "", 16, 7);
  // Behind the four-byte header there is room for the packet id and the tag and nothing else. At
  // least one byte of ciphertext is required.
  std::vector<uint8_t> short20(4 + 20, 0);
  short20[0] = 72;
  auto r = gcm.server->Decrypt(short20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "openvpn data packet too short");
  auto pkt = *gcm.client->Encrypt(filled(30, 3));
  pkt.back() ^= 1;
  EXPECT_FALSE(gcm.server->Decrypt(pkt));

  auto cbc = pair("AES-256-CBC", "SHA256", 32, kNoPeerID);
  auto good = *cbc.client->Encrypt(filled(40, 5));
  auto flipped = good;
  // Skips the header 1, HMAC 32 and IV 16 to damage the fourth ciphertext byte. The change is made
  // in a copy, so good can still be delivered afterwards.
  flipped[1 + 32 + 16 + 3] ^= 0x10;
  r = cbc.server->Decrypt(flipped);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "openvpn CBC data packet HMAC authentication failed");
  // The failed packet left the window alone: the genuine one with that id passes.
  auto ok = cbc.server->Decrypt(good);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(std::vector<uint8_t>(ok->begin(), ok->end()), filled(40, 5));

  // One byte short of the minimum after the HMAC, which is a 16-byte IV and one 16-byte cipher
  // block.
  std::vector<uint8_t> tiny(1 + 32 + 31, 0);
  tiny[0] = 48;
  EXPECT_EQ(cbc.server->Decrypt(tiny).error().Text(), "openvpn CBC data packet too short");

  struct Head {
    std::vector<uint8_t> pkt;
    std::string err;
  };
  // The header check must look at the length before the opcode, and for opcode 9 at the length
  // again: {72, 0, 0} has two of the three peer id bytes.
  const Head heads[] = {{{}, "empty openvpn data packet"},
                        {{72, 0, 0}, "openvpn P_DATA_V2 packet missing peer id"},
                        {{4 << 3, 0}, "not an openvpn data packet: P_CONTROL_V1"}};
  for (const auto& h : heads) {
    auto e = dataPacketHeaderSize(h.pkt);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Text(), h.err);
  }
}

TEST(OpenVPNDataChannel, ConstructionErrors) {
  KeyMaterial k = keys(16);
  struct Case {
    std::string cipher, auth;
    std::string err;
  };
  // All rows share 16-byte cipher keys. That suits AES-128-CBC, whose row fails on the digest, but
  // ChaCha20-Poly1305 needs 32 bytes and is refused for the key length.
  const Case cases[] = {
      {"BF-CBC", "SHA256", "create send cipher: unsupported openvpn cipher \"BF-CBC\""},
      {"AES-128-CBC", "SHA224", "unsupported openvpn auth \"SHA224\""},
      {"CHACHA20-POLY1305", "", "create send cipher: chacha20poly1305: bad key length"},
  };
  for (const auto& c : cases) {
    auto r = NewDataChannel(&k, c.cipher, c.auth, kNoPeerID);
    ASSERT_FALSE(r) << c.cipher;
    EXPECT_EQ(r.error().Text(), c.err);
  }
  EXPECT_EQ(NewDataChannel(nullptr, "AES-128-GCM", "", 0).error().Text(), "nil openvpn key material");
  KeyMaterial shortMAC = k;
  // Only the receive key is cut, to 20 bytes where SHA256 needs 32, so checking the send key alone
  // would not be enough.
  shortMAC.RecvHMACKey.resize(20);
  EXPECT_EQ(NewDataChannel(&shortMAC, "AES-128-CBC", "SHA256", 0).error().Text(), "openvpn HMAC keys are too short");
}

TEST(OpenVPNDataChannel, LZOFraming) {
  std::vector<uint8_t> out;
  // Either marker byte with nothing after it stands for an empty packet, not an error.
  for (std::vector<uint8_t> alone : {std::vector<uint8_t>{0xFA}, std::vector<uint8_t>{0x66}}) {
    auto r = lzo1xDecompressSafe(alone, out);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
  }
  // No marker at all, an unknown marker with and without data, and a compressed marker followed by
  // bytes that do not form a valid stream.
  for (std::vector<uint8_t> bad : {std::vector<uint8_t>{}, std::vector<uint8_t>{0x00}, std::vector<uint8_t>{0x00, 1},
                                   std::vector<uint8_t>{0x66, 0xFF, 0xFF, 0xFF}}) {
    auto r = lzo1xDecompressSafe(bad, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "lzo decompression failed");
  }
  std::vector<uint8_t> plain = {0xFA, 1, 2, 3};
  auto r = lzo1xDecompressSafe(plain, out);
  ASSERT_TRUE(r);
  // The result points just past the marker in the input, so the input must stay alive for as long
  // as the result is used.
  EXPECT_EQ(r->data(), plain.data() + 1) << "uncompressed packets are not copied";

  // LZO requires this call before its other functions, so it comes ahead of the compressor below.
  ASSERT_EQ(lzo_init(), LZO_E_OK);
  auto compress = [](const std::vector<uint8_t>& in) {
    // n + n / 16 + 64 + 3 is LZO's bound for data that does not compress, and the extra byte is
    // for the marker. n returns the compressed length, which resize uses to cut the buffer.
    std::vector<uint8_t> wrk(LZO1X_1_MEM_COMPRESS), z(in.size() + in.size() / 16 + 64 + 3 + 1);
    lzo_uint n = z.size() - 1;
    EXPECT_EQ(lzo1x_1_compress(in.data(), in.size(), z.data() + 1, &n, wrk.data()), LZO_E_OK);
    z[0] = 0x66;
    z.resize(n + 1);
    return z;
  };
  std::vector<uint8_t> packet(1400);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = uint8_t(i % 7);
  // The compressed input is a temporary that is gone after this line, so the unpacked bytes read
  // below must live in out.
  r = lzo1xDecompressSafe(compress(packet), out);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::vector<uint8_t>(r->begin(), r->end()), packet);
  // A few hundred bytes that unfold past one IP packet are refused.
  auto bomb = compress(std::vector<uint8_t>(65536 + 1000, 0));
  EXPECT_LT(bomb.size(), 1000u);
  r = lzo1xDecompressSafe(bomb, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "lzo decompression failed");
  // 65535 bytes is the largest IP packet and must still pass, which fixes the limit from below;
  // the 66536 bytes above were refused.
  EXPECT_TRUE(lzo1xDecompressSafe(compress(std::vector<uint8_t>(65535, 0)), out));
}

}  // namespace
}  // namespace korvel::openvpn
