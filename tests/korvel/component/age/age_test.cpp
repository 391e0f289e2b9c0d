// Decryption of files written by the age command-line tools (Debian package "age").
#include "korvel/component/age/age.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "korvel/component/age/detail.h"

namespace korvel::age {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  // A file that cannot be opened yields an empty string rather than an error.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, std::string_view data) {
  // The stream closes when the function returns, so the data is on file before a tool is started
  // on it.
  std::ofstream out(p, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Armors a binary file the way the tools do: padded base64 in 64 columns.
std::string armor(std::string_view bin) {
  // The length macro counts the terminating NUL, which the resize below drops again.
  std::string b64(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.size() - 1);
  std::string out = std::string(kArmorBegin) + "\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + std::string(kArmorEnd) + "\n";
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // Without i / 7 the bytes would repeat every 256 and all 64 KiB chunks would look alike. One
  // chunk further on, that term has grown by 146 or 147 modulo 256, so chunks that were swapped or
  // repeated would show.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// Gives each test its own directory with three fresh key pairs. keys_[i] is the whole text of a
// key file, comments included, and recipients_[i] is the matching public key without its newline.
class AgeCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access("/usr/bin/age", X_OK), 0) << "the age tools are missing (scripts/deps.sh installs them)";
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/korvel-age-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (int i = 0; i < 3; ++i) {
      auto key = dir_ / ("key" + std::to_string(i));
      ASSERT_EQ(run("/usr/bin/age-keygen -o " + key.string() + " 2>/dev/null"), 0);
      keys_.push_back(readFile(key));
      auto pubFile = dir_ / ("pub" + std::to_string(i));
      ASSERT_EQ(run("/usr/bin/age-keygen -y -o " + pubFile.string() + " " + key.string()), 0);
      auto pub = readFile(pubFile);
      recipients_.push_back(pub.substr(0, pub.find('\n')));
    }
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and dir_ is then still empty.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The command goes through the shell unquoted, which works because the paths and keys used here
  // contain no spaces. Zero means that the tool ran and succeeded.
  static int run(const std::string& cmd) { return std::system(cmd.c_str()); }

  // `age [-a] -r <recipient>...` over `plain`.
  std::string encrypt(std::string_view plain, const std::vector<int>& to, bool armored) {
    // Every call overwrites the same two files, so a test that needs several ciphertexts keeps the
    // returned strings.
    writeFile(dir_ / "plain", plain);
    std::string cmd = "/usr/bin/age";
    if (armored) cmd += " -a";
    for (int r : to) cmd += " -r " + recipients_[r];
    cmd += " -o " + (dir_ / "enc").string() + " " + (dir_ / "plain").string();
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void.
    EXPECT_EQ(run(cmd), 0) << cmd;
    return readFile(dir_ / "enc");
  }

  fs::path dir_;
  std::vector<std::string> keys_;
  std::vector<std::string> recipients_;
};

TEST_F(AgeCli, DecryptsArmoredFilesOfEverySize) {
  // Around the 64 KiB chunk edges: an empty file, a full final chunk, one byte over, several chunks.
  for (size_t n : {size_t{0}, size_t{1}, size_t{33}, size_t{65535}, size_t{65536}, size_t{65537},
                   size_t{3 * 65536 + 1234}}) {
    SCOPED_TRACE(n);
    auto plain = pattern(n);
    auto enc = encrypt(plain, {1}, true);
    // Content without armor is passed through unchanged, so this makes sure the decrypting path is
    // the one being tested.
    ASSERT_TRUE(enc.starts_with(kArmorBegin));
    auto got = DecryptBytes(enc, {keys_[1]});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, plain);
  }
}

TEST_F(AgeCli, AnyIdentityOfSeveralKeyTextsMatches) {
  auto plain = pattern(2 * 65536 + 7);
  auto enc = encrypt(plain, {2}, true);
  // One key text holding all three age-keygen files (comments included), and the keys as separate texts.
  auto all = keys_[0] + keys_[1] + "\n" + keys_[2];
  // In both lists the matching key comes last, so identities that do not fit must be passed over
  // without ending the search.
  for (const auto& keys : {std::vector<std::string>{all}, std::vector<std::string>{keys_[0], keys_[2]}}) {
    auto got = DecryptBytes(enc, keys);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, plain);
  }
  // A file for several recipients opens with the key of any of them.
  auto multi = encrypt(plain, {0, 2}, true);
  // The file also carries a share for recipients_[0], which this key cannot open and which must
  // not make the call fail.
  auto got = DecryptBytes(multi, {keys_[2]});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, plain);
}

