/*
 * Produces client hellos shaped like those of particular browsers. GetFingerprint maps a
 * configured name to an identity, and BuildHello maps that identity to a template function, or to
 * BuildRandomizedHello, which draws a template from a seed. Either way build turns the template
 * into a hello, filling in GREASE values, randoms and key shares and dropping the slots that do
 * not apply. The lookup tables are built once per process and then only read, as is the identity
 * picked for "random".
 */
#include "korvel/common/base/format.h"
#include "korvel/component/tls/fingerprint.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <random>

#include "korvel/component/tls/wire.h"
#include "korvel/log/log.h"

namespace korvel::tls {
namespace {

// The marker is itself a valid GREASE value; fill swaps it for the value drawn for that hello, so
// the templates stay constant while the hellos differ.
constexpr uint16_t G = 0x0a0a;  // a GREASE slot of a template, filled per hello

// Extension slots of a template, in the order the browser sends them.
enum class E : uint8_t {
  Grease,      // GREASE extension, empty
  GreaseLast,  // GREASE extension with one zero byte
  SNI, EMS, Reneg, Groups, Points, Ticket, ALPN, Status, SigAlgs, SCT, KeyShare, PSKModes, Versions,
  CompressCert, ALPSOld, ALPSNew, ECHGrease, Padding, Delegated, RecordSizeLimit, PSK
};

// The order list decides which extensions are sent; the other lists only supply their contents. A
// list without its slot in order, such as certCompression without CompressCert, does not show up
// in the hello.
struct Template {
  std::vector<uint16_t> suites, groups, shares, sigalgs, versions, certCompression, delegated;
  std::vector<std::string> alpn;
  std::vector<E> order;
  bool shuffle = false;
  PaddingStyle padding = PaddingStyle::None;
};

const std::vector<uint16_t> kChromeSuites = {G,      0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                                             0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<uint16_t> kChromeSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
const std::vector<uint16_t> kAppleSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                                             0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
const std::vector<std::string> kH2 = {"h2", "http/1.1"};

// Chrome before extension shuffling: 100 to 105.
Template chrome100() {
  Template t;
  t.suites = kChromeSuites;
  t.groups = {G, kX25519, kSecp256r1, kSecp384r1};
  t.shares = {G, kX25519};
  t.sigalgs = kChromeSigAlgs;
  t.versions = {G, 0x0304, 0x0303};
  t.certCompression = {2};
  t.alpn = kH2;
  t.order = {E::Grease, E::SNI,     E::EMS,     E::Reneg,    E::Groups,   E::Points,       E::Ticket,
             E::ALPN,   E::Status,  E::SigAlgs, E::SCT,      E::KeyShare, E::PSKModes,     E::Versions,
             E::CompressCert, E::ALPSOld, E::GreaseLast, E::Padding, E::PSK};
  t.padding = PaddingStyle::Boring;
  return t;
}

// The PSK slot yields no extension in build, so what sets this hello apart from chrome100 on the
// wire is the shuffling.
Template chrome106() {
  Template t = chrome100();
  t.shuffle = true;
  std::erase(t.order, E::PSK);
  return t;
}

Template chrome114PaddingPSK() {
  Template t = chrome100();
  t.shuffle = true;
  return t;
}

Template chrome120() {
  Template t = chrome100();
  t.shuffle = true;
  // The new order has no Padding slot, so the inherited padding style is switched off along with
  // it.
  t.padding = PaddingStyle::None;
  t.order = {E::Grease, E::SNI,     E::EMS,     E::Reneg,    E::Groups,   E::Points,       E::Ticket,
             E::ALPN,   E::Status,  E::SigAlgs, E::SCT,      E::KeyShare, E::PSKModes,     E::Versions,
             E::CompressCert, E::ALPSOld, E::ECHGrease, E::GreaseLast};
  return t;
}

// Offers the hybrid group and plain X25519 with a key share for each. If the engine lacks the
// hybrid, build drops it from both lists and the hello has the groups and shares of chrome120.
Template chrome115PQ() {
  Template t = chrome120();
  t.groups = {G, kX25519MLKEM768, kX25519, kSecp256r1, kSecp384r1};
  t.shares = {G, kX25519MLKEM768, kX25519};
  return t;
}

Template chrome115PQPSK() {
  Template t = chrome115PQ();
  // Appended at the end because TLS 1.3 requires the pre-shared key to be the last extension.
  t.order.push_back(E::PSK);
  return t;
}

Template chrome133() {
  Template t = chrome115PQ();
  // Swapping the slot in place changes only the extension's code point; build gives both variants
  // the same contents.
  std::replace(t.order.begin(), t.order.end(), E::ALPSOld, E::ALPSNew);
  return t;
}

// Offers versions down to TLS 1.0 and has no ALPS slot. Suites, groups, signature algorithms and
// the padding style still come from chrome100, so a change there reaches this template and
// browser360 too.
Template edge85() {
  Template t = chrome100();
  t.versions = {G, 0x0304, 0x0303, 0x0302, 0x0301};
  t.order = {E::Grease, E::SNI,    E::EMS,     E::Reneg, E::Groups,   E::Points,   E::Ticket,   E::ALPN,
             E::Status, E::SigAlgs, E::SCT,    E::KeyShare, E::PSKModes, E::Versions, E::CompressCert,
             E::GreaseLast, E::Padding};
  return t;
}

Template browser360() {
  Template t = edge85();
  t.suites.push_back(0x000a);
  t.sigalgs.push_back(0x0201);
  return t;
}

Template qq11() {
  Template t = chrome100();
  std::erase(t.order, E::PSK);
  return t;
}

Template firefox120() {
  Template t;
  t.suites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
              0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  // 0x0100 and 0x0101 are finite-field groups that are advertised without a key share, which is
  // why build lets them through without asking the engine.
  t.groups = {kX25519, kSecp256r1, kSecp384r1, kSecp521r1, 0x0100, 0x0101};
  t.shares = {kX25519, kSecp256r1};
  t.sigalgs = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
  t.versions = {0x0304, 0x0303};
  t.delegated = {0x0403, 0x0503, 0x0603, 0x0203};
  t.alpn = kH2;
  t.order = {E::SNI,      E::EMS,      E::Reneg,   E::Groups,   E::Points,          E::Ticket,    E::ALPN,
             E::Status,   E::Delegated, E::KeyShare, E::Versions, E::SigAlgs, E::PSKModes, E::RecordSizeLimit,
             E::ECHGrease};
  return t;
}

Template safari16() {
  Template t;
  t.suites = {G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a,
              0xc009, 0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  t.groups = {G, kX25519, kSecp256r1, kSecp384r1, kSecp521r1};
  t.shares = {G, kX25519};
  t.sigalgs = kAppleSigAlgs;
  t.versions = {G, 0x0304, 0x0303, 0x0302, 0x0301};
  t.certCompression = {1};
  t.alpn = kH2;
  t.order = {E::Grease, E::SNI,   E::EMS,     E::Reneg,    E::Groups,   E::Points,   E::ALPN,         E::Status,
             E::SigAlgs, E::SCT,  E::KeyShare, E::PSKModes, E::Versions, E::CompressCert, E::GreaseLast, E::Padding};
  t.padding = PaddingStyle::Boring;
  return t;
}

Template ios14() {
  Template t = safari16();
  t.suites = {G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc024, 0xc023, 0xc00a,
              0xc009, 0xc028, 0xc027, 0xc014, 0xc013, 0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0xc008, 0xc012,
              0x000a};
  // The slot and its list go together: keeping the slot with an empty list would send an extension
  // that names no algorithm.
  std::erase(t.order, E::CompressCert);
  t.certCompression.clear();
  return t;
}

Template android11() {
  Template t;
  t.suites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030, 0xcca8,
              0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  t.groups = {kX25519, kSecp256r1, kSecp384r1};
  t.shares = {kX25519};
  t.sigalgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  t.versions = {0x0304, 0x0303};
  t.alpn = kH2;
  t.order = {E::SNI, E::EMS, E::Reneg, E::Groups, E::Points, E::Ticket, E::ALPN, E::Status,
             E::SigAlgs, E::KeyShare, E::PSKModes, E::Versions, E::Padding};
  t.padding = PaddingStyle::Boring;
  return t;
}

// The keys must match the Client and Version strings in table() exactly, or BuildHello finds no
// template. The map is never freed, so it stays usable while other statics are being destroyed.
const std::map<std::pair<std::string, std::string>, Template (*)()>& templates() {
  static const auto* m = new std::map<std::pair<std::string, std::string>, Template (*)()>{
      {{"Chrome", "133"}, chrome133},          {{"Chrome", "120"}, chrome120},
      {{"Chrome", "100_PSK"}, chrome100},      {{"Chrome", "106"}, chrome106},
      {{"Chrome", "114_PSK"}, chrome114PaddingPSK}, {{"Chrome", "115_PQ"}, chrome115PQ},
      {{"Chrome", "115_PQ_PSK"}, chrome115PQPSK}, {{"Firefox", "120"}, firefox120},
      {{"Safari", "16.0"}, safari16},          {{"iOS", "14"}, ios14},
      {{"Android", "11"}, android11},          {{"Edge", "85"}, edge85},
      {{"360Browser", "7.5"}, browser360},     {{"QQBrowser", "11.1"}, qq11}};
  return *m;
}

// GREASE values for one hello; the two GREASE extensions differ, as the browsers send them.
struct Grease {
  uint16_t suite, group, ext1, ext2, version;
  Grease() {
    std::string r = RandomBytes(5);
    // Keeps the random high nibble, sets the low one to 0xa and repeats the byte: 0x37 becomes
    // 0x3a, and times 0x101 gives 0x3a3a.
    auto v = [&](int i) { return static_cast<uint16_t>(((static_cast<uint8_t>(r[i]) & 0xf0) | 0x0a) * 0x101); };
    suite = v(0), group = v(1), ext1 = v(2), ext2 = v(3), version = v(4);
    // An extension type may appear only once in a hello. Flipping one bit in each byte yields
    // another GREASE value, for example 0x3a3a becomes 0x2a2a.
    if (ext2 == ext1) ext2 ^= 0x1010;
  }
};

uint16_t fill(uint16_t v, uint16_t g) { return v == G ? g : v; }

// Imitates an outer ECH extension that no key can open: a random config id, 32 random bytes in
// place of an X25519 public key and a random payload. The payload lengths are multiples of 32 plus
// a 16-byte tag, like a really sealed hello: 144 is 128 + 16.
std::string echGrease() {
  std::string d;
  PutU8(d, 0);  // outer
  PutU16(d, 0x0001);  // HKDF-SHA256
  PutU16(d, 0x0001);  // AES-128-GCM
  d += RandomBytes(1);
  PutVec(d, 2, RandomBytes(32));
  static constexpr size_t kPayloads[] = {144, 176, 208, 240};
  PutVec(d, 2, RandomBytes(kPayloads[static_cast<uint8_t>(RandomBytes(1)[0]) % 4]));
  return d;
}

// A cheap test rather than a parser: a colon, which no host name contains, means IPv6, and digits
// and dots alone mean IPv4. Even "1.2.3" counts as an address.
bool isIP(const std::string& s) {
  if (s.find(':') != std::string::npos) return true;
  return !s.empty() && s.find_first_not_of("0123456789.") == std::string::npos;
}

// Values that occur in several extensions are settled first, then the slots are walked in order,
// and shuffling comes last. The GREASE group must be the same in the groups and the key shares, so
// both take it from the one Grease object.
Result<ClientHello> build(const Template& t, const HelloOptions& opt) {
  Grease g;
  ClientHello h;
  h.random = RandomBytes(32);
  h.sessionId = RandomBytes(32);  // middlebox compatibility mode, as every browser
  h.padding = t.padding;
  for (uint16_t s : t.suites) h.cipherSuites.push_back(fill(s, g.suite));
  std::vector<uint16_t> groups, versions;
  // A group whose key exchange the engine lacks is left out of the offer rather than sent with a dud key.
  for (uint16_t v : t.groups)
    if (v == G || GroupSupported(v) || v == 0x0100 || v == 0x0101) groups.push_back(fill(v, g.group));
  for (uint16_t v : t.versions) versions.push_back(fill(v, g.version));
  std::vector<std::pair<uint16_t, std::string>> shares;
  for (uint16_t v : t.shares) {
    if (v == G) {
      // The GREASE share carries one dummy byte and gets no entry in keyShares, since no private
      // key belongs to it.
      shares.emplace_back(g.group, std::string(1, '\0'));
      continue;
    }
    if (!GroupSupported(v)) continue;
    auto k = KeyShare::Generate(v);
    if (!k) return Fail(k.error());
    shares.emplace_back(v, (*k)->Public());
    // The private half stays with the hello, keyed by group, so that the handshake can finish the
    // exchange for the share the server picks.
    h.keyShares[v] = std::move(*k);
  }
  const auto& alpn = opt.alpn.empty() ? t.alpn : opt.alpn;
  bool sni = !opt.serverName.empty() && !isIP(opt.serverName);
  // The first GREASE slot takes ext1 and the next one ext2, whichever of the two kinds they are.
  // The values stay distinct as long as a template has no more than two such slots.
  bool firstGrease = true;
  for (E e : t.order) {
    Extension x;
    switch (e) {
      case E::Grease: x = {firstGrease ? g.ext1 : g.ext2, ""}; firstGrease = false; break;
      case E::GreaseLast: x = {firstGrease ? g.ext1 : g.ext2, std::string(1, '\0')}; firstGrease = false; break;
      case E::SNI:
        // Inside the switch, continue applies to the loop over the slots, so the push_back below
        // is skipped and no empty extension is sent.
        if (!sni) continue;
        x = {ext::kServerName, ServerNameData(opt.serverName)};
        break;
      case E::EMS: x = {ext::kEMS, ""}; break;
      case E::Reneg: x = {ext::kRenegotiationInfo, std::string(1, '\0')}; break;
      case E::Groups: x = {ext::kSupportedGroups, U16List(groups, 2)}; break;
      case E::Points: x = {ext::kECPointFormats, std::string("\x01\x00", 2)}; break;
      case E::Ticket: x = {ext::kSessionTicket, ""}; break;
      case E::ALPN:
        if (alpn.empty()) continue;
        x = {ext::kALPN, ALPNData(alpn)};
        break;
      // Status type 1 asks for OCSP; the four zero bytes are the lengths of an empty responder
      // list and of empty request extensions.
      case E::Status: x = {ext::kStatusRequest, std::string("\x01\x00\x00\x00\x00", 5)}; break;
      case E::SigAlgs: x = {ext::kSignatureAlgorithms, U16List(t.sigalgs, 2)}; break;
      case E::SCT: x = {ext::kSCT, ""}; break;
      case E::KeyShare: x = {ext::kKeyShare, KeyShareData(shares)}; break;
      case E::PSKModes: x = {ext::kPSKModes, std::string("\x01\x01", 2)}; break;
      case E::Versions: x = {ext::kSupportedVersions, U16List(versions, 1)}; break;
      case E::CompressCert: x = {ext::kCompressCertificate, U16List(t.certCompression, 1)}; break;
      case E::ALPSOld:
      case E::ALPSNew: {
        std::string d;
        std::string p;
        // The protocol name has a 1-byte length and the list around it a 2-byte one, so the data
        // is 00 03 02 followed by "h2".
        PutVec(p, 1, "h2");
        PutVec(d, 2, p);
        x = {e == E::ALPSOld ? ext::kALPSOld : ext::kALPSNew, d};
        break;
      }
      case E::ECHGrease: x = {ext::kECH, echGrease()}; break;
      case E::Padding: x = {ext::kPadding, ""}; break;
      case E::Delegated: x = {ext::kDelegatedCredentials, U16List(t.delegated, 2)}; break;
      // 0x4001 is 16385, the largest TLS 1.3 record plaintext of 2^14 bytes plus one for the
      // content type.
      case E::RecordSizeLimit: x = {ext::kRecordSizeLimit, std::string("\x40\x01", 2)}; break;
      case E::PSK: continue;  // only with a session to resume
    }
    h.extensions.push_back(std::move(x));
  }
  // Added before the shuffle, so that in a shuffling template it moves with the rest instead of
  // always standing at the end.
  if (!opt.quicParameters.empty()) h.extensions.push_back({ext::kQUICParameters, opt.quicParameters});
  if (t.shuffle) {
    // The order of everything but GREASE, padding and a pre-shared key (last by rule) changes per hello.
    std::vector<size_t> slots;
    for (size_t i = 0; i < h.extensions.size(); ++i) {
      uint16_t ty = h.extensions[i].type;
      if (!IsGREASE(ty) && ty != ext::kPadding && ty != ext::kPreSharedKey) slots.push_back(i);
    }
    std::vector<Extension> moved;
    for (size_t i : slots) moved.push_back(h.extensions[i]);
    // A Fisher-Yates shuffle over copies of the movable extensions, written back to the recorded
    // slots. With GREASE at 0 and 4 of five extensions, slots is 1, 2, 3, and only those three
    // trade places.
    for (size_t i = moved.size(); i > 1; --i) {
      std::string r = RandomBytes(4);
      uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(r[0])) << 24 | static_cast<uint8_t>(r[1]) << 16 |
                   static_cast<uint8_t>(r[2]) << 8 | static_cast<uint8_t>(r[3]);
      std::swap(moved[i - 1], moved[v % i]);
    }
    for (size_t k = 0; k < slots.size(); ++k) h.extensions[slots[k]] = std::move(moved[k]);
  }
  return h;
}

// initialRandom is written once under this flag; call_once makes later callers wait for that
// write, so they can read it without a lock.
std::once_flag randomOnce;
ClientHelloID initialRandom;

const std::map<std::string, ClientHelloID>& table() {
  static const auto* m = [] {
    auto* t = new std::map<std::string, ClientHelloID>{
        {"random", {}},
        {"chrome", {"Chrome", "133", {}, {}}},
        {"firefox", {"Firefox", "120", {}, {}}},
        {"safari", {"Safari", "16.0", {}, {}}},
        {"ios", {"iOS", "14", {}, {}}},
        {"android", {"Android", "11", {}, {}}},
        {"edge", {"Edge", "85", {}, {}}},
        {"360", {"360Browser", "7.5", {}, {}}},
        {"qq", {"QQBrowser", "11.1", {}, {}}},
        {"chrome120", {"Chrome", "120", {}, {}}},
        {"firefox120", {"Firefox", "120", {}, {}}},
        {"safari16", {"Safari", "16.0", {}, {}}},
        {"chrome_psk", {"Chrome", "100_PSK", {}, {}}},
        {"chrome_psk_shuffle", {"Chrome", "106", {}, {}}},
        {"chrome_padding_psk_shuffle", {"Chrome", "114_PSK", {}, {}}},
        {"chrome_pq", {"Chrome", "115_PQ", {}, {}}},
        {"chrome_pq_psk", {"Chrome", "115_PQ_PSK", {}, {}}},
    };
    Weights w = DefaultWeights();
    // flip compares a draw from [0, 1) with the weight, so 1.0 always offers TLS 1.3 and 0.0 never
    // puts P-256 first.
    w.TLSVersMax_Set_VersionTLS13 = 1.0;
    w.FirstKeyShare_Set_CurveP256 = 0.0;
    std::string s = RandomBytes(8);
    int64_t seed = 0;
    for (char c : s) seed = seed << 8 | static_cast<uint8_t>(c);
    (*t)["randomized"] = ClientHelloID{"Randomized", "0", seed, w};
    return t;
  }();
  return *m;
}

}  // namespace

Weights DefaultWeights() { return Weights{}; }

std::pair<ClientHelloID, bool> GetFingerprint(const std::string& name) {
  if (name.empty() || name == "none") return {{}, false};
  if (name == "random") {
    std::call_once(randomOnce, [] {
      static constexpr std::pair<const char*, int> kPicks[] = {{"chrome", 6}, {"safari", 3}, {"ios", 2}, {"firefox", 1}};
      std::random_device rd;
      // The weights add up to 12, and each failed comparison subtracts its weight: 0 to 5 picks
      // chrome, 6 to 8 safari, 9 and 10 ios, 11 firefox. A draw of 9 becomes 3, then 0, which is
      // below the 2 of ios. Changing a weight means changing the 12 as well.
      int r = static_cast<int>(rd() % 12);
      const char* pick = "chrome";
      for (auto [n, w] : kPicks) {
        if (r < w) {
          pick = n;
          break;
        }
        r -= w;
      }
      log::Debugln("initial random HelloID:%s", pick);
      auto it = table().find(pick);
      if (it == table().end()) {
        log::Warnln("error in initial random HelloID:%s", pick);
        return;
      }
      initialRandom = it->second;
    });
    log::Debugln("use initial random HelloID:%s", initialRandom.Client);
    return {initialRandom, true};
  }
  auto it = table().find(name);
  if (it == table().end()) {
    log::Warnln("wrong clientFingerprint:%s", name);
    return {{}, false};
  }
  log::Debugln("use specified fingerprint:%s", it->second.Client);
  return {it->second, true};
}

ClientHello BuildRandomizedHello(int64_t seed, const Weights& w, const HelloOptions& opt) {
  std::mt19937_64 rng(static_cast<uint64_t>(seed));
  // Every flip and shuffle advances the same generator, so adding, removing or reordering one
  // changes the later choices for an existing seed. The standard distributions are not specified
  // bit for bit, so a seed's shape can also differ between standard libraries.
  auto flip = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  Template t;
  bool grease = flip(0.5);
  if (grease) t.suites.push_back(G);
  std::vector<uint16_t> tls13 = {0x1301, 0x1302, 0x1303};
  std::shuffle(tls13.begin(), tls13.end(), rng);
  std::vector<uint16_t> legacy = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d,
                                  0x002f, 0x0035};
  if (flip(w.CipherSuites_Remove_RandomCiphers)) {
    std::shuffle(legacy.begin(), legacy.end(), rng);
    // Keeps 4 to 11 of the 12 legacy suites: a remainder of 5 leaves 9. The shuffle before it
    // decides which ones survive.
    legacy.resize(4 + rng() % (legacy.size() - 4));
  }
  t.suites.insert(t.suites.end(), tls13.begin(), tls13.end());
  t.suites.insert(t.suites.end(), legacy.begin(), legacy.end());
  t.sigalgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  if (flip(w.SigAndHashAlgos_Append_ECDSAWithSHA1)) t.sigalgs.push_back(0x0203);
  if (flip(w.SigAndHashAlgos_Append_ECDSAWithP521AndSHA512)) t.sigalgs.push_back(0x0603);
  if (grease) t.groups.push_back(G);
  t.groups.push_back(kX25519);  // always: it is the key share unless P-256 is drawn first
  t.groups.push_back(kSecp256r1);
  t.groups.push_back(kSecp384r1);
  if (flip(w.CurveIDs_Append_CurveP521)) t.groups.push_back(kSecp521r1);
  if (grease) t.shares.push_back(G);
  // P-256 is put in front of X25519, not in its place, so this draw leads to two shares.
  if (flip(w.FirstKeyShare_Set_CurveP256)) t.shares.push_back(kSecp256r1);
  t.shares.push_back(kX25519);
  bool tls13max = flip(w.TLSVersMax_Set_VersionTLS13);
  if (grease) t.versions.push_back(G);
  if (tls13max) t.versions.push_back(0x0304);
  t.versions.push_back(0x0303);
  if (flip(w.Extensions_Append_ALPN)) t.alpn = kH2;
  if (grease) t.order.push_back(E::Grease);
  t.order.push_back(E::SNI);
  if (flip(w.Extensions_Append_EMS)) t.order.push_back(E::EMS);
  if (flip(w.Extensions_Append_Reneg)) t.order.push_back(E::Reneg);
  t.order.insert(t.order.end(), {E::Groups, E::Points, E::Ticket});
  if (!t.alpn.empty()) t.order.push_back(E::ALPN);
  if (flip(w.Extensions_Append_Status)) t.order.push_back(E::Status);
  t.order.push_back(E::SigAlgs);
  if (flip(w.Extensions_Append_SCT)) t.order.push_back(E::SCT);
  // Key shares and PSK modes belong to TLS 1.3, so they are sent only when that version is
  // offered.
  if (tls13max) t.order.insert(t.order.end(), {E::KeyShare, E::PSKModes});
  t.order.push_back(E::Versions);
  if (flip(w.Extensions_Append_ALPS)) t.order.push_back(E::ALPSOld);
  if (grease) t.order.push_back(E::GreaseLast);
  if (flip(w.Extensions_Append_Padding)) {
    t.order.push_back(E::Padding);
    t.padding = PaddingStyle::Boring;
  }
  t.shuffle = flip(0.5);
  // Only the shape comes from the seed; build draws randoms and keys from the system's randomness.
  auto h = build(t, opt);
  return h ? std::move(*h) : ClientHello{};
}

Result<ClientHello> BuildHello(const ClientHelloID& id, const HelloOptions& opt) {
  // The randomized identity has no entry in templates() and must be caught first. A missing seed
  // counts as 0, which gives the same shape each time.
  if (id.Client == "Randomized") return BuildRandomizedHello(id.Seed.value_or(0), id.Weights.value_or(DefaultWeights()), opt);
  auto it = templates().find({id.Client, id.Version});
  if (it == templates().end()) return Fail(Errorf("tls: no client hello for %s", id.String()));
  return build(it->second(), opt);
}

}  // namespace korvel::tls
