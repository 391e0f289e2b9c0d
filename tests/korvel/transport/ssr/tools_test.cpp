// The xorshift128+ generator and the digests the ShadowsocksR layers are built on.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "korvel/transport/ssr/tools/tools.h"
#include "tests/korvel/transport/shadowsocks/ss_test.h"

namespace korvel::ssr {
namespace {

// OpenSSL's state made on the main thread: made first on an io thread it would show as a leak.
[[maybe_unused]] const bool kOpenSSL = (OPENSSL_init_crypto(0, nullptr), RAND_status(), true);

TEST(SSRTools, XorShift128Plus) {
  const uint8_t zeros[16] = {};
  tools::XorShift128Plus g;
  g.InitFromBin(zeros);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(g.Next(), 0u);

  // Length 1 over zeros: s = {1, 0}, then four steps discarded; the same by hand.
  uint64_t s0 = 1, s1 = 0;
  auto step = [&] {
    uint64_t x = s0, y = s1;
    s0 = y;
    x ^= x << 23;
    x ^= x >> 17;
    x ^= y ^ (y >> 26);
    s1 = x;
    return x + y;
  };
  for (int i = 0; i < 4; ++i) step();
  g.InitFromBinAndLength(zeros, 1);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(g.Next(), step()) << i;
  // From {1, 0}: x = 1 ^ 1 << 23 = 0x800001, then ^ x >> 17 (0x40), y = 0.
  tools::XorShift128Plus h;
  uint8_t one[16] = {1};
  h.InitFromBin(one);
  EXPECT_EQ(h.Next(), 0x800041u);
  // Bytes 0 and 1 give way to the length, the rest stays.
  uint8_t seed[16];
  for (int i = 0; i < 16; ++i) seed[i] = static_cast<uint8_t>(i * 7 + 3);
  uint8_t patched[16];
  std::memcpy(patched, seed, 16);
  patched[0] = 0x34, patched[1] = 0x12;
  tools::XorShift128Plus a, b;
  a.InitFromBinAndLength(seed, 0x11234);
  b.InitFromBin(patched);
  for (int i = 0; i < 4; ++i) b.Next();
  EXPECT_EQ(a.Next(), b.Next());
}

TEST(SSRTools, Digests) {
  const std::string k = "key", d = "The quick brown fox jumps over the lazy dog";
  auto ks = std::span(reinterpret_cast<const uint8_t*>(k.data()), k.size());
  auto ds = std::span(reinterpret_cast<const uint8_t*>(d.data()), d.size());
  EXPECT_EQ(sstest::hex(tools::HmacMD5(ks, ds)), "80070713463e7749b90c2dc24911e275");
  EXPECT_EQ(sstest::hex(tools::HmacSHA1(ks, ds)), "de7c9b85b8b78aa6bc8a7a36f70a90701c9db4d9");
  EXPECT_EQ(sstest::hex(tools::MD5Sum(ds)), "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(sstest::hex(tools::SHA1Sum(ds)), "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12");
  // RFC 2202: a key longer than the block is hashed first; an empty key and empty data.
  const std::vector<uint8_t> longKey(80, 0xaa);
  const std::string msg = "Test Using Larger Than Block-Size Key - Hash Key First";
  auto ms = std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  EXPECT_EQ(sstest::hex(tools::HmacMD5(longKey, ms)), "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
  EXPECT_EQ(sstest::hex(tools::HmacSHA1(longKey, ms)), "aa4ae5e15272d00e95705637ce8a3b55ed402112");
  EXPECT_EQ(sstest::hex(tools::HmacMD5({}, {})), "74e6f7298a9c2d168935f58c001bad88");
}

}  // namespace
}  // namespace korvel::ssr