TEST_F(AgeCli, NonArmoredContentPassesUnchanged) {
  auto binary = encrypt(pattern(1000), {0}, false);
  auto armored = encrypt(pattern(10), {0}, true);
  // The armor's begin line has 34 characters, so 33 of them are one short of being recognised. The
  // binary age file comes back still encrypted, since only armored input is decrypted.
  for (const std::string& content : {binary, armored.substr(0, 33), std::string(kArmorBegin).substr(0, 33),
                                     std::string("proxies: []\n"), std::string()}) {
    auto got = DecryptBytes(content, {keys_[1]});  // a non-matching key changes nothing
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, content);
  }
}

TEST_F(AgeCli, WrongOrMissingKeysFail) {
  auto enc = encrypt(pattern(100), {0}, true);
  auto wrong = DecryptBytes(enc, {keys_[1], keys_[2]});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(ErrNoIdentityMatch()));
  EXPECT_FALSE(DecryptBytes(enc, {}));
  // A bad key text is reported before anything is decrypted, even when a good one follows.
  auto bad = DecryptBytes(enc, {"AGE-SECRET-KEY-1QQQQ", keys_[0]});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("line 1"), std::string::npos) << bad.error().Text();
}

TEST_F(AgeCli, DamagedFilesFail) {
  auto plain = pattern(2 * 65536 + 100);
  // Damage is done to the binary form, where offsets can be computed, and armored afterwards, so
  // that the armor itself is always well formed.
  auto bin = encrypt(plain, {0}, false);
  size_t macAt = bin.find("\n--- ") + 5;
  // The payload follows the newline that ends the MAC line: a 16-byte nonce, then chunks of up to
  // 65536 bytes, each with a 16-byte tag.
  size_t payloadAt = bin.find('\n', macAt) + 1;
  size_t stanzaArg = bin.find("-> X25519 ") + 10;
  auto flip = [&](size_t at) {
    auto b = bin;
    // Always changes the byte, and in the header leaves a valid base64 character, so the damage
    // gets past the text decoding to the cryptographic checks.
    b[at] = b[at] == 'A' ? 'B' : 'A';
    return b;
  };
  // error is a part of the expected text, which tells at what stage the file was refused. For the
  // payload byte, offset 70000 lies past the first sealed chunk of 65552 bytes and so hits the
  // second. The cut at a chunk edge keeps two intact chunks and drops the last 100 plaintext
  // bytes; it must fail because the second chunk was not sealed as the final one.
  struct Case {
    const char* name;
    std::string file;
    const char* error;
  } cases[] = {
      {"header MAC", flip(macAt + 3), "bad header MAC"},
      {"stanza share", flip(stanzaArg + 5), "no identity matched"},
      {"version line", "age-encryption.org/v2" + bin.substr(bin.find('\n')), "unknown format version"},
      {"header cut", bin.substr(0, macAt), "unexpected end of header"},
      {"nonce byte", flip(payloadAt + 3), "payload chunk"},
      {"payload byte", flip(payloadAt + 16 + 70000), "payload chunk"},
      {"payload cut inside a chunk", bin.substr(0, bin.size() - 50), "payload chunk"},
      {"payload cut at a chunk edge", bin.substr(0, payloadAt + 16 + 2 * (65536 + 16)), "payload chunk"},
      {"nonce only", bin.substr(0, payloadAt + 16), "unexpected EOF"},
      {"trailing data", bin + "x", "payload chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecryptBytes(armor(c.file), {keys_[0]});
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
  }
  // After a full final chunk, extra bytes are trailing data, not a further chunk.
  auto full = encrypt(pattern(65536), {0}, false);
  auto trailing = DecryptBytes(armor(full + "x"), {keys_[0]});
  ASSERT_FALSE(trailing);
  EXPECT_NE(trailing.error().Text().find("trailing data"), std::string::npos) << trailing.error().Text();

  // The untouched file through the same armoring opens.
  auto good = DecryptBytes(armor(bin), {keys_[0]});
  // Shows that the failures above come from the damage and not from armor().
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_EQ(*good, plain);
}

TEST_F(AgeCli, DamagedArmorFails) {
  auto enc = encrypt(pattern(500), {0}, true);
  size_t endAt = enc.find(kArmorEnd);
  std::string crlf;
  // Line ends of CRLF are the one change to the armor here that must still decrypt.
  for (char c : enc) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto crlfGot = DecryptBytes(crlf, {keys_[0]});
  ASSERT_TRUE(crlfGot) << crlfGot.error().Text();
  EXPECT_EQ(*crlfGot, pattern(500));
  // The begin line and its newline take 35 characters. The break at 40 therefore leaves a first
  // base64 line of only five characters, and the '!' at 35 replaces the first base64 character.
  for (const std::string& bad : {enc.substr(0, endAt), enc + "junk", enc.substr(0, 40) + "\n" + enc.substr(40),
                                 enc.substr(0, 35) + "!" + enc.substr(36)}) {
    EXPECT_FALSE(DecryptBytes(bad, {keys_[0]}));
  }
}

TEST(AgeIdentities, ParsesKeyTexts) {
  // A key from age-keygen's format: comments and blank lines are skipped, CRLF is accepted.
  std::array<uint8_t, 32> scalar{};
  for (int i = 0; i < 32; ++i) scalar[i] = static_cast<uint8_t>(i);
  X25519Identity id(scalar);
  EXPECT_NE(id.Public(), scalar);

  auto bad = [](std::string_view text) { return !parseIdentities(text).has_value(); };
  // A text without any key is an error, not an empty list.
  EXPECT_TRUE(bad(""));
  EXPECT_TRUE(bad("# only a comment\n\n"));
  EXPECT_TRUE(bad("not a key"));
  // A text in the form of a recipient is not accepted as an identity.
  EXPECT_TRUE(bad("age1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq"));
}

TEST_F(AgeCli, KeyTextForms) {
  auto key = keys_[0].substr(keys_[0].find("AGE-SECRET-KEY-"));
  key = key.substr(0, key.find('\n'));
  auto lower = key;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto mixed = key;
  // "AGE-SECRET-KEY-1" is 16 characters long. Lowering one letter after it mixes the cases, which
  // Bech32 forbids, while the fully lowercase key stays valid.
  size_t letter = mixed.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 16);  // the data part, not the type
  mixed[letter] = static_cast<char>(std::tolower(static_cast<unsigned char>(mixed[letter])));
  auto badSum = key;
  // Both letters belong to the Bech32 alphabet, so only the checksum can give the change away.
  badSum.back() = badSum.back() == 'Q' ? 'P' : 'Q';
  auto ok = [](std::string_view t) { return parseIdentities(t).has_value(); };
  EXPECT_TRUE(ok(keys_[0]));
  EXPECT_TRUE(ok("\r\n# c\r\n" + key + "\r\n"));
  EXPECT_TRUE(ok(lower));
  EXPECT_FALSE(ok(mixed));
  EXPECT_FALSE(ok(badSum));
  // One bad line refuses the whole text, even after a good key.
  EXPECT_FALSE(ok(key + "\n" + badSum));
  EXPECT_FALSE(ok(" " + key));
  auto ids = parseIdentities(keys_[0] + keys_[1]);
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 2u);
  // The public share matches the recipient age-keygen printed for the same key.
  for (int i = 0; i < 2; ++i) {
    auto rec = detail::Bech32Decode(recipients_[i]);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->hrp, "age");
    EXPECT_EQ(rec->data, std::string((*ids)[i].Public().begin(), (*ids)[i].Public().end()));
  }
}

