// The engine's own AEADs: each against published vectors and against vectors an independent implementation
// produced for patterned keys, nonces and messages of several lengths; then each method through the engine
// over TCP and UDP to a node side made of the same cipher.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <map>

#include "korvel/common/net/socket.h"
#include "korvel/transport/shadowsocks/core/cipher.h"
#include "korvel/transport/shadowsocks/engine/ciphers/blocks.h"
#include "korvel/transport/shadowsocks/engine/ciphers/ciphers.h"
#include "korvel/transport/shadowsocks/engine/engine.h"
#include "korvel/transport/shadowsocks/shadowaead/conn.h"
#include "tests/korvel/transport/shadowsocks/ss_test.h"

namespace korvel::shadowsocks {
namespace {

using sstest::await;
using sstest::hex;
using sstest::unhex;

// Byte i is start + step * i, cut to eight bits by the cast, so pattern(4, 0x11, 13) is 11 1e 2b
// 38 in hex and a long message wraps round. The expected strings in IndependentVectors rest on
// this formula: change it and they no longer match. With n = 0 the result is empty.
std::vector<uint8_t> pattern(size_t n, uint8_t start, uint8_t step) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(start + step * i);
  return out;
}

// Shortens a long output to 64 hex digits, so that a table row can hold it. EVP_Digest sets n to
// the digest's length, which bounds the span that is printed.
std::string sha256(std::span<const uint8_t> b) {
  uint8_t d[32];
  unsigned n = 0;
  EVP_Digest(b.data(), b.size(), d, &n, EVP_sha256(), nullptr);
  return hex(std::span(d, n));
}

// Sizes the output for the text plus the tag and seals from a separate buffer; the in-place case
// is tested on its own below. Only the nonce's address goes to the cipher, so its length is not
// checked here: a caller must pass at least as many bytes as the method reads, and a longer one is
// read only at its front.
std::vector<uint8_t> seal(shadowaead::AEAD& a, std::span<const uint8_t> nonce, std::span<const uint8_t> plain) {
  std::vector<uint8_t> out(plain.size() + a.Overhead());
  a.Seal(out.data(), nonce.data(), plain);
  return out;
}

// Several names share one maker because the length of the key picks the variant: NewAESGCMSIV
// becomes the 128-bit or the 256-bit method by being handed 16 or 32 bytes. The lookups use at(),
// so a row whose name is not in this table throws instead of being skipped.
const std::map<std::string, shadowaead::AEADMaker, std::less<>>& makers() {
  // Built on the first call and kept until the program ends, so the returned reference stays good.
  static const std::map<std::string, shadowaead::AEADMaker, std::less<>> m = {
      {"aes-128-gcm-siv", &ciphers::NewAESGCMSIV},
      {"aes-256-gcm-siv", &ciphers::NewAESGCMSIV},
      {"chacha8-ietf-poly1305", &ciphers::NewChacha8Poly1305},
      {"xchacha8-ietf-poly1305", &ciphers::NewXChacha8Poly1305},
      {"aegis-128l", &ciphers::NewAEGIS128L},
      {"aegis-256", &ciphers::NewAEGIS256},
      {"ascon128", &ciphers::NewAscon128},
      {"ascon128a", &ciphers::NewAscon128a},
      {"deoxys-ii-256-128", &ciphers::NewDeoxysII256},
      {"lea-128-gcm", &ciphers::NewLEAGCM},
      {"lea-192-gcm", &ciphers::NewLEAGCM},
      {"lea-256-gcm", &ciphers::NewLEAGCM},
  };
  return m;
}

// All four byte strings are hex. The sealed one is the text followed by a 16-byte tag, so it is 32
// digits longer than the plain one, and a row with an empty message holds the tag alone.
struct vector_ {
  const char* name;
  const char *key, *nonce, *plain, *sealed;
};

// Every row is sealed and compared, then the cipher's own output is opened again and must give the
// message back, which ties both directions to the published value.
TEST(Ciphers, PublishedVectors) {
  const vector_ rows[] = {
      // RFC 8452 C.1 and C.2, the cases without associated data.
      {"aes-128-gcm-siv", "01000000000000000000000000000000", "030000000000000000000000", "",
       "dc20e2d83f25705bb49e439eca56de25"},
      {"aes-128-gcm-siv", "01000000000000000000000000000000", "030000000000000000000000", "0100000000000000",
       "b5d839330ac7b786578782fff6013b815b287c22493a364c"},
      {"aes-128-gcm-siv", "01000000000000000000000000000000", "030000000000000000000000", "010000000000000000000000",
       "7323ea61d05932260047d942a4978db357391a0bc4fdec8b0d106639"},
      {"aes-128-gcm-siv", "01000000000000000000000000000000", "030000000000000000000000",
       "01000000000000000000000000000000", "743f7c8077ab25f8624e2e948579cf77303aaf90f6fe21199c6068577437a0c4"},
      {"aes-256-gcm-siv", "0100000000000000000000000000000000000000000000000000000000000000",
       "030000000000000000000000", "", "07f5f4169bbf55a8400cd47ea6fd400f"},
      {"aes-256-gcm-siv", "0100000000000000000000000000000000000000000000000000000000000000",
       "030000000000000000000000", "0100000000000000", "c2ef328e5c71c83b843122130f7364b761e0b97427e3df28"},
      // The AEGIS draft's test vectors 1 and 2 of each (128-bit tags).
      {"aegis-128l", "10010000000000000000000000000000", "10000200000000000000000000000000",
       "00000000000000000000000000000000", "c1c0e58bd913006feba00f4b3cc3594eabe0ece80c24868a226a35d16bdae37a"},
      {"aegis-128l", "10010000000000000000000000000000", "10000200000000000000000000000000", "",
       "c2b879a67def9d74e6c14f708bbcc9b4"},
      {"aegis-256", "1001000000000000000000000000000000000000000000000000000000000000",
       "1000020000000000000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
       "754fc3d8c973246dcc6d741412a4b2363fe91994768b332ed7f570a19ec5896e"},
      {"aegis-256", "1001000000000000000000000000000000000000000000000000000000000000",
       "1000020000000000000000000000000000000000000000000000000000000000", "", "e3def978a0f054afd1e761d7553afba3"},
      // Ascon v1.2 known answers, count 1 (empty message and data).
      {"ascon128", "000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f", "",
       "e355159f292911f794cb1432a0103a8a"},
      {"ascon128a", "000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f", "",
       "7a834e6f09210957067b10fd831f0078"},
      // Deoxys-II-256-128: its document's case without data or message, and that key and nonce on a 32-byte
      // message.
      {"deoxys-ii-256-128", "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f",
       "202122232425262728292a2b2c2d2e", "", "2b97bd77712f0cde975309959dfe1d7c"},
      {"deoxys-ii-256-128", "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f",
       "202122232425262728292a2b2c2d2e", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "9da20db1c2781f6669257d87e2a4d9be1970f7581bef2c995e1149331e5e8cc192ce3aec3a4b72ff9eab71c2a93492fa"},
  };
  for (const auto& r : rows) {
    // The plain text is part of the trace because several rows share name, key and nonce and
    // differ only in the message.
    SCOPED_TRACE(std::string(r.name) + " " + r.plain);
    auto a = makers().at(r.name)(unhex(r.key));
    // An assertion rather than an expectation, since the lines below dereference the cipher.
    ASSERT_TRUE(a) << a.error().Text();
    auto sealed = seal(**a, unhex(r.nonce), unhex(r.plain));
    EXPECT_EQ(hex(sealed), r.sealed);
    // Open gets a buffer as long as the sealed message, 16 bytes more than the text needs.
    std::vector<uint8_t> back(sealed.size());
    ASSERT_TRUE((*a)->Open(back.data(), unhex(r.nonce).data(), sealed));
    // Only the text is compared, so the room for the tag is cut off first. For an empty message
    // the size becomes 16 - 16 = 0 and the hex is the empty string.
    back.resize(sealed.size() - 16);
    EXPECT_EQ(hex(back), r.plain);
  }

  // LEA's reference vectors, one per key size.
  struct leaRow {
    // One block of hex each: plain and cipher are 16 bytes whatever the key's length.
    const char *key, *plain, *cipher;
  };
  // The keys are 16, 24 and 32 bytes long and each extends the one before it. A key schedule that
  // ignored the extra bytes would therefore work with the first key again and miss the second and
  // third rows.
  for (auto r : {leaRow{"0f1e2d3c4b5a69788796a5b4c3d2e1f0", "101112131415161718191a1b1c1d1e1f",
                        "9fc84e3528c6c6185532c7a704648bfd"},
                 leaRow{"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a59687", "202122232425262728292a2b2c2d2e2f",
                        "6fb95e325aad1b878cdcf5357674c6f2"},
                 leaRow{"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a5968778695a4b3c2d1e0f",
                        "303132333435363738393a3b3c3d3e3f", "d651aff647b189c13a8900ca27f9e197"}}) {
    // Kept in a variable because the fixed-size span below only points at the bytes and does not
    // own them.
    const auto p = unhex(r.plain);
    EXPECT_EQ(hex(ciphers::LEAEncrypt(unhex(r.key), std::span<const uint8_t, 16>(p.data(), 16))), r.cipher) << r.key;
  }

  // ChaCha8 with a zero key and IV, the first key-stream block (the 8-round case of the ChaCha test vectors).
  uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574}, out[16];
  // Just the first four words of the input are given; the language sets the other twelve to zero,
  // which makes the zero key, counter and IV of this case.
  ciphers::ChaChaBlock(out, in, 8);
  uint8_t ks[64];
  // ChaCha's key stream is its output words written lowest byte first, on any machine. The
  // expected text begins 3e 00 ef 2f, so out[0] has to be 0x2fef003e.
  for (int i = 0; i < 16; ++i) ciphers::blocks::store32le(ks + 4 * i, out[i]);
  EXPECT_EQ(hex(ks),
            "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e984ce172b9216f419f445367456d5619314a42a3"
            "da86b001387bfdb80e0cfe42");
}

