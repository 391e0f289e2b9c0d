// Public keys in authorized-keys form and the private-key check, on keys ssh-keygen writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "korvel/common/base/base64.h"
#include "korvel/transport/ssh/keys.h"
#include "tests/support/shell.h"

namespace korvel::ssh {
namespace {

using testsupport::readFile;
using testsupport::sh;

class Keys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("ssh-keys-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    sh("ssh-keygen -q -t ed25519 -N '' -C 'a comment' -f " + d + "/ed");
    sh("ssh-keygen -q -t ed25519 -N 'open sesame' -f " + d + "/locked");
    sh("ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f " + d + "/rsa");
    sh("ssh-keygen -q -t rsa -b 2048 -m PEM -N 'pw pw pw' -f " + d + "/rsa_locked");
    sh("ssh-keygen -q -t ecdsa -b 384 -N '' -f " + d + "/ec");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static std::string file(const std::string& name) { return readFile((dir_ / name).string()); }
  static inline std::filesystem::path dir_;
};

TEST_F(Keys, AuthorizedKeyLines) {
  for (const char* name : {"ed.pub", "rsa.pub", "ec.pub"}) {
    const std::string line = file(name);
    auto k = ParseAuthorizedKey(line);
    ASSERT_TRUE(k) << name << ": " << k.error().Text();
    // The line again without its comment.
    const std::string noComment = line.substr(0, line.find(' ', line.find(' ') + 1));
    EXPECT_EQ(AuthorizedKeyLine(*k), noComment) << name;
    EXPECT_EQ(k->Type, line.substr(0, line.find(' '))) << name;
  }

  const std::string ed = file("ed.pub");
  const std::string b64 = ed.substr(ed.find(' ') + 1, ed.rfind(' ') - ed.find(' ') - 1);
  auto wire = DecodeBase64(b64, Base64::Std).bytes;
  auto reencode = [](std::string w) { return "ssh-ed25519 " + EncodeBase64(w, Base64::Std); };
  struct row {
    std::string line, why;
  } bad[] = {
      {"", "empty"},
      {"ssh-ed25519", "no key"},
      {"ssh-ed25519 !!!!", "not Base64"},
      {"ssh-ed25519 " + b64.substr(0, b64.size() - 4), "cut short"},
      {reencode(wire + "x"), "bytes after the key"},
      {reencode(wire.substr(0, wire.size() - 1)), "a 31-byte key"},
      {reencode(std::string("\0\0\0\x07ssh-foo\0\0\0\0", 15)), "unknown algorithm"},
      {reencode(std::string("\xff\xff\xff\xff", 4)), "length past the end"},
  };
  for (const auto& r : bad) EXPECT_FALSE(ParseAuthorizedKey(r.line)) << r.why;
}

TEST_F(Keys, PrivateKeysAndPassphrases) {
  struct row {
    std::string key, passphrase, error;  // error "" means readable
  } rows[] = {
      {file("ed"), "", ""},
      {file("rsa"), "", ""},
      {file("ec"), "", ""},
      {file("locked"), "open sesame", ""},
      {file("locked"), "", "ssh: this private key is passphrase protected"},
      {file("rsa_locked"), "pw pw pw", ""},
      {file("rsa_locked"), "", "ssh: this private key is passphrase protected"},
      {file("rsa_locked"), "wrong", "x509: decryption password incorrect"},
      {"no key here", "", "ssh: no key found"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n", "",
       "ssh: invalid openssh private key format"},
  };
  for (const auto& r : rows) {
    auto e = CheckPrivateKey(r.key, r.passphrase);
    EXPECT_EQ(e.Text(), r.error) << r.key.substr(0, 40) << " / " << r.passphrase;
  }
}

}  // namespace
}  // namespace korvel::ssh