TEST(AgeCodec, Bech32AndBase64AreStrict) {
  // BIP 173's valid test strings.
  for (const char* s : {"A12UEL5L", "a12uel5l", "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw"}) {
    EXPECT_TRUE(detail::Bech32Decode(s)) << s;
  }
  // The second and third begin with the separator and so have no prefix, the fourth mixes cases,
  // and the last has no separator at all.
  for (const char* s : {"A1G7SGD8", "10a06t8", "1qzzfhee", "a12UEL5L", "pzry9x0s0muk"}) {
    EXPECT_FALSE(detail::Bech32Decode(s)) << s;
  }
  std::string out;
  // The flag says whether padding is required. "YWI" carries 18 bits: 16 make "ab" and the two
  // left over must be zero, but in "YWJ" they are 01.
  EXPECT_TRUE(detail::Base64Decode("YWI", false, out));
  EXPECT_EQ(out, "ab");
  EXPECT_FALSE(detail::Base64Decode("YWJ", false, out));  // non-zero trailing bits
  EXPECT_FALSE(detail::Base64Decode("YWI=", false, out));
  EXPECT_TRUE(detail::Base64Decode("YWI=", true, out));
  EXPECT_FALSE(detail::Base64Decode("YWI", true, out));
  EXPECT_TRUE(detail::Base64Decode("YQ==", true, out));
  EXPECT_EQ(out, "a");
  // Each of these must fail in both modes. "YR==" leaves non-zero bits after its one byte, and a
  // lone "Y" has six bits, too few for a byte.
  for (const char* bad : {"YR==", "====", "Y===", "YQ=A", "Y", "YQ\n=", "YW!"}) {
    EXPECT_FALSE(detail::Base64Decode(bad, true, out)) << bad;
    EXPECT_FALSE(detail::Base64Decode(bad, false, out)) << bad;
  }
}

}  // namespace
}  // namespace korvel::age