// With 20 rounds the ChaCha core, HChaCha and the AEAD around them are the standard ones libsodium has.
TEST(Ciphers, TwentyRoundsAreLibsodiums) {
  // sodium_init returns 0 the first time, 1 when the library is already set up and -1 on failure,
  // so another test having called it before is fine.
  ASSERT_GE(sodium_init(), 0);
  // One 24-byte nonce serves all three comparisons: HChaCha takes its first 16 bytes, the IETF
  // form its first 12 and the extended form the whole.
  const auto key = pattern(32, 0x11, 13), n24 = pattern(24, 0x40, 5);
  // The round count is a parameter, so the code that the 8-round methods depend on can be held
  // against a library that offers 20 rounds.
  auto sub = ciphers::HChaCha(std::span<const uint8_t, 32>(key.data(), 32), std::span<const uint8_t, 16>(n24.data(), 16), 20);
  uint8_t want[32];
  // The null last argument selects the standard ChaCha constant.
  crypto_core_hchacha20(want, n24.data(), key.data(), nullptr);
  EXPECT_EQ(hex(sub), hex(want));
  // The sizes cover no text at all, part of a block, exactly one 64-byte block, and 15 blocks with
  // a tail of 40 bytes.
  for (size_t n : {size_t{0}, size_t{1}, size_t{64}, size_t{1000}}) {
    const auto plain = pattern(n, 7, 31);
    std::vector<uint8_t> ref(n + 16);
    unsigned long long len = 0;
    // The last argument picks the nonce form: false for 12 bytes, true for the extended 24 bytes
    // used further down.
    auto ietf = ciphers::NewChachaPoly1305(key, 20, false);
    ASSERT_TRUE(ietf);
    // libsodium writes the text and then the 16-byte tag, the same layout that seal returns, so
    // the two buffers compare directly. The null arguments stand for no associated data and the
    // secret nonce that this function does not use.
    crypto_aead_chacha20poly1305_ietf_encrypt(ref.data(), &len, plain.data(), n, nullptr, 0, nullptr, n24.data(),
                                              key.data());
    EXPECT_EQ(hex(seal(**ietf, n24, plain)), hex(ref)) << n;
    auto x = ciphers::NewChachaPoly1305(key, 20, true);
    ASSERT_TRUE(x);
    // Writes over the whole of ref again, since both forms add the same 16 bytes.
    crypto_aead_xchacha20poly1305_ietf_encrypt(ref.data(), &len, plain.data(), n, nullptr, 0, nullptr, n24.data(),
                                               key.data());
    EXPECT_EQ(hex(seal(**x, n24, plain)), hex(ref)) << n;
  }
}

