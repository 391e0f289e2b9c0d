/*
 * Checks that the REALITY and ECH option blocks, written as YAML the way a proxy entry holds them,
 * decode and parse into the values a TLS dial uses. Each case goes through decode, which fills the
 * option struct, and then Parse, whose result is an error, a null pointer when the feature is off,
 * or a config object. Assertions therefore test the result first and the pointer second. ECH with
 * no inline config is followed one step further, into a fake resolver that shows which name was
 * asked for.
 */
#include "korvel/adapter/outbound/tls_options.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "korvel/adapter/outbound/registry.h"
#include "korvel/common/base/base64.h"
#include "korvel/common/structure/yaml.h"
#include "tests/support/await.h"

namespace korvel::outbound {
namespace {

template <class T>
T decode(const std::string& yaml) {
  // A refused document throws, so the running test fails at once instead of checking a half-filled
  // struct.
  T o;
  auto v = structure::FromYAML(YAML::Load(yaml));
  if (auto e = ProxyDecoder().Decode(*v, &o)) throw std::runtime_error(e.Text());
  return o;
}

// The 32 key bytes count up from 9 to 40, so a decoded key can be recognised by its first byte.
const std::string kKey = [] {
  std::vector<uint8_t> k(32);
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(9 + i);
  return EncodeBase64(k, Base64::RawURL);
}();

TEST(RealityOptions, Parse) {
  struct tc {
    std::string shortId, err;
  };
  // Sixteen hex digits fill the eight-byte ID exactly. Seventeen are an odd count and eighteen
  // make nine bytes; the two fail with messages that differ in the case of "ID".
  for (auto& t : std::vector<tc>{{"", ""},
                                 {"0123456789abcdef", ""},
                                 {"0123456789abcdef0", "invalid REALITY short ID"},
                                 {"0123456789abcdef01", "invalid REALITY short id"},
                                 {"zz", "invalid REALITY short ID"},
                                 {"a1b2", ""}}) {
    SCOPED_TRACE(t.shortId);
    auto o = decode<RealityOptions>("{public-key: " + kKey + ", short-id: '" + t.shortId + "'}");
    auto r = o.Parse();
    if (!t.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), t.err);
      continue;
    }
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->PublicKey[0], 9);
    // A short ID fills the array from the left and the rest stays zero: a1b2 gives a1 b2 followed
    // by six zero bytes.
    std::array<uint8_t, 8> want{};
    if (t.shortId == "a1b2") want = {0xa1, 0xb2};
    if (t.shortId.size() == 16) want = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    EXPECT_EQ((*r)->ShortID, want);
  }
  // Standard padded base64 of the same key, and a key of the wrong length.
  std::vector<uint8_t> k(32, 7);
  for (auto key : {EncodeBase64(k, Base64::Std), EncodeBase64(std::vector<uint8_t>(31, 7), Base64::RawURL)}) {
    RealityOptions o{key, "", false};
    EXPECT_EQ(o.Parse().error().Text(), "invalid REALITY public key") << key;
  }
  // Without a public key REALITY is off: Parse succeeds with a null pointer, and the malformed
  // short ID is not reported.
  auto off = decode<RealityOptions>("{short-id: zz, support-x25519mlkem768: true}").Parse();
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  auto mlkem = decode<RealityOptions>("{public-key: " + kKey + ", support-x25519mlkem768: true}").Parse();
  EXPECT_TRUE((*mlkem)->SupportX25519MLKEM768);
}

// Answers every ECH lookup with the asked name's bytes.
class echoResolver final : public resolver::Resolver {
 public:
  void ClearCache() override {}
  net::Task<Result<std::vector<uint8_t>>> ExchangeContext(ContextPtr, std::vector<uint8_t>) override {
    co_return Fail("unused");
  }
  bool Invalid() const override { return true; }
  net::Task<Result<std::vector<IP>>> LookupIP(ContextPtr, std::string) override { co_return Fail("unused"); }
  net::Task<Result<std::vector<IP>>> LookupIPv4(ContextPtr, std::string) override { co_return Fail("unused"); }
  net::Task<Result<std::vector<IP>>> LookupIPv6(ContextPtr, std::string) override { co_return Fail("unused"); }
  void ResetConnection() override {}
  // Echoing the name as the config list lets the test read back which host was looked up.
  net::Task<Result<std::vector<uint8_t>>> ResolveECH(ContextPtr, std::string host) override {
    co_return std::vector<uint8_t>(host.begin(), host.end());
  }
};

TEST(ECHOptions, Parse) {
  // Off whatever the config holds.
  auto off = decode<ECHOptions>("{enable: false, config: '!!not base64'}").Parse();
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  // The star is the fourth character, hence byte 3 in the message.
  auto bad = decode<ECHOptions>("{enable: true, config: 'AAE*'}").Parse();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "base64 decode ech config string failed: illegal base64 data at input byte 3");
  // AAEC is base64 for the bytes 0, 1, 2; an inline config needs no resolver.
  auto fixed = decode<ECHOptions>("{enable: true, config: AAEC}").Parse();
  ASSERT_TRUE(fixed && *fixed);
  auto list = testsupport::await((*fixed)->GetEncryptedClientHelloConfigList(Context::Background(), "any.test"));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<uint8_t>{0, 1, 2}));
  // The lookup asks for query-server-name, else for the connection's server name.
  auto r = std::make_shared<echoResolver>();
  for (auto [yaml, want] : {std::pair{"{enable: true, query-server-name: ech.test}", "ech.test"},
                            std::pair{"{enable: true}", "server.test"}}) {
    auto lookup = decode<ECHOptions>(yaml).Parse(r);
    ASSERT_TRUE(lookup && *lookup);
    auto got = testsupport::await((*lookup)->GetEncryptedClientHelloConfigList(Context::Background(), "server.test"));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(std::string(got->begin(), got->end()), want);
  }
}

}  // namespace
}  // namespace korvel::outbound
