/*
 * Checks the sealing of short texts under a key kept in a per-user directory. Each test gets a
 * random directory path, opens a protector there and passes texts through Protect and Unprotect,
 * or tampers with the key file first and looks at whether opening still succeeds.
 */
#include "platform/secret/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fstream>
#include <random>

namespace tarvolen::secret {
namespace {

namespace fs = std::filesystem;

class SecretTest : public testing::Test {
 protected:
  void SetUp() override {
    // The directory is only named here, not created, so the tests that open it directly also show
    // that opening makes it.
    dir_ = fs::temp_directory_path() / ("tv-secret-" + std::to_string(std::random_device{}()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::unique_ptr<Protector> open(const fs::path& d) {
    auto p = OpenUserProtector(d);
    // The message operand is evaluated only when the check fails, so error() is not reached on a
    // success.
    EXPECT_TRUE(p.has_value()) << p.error();
    return p ? std::move(*p) : nullptr;
  }
  fs::path dir_;
};

TEST_F(SecretTest, RoundTripsWithoutClearTextAndUnderFreshNonces) {
  auto p = open(dir_ / "keys");
  ASSERT_TRUE(p);
  // The explicit length 3 keeps the NUL byte inside the last text. The empty text skips the search
  // below, since find("") matches at 0.
  for (std::string plain : {std::string(), std::string("hunter2"), std::string(300, 'x'), std::string("p\0w", 3)}) {
    std::string a = p->Protect(plain);
    EXPECT_TRUE(IsProtected(a));
    if (!plain.empty()) {
      EXPECT_EQ(a.find(plain), std::string::npos);
    }
    // Equal texts seal differently each time, so sealed texts can't be compared to see whether
    // their contents match.
    EXPECT_NE(a, p->Protect(plain));
    auto back = p->Unprotect(a);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, plain);
  }
}

TEST_F(SecretTest, KeyFileIsPrivateAndReusedAcrossOpens) {
  auto first = open(dir_);
  ASSERT_TRUE(first);
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The mask 077 demands that group and others have no rights on the directory.
  EXPECT_EQ(st.st_mode & 077, 0u);

  std::string boxed = first->Protect("secret");
  auto second = open(dir_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Unprotect(boxed).value_or(""), "secret");
  // Another user's (another directory's) key cannot open it.
  auto other = open(dir_ / "other");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->Unprotect(boxed).has_value());
}

TEST_F(SecretTest, RefusesAlteredAndForeignTexts) {
  auto p = open(dir_);
  ASSERT_TRUE(p);
  std::string boxed = p->Protect("secret");
  std::string flipped = boxed;
  // An 'A' becomes 'B' and anything else becomes 'A', so the text is sure to differ.
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {flipped, std::string("secret"), std::string("tvsec1:"), std::string("tvsec1:!!"),
                                 boxed.substr(0, 20)}) {
    EXPECT_FALSE(p->Unprotect(bad).has_value()) << bad;
  }
}

TEST_F(SecretTest, KeyFileChecks) {
  fs::create_directories(dir_);
  const fs::path key = dir_ / "secret.key";
  {
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // key is opened.
    std::ofstream(key) << "short";
  }
  auto damaged = OpenUserProtector(dir_);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_NE(damaged.error().find("damaged"), std::string::npos);

  // A key readable by others is taken back to 0600 before use.
  {
    std::ofstream(key, std::ios::trunc) << std::string(32, 'k');
  }
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  ASSERT_TRUE(OpenUserProtector(dir_).has_value());
  struct stat st{};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fs::remove(key);
  // The link's target does not exist; opening must fail and not follow the link to make a key
  // there.
  fs::create_symlink(dir_ / "elsewhere", key);
  EXPECT_FALSE(OpenUserProtector(dir_).has_value());
}

}  // namespace
}  // namespace tarvolen::secret
