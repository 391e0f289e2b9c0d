// The secure storage file: values boxed by the user's protector, one owner-only file replaced whole, and a reader
// that refuses what it did not write.
#include <fstream>
#include <iterator>
#include <sys/stat.h>

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "platform/secret/secure_store.h"

namespace tarvolen::secret {
namespace {

// Checks the file-backed store from both ends: through the operations of an open store, and
// through the parser and formatter that define the file's text. The first test writes, deletes,
// reopens, and then tries a foreign key and a damaged file, each step relying on what the one
// before left on disk. The second feeds the parser single texts and ends with a round trip. The
// value helper records a failed read as a test failure, so an empty result from it means an absent
// key.
std::optional<std::string> value(const std::expected<std::optional<std::string>, std::string>& r) {
  EXPECT_TRUE(r) << r.error();
  return r ? *r : std::nullopt;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SecureStoreFile, KeepsBoxedValuesInOneOwnerOnlyFileAcrossReopening) {
  QTemporaryDir dir;
  const std::filesystem::path home = dir.path().toStdString();
  auto protector = OpenUserProtector(home / "key");
  ASSERT_TRUE(protector) << protector.error();
  const auto file = home / std::string(kSecureStoreFile);
  {
    auto store = OpenFileSecureStore(file, **protector);
    // The file does not exist yet; reading from it is an empty answer and not an error.
    EXPECT_EQ(value(store->Read("a")), std::nullopt);
    ASSERT_TRUE(store->Write("a", "value-of-a"));
    ASSERT_TRUE(store->Write("b", "value-of-b"));
    ASSERT_TRUE(store->Delete("b"));
    // Deleting a key that was not stored counts as success.
    ASSERT_TRUE(store->Delete("never"));
  }
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file may be left beside the store after its writes.
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
  const std::string text = slurp(file);
  EXPECT_EQ(text.find("value-of-a"), std::string::npos);
  auto parsed = ParseSecureStoreFile(text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->size(), 1u);
  EXPECT_TRUE(IsProtected(parsed->at("a")));

  auto reopened = OpenFileSecureStore(file, **protector);
  EXPECT_EQ(value(reopened->Read("a")), "value-of-a");
  EXPECT_EQ(value(reopened->Read("b")), std::nullopt);

  // Another user's key cannot open the values: a failure, not an empty answer.
  auto stranger = OpenUserProtector(home / "other");
  ASSERT_TRUE(stranger);
  EXPECT_FALSE(OpenFileSecureStore(file, **stranger)->Read("a"));
  // A damaged file fails every operation and is left as it is.
  { std::ofstream(file, std::ios::trunc) << "{\"version\":1,\"entries\":"; }
  // This same store read \"a\" successfully above, so the failure shows that it goes back to the
  // file and does not answer from memory.
  EXPECT_FALSE(reopened->Read("a"));
  EXPECT_FALSE(reopened->Write("a", "x"));
  EXPECT_EQ(slurp(file), "{\"version\":1,\"entries\":");
}

TEST(SecureStoreFile, TheReaderTakesOnlyItsOwnFormat) {
  const std::string box = "tvsec1:AAAA";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"version":1,"entries":{}})", true},
      {R"({"version":1,"entries":{"k":")" + box + R"("}})", true},
      {R"({"version":2,"entries":{}})", false},
      {R"({"entries":{}})", false},
      {R"({"version":1,"entries":[]})", false},
      {R"({"version":1,"entries":{"k":"plain text"}})", false},
      {R"({"version":1,"entries":{"k":7}})", false},
      {"", false},
      {"[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSecureStoreFile(c.text).has_value(), c.ok) << c.text;
  // The second key holds a quote and a line break, which survive only if the formatter escapes
  // keys as JSON.
  const std::map<std::string, std::string> boxed{{"k", box}, {"\"odd\nkey", box}};
  EXPECT_EQ(*ParseSecureStoreFile(FormatSecureStoreFile(boxed)), boxed);
}

}  // namespace
}  // namespace tarvolen::secret
