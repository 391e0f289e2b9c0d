// The kernel's ML-KEM-768 against an independent model written from FIPS 203 (tests/support/mlkem768.py): keys
// from 64-byte seeds, encapsulation with a given message, decapsulation and implicit rejection, byte for byte.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstdio>
#include <sstream>

#include "korvel/component/tls/mlkem.h"

namespace korvel::tls::mlkem768 {
namespace {

std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // The unsigned type matters: a negative char would give a negative index into the digits.
  for (unsigned char c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Runs the model in a child process and returns its output lines. The inputs go as hex, since raw
// bytes could hold zeros or characters special to the shell. If the process cannot start, the
// result is empty and the caller's count check fails.
std::vector<std::string> model(const std::string& d, const std::string& z, const std::string& m) {
  std::string cmd = "/usr/bin/python3 " TARVOLEN_SOURCE_DIR "/tests/support/mlkem768.py " + hex(d) + " " + hex(z) +
                    " " + hex(m);
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char b[4096];
  for (size_t n; p && (n = fread(b, 1, sizeof b, p)) > 0;) out.append(b, n);
  if (p) ::pclose(p);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(MLKEM768, AgreesWithTheStandardsModel) {
  for (int round = 0; round < 4; ++round) {
    std::string d(32, '\0'), z(32, '\0'), m(32, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(d.data()), 32);
    RAND_bytes(reinterpret_cast<unsigned char*>(z.data()), 32);
    RAND_bytes(reinterpret_cast<unsigned char*>(m.data()), 32);
    auto want = model(d, z, m);
    // Six lines in order: encapsulation key, decapsulation key, ciphertext, shared secret,
    // decapsulated secret, and the secret for the damaged ciphertext.
    ASSERT_EQ(want.size(), 6u);
    auto kp = KeyGenFromSeed(d, z);
    EXPECT_EQ(hex(kp.ek), want[0]);
    EXPECT_EQ(hex(kp.dk), want[1]);
    std::string ct, ss;
    ASSERT_TRUE(EncapsulateWithRandom(kp.ek, m, ct, ss));
    EXPECT_EQ(hex(ct), want[2]);
    EXPECT_EQ(hex(ss), want[3]);
    std::string back;
    ASSERT_TRUE(Decapsulate(kp.dk, ct, back));
    EXPECT_EQ(hex(back), want[4]);
    std::string bad = ct, rejected;
    // One flipped bit is enough. Decapsulation still reports success but yields a different
    // secret, so callers learn of the damage only when later keys disagree.
    bad[0] ^= 1;
    ASSERT_TRUE(Decapsulate(kp.dk, bad, rejected));
    EXPECT_EQ(hex(rejected), want[5]);
    EXPECT_NE(rejected, ss);
  }
}

}  // namespace
}  // namespace korvel::tls::mlkem768