// Key i is 0x11 + 13i, nonce byte i 0x40 + 5i, message byte i 7 + 31i; the sealed message in full up to 64
// bytes, else its SHA-256. Made once by an independent implementation of each method; LEA has none at hand, so
// its block's reference vectors and the GCM check below stand for it.
struct generated {
  const char* name;
  // The length of the message, not of the output: for a row of 64 the sealed message is 80 bytes,
  // and want shows it as 160 digits.
  size_t n;
  const char* want;
};

// Both tables go through one check. They differ only in how much of the output is compared with
// the row; the round trip and the refusals are run for each row alike.
TEST(Ciphers, IndependentVectors) {
  const generated rows[] = {
      {"aes-128-gcm-siv", 0, "0a455ccac41868d64e261b5e190dba29"},
      {"aes-128-gcm-siv", 1, "8c97fbaca5d25297d7faa78e264a6a568e"},
      {"aes-128-gcm-siv", 16, "73194ff32b13cd80dd017f264e32900ed0a54a5695c31bc0b93e26db623f8e3d"},
      {"aes-128-gcm-siv", 33, "4ed9d2e1d92d4896df7c11e32b311ce9651ba058e5fd7ccf247097b31c608fe343e794a3a191f17e99ead02903f32e8657"},
      {"aes-128-gcm-siv", 64, "37cdc67219992f966d7dfa40b022c2a3e0e92c48707fba10d7a17d8ccef076c1d8b010bdd4e30af46ed71df8fbd492c8f5bd47ebf6e32d0f0f225070d3094ad081543d6b1e7ea137c73dc68f2588b478"},
      {"aes-128-gcm-siv", 1000, "53474be19df2ac3f13268e10afef7bbdfec0780e7bd979edf93764bd8060cee3"},
      {"aes-128-gcm-siv", 16383, "4c7a1e60c92358d0320dea855c019fab6c56d80f2171f730ccae33b8f794ade2"},
      {"aes-256-gcm-siv", 0, "b65916ba184a87cd8d95e72c9f2adb69"},
      {"aes-256-gcm-siv", 1, "7af62ecd9e21a407bad7ee5abaa3e937b6"},
      {"aes-256-gcm-siv", 16, "12e789617cf6c4ab5b4c22fa9a4f4f0bb9b2185a7c106827bd23bbde4cf1628f"},
      {"aes-256-gcm-siv", 33, "879011536232a0d98b95015ca7014a3b47733513a7797069d7b829694721981f8fb0e8ce149ce3ef9c4ec9d004d124dab2"},
      {"aes-256-gcm-siv", 64, "2f4083f991e013bd12965567125a06b092d9529caf6cf88bfa7934f6e59cafda3495effdbe2ba9089871a88752cbd3e139ef58662c58bf290c2fd3abbab175d08f1b4905ed21c02be2003ae10de615c7"},
      {"aes-256-gcm-siv", 1000, "5f99cc3e6b69c41d4e1ba7ebd67824a0aab0f1a731423fcba30d1c2300cf5921"},
      {"aes-256-gcm-siv", 16383, "345eacd33d3b722dbc0f308a45ff2c6fcb012e3cb7ba8a647dcd5bdfad186d4f"},
      {"chacha8-ietf-poly1305", 0, "7acc6be715a77ca0ab3d5b7569f38b41"},
      {"chacha8-ietf-poly1305", 1, "e48f0dd9f213c17a1ae4dd33f2c8828460"},
      {"chacha8-ietf-poly1305", 16, "e459fe34e85d737badfc04064fde2d39345ed60ee7a3fc58b57ca599fa9327da"},
      {"chacha8-ietf-poly1305", 33, "e459fe34e85d737badfc04064fde2d39f44f82fb90a1622f8dfc9b413fbb199843cbae59a83efcf8b52f92b6d7074ae182"},
      {"chacha8-ietf-poly1305", 64, "e459fe34e85d737badfc04064fde2d39f44f82fb90a1622f8dfc9b413fbb19984388bc8fda92502f97ac68bb1461042bad51ec86301019d820bcd72a36f2ff006dcccc23a0f75435c31d5a3a6403f9d7"},
      {"chacha8-ietf-poly1305", 1000, "8f0f520f10edadf1877676dc055ef0baad8a9c08c54ed5faa032839e96c998c0"},
      {"chacha8-ietf-poly1305", 16383, "e3e944a088c5b17571f92050424d49ee8706b0f13387485fd6c96593288faf45"},
      {"xchacha8-ietf-poly1305", 0, "5186c7a0721483afcc9ef30bb4782d8b"},
      {"xchacha8-ietf-poly1305", 1, "fa73450f5bd8757963d3681c7d10735ad7"},
      {"xchacha8-ietf-poly1305", 16, "fa839c565d3d9871435434e2df5bfc6db3f27606842ac466778b56683a7dea8a"},
      {"xchacha8-ietf-poly1305", 33, "fa839c565d3d9871435434e2df5bfc6d030dc7c8f97a66b38cbb1503bfe2a6b992447539125a42887cee31599f7bdc969f"},
      {"xchacha8-ietf-poly1305", 64, "fa839c565d3d9871435434e2df5bfc6d030dc7c8f97a66b38cbb1503bfe2a6b992bc79ac54f92d9381af37be8acc886c4504b84e2dae4d07734ecaa6b7a1efcf80eb8673c73bc7f7d8d17956413a97d7"},
      {"xchacha8-ietf-poly1305", 1000, "065f3ed0c1cda1092fc4e022f60a0b8f6476cecf0dadcd35473134bafcd1a91c"},
      {"xchacha8-ietf-poly1305", 16383, "cc9fb2a868e7fb624ac9af44814d109db97ebb254a62e38281136ff9e5da7e82"},
      {"ascon128", 0, "67733c85ce252267e3465914cceabd59"},
      {"ascon128", 1, "99963f654a1d8c931f8f3e0d49e75aa368"},
      {"ascon128", 8, "9962d0d522c3f85f612a4dd0ab720e63b1aaaabcdd09d976"},
      {"ascon128", 15, "9962d0d522c3f85f3e55a9e6936bc1c2ad474554cf1389a0bdc7a30ca84c59"},
      {"ascon128", 16, "9962d0d522c3f85f3e55a9e6936bc1d01a9ab8b84e6828dd9feb9ab05e3440b6"},
      {"ascon128", 17, "9962d0d522c3f85f3e55a9e6936bc1d04f268c46dfaf293c27aa1c5b85342f5147"},
      {"ascon128", 33, "9962d0d522c3f85f3e55a9e6936bc1d04fce22fd1f3a9205674ceb1f801cee7f62973674df4f6a793d5f82585f7d90b9a4"},
      {"ascon128", 64, "9962d0d522c3f85f3e55a9e6936bc1d04fce22fd1f3a9205674ceb1f801cee7f6240f0fa875de4eb379519b0167821a8a06657225af8524f644fab10057a9500b8aeefa62a231294e03a9f01e724d6a7"},
      {"ascon128", 1000, "48ffab265c18797a3a221ee0b52ba586a1f7cc7de6c4653eb51c1741ccdc16b4"},
      {"ascon128", 16383, "41e9e35d3607eecfa8a7a98a890286946452a7d23fbb51d5713122a514ced16c"},
      {"ascon128a", 0, "47517a116608065e9964d95a0705ad18"},
      {"ascon128a", 1, "9cb6e3d359ab43f7efa3af10fd6217482f"},
      {"ascon128a", 8, "9cd2021f55fe48207a12119a6241befb5636ed4c93f1a983"},
      {"ascon128a", 15, "9cd2021f55fe4820900b0f883565c6d3b345b9097e42a9d0b8dda9fb70c147"},
      {"ascon128a", 16, "9cd2021f55fe4820900b0f883565c6d90c4fc9d088e949e2ddcd40f8939ad3d3"},
      {"ascon128a", 17, "9cd2021f55fe4820900b0f883565c6d9eece3679e25d6374e15e7fb600c316c1ac"},
      {"ascon128a", 33, "9cd2021f55fe4820900b0f883565c6d9eed802161b2b2315e252778790a28b0359988803c0e87f669ad2e7ba3ba9f6a8cd"},
      {"ascon128a", 64, "9cd2021f55fe4820900b0f883565c6d9eed802161b2b2315e252778790a28b0359192fa1044c078914154516a1d6fddfad083ecf8a9228c142e8d4c174ca0e227cb109fa994ccd9e61142da239677d93"},
      {"ascon128a", 1000, "f7ad7668a97df15e27dcdaee8ddf5b185f8ae6a8f75f4e9d5fb4279c4f4573b6"},
      {"ascon128a", 16383, "2c8dbc9088e8c4010a1363b3035d2c310927985569d73f07a5d557efb085ae18"},
      {"deoxys-ii-256-128", 0, "6754964cc60fe8979e45cfe6f6413a74"},
      {"deoxys-ii-256-128", 1, "f6943661f53fd69881034913c4b78eee1d"},
      {"deoxys-ii-256-128", 15, "faede80b135c2c72bb140feea1e549ab61a390936aff1c369d235689177c67"},
      {"deoxys-ii-256-128", 16, "feb4936b0c13018809dd7887c0d82443e61b7e2c198447e677617fef27bc0ae7"},
      {"deoxys-ii-256-128", 17, "8fe5547cc301b553ce89097223f331092419973ad35a19721c53625afd0fd752c9"},
      {"deoxys-ii-256-128", 33, "dbf5eb5c268c20431a2be2b6b3d3b35bc97888c0861ccd93ea1e684047a25073c0333cb54ce9bfd553473ef6854d2845f5"},
      {"deoxys-ii-256-128", 64, "fc14acbd6aafb47f44c17625b7e27ef6862b4f02f4f462df67d6084b7b66f3013f858347233e39fb89db5beb0538b1309c693c857bc79b262c703406f40de0d45ba0e29e05688a59be936b58adb44801"},
      {"deoxys-ii-256-128", 1000, "9098a441a0b2341d20cdc7090824de8e4091f484a9565d6e143fd306375d5a23"},
      {"deoxys-ii-256-128", 16383, "d447a844cff0d5789bb64b0cd84986eda3946502b816f17dec6ab916b4946635"},
  };
  // The AEGIS oracle seals with 256-bit tags: of those rows only the text is compared (the draft's vectors above
  // hold the 128-bit tags).
  const generated textOnly[] = {
      {"aegis-128l", 1, "04"},
      {"aegis-128l", 16, "04d12e1cbf1424a18e18262144358876"},
      {"aegis-128l", 33, "04d12e1cbf1424a18e18262144358876f1fe79c67543c7ee2ad78a00aa3164efa9"},
      {"aegis-128l", 64, "04d12e1cbf1424a18e18262144358876f1fe79c67543c7ee2ad78a00aa3164efa9a9b2253785f8cd1a90ce44cee5a1908e6f9e3b568bc90be3696d20075d2da3"},
      {"aegis-128l", 1000, "55a146725ebc7c2a37687b52f063adbec735a25c93f7cd04705537f2bc90cce4"},
      {"aegis-128l", 16383, "981c2ab9045047ae489e6d8907b9d356aec8ada97ea5782f25c092b6accc4d90"},
      {"aegis-256", 1, "91"},
      {"aegis-256", 16, "9114cea820b78f7761a00f20184c499e"},
      {"aegis-256", 33, "9114cea820b78f7761a00f20184c499e6d889f06bada59c7955d230f193560a177"},
      {"aegis-256", 64, "9114cea820b78f7761a00f20184c499e6d889f06bada59c7955d230f193560a177fbdbb1c4eee2d22fa92a1d266795c5b54ec8f96f26a62195ead8fa2995dd73"},
      {"aegis-256", 1000, "9930d2bca8d743cd2fd50230fd3180ffd386648d3579d2aa1ecd89a77ea3f972"},
      {"aegis-256", 16383, "ec1bd3b044561ec766ea507b73d22f9906e1385eddfd5cd60dbb85449009e586"},
  };
  // When whole is false the tag is left out of the comparison with the row, but it still has to
  // verify in the opens below.
  auto check = [](const generated& r, bool whole) {
    SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.n));
    // The key size comes from the engine's own method table, so a wrong size there shows up as a
    // wrong vector. A name that the table lacks gets a 32-byte key.
    const auto* m = ciphers::FindMethod(r.name);
    const size_t keyLen = m ? m->keySize : 32;
    auto a = makers().at(r.name)(pattern(keyLen, 0x11, 13));
    ASSERT_TRUE(a) << a.error().Text();
    // The nonce length is asked of the cipher because it differs by method: in the published rows
    // it is 12 bytes for GCM-SIV, 15 for Deoxys-II, 16 for Ascon and 32 for AEGIS-256.
    const auto nonce = pattern((*a)->NonceSize(), 0x40, 5), plain = pattern(r.n, 7, 31);
    auto sealed = seal(**a, nonce, plain);
    // A view into sealed, not a copy. With whole false and r.n = 33 it covers bytes 0 to 32 of the
    // 49 and stops before the tag.
    const auto compared = whole ? std::span<const uint8_t>(sealed) : std::span<const uint8_t>(sealed).first(r.n);
    // The limit of 80 is the longest text given in full, 64, plus the 16-byte tag. A message of
    // 1000 bytes, with or without its tag, is above it and is compared by its digest.
    EXPECT_EQ(compared.size() <= 80 ? hex(compared) : sha256(compared), r.want);

    // In place both ways, and any flipped bit (in the text, in the tag) or another nonce fails to open.
    std::vector<uint8_t> buf(plain);
    // Makes room for the tag behind the message, and has to come before the pointers and spans
    // into buf are taken, as growing a vector may move it.
    buf.resize(plain.size() + 16);
    (*a)->Seal(buf.data(), nonce.data(), std::span(buf).first(plain.size()));
    // Sealing over the message must give the same bytes as sealing into another buffer. A cipher
    // that read a block of text after writing over it would differ here.
    EXPECT_EQ(buf, sealed);
    // Input and output are the same buffer again, this time with the tag at its end.
    ASSERT_TRUE((*a)->Open(buf.data(), nonce.data(), buf));
    // Compares the message's length only, as buf still has the 16 bytes of the tag's room behind
    // the text.
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
    std::vector<uint8_t> out(sealed.size());
    // The first bit of the output, the last bit of the tag and one in the middle. For a 17-byte
    // message the output is 33 bytes, so these are bits 0, 263 and 132, and 132 is bit 4 of byte
    // 16, the last byte of the text. With an empty message all three fall in the tag.
    for (size_t bit : {size_t{0}, sealed.size() * 8 - 1, sealed.size() * 4}) {
      // A fresh copy each time, so that exactly one bit is wrong in each attempt.
      auto bad = sealed;
      bad[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
      EXPECT_FALSE((*a)->Open(out.data(), nonce.data(), bad)) << bit;
    }
    auto other = nonce;
    // The last byte is the one changed, so a cipher that read less than its full nonce would still
    // open the message and fail the test.
    other.back() ^= 1;
    EXPECT_FALSE((*a)->Open(out.data(), other.data(), sealed));
    // Fifteen bytes cannot hold a tag, and 15 - 16 would wrap to a huge text length in size_t, so
    // the cipher has to refuse by length before it works out anything else. The cut itself is
    // valid, as sealed is at least 16 bytes long.
    EXPECT_FALSE((*a)->Open(out.data(), nonce.data(), std::span(sealed).first(15)));
  };
  // These rows hold text and tag, so the whole output is compared.
  for (const auto& r : rows) check(r, true);
  for (const auto& r : textOnly) check(r, false);
}

