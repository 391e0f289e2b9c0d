// The browser hellos as sent: every template's fields in order after encoding and parsing back, and as tshark
// reads them; GREASE, the shuffle, the padding rule, the two edits, the randomized generator and the fingerprint
// names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "korvel/component/tls/fingerprint.h"
#include "korvel/component/tls/uconn.h"
#include "tests/support/log_lines.h"
#include "tests/support/test_certs.h"

namespace korvel::tls {
namespace {

constexpr uint16_t G = 0x0a0a;
// GREASE values run 0x0a0a, 0x1a1a up to 0xfafa and can differ between hellos. Folding each to G
// lets a fixed list be compared position by position: 0x3a3a becomes 0x0a0a, while 0x1301 stays as
// it is.
uint16_t norm(uint16_t v) { return IsGREASE(v) ? G : v; }
std::vector<uint16_t> norm(std::vector<uint16_t> v) {
  for (auto& x : v) x = norm(x);
  return v;
}
// Keeps the order on the wire but folds GREASE, so the two GREASE extensions of a hello look equal
// here; a check that they differ has to read h.extensions directly.
std::vector<uint16_t> types(const ClientHello& h) {
  std::vector<uint16_t> t;
  for (const auto& e : h.extensions) t.push_back(norm(e.type));
  return t;
}

HelloOptions opts(std::string name) {
  HelloOptions o;
  o.serverName = std::move(name);
  return o;
}

// Returns the hello parsed from the encoded bytes, not the built one, so the checks cover the
// encoder too. Private keys cannot be read back from the wire, so tests that look at keyShares
// build their hello themselves.
ClientHello sent(const std::string& fp, const std::string& name = "example.com") {
  auto [id, found] = GetFingerprint(fp);
  EXPECT_TRUE(found) << fp;
  auto h = BuildHello(id, opts(name));
  EXPECT_TRUE(h) << fp;
  // What goes on the wire, read back.
  auto parsed = ParseClientHello(h->Marshal());
  EXPECT_TRUE(parsed) << fp << ": " << (parsed ? "" : parsed.error().Text());
  return parsed ? *parsed : ClientHello{};
}

const std::vector<uint16_t> kChromeSuites = {G,      0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                                             0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<uint16_t> kChromeSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};

struct Want {
  const char* fp;
  std::vector<uint16_t> suites, exts, groups, shares, versions, sigalgs;
  bool shuffled;
};

TEST(Templates, FieldsInOrder) {
  const std::vector<uint16_t> chrome100 = {G, 0, 23, 0xff01, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 27, 0x4469, G, 21};
  // Against chrome100, padding (21) is gone and 0xfe0d (encrypted_client_hello) comes in before
  // the last GREASE. chrome133 differs from this list only in application_settings, which moves
  // from 0x4469 to 0x44cd.
  const std::vector<uint16_t> chrome120 = {G, 0, 23, 0xff01, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 27, 0x4469, 0xfe0d, G};
  const std::vector<uint16_t> chrome133 = {G, 0, 23, 0xff01, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 27, 0x44cd, 0xfe0d, G};
  const std::vector<uint16_t> old = {G, 0, 23, 0xff01, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 27, G, 21};
  // The same as old without session_ticket (35).
  const std::vector<uint16_t> apple = {G, 0, 23, 0xff01, 10, 11, 16, 5, 13, 18, 51, 45, 43, 27, G, 21};
  // 0x0805 stands here twice and both are expected, so neither the template nor the parser may
  // drop duplicates.
  const std::vector<uint16_t> appleSig = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                                          0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  const std::vector<uint16_t> chromeGroups = {G, kX25519, kSecp256r1, kSecp384r1};
  const std::vector<uint16_t> chromeShares = {G, kX25519};
  const std::vector<uint16_t> pqGroups = {G, kX25519MLKEM768, kX25519, kSecp256r1, kSecp384r1};
  const std::vector<uint16_t> pqShares = {G, kX25519MLKEM768, kX25519};
  const std::vector<uint16_t> v13 = {G, 0x0304, 0x0303}, vAll = {G, 0x0304, 0x0303, 0x0302, 0x0301};
  std::vector<uint16_t> suites360 = kChromeSuites;
  suites360.push_back(0x000a);
  std::vector<uint16_t> sig360 = kChromeSigAlgs;
  sig360.push_back(0x0201);
  std::vector<uint16_t> ios = apple;
  ios.erase(std::find(ios.begin(), ios.end(), 27));
  const std::vector<uint16_t> safariSuites = {G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9,
                                              0xc030, 0xc02f, 0xcca8, 0xc00a, 0xc009, 0xc014, 0xc013,
                                              0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  const std::vector<uint16_t> firefoxSuites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
                                               0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  const std::vector<uint16_t> firefoxExts = {0, 23, 0xff01, 10, 11, 35, 16, 5, 34, 51, 43, 13, 45, 28, 0xfe0d};
  const std::vector<uint16_t> firefoxSig = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806,
                                            0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
  const std::vector<uint16_t> firefoxGroups = {kX25519, kSecp256r1, kSecp384r1, kSecp521r1, 0x0100, 0x0101};
  // The Firefox rows hold no G, so their values are compared as they stand; the others expect G
  // wherever a GREASE value is sent. Rows marked shuffled are compared without regard to order.
  for (const Want& w : std::vector<Want>{
           {"chrome", kChromeSuites, chrome133, pqGroups, pqShares, v13, kChromeSigAlgs, true},
           {"chrome120", kChromeSuites, chrome120, chromeGroups, chromeShares, v13, kChromeSigAlgs, true},
           {"chrome_psk", kChromeSuites, chrome100, chromeGroups, chromeShares, v13, kChromeSigAlgs, false},
           {"chrome_psk_shuffle", kChromeSuites, chrome100, chromeGroups, chromeShares, v13, kChromeSigAlgs, true},
           {"chrome_padding_psk_shuffle", kChromeSuites, chrome100, chromeGroups, chromeShares, v13, kChromeSigAlgs, true},
           {"chrome_pq", kChromeSuites, chrome120, pqGroups, pqShares, v13, kChromeSigAlgs, true},
           {"chrome_pq_psk", kChromeSuites, chrome120, pqGroups, pqShares, v13, kChromeSigAlgs, true},
           {"edge", kChromeSuites, old, chromeGroups, chromeShares, vAll, kChromeSigAlgs, false},
           {"360", suites360, old, chromeGroups, chromeShares, vAll, sig360, false},
           {"qq", kChromeSuites, chrome100, chromeGroups, chromeShares, v13, kChromeSigAlgs, false},
           {"firefox", firefoxSuites, firefoxExts, firefoxGroups, {kX25519, kSecp256r1}, {0x0304, 0x0303}, firefoxSig, false},
           {"firefox120", firefoxSuites, firefoxExts, firefoxGroups, {kX25519, kSecp256r1}, {0x0304, 0x0303}, firefoxSig, false},
           {"safari", safariSuites, apple, {G, kX25519, kSecp256r1, kSecp384r1, kSecp521r1}, chromeShares, vAll, appleSig, false},
           {"safari16", safariSuites, apple, {G, kX25519, kSecp256r1, kSecp384r1, kSecp521r1}, chromeShares, vAll, appleSig, false},
       }) {
    SCOPED_TRACE(w.fp);
    ClientHello h = sent(w.fp);
    // TLS 1.3 freezes this field at 0x0303, the TLS 1.2 number; the versions really offered are in
    // supported_versions, checked below.
    EXPECT_EQ(h.legacyVersion, 0x0303);
    EXPECT_EQ(h.random.size(), 32u);
    EXPECT_EQ(h.sessionId.size(), 32u);
    EXPECT_EQ(h.compressionMethods, std::string(1, '\0'));
    EXPECT_EQ(norm(h.cipherSuites), w.suites);
    EXPECT_EQ(norm(h.SupportedGroups()), w.groups);
    EXPECT_EQ(norm(h.KeyShareGroups()), w.shares);
    EXPECT_EQ(norm(h.SupportedVersions()), w.versions);
    // Compared without folding, as none of the expected lists has a GREASE signature algorithm.
    EXPECT_EQ(h.SignatureAlgorithms(), w.sigalgs);
    EXPECT_EQ(h.ServerName(), "example.com");
    EXPECT_EQ(h.ALPN(), (std::vector<std::string>{"h2", "http/1.1"}));
    // Padding shows only when the hello needs it; the test drops it from the comparison.
    std::vector<uint16_t> got = types(h), want = w.exts;
    // This has to come before the front and back checks: chrome100 ends in G, 21, so GREASE is
    // last only once padding is erased.
    std::erase(got, uint16_t{21});
    std::erase(want, uint16_t{21});
    if (w.shuffled) {
      // GREASE stays first and last; the rest is a permutation.
      EXPECT_EQ(got.front(), G);
      EXPECT_EQ(got.back(), G);
      // Sorting both sides ignores the order but not the count, so a lost, added or doubled
      // extension still fails.
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(got, want);

    // GREASE: one group value in groups and shares with a one-byte key, distinct extension values, the last
    // GREASE extension one zero byte.
    std::vector<uint16_t> greaseExt;
    // Reads the raw types, because types() would fold both values to G and hide whether they
    // differ.
    for (const auto& e : h.extensions)
      if (IsGREASE(e.type)) greaseExt.push_back(e.type);
    if (!greaseExt.empty()) {
      ASSERT_EQ(greaseExt.size(), 2u);
      EXPECT_NE(greaseExt[0], greaseExt[1]);
      EXPECT_EQ(h.Find(greaseExt[0])->data, "");
      EXPECT_EQ(h.Find(greaseExt[1])->data, std::string(1, '\0'));
      EXPECT_EQ(h.SupportedGroups()[0], h.KeyShareGroups()[0]);
      uint16_t gg = h.SupportedGroups()[0];
      // For group 0x3a3a the bytes are 3a 3a 00 01 00: the group, a key length of 1 and one zero
      // byte. The substr below starts at 2 to skip the length of the whole share list.
      const std::string greaseShare = {static_cast<char>(gg >> 8), static_cast<char>(gg & 0xff), 0, 1, 0};
      EXPECT_EQ(h.Find(ext::kKeyShare)->data.substr(2, 5), greaseShare);
    }
    // Every key share a group of supported_groups, in its order.
    auto groups = h.SupportedGroups();
    size_t at = 0;
    for (uint16_t g : h.KeyShareGroups()) {
      // Each search starts where the last share was found, so a share listed out of order is not
      // found. For chrome the matches are at 0, 1 and 2: GREASE, X25519MLKEM768, X25519.
      auto it = std::find(groups.begin() + static_cast<long>(at), groups.end(), g);
      ASSERT_NE(it, groups.end());
      at = static_cast<size_t>(it - groups.begin());
    }
  }
}

TEST(Templates, ShuffleAndFreshRandoms) {
  std::set<std::vector<uint16_t>> orders;
  std::set<std::string> randoms, sessions, shares;
  for (int i = 0; i < 40; ++i) {
    ClientHello h = sent("chrome");
    // types() folds GREASE, so a new entry means another order of extensions and not merely other
    // GREASE numbers.
    orders.insert(types(h));
    randoms.insert(h.random);
    sessions.insert(h.sessionId);
    shares.insert(h.Find(ext::kKeyShare)->data);
  }
  // A few repeated orders are tolerated, as a random shuffle may repeat; the randoms, session ids
  // and key shares must be new in each of the 40 hellos.
  EXPECT_GT(orders.size(), 30u);
  EXPECT_EQ(randoms.size(), 40u);
  EXPECT_EQ(sessions.size(), 40u);
  EXPECT_EQ(shares.size(), 40u);
  // Templates without the shuffle keep one order.
  std::set<std::vector<uint16_t>> fixed;
  for (int i = 0; i < 10; ++i) fixed.insert(types(sent("firefox")));
  EXPECT_EQ(fixed.size(), 1u);
}

TEST(Templates, PaddingTo512) {
  // A short hello of a padding template grows to exactly 512 bytes; one already above 511 gets none.
  for (const char* fp : {"chrome_psk", "safari", "edge", "android"}) {
    SCOPED_TRACE(fp);
    auto [id, found] = GetFingerprint(fp);
    auto h = BuildHello(id, opts("a.example"));
    ASSERT_TRUE(h);
    std::string wire = h->Marshal();
    auto parsed = ParseClientHello(wire);
    ASSERT_TRUE(parsed);
    const Extension* pad = parsed->Find(ext::kPadding);
    ASSERT_NE(pad, nullptr);
    // The size counts from the 4-byte handshake header, with which Marshal's output begins. The
    // record header is not part of it; helloPcap adds that one itself.
    EXPECT_EQ(wire.size(), 512u);
    EXPECT_EQ(pad->data.find_first_not_of('\0'), std::string::npos);
    // This name has 308 characters against 9 in a.example, so the hello grows by 299 bytes and
    // passes the limit without any padding.
    std::string longName(300, 'a');
    longName.append(".example");
    auto big = BuildHello(id, opts(longName));
    ASSERT_TRUE(big);
    std::string bigWire = big->Marshal();
    EXPECT_GT(bigWire.size(), 512u);
    auto bigParsed = ParseClientHello(bigWire);
    ASSERT_TRUE(bigParsed);
    EXPECT_EQ(bigParsed->Find(ext::kPadding), nullptr) << bigWire.size();
  }
  // No padding extension in templates without it, whatever the size.
  EXPECT_EQ(sent("chrome", "a.example").Find(ext::kPadding), nullptr);
}

TEST(Templates, NoServerNameForAddresses) {
  // server_name may carry only DNS names, so for an IPv4 or IPv6 literal, or no name, the
  // extension is left out altogether rather than sent empty.
  for (const char* name : {"127.0.0.1", "::1", ""}) EXPECT_EQ(sent("chrome", name).Find(ext::kServerName), nullptr);
}

TEST(Edits, WebsocketAndGroupRemoval) {
  auto [id, found] = GetFingerprint("chrome");
  auto u = UClient(nullptr, nullptr, id, "example.com");
  ASSERT_TRUE(u);
  // The WebSocket upgrade used here belongs to HTTP/1.1, so h2 has to leave the ALPN list;
  // otherwise the server could select it.
  ASSERT_FALSE((*u)->BuildWebsocketHandshakeState());
  auto parsed = ParseClientHello((*u)->Hello().Marshal());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->ALPN(), std::vector<std::string>{"http/1.1"});
  // The hybrid share is 1216 bytes (ML-KEM-768 key, then X25519); the removal edit takes group, share and key.
  auto keyShareSize = [](const ClientHello& h, uint16_t group) -> size_t {
    std::string_view d = h.Find(ext::kKeyShare)->data;
    for (size_t at = 2; at + 4 <= d.size();) {
      uint16_t g = static_cast<uint16_t>(static_cast<uint8_t>(d[at]) << 8 | static_cast<uint8_t>(d[at + 1]));
      size_t n = static_cast<uint8_t>(d[at + 2]) << 8 | static_cast<uint8_t>(d[at + 3]);
      if (g == group) return n;
      at += 4 + n;
    }
    return 0;
  };
  // 1184 bytes of ML-KEM-768 encapsulation key plus 32 of X25519.
  EXPECT_EQ(keyShareSize(*parsed, kX25519MLKEM768), 1216u);
  ASSERT_FALSE((*u)->BuildRemovedX25519MLKEM768HandshakeState());
  auto removed = ParseClientHello((*u)->Hello().Marshal());
  ASSERT_TRUE(removed);
  EXPECT_EQ(keyShareSize(*removed, kX25519MLKEM768), 0u);
  EXPECT_EQ(keyShareSize(*removed, kX25519), 32u);
  EXPECT_EQ(norm(removed->SupportedGroups()), (std::vector<uint16_t>{G, kX25519, kSecp256r1, kSecp384r1}));
  // The private key must go along with the share, or the client would keep a key for a group it no
  // longer offers.
  EXPECT_EQ((*u)->Hello().keyShares.count(kX25519MLKEM768), 0u);
  // A transport's ALPN list replaces the template's.
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->NextProtos = {"h2"};
  auto h2 = UClient(nullptr, cfg, id, "example.com");
  ASSERT_TRUE(h2);
  EXPECT_EQ((*h2)->Hello().ALPN(), std::vector<std::string>{"h2"});
  // A hello without ALPN gets one at the end.
  ClientHello h = sent("firefox");
  // With the extension gone, SetALPN has nothing to overwrite and must add one; parsing the bytes
  // again shows that it is encoded as well.
  std::erase_if(h.extensions, [](const Extension& e) { return e.type == ext::kALPN; });
  h.SetALPN({"http/1.1"});
  EXPECT_EQ(h.extensions.back().type, ext::kALPN);
  EXPECT_EQ(ParseClientHello(h.Marshal())->ALPN(), std::vector<std::string>{"http/1.1"});
  // Removing a group takes it out of both lists and drops its key; one not offered changes nothing.
  ClientHello f = sent("firefox");
  auto before = f.Marshal();
  f.RemoveGroup(kX25519MLKEM768);
  EXPECT_EQ(f.Marshal(), before);
  auto [fid, ffound] = GetFingerprint("firefox");
  // Built directly instead of through sent(), because the last check looks at the private keys in
  // keyShares. Firefox offers shares for X25519 and P-256, so X25519 alone must remain.
  auto fresh = BuildHello(fid, opts("example.com"));
  ASSERT_TRUE(fresh);
  fresh->RemoveGroup(kSecp256r1);
  auto p = ParseClientHello(fresh->Marshal());
  EXPECT_EQ(p->KeyShareGroups(), std::vector<uint16_t>{kX25519});
  auto left = p->SupportedGroups();
  EXPECT_EQ(std::count(left.begin(), left.end(), kSecp256r1), 0);
  EXPECT_EQ(fresh->keyShares.count(kSecp256r1), 0u);
}

TEST(Randomized, ThousandSeedsOfferTLS13AndNeverP256First) {
  auto [id, found] = GetFingerprint("randomized");
  ASSERT_TRUE(found);
  EXPECT_EQ(id.Client, "Randomized");
  EXPECT_EQ(id.Version, "0");
  ASSERT_TRUE(id.Seed && id.Weights);
  // These two weights stand behind the checks in the loop: at 1.0 TLS 1.3 is offered for each
  // seed, and at 0.0 P-256 is not the first real key share. Changing either weight breaks the
  // loop's assertions.
  EXPECT_EQ(id.Weights->TLSVersMax_Set_VersionTLS13, 1.0);
  EXPECT_EQ(id.Weights->FirstKeyShare_Set_CurveP256, 0.0);
  // The seed is the process's: a second lookup gives the same.
  EXPECT_EQ(GetFingerprint("randomized").first.Seed, id.Seed);
  std::set<std::vector<uint16_t>> shapes;
  for (int64_t seed = 0; seed < 1000; ++seed) {
    ClientHello h = BuildRandomizedHello(seed, *id.Weights, opts("example.com"));
    auto p = ParseClientHello(h.Marshal());
    ASSERT_TRUE(p) << seed;
    auto v = p->SupportedVersions();
    ASSERT_NE(std::find(v.begin(), v.end(), 0x0304), v.end()) << seed;
    std::vector<uint16_t> shares;
    // GREASE may stand in front of the real shares and would hide which real group comes first, so
    // it is left out.
    for (uint16_t g : p->KeyShareGroups())
      if (!IsGREASE(g)) shares.push_back(g);
    ASSERT_FALSE(shares.empty()) << seed;
    EXPECT_NE(shares[0], kSecp256r1) << seed;
    // A shape is the suite list with GREASE folded. Needing more than 50 among 1000 seeds catches
    // a generator that ignores its seed.
    shapes.insert(norm(p->cipherSuites));
    // The seed fixes the shape; randoms still differ.
    ClientHello again = BuildRandomizedHello(seed, *id.Weights, opts("example.com"));
    EXPECT_EQ(norm(again.cipherSuites), norm(h.cipherSuites));
    EXPECT_NE(again.random, h.random);
  }
  EXPECT_GT(shapes.size(), 50u);
}

// A pcap of one TCP segment per hello, each on its own source port to 127.0.0.1:443, for tshark to read.
std::string helloPcap(const std::vector<std::string>& hellos) {
  std::string out;
  // The file's own headers are little-endian, and the magic number, written first as d4 c3 b2 a1,
  // tells the reader so. The packets inside use network order, hence the second helper.
  auto le32 = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
  };
  auto be16 = [](std::string& s, uint16_t v) { s += {static_cast<char>(v >> 8), static_cast<char>(v)}; };
  le32(0xa1b2c3d4);
  out += std::string("\x02\x00\x04\x00", 4);  // version 2.4
  le32(0), le32(0), le32(262144), le32(1);       // zone, accuracy, snap length, Ethernet
  for (size_t i = 0; i < hellos.size(); ++i) {
    // The TLS record header: type 0x16 (handshake), version 0x0301 and a 16-bit length, since
    // Marshal gives the bare handshake message.
    std::string record = std::string("\x16\x03\x01", 3);
    be16(record, static_cast<uint16_t>(hellos[i].size()));
    record += hellos[i];
    std::string tcp;
    be16(tcp, static_cast<uint16_t>(40000 + i));
    be16(tcp, 443);
    // The rest of a 20-byte TCP header: sequence and acknowledgement 1, 0x50 for a length of five
    // 32-bit words, flags PSH and ACK, the full window, then checksum and urgent pointer left
    // zero.
    tcp += std::string("\x00\x00\x00\x01\x00\x00\x00\x01\x50\x18\xff\xff\x00\x00\x00\x00", 16);
    std::string ip = std::string("\x45\x00", 2);
    be16(ip, static_cast<uint16_t>(20 + tcp.size() + record.size()));
    ip += std::string("\x00\x01\x40\x00\x40\x06\x00\x00\x7f\x00\x00\x01\x7f\x00\x00\x01", 16);
    uint32_t sum = 0;
    // The IPv4 checksum adds the header's ten 16-bit words while its own field is still zero,
    // folds the carries back in and stores the complement. A sum of 0x1a2b3 folds to 0xa2b4 and is
    // stored as 0x5d4b in bytes 10 and 11.
    for (size_t k = 0; k < 20; k += 2) sum += static_cast<uint8_t>(ip[k]) << 8 | static_cast<uint8_t>(ip[k + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    ip[10] = static_cast<char>(~sum >> 8), ip[11] = static_cast<char>(~sum);
    std::string frame = std::string(12, '\x02') + std::string("\x08\x00", 2) + ip + tcp + record;
    // Captured and original length are equal, so tshark sees a complete packet; the timestamps lie
    // one second apart.
    le32(static_cast<uint32_t>(1000 + i)), le32(0), le32(static_cast<uint32_t>(frame.size())),
        le32(static_cast<uint32_t>(frame.size()));
    out += frame;
  }
  return out;
}

// Base 0 lets strtoul take hex and decimal alike, so 0x1301,0x1302 and 10,11 both parse whichever
// way tshark prints a field. Empty pieces are skipped, so an empty column gives an empty list.
std::vector<uint16_t> codes(const std::string& field) {
  std::vector<uint16_t> v;
  std::stringstream ss(field);
  for (std::string x; std::getline(ss, x, ',');)
    if (!x.empty()) v.push_back(static_cast<uint16_t>(std::strtoul(x.c_str(), nullptr, 0)));
  return v;
}

// Every fingerprint's hello as sent, read by tshark: no malformed packet, no warning of its dissector, and the
// suites, extensions, groups, shares, versions, name and ALPN it finds are the ones the hello holds.
TEST(Templates, TsharkReadsEveryHelloAsSent) {
  const std::vector<std::string> names = {
      "chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "chrome120", "firefox120",
      "safari16", "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle", "chrome_pq", "chrome_pq_psk",
      "randomized", "random"};
  std::vector<std::string> wire;
  std::vector<ClientHello> hellos;
  for (const auto& n : names) {
    auto h = BuildHello(GetFingerprint(n).first, opts("tshark.example"));
    ASSERT_TRUE(h) << n;
    wire.push_back(h->Marshal());
    auto p = ParseClientHello(wire.back());
    ASSERT_TRUE(p) << n;
    hellos.push_back(*p);
  }
  // The process id keeps test processes running at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("tlsengine-tshark-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  testsupport::WriteFile((dir / "hellos.pcap").string(), helloPcap(wire));
  // The order of the eleven -e fields fixes the columns r[0] to r[10] read below. A field with
  // several values prints them all, joined by commas, so the columns need another separator, the
  // semicolon. timeout keeps a stuck tshark from hanging the test.
  std::string cmd =
      "timeout 120 tshark -n -r " + (dir / "hellos.pcap").string() +
      " -T fields -E separator=';' -E occurrence=a -E aggregator=, -e tcp.srcport -e tls.handshake.type"
      " -e tls.handshake.ciphersuite -e tls.handshake.extension.type -e tls.handshake.extensions_supported_group"
      " -e tls.handshake.extensions_key_share_group -e tls.handshake.extensions.supported_version"
      " -e tls.handshake.extensions_server_name -e tls.handshake.extensions_alpn_str -e _ws.malformed"
      " -e _ws.expert.severity > " + (dir / "out.txt").string() + " 2> " + (dir / "err.txt").string();
  int rc = std::system(cmd.c_str());
  std::ifstream f(dir / "out.txt");
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(f, line);) {
    std::vector<std::string> cols;
    std::stringstream ls(line);
    for (std::string c; std::getline(ls, c, ';');) cols.push_back(c);
    // getline yields no piece for an empty last column, so a clean row without malformed or expert
    // entries comes out short. Filling up to eleven makes r[9] and r[10] readable.
    cols.resize(11);
    rows.push_back(cols);
  }
  std::ifstream ef(dir / "err.txt");
  std::stringstream err;
  err << ef.rdbuf();
  // Both output files have been read by now. Removing the directory before the assertions matters
  // because a failed ASSERT leaves the test at once.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(rc, 0) << "tshark (scripts/deps.sh installs it): " << err.str();
  ASSERT_EQ(rows.size(), names.size()) << err.str();
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const auto& r = rows[i];
    const ClientHello& h = hellos[i];
    // The source port ties this row to hello i, so the later comparisons cannot pair a row with
    // the wrong hello.
    EXPECT_EQ(r[0], std::to_string(40000 + i));
    EXPECT_EQ(r[1], "1");
    // No folding here: tshark read the very bytes that were parsed into h, so GREASE values must
    // match exactly too.
    EXPECT_EQ(codes(r[2]), h.cipherSuites);
    std::vector<uint16_t> exts;
    for (const auto& e : h.extensions) exts.push_back(e.type);
    EXPECT_EQ(codes(r[3]), exts);
    EXPECT_EQ(codes(r[4]), h.SupportedGroups());
    EXPECT_EQ(codes(r[5]), h.KeyShareGroups());
    EXPECT_EQ(codes(r[6]), h.SupportedVersions());
    EXPECT_EQ(r[7], "tshark.example");
    std::string alpn;
    for (const auto& a : h.ALPN()) alpn += (alpn.empty() ? "" : ",") + a;
    EXPECT_EQ(r[8], alpn);
    EXPECT_EQ(r[9], "") << "malformed";
    // Wireshark's severities: 0x00200000 note, 0x00600000 warning, 0x00800000 error; notes (GREASE) are fine.
    for (uint32_t sev : [&] {
           std::vector<uint32_t> v;
           std::stringstream ss(r[10]);
           for (std::string x; std::getline(ss, x, ',');)
             if (!x.empty()) v.push_back(static_cast<uint32_t>(std::strtoul(x.c_str(), nullptr, 0)));
           return v;
         }())
      EXPECT_LT(sev, 0x00600000u) << r[10];
  }
}

TEST(Fingerprints, Names) {
  // Must exist before the lookup to catch its log line. Names are case-sensitive, so Chrome is
  // refused although chrome is known.
  tarvolen::test::logLines logs;
  EXPECT_FALSE(GetFingerprint("Chrome").second);
  EXPECT_TRUE(logs.WaitFor([](const std::string& l) { return l.find("wrong clientFingerprint:Chrome") != std::string::npos; }));
  EXPECT_FALSE(GetFingerprint("").second);
  EXPECT_FALSE(GetFingerprint("none").second);
  auto r = GetFingerprint("random");
  ASSERT_TRUE(r.second);
  std::set<std::string> allowed = {"Chrome_133", "Safari_16.0", "iOS_14", "Firefox_120"};
  EXPECT_TRUE(allowed.count(r.first.String())) << r.first.String();
  // The pick is made once and kept: later lookups must return the same browser, not draw again.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(GetFingerprint("random").first.String(), r.first.String());
  // Every name of the table builds a hello.
  for (const char* n : {"chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "chrome120",
                        "firefox120", "safari16", "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle",
                        "chrome_pq", "chrome_pq_psk", "randomized"}) {
    auto f = GetFingerprint(n);
    ASSERT_TRUE(f.second) << n;
    EXPECT_TRUE(BuildHello(f.first, opts("example.com"))) << n;
  }
}

}  // namespace
}  // namespace korvel::tls
