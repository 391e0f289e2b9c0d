/*
 * Checks the ECHConfigList parser against bytes built by hand. config() makes one ECHConfig of a
 * chosen version, and list() puts the outer two-byte length in front of a run of them. One test
 * mixes versions, the other damages a length or cuts bytes and expects the error of the layer that
 * notices first.
 */
#include "korvel/component/ech/echparser/echparser.h"

#include <gtest/gtest.h>

namespace korvel::ech {
namespace {

// One configuration of the given version carrying public name "pn.test".
std::vector<uint8_t> config(uint16_t version) {
  std::vector<uint8_t> body = {7,    0x00, 0x20,             // config_id, kem_id
                               0,    2,    0xaa, 0xbb,       // public_key
                               0,    4,    0,    1, 0, 1,    // one cipher suite
                               64,                           // maximum_name_length
                               7,    'p',  'n', '.', 't', 'e', 's', 't',
                               0,    0};                     // no extensions
  // The body is 24 bytes, so the high length byte can stay 0 and the whole configuration is 28
  // bytes.
  std::vector<uint8_t> c = {uint8_t(version >> 8), uint8_t(version), 0, uint8_t(body.size())};
  c.insert(c.end(), body.begin(), body.end());
  return c;
}

std::vector<uint8_t> list(std::vector<uint8_t> configs, int extraLen = 0) {
  size_t n = configs.size() + static_cast<size_t>(extraLen);
  std::vector<uint8_t> l = {uint8_t(n >> 8), uint8_t(n)};
  l.insert(l.end(), configs.begin(), configs.end());
  return l;
}

TEST(ECHConfigList, ParsesKnownAndSkipsOtherVersions) {
  auto a = config(0xFE0D), b = config(0xFE0A);
  // The unknown version goes first, so the parser must use its length to step over it.
  auto both = b;
  both.insert(both.end(), a.begin(), a.end());
  auto r = ParseECHConfigList(list(both));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  auto& c = r->front();
  EXPECT_EQ(std::string(c.PublicName.begin(), c.PublicName.end()), "pn.test");
  EXPECT_EQ(c.ConfigID, 7);
  EXPECT_EQ(c.KemID, 0x20);
  EXPECT_EQ(c.PublicKey, (std::vector<uint8_t>{0xaa, 0xbb}));
  ASSERT_EQ(c.SymmetricCipherSuite.size(), 1u);
  EXPECT_EQ(c.MaxNameLength, 64);
  // raw includes the four bytes of version and length.
  EXPECT_EQ(c.raw, a);

  auto onlyOld = ParseECHConfigList(list(b));
  ASSERT_TRUE(onlyOld);
  EXPECT_TRUE(onlyOld->empty());
}

TEST(ECHConfigList, MalformedInputs) {
  auto good = config(0xFE0D);
  auto shortLen = list(good);
  shortLen[1] -= 1;
  auto trailing = good;
  trailing.insert(trailing.end(), {1, 2, 3});
  auto suites = good;
  // Four header bytes plus seven of the body make 11, the high byte of the suites length: 4
  // becomes 0x4004.
  suites[11] = 0x40;  // cipher_suites claims more than remains
  auto cut = good;
  // The outer length will match the 25 bytes left, but the configuration still claims 24 after its
  // header, where 21 remain.
  cut.resize(cut.size() - 3);

  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    const char* err;
  } cases[] = {
      {"empty", {}, "tls: malformed ECHConfigList"},
      {"length one short", shortLen, "tls: malformed ECHConfigList"},
      {"three bytes after the last", list(trailing), "tls: malformed ECHConfig"},
      {"cipher_suites overrun", list(suites), "tls: malformed ECHConfig, invalid cipher_suites field"},
      {"cut before its length", list(cut), "tls: malformed ECHConfig, invalid length field"},
  };
  for (auto& c : cases) {
    auto r = ParseECHConfigList(c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.err) << c.name;
  }
}

}  // namespace
}  // namespace korvel::ech
