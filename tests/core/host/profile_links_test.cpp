// A profile whose content is share links, not a configuration: the core validates it and hands the application
// the configuration made of its nodes; content that is neither is refused with one message.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/host/setup.h"
#include "tests/support/await.h"

namespace tarvolen::core {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

using testsupport::await;

std::string linksBase64(std::string_view in) {
  // Base64 turns every started group of three bytes into four characters: the 20 bytes of
  // "aes-128-gcm:secret-a" give 4 * 7 = 28. EVP_EncodeBlock also writes a closing NUL, which falls
  // on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                  static_cast<int>(in.size()));
  return out;
}

// Gives each test a private directory for its profile files, removed with everything in it
// afterwards.
class ProfileLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/core-links-XXXXXX";
    dir = fs::path(::mkdtemp(tmpl));
  }
  void TearDown() override { fs::remove_all(dir); }
  // Writes content to a new file, numbered so that files of one test never overwrite each other,
  // and returns its path. Binary mode keeps the bytes unchanged, and the temporary stream is
  // closed before the return, so the file is complete when the core reads it.
  std::string write(const std::string& content) {
    const auto path = (dir / ("p" + std::to_string(++files) + ".yaml")).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  fs::path dir;
  int files = 0;
};

// Two links, one per line. The part before the @ is Base64 of cipher and password, and the
// fragment is the node's name, with %20 for the space.
const std::string kLinks = "ss://" + linksBase64("aes-128-gcm:secret-a") + "@127.0.0.1:8388#node%20A\n" +
                           "ss://" + linksBase64("chacha20-ietf-poly1305:secret-b") + "@127.0.0.2:8389#node%20B\n";

TEST_F(ProfileLinks, ShareLinksBecomeAProfileOfTheirNodes) {
  // The same list is tried as one Base64 block and as plain text; both must give the same profile.
  for (const std::string& content : {linksBase64(kLinks), kLinks}) {
    const auto path = write(content);
    // An empty verdict means valid.
    EXPECT_EQ(await(handleValidateConfig(path)), "") << content;
    auto got = await(handleGetConfig(path));
    ASSERT_TRUE(got) << got.error().Text();
    const auto& cfg = got->as_object();
    const auto& proxies = cfg.at("proxies").as_array();
    ASSERT_EQ(proxies.size(), 2u) << json::serialize(cfg);
    const std::tuple<const char*, const char*, const char*, int, const char*> want[] = {
        {"node A", "ss", "127.0.0.1", 8388, "aes-128-gcm"},
        {"node B", "ss", "127.0.0.2", 8389, "chacha20-ietf-poly1305"}};
    for (size_t i = 0; i < 2; ++i) {
      const auto& p = proxies[i].as_object();
      const auto& [name, type, server, port, cipher] = want[i];
      EXPECT_EQ(p.at("name").as_string(), name);
      EXPECT_EQ(p.at("type").as_string(), type);
      EXPECT_EQ(p.at("server").as_string(), server);
      // The converter keeps the link's text; the kernel's decoder reads either form.
      const auto& portValue = p.at("port");
      // A port may be the string "8388" or the number 8388; both are brought to the same text
      // before comparing.
      EXPECT_EQ(portValue.is_string() ? std::string(portValue.as_string()) : json::serialize(portValue),
                std::to_string(port));
      EXPECT_EQ(p.at("cipher").as_string(), cipher);
    }
    // The links carry no groups or rules, so the result must add them: one select group with the
    // nodes in link order, and a rule that sends everything to it.
    ASSERT_TRUE(cfg.contains("proxy-groups")) << json::serialize(cfg);
    const auto& groups = cfg.at("proxy-groups").as_array();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].at("name").as_string(), "Proxy");
    EXPECT_EQ(groups[0].at("type").as_string(), "select");
    EXPECT_EQ(json::serialize(groups[0].at("proxies")), R"(["node A","node B"])");
    // The record's JSON names its rule list "rule".
    EXPECT_EQ(json::serialize(cfg.at("rule")), R"(["MATCH,Proxy"])");
  }
}

TEST_F(ProfileLinks, ContentThatIsNeitherGivesOneMessageSayingWhat) {
  // Each message is the expected start of the verdict, not all of it. The last content is given
  // its length, 16, because it holds NUL bytes at which a plain literal would be cut short.
  const std::pair<std::string, const char*> cases[] = {
      {"just some words\n", "the profile is neither a configuration mapping nor a list of share links, got 'string'"},
      {linksBase64("not a link at all\n"),
       "the profile is neither a configuration mapping nor a list of share links, got 'string'"},
      {"- one\n- two\n", "the profile is neither a configuration mapping nor a list of share links, got 'slice'"},
      {"proxies: [\n", "yaml-cpp: error at line 2"},  // meant as a configuration: the reader says where
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
       "the profile is neither a configuration mapping nor a list of share links: it is not text"},
  };
  for (const auto& [content, message] : cases) {
    const auto path = write(content);
    const std::string verdict = await(handleValidateConfig(path));
    EXPECT_EQ(verdict.rfind(message, 0), 0u) << content << " -> " << verdict;
    // The message must stay on one line, even though the contents have line breaks.
    EXPECT_EQ(verdict.find('\n'), std::string::npos) << verdict;
    // Reading the profile must fail with the same message as validating it.
    auto got = await(handleGetConfig(path));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text().rfind(message, 0), 0u) << got.error().Text();
  }
  // A mapping keeps its own messages.
  EXPECT_EQ(await(handleValidateConfig(write("mode: nowhere\n"))).rfind("invalid mode", 0), 0u);
}

}  // namespace
}  // namespace tarvolen::core