// The GCM under LEA, run over AES, is OpenSSL's AES-GCM.
TEST(Ciphers, GCMOverAnyBlockFunction) {
  // The block function and the reference cipher get the same key, so a difference between them can
  // only come from the GCM around the block.
  const auto key = pattern(16, 0x11, 13), nonce = pattern(12, 0x40, 5);
  EVP_CIPHER_CTX* ecb = EVP_CIPHER_CTX_new();
  // ECB carries nothing from one block to the next, which is why one context can serve as a plain
  // block function for all calls, in whatever order GCM makes them.
  EVP_EncryptInit_ex(ecb, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  // One full block in gives one full block out at once. No final call is made, so OpenSSL's
  // padding never comes into play. The function holds only the context's pointer, so the context
  // must outlive the last use of aes.
  const ciphers::blocks::BlockFn aes = [ecb](const uint8_t* in, uint8_t* out) {
    int n = 0;
    EVP_EncryptUpdate(ecb, out, &n, in, 16);
  };
  auto ref = shadowaead::NewAESGCM(key);
  ASSERT_TRUE(ref);
  // Empty, part of a block, one block, two blocks and a byte, and 62 blocks with 8 bytes left
  // over.
  for (size_t n : {size_t{0}, size_t{1}, size_t{16}, size_t{33}, size_t{1000}}) {
    const auto plain = pattern(n, 7, 31);
    // got has room for the text and the tag, back for the text alone.
    std::vector<uint8_t> got(n + 16), back(n);
    ciphers::blocks::GCMSeal(aes, nonce.data(), plain.data(), n, got.data());
    EXPECT_EQ(hex(got), hex(seal(**ref, nonce, plain))) << n;
    // The length passed is that of the text without the tag, though got holds n + 16 bytes.
    EXPECT_TRUE(ciphers::blocks::GCMOpen(aes, nonce.data(), got.data(), n, back.data()));
    EXPECT_EQ(back, plain);
    // Byte n is the first of the tag, so this index is valid for the empty message too.
    got[n] ^= 1;
    EXPECT_FALSE(ciphers::blocks::GCMOpen(aes, nonce.data(), got.data(), n, back.data()));
  }
  // Freed only after the loop, because aes uses the context up to the last GCMOpen.
  EVP_CIPHER_CTX_free(ecb);
}

TEST(Ciphers, KeySizes) {
  // 24 bytes is a proper AES key but not a GCM-SIV one, which exists for 128 and 256 bits only, so
  // the maker has to refuse it itself.
  EXPECT_EQ(ciphers::NewAESGCMSIV(std::vector<uint8_t>(24)).error().Text(), "crypto/aes: invalid key size 24");
  EXPECT_EQ(ciphers::NewChacha8Poly1305(std::vector<uint8_t>(16)).error().Text(), "key size error: need 32 bytes");
  // These two names must end in a clear error, not in a method that fails later, when it is first
  // used.
  EXPECT_EQ(engine::NewMethod("aez-384", "pw", nullptr).error().Text(), "not supported yet");
  EXPECT_EQ(engine::NewMethod("rabbit128-poly1305", "pw", nullptr).error().Text(), "not supported yet");
}

// The node's side of a method: the same subkey cipher as the engine's.
shadowaead::CipherPtr nodeCipher(std::string_view name, const std::string& password) {
  const auto* m = ciphers::FindMethod(name);
  // A method can be listed without a maker, so both are checked. The null result stops the caller
  // at its own assertion.
  if (!m || !m->make) return nullptr;
  // The password is stretched to the method's key size in the same way on both sides. If the
  // table's size were changed, node and engine would still agree with each other, so this test
  // does not replace the fixed vectors.
  auto c = shadowaead::Subkey(core::Kdf(password, m->keySize), m->make);
  return c ? *c : nullptr;
}

// Kept by hand: a method goes through the engine test only if its name is in this list.
const char* const kOwnMethods[] = {"aes-128-gcm-siv", "aes-256-gcm-siv", "chacha8-ietf-poly1305", "aegis-128l",
                                   "aegis-256",       "ascon128",        "ascon128a",             "deoxys-ii-256-128",
                                   "lea-128-gcm",     "lea-192-gcm",     "lea-256-gcm"};

TEST(Ciphers, EachMethodThroughTheEngine) {
  const HostPort dest("site.test", 443);
  // Both are longer than one chunk can carry, which is at most 16383 bytes: the request needs at
  // least three chunks and the reply at least five.
  const std::string request(40000, 'r'), reply(70000, 'p');
  for (const char* name : kOwnMethods) {
    SCOPED_TRACE(name);
    auto m = engine::NewMethod(name, "secret pass", nullptr);
    ASSERT_TRUE(m) << m.error().Text();
    auto cipher = nodeCipher(name, "secret pass");
    ASSERT_TRUE(cipher);

    // TCP: the destination and the data arrive, the reply comes back in many chunks.
    auto [a, b] = socktest::pair();
    // The node's first read below finds the destination ahead of the data, so the caller writes
    // only the request and sends no address itself.
    auto conn = (*m)->DialEarlyConn(a, dest);
    // Nothing reads the other end until this write is done, so the request has to fit in what the
    // pair can buffer.
    auto w = await(conn->Write(sstest::bytesOf(request)));
    ASSERT_TRUE(w) << w.error().Text();
    // A bare connection with the same cipher: it decrypts but does not interpret, so the address
    // shows up as ordinary bytes in the stream.
    net::ConnPtr node = std::make_shared<shadowaead::Conn>(b, cipher);
    // Type 3 for a name, its length 9, the nine letters, then the port with the high byte first:
    // 0x01bb is 443. That makes 1 + 1 + 9 + 2 = 13 bytes.
    EXPECT_EQ(socktest::readN(node, 13), std::string("\x03\x09site.test\x01\xbb", 13));
    EXPECT_EQ(socktest::readN(node, request.size()), request);
    socktest::send(node, reply);
    // The reply carries no address in front; the caller gets exactly what the node wrote.
    EXPECT_EQ(socktest::readN(conn, reply.size()), reply);
    conn->Close();
    node->Close();

    // UDP: a datagram to the destination and its answer from it.
    auto local = net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
    // Port 0 lets the system choose a free port for each socket, so runs side by side do not
    // clash. The address the engine needs is read back with LocalAddr.
    auto remote = net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(local && remote);
    // Datagrams go to the node's address given here, whatever destination WriteTo is told; that
    // destination travels inside the packet.
    auto pc = (*m)->DialPacketConn(*local, (*remote)->LocalAddr());
    auto nodePC = std::make_shared<shadowaead::PacketConn>(*remote, cipher);
    const HostPort dns(IP::V4(127, 0, 0, 53), 53);
    const std::string query(1200, 'q');
    ASSERT_TRUE(await(pc->WriteTo(sstest::bytesOf(query), dns)));
    std::vector<std::byte> buf(2048);
    // A lost datagram then ends the test with an error after five seconds rather than leaving it
    // waiting for good.
    nodePC->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
    auto got = await(nodePC->ReadFrom(buf));
    ASSERT_TRUE(got) << got.error().Text();
    auto gotBytes = std::string(reinterpret_cast<const char*>(buf.data()), got->first);
    EXPECT_EQ(gotBytes, std::string("\x01\x7f\x00\x00\x35\x00\x35", 7) + query);
    const std::string answer = std::string("\x01\x7f\x00\x00\x35\x00\x35", 7) + "answer";
    // Goes back to the address the query came from, as ReadFrom reported it. The header in the
    // answer names the host that is supposed to have replied.
    ASSERT_TRUE(await(nodePC->WriteTo(sstest::bytesOf(answer), got->second)));
    pc->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
    auto back = await(pc->ReadFrom(buf));
    ASSERT_TRUE(back) << back.error().Text();
    // The buffer still holds the rest of the query, so just the reported length is compared. The
    // header is already gone: 13 bytes were sent and 6 come out.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), back->first), "answer");
    // The sender reported is the one named in the packet's header, not the node's own socket.
    EXPECT_EQ(back->second.String(), "127.0.0.53:53");
    pc->Close();
    nodePC->Close();
  }
}

}  // namespace
}  // namespace korvel::shadowsocks
