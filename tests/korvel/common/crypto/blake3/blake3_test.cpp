// BLAKE3 against the published test vectors: input bytes i % 251, the hash with 131 bytes of output, the keyed
// hash under "whats the Elvish word for friend" and key derivation with the vectors' context (32 bytes each),
// all fed in uneven pieces too.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "korvel/common/crypto/blake3/blake3.h"

namespace korvel::blake3 {
namespace {

// Checks the BLAKE3 code in two ways: against a fixed table of known answers, and against the
// output of the b3sum program on generated data. Both tests cover the plain hash, the keyed hash
// and key derivation, turn each result into lower-case hex and compare strings. The table test
// also feeds the keyed hash in pieces of changing size, while the b3sum test writes each input to
// a temporary file so that both sides read the same bytes. The second test needs b3sum on the
// PATH.
struct vector {
  size_t len;
  // 262 hex digits, which is 131 bytes. BLAKE3 makes output in blocks of 64 bytes, so this covers
  // two full blocks and 3 bytes of a third. The other two strings hold 64 digits, or 32 bytes.
  const char* hash;
  const char* keyed;
  const char* derived;
};
// The lengths sit around the edges of the algorithm: 63, 64 and 65 for the block, 1023 to 1025 for
// the chunk, then growing trees. Uneven trees matter as well: 31744 bytes are 31 chunks, which
// split into subtrees of 16, 8, 4, 2 and 1, and 102400 bytes are 100 chunks, split into 64, 32 and
// 4.
const vector kVectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b7faaf09fcd333050338ddfe085b8cc869ca98b206c08243a26f5487789e8f660afe6c99ef9e0c52b92e7393024a80459cf91f476f9ffdbda7001c22e159b402631f277ca96f2defdf1078282314e763699a31c5363165421cce14d", "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26", "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213c3a6cb8bf623e20cdb535f8d1a5ffb86342d9c0b64aca3bce1d31f60adfa137b358ad4d79f97b47c3d5e79f179df87a3b9776ef8325f8329886ba42f07fb138bb502f4081cbcec3195c5871e6c23e2cc97d3c69a613eba131e5f1351f3f1da786545e5", "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b", "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c"},
    {63, "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b1197012b1e7d9af4d7cb7bdd1f3bb49a90a9b5dec3ea2bbc6eaebce77f4e470cbf4687093b5352f04e4a4570fba233164e6acc36900e35d185886a827f7ea9bdc1e5c3ce88b095a200e62c10c043b3e9bc6cb9b6ac4dfa51794b02ace9f98779040755", "bb1eb5d4afa793c1ebdd9fb08def6c36d10096986ae0cfe148cd101170ce37ae", "b6451e30b953c206e34644c6803724e9d2725e0893039cfc49584f991f451af3"},
    {64, "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98fc9cc56cb831ffe33ea8e7e1d1df09b26efd2767670066aa82d023b1dfe8ab1b2b7fbb5b97592d46ffe3e05a6a9b592e2949c74160e4674301bc3f97e04903f8c6cf95b863174c33228924cdef7ae47559b10b294acd660666c4538833582b43f82d74", "ba8ced36f327700d213f120b1a207a3b8c04330528586f414d09f2f7d9ccb7e6", "a5c4a7053fa86b64746d4bb688d06ad1f02a18fce9afd3e818fefaa7126bf73e"},
    {65, "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee0e16e0a4749d6811dd1d6d1265c29729b1b75a9ac346cf93f0e1d7296dfcfd4313b3a227faaaaf7757cc95b4e87a49be3b8a270a12020233509b1c3632b3485eef309d0abc4a4a696c9decc6e90454b53b000f456a3f10079072baaf7a981653221f2c", "c0a4edefa2d2accb9277c371ac12fcdbb52988a86edc54f0716e1591b4326e72", "51fd05c3c1cfbc8ed67d139ad76f5cf8236cd2acd26627a30c104dfd9d3ff8a8"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11a182d27a591b05592b15607500e1e8dd56bc6c7fc063715b7a1d737df5bad3339c56778957d870eb9717b57ea3d9fb68d1b55127bba6a906a4a24bbd5acb2d123a37b28f9e9a81bbaae360d58f85e5fc9d75f7c370a0cc09b6522d9c8d822f2f28f485", "c951ecdf03288d0fcc96ee3413563d8a6d3589547f2c2fb36d9786470f1b9d6e", "74a16c1c3d44368a86e1ca6df64be6a2f64cce8f09220787450722d85725dea5"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af71cf8107265ecdaf8505b95d8fcec83a98a6a96ea5109d2c179c47a387ffbb404756f6eeae7883b446b70ebb144527c2075ab8ab204c0086bb22b7c93d465efc57f8d917f0b385c6df265e77003b85102967486ed57db5c5ca170ba441427ed9afa684e", "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4", "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a689684302706"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4c4a22b4b399155358a994e52bf255de60035742ec71bd08ac275a1b51cc6bfe332b0ef84b409108cda080e6269ed4b3e2c3f7d722aa4cdc98d16deb554e5627be8f955c98e1d5f9565a9194cad0c4285f93700062d9595adb992ae68ff12800ab67a", "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69", "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a9a60bf80001410ec9eea6698cd537939fad4749edd484cb541aced55cd9bf54764d063f23f6f1e32e12958ba5cfeb1bf618ad094266d4fc3c968c2088f677454c288c67ba0dba337b9d91c7e1ba586dc9a5bc2d5e90c14f53a8863ac75655461cea8f9", "879cf1fa2ea0e79126cb1063617a05b6ad9d0b696d0d757cf053439f60a99dd1", "7b2945cb4fef70885cc5d78a87bf6f6207dd901ff239201351ffac04e1088a23"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b687952256303096de31d71d74103403822a2e0bc1eb193e7aecc9643a76b7bbc0c9f9c52e8783aae98764ca468962b5c2ec92f0c74eb5448d519713e09413719431c802f948dd5d90425a4ecdadece9eb178d80f26efccae630734dff63340285adec2aed3b51073ad3", "9f29700902f7c86e514ddc4df1e3049f258b2472b6dd5267f61bf13983b78dd5", "2ea477c5515cc3dd606512ee72bb3e0e758cfae7232826f35fb98ca1bcbdf273"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd29a3f6b0b978d6608335c09dc94ccf682f9951cdfc501bfe47b9c9189a6fc7b404d120258506341a6d802857322fbd20d3e5dae05b95c88793fa83db1cb08e7d8008d1599b6209d78336e24839724c191b2a52a80448306e0daa84a3fdb566661a37e11", "044a0e7b172a312dc02a4c9a818c036ffa2776368d7f528268d2e6b5df191770", "050df97f8c2ead654d9bb3ab8c9178edcd902a32f8495949feadcc1e0480c46b"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb99505f91b0b5600a11251652eacfa9497b31cd3c409ce2e45cfe6c0a016967316c426bd26f619eab5d70af9a418b845c608840390f361630bd497b1ab44019316357c61dbe091ce72fc16dc340ac3d6e009e050b3adac4b5b2c92e722cffdc46501531956", "00df940cd36bb9fa7cbbc3556744e0dbc8191401afe70520ba292ee3ca80abbc", "aca51029626b55fda7117b42a7c211f8c6e9ba4fe5b7a8ca922f34299500ead8"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3bb2282aa69be089359ea1154b9a9286c4a56af4de975a9aa4a5c497654914d279bea60bb6d2cf7225a2fa0ff5ef56bbe4b149f3ed15860f78b4e2ad04e158e375c1e0c0b551cd7dfc82f1b155c11b6b3ed51ec9edb30d133653bb5709d1dbd55f4e1ff6", "954a2a75420c8d6547e3ba5b98d963e6fa6491addc8c023189cc519821b4a1f5", "af1e0346e389b17c23200270a64aa4e1ead98c61695d917de7d5b00491c9b0f1"},
    {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde49d764c270176e53e97bdffa58d549073f2c660be0e81293767ed4e4929f9ad34bbb39a529334c57c4a381ffd2a6d4bfdbf1482651b172aa883cc13408fa67758a3e47503f93f87720a3177325f7823251b85275f64636a8f1d599c2e49722f42e93893", "9e9fc4eb7cf081ea7c47d1807790ed211bfec56aa25bb7037784c13c4b707b0d", "160e18b5878cd0df1c3af85eb25a0db5344d43a6fbd7a8ef4ed98d0714c3f7e1"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47860cc51f2b0c28a7b77304bd55fe73af663c02d3f52ea053ba43431ca5bab7bfea2f5e9d7121770d88f70ae9649ea713087d1914f7f312147e247f87eb2d4ffef0ac978bf7b6579d57d533355aa20b8b77b13fd09748728a5cc327a8ec470f4013226f", "efa53b389ab67c593dba624d898d0f7353ab99e4ac9d42302ee64cbf9939a419", "39772aef80e0ebe60596361e45b061e8f417429d529171b6764468c22928e28e"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085e01c59dab908c04c3342b816941a26d69c2605ebee5ec5291cc55e15b76146e6745f0601156c3596cb75065a9c57f35585a52e1ac70f69131c23d611ce11ee4ab1ec2c009012d236648e77be9295dd0426f29b764d65de58eb7d01dd42248204f45f8e", "1c35d1a5811083fd7119f5d5d1ba027b4d01c0c6c49fb6ff2cf75393ea5db4a7", "4652cff7a3f385a6103b5c260fc1593e13c778dbe608efb092fe7ee69df6e9c6"},
};

std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    // The high half goes first, so 0xaf becomes "af". The digits must stay lower case, since the
    // table and b3sum use lower case and the comparison is exact.
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

TEST(Blake3, PublishedVectors) {
  const std::string keyText = "whats the Elvish word for friend";
  std::array<uint8_t, 32> key;
  // The key text is exactly 32 characters, so the copy fills the key and leaves out the
  // terminator. A replacement text must have the same length.
  std::memcpy(key.data(), keyText.data(), 32);
  for (const auto& v : kVectors) {
    std::vector<uint8_t> in(v.len);
    // The period 251 does not divide the block or chunk size, so neighbouring chunks differ: byte
    // 1024 is 1024 % 251 = 20, not 0. An input read from the wrong offset then changes the hash.
    for (size_t i = 0; i < v.len; ++i) in[i] = static_cast<uint8_t>(i % 251);
    EXPECT_EQ(hex(Sum(in, 131)), v.hash) << v.len;
    // A prefix of the extended output is the shorter output.
    EXPECT_EQ(hex(Sum(in, 32)), std::string(v.hash).substr(0, 64)) << v.len;
    Hasher keyed(key);
    // Pieces of 1, 7, 64, 100, ... bytes: block and chunk edges fall inside and between updates.
    size_t off = 0, step = 1;
    // With an empty input the loop does not run, so Finalize is also checked on a hasher that
    // never had an Update.
    while (off < in.size()) {
      // Cuts the last piece to what is left: for 63 bytes the pieces are 1, 8 and 54.
      const size_t n = std::min(step, in.size() - off);
      keyed.Update(std::span(in).subspan(off, n));
      off += n;
      // Gives 1, 8, 57, 400, 1301, 108, 757 and so on. The third piece runs from offset 9 to 66
      // and crosses the block edge at 64; the fifth runs from 466 to 1767 and crosses the chunk
      // edge at 1024. The + 1 keeps the step between 1 and 1500, so the loop always moves on.
      step = step * 7 % 1500 + 1;
    }
    std::vector<uint8_t> out(32);
    keyed.Finalize(out);
    EXPECT_EQ(hex(out), v.keyed) << v.len;
    // The context string is part of the published vectors; changing one character changes every
    // derived value.
    EXPECT_EQ(hex(DeriveKey("BLAKE3 2019-12-27 16:29:52 test vectors context", in, 32)), v.derived) << v.len;
  }
}

// What b3sum prints for the file's bytes with these options (its key, if any, on standard input).
std::string b3sum(const std::string& file, const std::string& opts, const std::string& keyFile = {}) {
  // The shell splits this line at spaces, which lets opts carry several words such as "--length
  // 64". The file names must therefore contain no spaces. The key comes in by redirection because
  // --keyed reads it from standard input.
  std::string cmd = "b3sum --no-names " + opts + " " + file + (keyFile.empty() ? "" : " < " + keyFile);
  FILE* p = ::popen(cmd.c_str(), "r");
  // An empty string stands for failure. It is also the result when the shell starts but finds no
  // b3sum, and as no hash is empty, the comparison in the test then fails.
  if (!p) return "";
  std::string out;
  char b[512];
  // Appends by count, since fread does not terminate the buffer, and stops at the first read that
  // returns nothing.
  for (size_t n; (n = fread(b, 1, sizeof b, p)) > 0;) out.append(b, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Against b3sum, the reference program, on random inputs around the chunk (1024) and tree (2, 4, 8 chunks) edges.
TEST(Blake3, AsB3sum) {
  // A prefix for the two file names, not a directory. The process id keeps test processes running
  // at the same time from sharing files.
  std::string dir = ::testing::TempDir() + "blake3_" + std::to_string(::getpid());
  std::string in = dir + ".in", keyFile = dir + ".key";
  std::array<uint8_t, 32> key;
  // The cast keeps the low 8 bits: i = 7 gives 264, stored as 8. As 37 is odd, all 32 bytes
  // differ.
  for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 37 + 5);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before b3sum opens it.
  std::ofstream(keyFile, std::ios::binary).write(reinterpret_cast<const char*>(key.data()), 32);
  // A fixed seed makes each run use the same data. It is not reset between lengths, so a longer
  // input does not simply begin with the shorter one.
  uint32_t seed = 7;
  for (size_t len : {size_t{0}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{2048}, size_t{4097}, size_t{8191},
                     size_t{65537}, size_t{300000}}) {
    std::vector<uint8_t> data(len);
    // The unsigned product wraps modulo 2^32, and bits 16 to 23 become the byte because the low
    // bits of such a generator repeat quickly. From seed 7 the first byte is 108.
    for (auto& c : data) c = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    std::ofstream(in, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data.data()), len);
    // EXPECT rather than ASSERT lets the test run on after a mismatch and reach the unlink calls
    // at the end.
    EXPECT_EQ(hex(Sum(data)), b3sum(in, "")) << len;
    EXPECT_EQ(hex(Sum(data, 64)), b3sum(in, "--length 64")) << len;
    Hasher keyed(key);
    // The whole input goes in at once here, and for length 0 this is an Update with no bytes.
    keyed.Update(data);
    std::vector<uint8_t> out(32);
    keyed.Finalize(out);
    EXPECT_EQ(hex(out), b3sum(in, "--keyed", keyFile)) << len;
    // The context must be the same text on both sides, as it selects the derived key along with
    // the data.
    EXPECT_EQ(hex(DeriveKey("VLESS", data, 32)), b3sum(in, "--derive-key VLESS")) << len;
  }
  ::unlink(in.c_str());
  ::unlink(keyFile.c_str());
}

}  // namespace
}  // namespace korvel::blake3
