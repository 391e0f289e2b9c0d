// Initial protection against the published vectors of RFC 9001 Appendix A, and the varint encoding's edges.
#include "korvel/transport/quic/initial/initial.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel::quic {
namespace {

// Checks the Initial packet protection step by step, then the varint codec. A connection ID and a
// version's salt give key, IV and header-protection key for one side; the IV and packet number
// give the nonce, and key and nonce seal or open a payload. The hex helpers let expected values
// stand as text, and odd trailing digits are dropped by unhex.
std::vector<uint8_t> unhex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

template <class C>
std::string hex(const C& c) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t b : c) out += {d[b >> 4], d[b & 15]};
  return out;
}

TEST(QuicInitial, KeysOfTheRFCConnectionID) {
  auto dcid = unhex("8394c8f03e515708");
  auto c = DeriveInitialKeys(*InitialSalt(kVersion1), dcid, true);
  EXPECT_EQ(hex(c.key), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(hex(c.iv), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(hex(c.hp), "9f50449e04a0e810283a1e9933adedd2");
  // The same salt and connection ID, with only the flag changed, must give the server's separate
  // set of keys.
  auto s = DeriveInitialKeys(*InitialSalt(kVersion1), dcid, false);
  EXPECT_EQ(hex(s.key), "cf3a5331653c364c88f0f379b6067e37");
  EXPECT_EQ(hex(s.iv), "0ac1493ca1905853b0bba03e");
  EXPECT_EQ(hex(s.hp), "c206b8d9b9f0f37644430b490eeaa314");

  auto sample = unhex("d1b1c98dd7689fb8ec11d242b123dc9b");
  auto mask = HeaderMask(c.hp, std::span<const uint8_t, 16>(sample.data(), 16));
  EXPECT_EQ(hex(std::span(mask).first(5)), "437b9aec36");
  // The packet number is XORed into the end of the IV: 0x5c ^ 2 = 0x5e, the other bytes stay.
  EXPECT_EQ(hex(PacketNonce(c.iv, 2)), "fa044b2f42a3fd3b46fb255e");

  EXPECT_TRUE(InitialSalt(kVersionDraft29));
  EXPECT_FALSE(InitialSalt(0x6b3343cf)) << "version 2 has other Initial keys";
  auto d29 = DeriveInitialKeys(*InitialSalt(kVersionDraft29), dcid, true);
  EXPECT_NE(hex(d29.key), hex(c.key));
}

TEST(QuicInitial, SealThenOpenAndATamperedTagFails) {
  auto k = DeriveInitialKeys(*InitialSalt(kVersion1), unhex("0102"), true);
  auto nonce = PacketNonce(k.iv, 7);
  std::vector<uint8_t> aad = {1, 2, 3}, plain(100, 0x5a), sealed(plain.size() + kTagLen), back(plain.size());
  SealPayload(k.key, nonce, aad, plain, sealed.data());
  ASSERT_TRUE(OpenPayload(k.key, nonce, aad, sealed, back.data()));
  EXPECT_EQ(back, plain);
  sealed.back() ^= 1;
  EXPECT_FALSE(OpenPayload(k.key, nonce, aad, sealed, back.data()));
  aad[0] ^= 1;
  // Flipping the same bit again restores the tag, so the altered header byte alone makes the next
  // open fail.
  sealed.back() ^= 1;
  EXPECT_FALSE(OpenPayload(k.key, nonce, aad, sealed, back.data())) << "the header is authenticated";
  EXPECT_FALSE(OpenPayload(k.key, nonce, aad, std::span(sealed).first(15), back.data()));
}

TEST(QuicInitial, VarintsRoundTripAndTruncationsFail) {
  // RFC 9000 §A.1 examples, then each length's edges.
  struct tc {
    std::string wire;
    uint64_t v;
  };
  // The top two bits of the first byte give the length: 0x7bbd starts with 01, so two bytes, and
  // the remaining 0x3bbd is 15293.
  for (auto c : {tc{"c2197c5eff14e88c", 151288809941952652}, tc{"9d7f3e7d", 494878333}, tc{"7bbd", 15293},
                 tc{"25", 37}}) {
    auto w = unhex(c.wire);
    size_t off = 0;
    EXPECT_EQ(ReadVarint(w, off), c.v);
    EXPECT_EQ(off, w.size());
    std::vector<uint8_t> out;
    AppendVarint(out, c.v);
    EXPECT_EQ(hex(out), c.wire);
    size_t cut = 0;
    // For "25" this leaves an empty input; the longer ones keep their length bits but lack the
    // last byte.
    EXPECT_FALSE(ReadVarint(std::span(w).first(w.size() - 1), cut));
    EXPECT_EQ(cut, 0u) << "a failed read does not move";
  }
  // Lengths 1, 2, 4 and 8 leave 6, 14, 30 and 62 bits for the value, so 63 still fits one byte and
  // 64 needs two.
  for (uint64_t v : {63ull, 64ull, 16383ull, 16384ull, (1ull << 30) - 1, 1ull << 30, (1ull << 62) - 1}) {
    std::vector<uint8_t> out;
    AppendVarint(out, v);
    EXPECT_EQ(out.size(), VarintLen(v));
    size_t off = 0;
    EXPECT_EQ(ReadVarint(out, off), v);
  }
}

}  // namespace
}  // namespace korvel::quic
