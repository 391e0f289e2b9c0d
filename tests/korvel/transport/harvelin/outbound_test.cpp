// The outbound as the kernel builds it from a proxy entry: its option checks, the node key table, and TCP and
// UDP through the Python node to real peers on loopback (nginx, dnsmasq).
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <yaml-cpp/yaml.h>

#include "../../../support/nginx.h"
#include "../../../support/peer_process.h"
#include "../../../support/test_certs.h"
#include "fixture.h"
#include "korvel/adapter/outbound/harvelin/harvelin.h"
#include "korvel/adapter/outbound/harvelin/keytable.h"
#include "korvel/adapter/parser/parser.h"
#include "korvel/common/structure/yaml.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/resolver/host.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/constant/path/path.h"
#include "korvel/transport/harvelin/client.h"

namespace korvel::outbound {
namespace {

using harveltest::await;
using namespace std::chrono_literals;

// OpenSSL's per-thread state is set up before any test thread runs (LSan otherwise reports it).
const bool kSSLReady = [] {
  OPENSSL_init_ssl(0, nullptr);
  RAND_status();
  return true;
}();

// The text must parse, as the result is dereferenced unchecked.
structure::Value entry(const std::string& yaml) { return *structure::FromYAML(YAML::Load(yaml)); }

// The addition lands inside the braces, so it has to start with a comma. It may repeat a field:
// with ", port: 0" the map holds port twice, and the cases below count on the later value being
// used.
std::string base(const std::string& more) {
  return "{name: n, type: naive, server: 127.0.0.1, port: 443, password: pw, server-public-key: '" +
         std::string(harveltest::kNodePublicB64) + "'" + more + "}";
}

// The kernel's home directory for one test, with its own key table.
struct Home {
  harveltest::TempDir dir{"home"};
  // Members are initialised before the constructor body runs, so this keeps the old directory. On
  // the way out the destructor body restores it first, and only then is the temporary directory
  // removed.
  std::string saved = constant::Path().HomeDir();
  Home() { constant::SetHomeDir(dir.path); }
  ~Home() { constant::SetHomeDir(saved); }
  // The stream is a temporary that closes at the end of the statement, so the text is on file
  // before the next lookup. An older table is overwritten.
  void table(const std::string& json) { std::ofstream(dir.file("naive-public-keys.json")) << json; }
};

TEST(HarvelinOption, MessagesInCheckOrder) {
  Home home;
  struct Case {
    std::string yaml;
    std::string error;  // empty: accepted
  };
  std::string key = harveltest::kNodePublicB64;
  std::string urlKey = key;
  // Turns the standard alphabet into the URL-safe one. The key has three plus signs to replace,
  // and 32 bytes encode to 44 characters with a single "=" at the end, so dropping one character
  // leaves the unpadded form of 43.
  for (char& c : urlKey) c = c == '+' ? '-' : c == '/' ? '_' : c;
  urlKey.pop_back();
  // Many rows carry two faults, and the expected text fixes which one is reported. Together they
  // pin the order: server and port, password, skip-cert-verify and tfo, time-outs,
  // min-idle-session, public key, padding. Moving a check changes the message a user sees for such
  // an entry. The time-out rows sit on both sides of the limit, 9223372036 accepted and 9223372037
  // refused.
  std::vector<Case> cases = {
      {"{type: naive, server: h, port: [1], password: p}", "naive: invalid option format"},
      {base(", smux: text"), "naive: invalid smux options"},
      {base(", smux: 5"), "naive: invalid smux options"},
      {base(", smux: {enabled: [1]}"), "naive: invalid smux options"},
      {base(", smux: true"), "naive: generic smux is not supported"},
      {base(", smux: {enabled: true}"), "naive: generic smux is not supported"},
      {base(", smux: false"), ""},
      {base(", smux: {enabled: false}"), ""},
      // The first failing check wins: a blank server before an empty password.
      {"{name: n, type: naive, server: '   ', port: 443, password: ''}", "naive: invalid server or port"},
      {base(", port: 0"), "naive: invalid server or port"},
      {base(", port: 65536"), "naive: invalid server or port"},
      {base(", password: '', skip-cert-verify: true"), "naive: password is required"},
      {base(", skip-cert-verify: true, handshake-timeout: -1"), "naive: skip-cert-verify and tfo must be false"},
      {base(", tfo: true"), "naive: skip-cert-verify and tfo must be false"},
      {base(", handshake-timeout: -1, min-idle-session: -1"), "naive: invalid timeout"},
      {base(", handshake-timeout: 9223372037"), "naive: invalid timeout"},
      {base(", handshake-timeout: 9223372036"), ""},
      {base(", idle-session-check-interval: -5"), "naive: invalid timeout"},
      {base(", idle-session-timeout: 9223372037"), "naive: invalid timeout"},
      {base(", min-idle-session: -1, server-public-key: bad"), "naive: min-idle-session must not be negative"},
      {base(", min-idle-session: 3"), ""},
      {base(", server-public-key: 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA'"),
       "naive: server-public-key must encode 32 bytes"},  // 31 bytes
      {base(", server-public-key: 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=', padding: {max-padding: 999}"),
       "naive: invalid server-public-key"},  // 32 zero bytes, checked before the padding
      {base(", server-public-key: '" + urlKey + "'"), ""},
      {base(", padding: {max-padding: 257}"), "naive: invalid padding limits"},
      {base(", padding: {max-padding: 1, max-percent: 101, max-total: 1}"), "naive: invalid padding limits"},
      {base(", padding: {max-padding: 128}"), ""},
      // With its own key the entry never reads the (broken) table.
      {base(""), ""},
  };
  home.table("not json");
  for (auto& c : cases) {
    HarvelinOption o;
    Error err = DecodeHarvelinOption(entry(c.yaml), &o);
    // An Error is true when it holds a failure, so success becomes the empty string that marks an
    // accepted row.
    EXPECT_EQ(err ? err.Text() : "", c.error) << c.yaml;
  }

  // URL-safe unpadded and standard padded forms give the same key; a padding block takes only what it says.
  HarvelinOption a, b, p;
  ASSERT_FALSE(DecodeHarvelinOption(entry(base(", server-public-key: '" + urlKey + "'")), &a));
  ASSERT_FALSE(DecodeHarvelinOption(entry(base("")), &b));
  // Decoding leaves the key as text in the option; the validated form holds the key itself, so
  // that is where the two spellings can be compared.
  EXPECT_EQ(validateHarvelinOption(a)->PublicKey, validateHarvelinOption(b)->PublicKey);
  // The padding is copied out because the validated option is a temporary that ends with this
  // statement.
  auto defaults = validateHarvelinOption(b)->Padding;
  EXPECT_EQ(std::tie(defaults.MaxPadding, defaults.MaxPercent, defaults.MaxTotal), std::make_tuple(256, 5, 65536));
  ASSERT_FALSE(DecodeHarvelinOption(entry(base(", padding: {max-padding: 128}")), &p));
  auto lim = validateHarvelinOption(p)->Padding;
  // Naming one limit sets the other two to 0 and not to their defaults of 5 and 65536. The padding
  // test of the record layer shows that limits of 128, 0 and 0 give no padding at all.
  EXPECT_EQ(std::tie(lim.MaxPadding, lim.MaxPercent, lim.MaxTotal), std::make_tuple(128, 0, 0));

  // The three type names are ours, exactly; "anytls" is the AnyTLS outbound's.
  for (const char* t : {"naive", "harvelin", "anytls-native"}) {
    // Whichever of the three names the entry uses, the proxy built from it reports the one type
    // Naive.
    auto proxy = adapter::ParseProxy(entry("{name: n, type: " + std::string(t) +
                                           ", server: 127.0.0.1, port: 443, password: pw, server-public-key: '" +
                                           key + "'}"));
    ASSERT_TRUE(proxy) << t << ": " << proxy.error().Text();
    EXPECT_EQ((*proxy)->Type(), constant::AdapterType::Naive);
  }
  // Type names are matched with their case, so a capital letter makes the name unknown. The
  // message is compared as the parser spells it.
  EXPECT_EQ(adapter::ParseProxy(entry("{name: n, type: Naive, server: h, port: 1}")).error().Text(),
            "unsupport proxy type: Naive");
  auto anytls = adapter::ParseProxy(entry("{name: n, type: anytls, server: 127.0.0.1, port: 443, password: pw}"));
  ASSERT_TRUE(anytls) << anytls.error().Text();
  EXPECT_EQ((*anytls)->Type(), constant::AdapterType::AnyTLS);
}

TEST(HarvelinOption, KeyTable) {
  Home home;
  std::string key = harveltest::kNodePublicB64;
  // The entry has no server-public-key, which sends the decoder to the table in the home
  // directory. The lambda returns the error text, or an empty string when a key was found and
  // accepted.
  auto lookup = [&](const std::string& server, int port) -> std::string {
    HarvelinOption o;
    Error err = DecodeHarvelinOption(entry("{name: n, type: naive, server: '" + server + "', port: " +
                                           std::to_string(port) + ", password: pw}"),
                                     &o);
    return err ? err.Text() : "";
  };
  // Nothing has been written to the new home directory yet, so this is the case of an absent file,
  // which has its own message.
  EXPECT_EQ(lookup("localhost", 8443), "naive: missing server-public-key; configure naive-public-keys.json");
  struct Case {
    std::string json;
    std::string server;
    std::string error;
  };
  // Endpoints are compared in a normal form: letter case, a final dot, blanks around the host and
  // leading zeros of the port do not count. "H.:8443" and "h:08443" both become h:8443 and so are
  // duplicates, and an IPv6 address matches in another spelling. Ports run from 1 to 65535. The
  // value "k" is no usable key, yet the row for another host reports only a missing match, so
  // values of other endpoints are not checked. An empty value counts as no match.
  std::vector<Case> cases = {
      {"[]", "h", "naive: naive-public-keys.json must be a JSON object of endpoint/public-key pairs"},
      {"null", "h", "naive: naive-public-keys.json must be a JSON object of endpoint/public-key pairs"},
      {R"({"h:8443": 5})", "h", "naive: naive-public-keys.json must be a JSON object of endpoint/public-key pairs"},
      {R"({"nohost": "k"})", "h", "naive: invalid endpoint in naive-public-keys.json"},
      {R"({" :8443": "k"})", "h", "naive: invalid endpoint in naive-public-keys.json"},
      {R"({"h:x": "k"})", "h", "naive: invalid port in naive-public-keys.json"},
      {R"({"h:0": "k"})", "h", "naive: invalid port in naive-public-keys.json"},
      {R"({"h:65536": "k"})", "h", "naive: invalid port in naive-public-keys.json"},
      {R"({"H.:8443": "k", "h:08443": "k"})", "h", "naive: duplicate endpoint in naive-public-keys.json"},
      {R"({})", "h", "naive: no matching server-public-key in naive-public-keys.json"},
      {R"({"other:8443": "k"})", "h", "naive: no matching server-public-key in naive-public-keys.json"},
      {R"({"h:8443": ""})", "h", "naive: no matching server-public-key in naive-public-keys.json"},
      {R"({"LOCALHOST.:08443": ")" + key + "\"}", "localhost", ""},
      {R"({"[2001:DB8:0::1]:8443": ")" + key + "\"}", "2001:db8::1", ""},
      {R"({" 10.0.0.1 :8443": ")" + key + "\"}", "10.0.0.1", ""},
  };
  for (auto& c : cases) {
    // The table changes between rows, so the expected results hold only if each lookup reads the
    // file again.
    home.table(c.json);
    EXPECT_EQ(lookup(c.server, 8443), c.error) << c.json;
  }
  std::filesystem::remove(home.dir.file("naive-public-keys.json"));
  // A directory under the table's name exists but cannot be read as a file, which must be told
  // apart from an absent table. The file has to go first because it occupies the name.
  std::filesystem::create_directory(home.dir.file("naive-public-keys.json"));
  EXPECT_EQ(lookup("h", 8443), "naive: cannot read naive-public-keys.json");
}

// Peers for the relay tests: nginx serving one file, dnsmasq answering one name.
class HarvelinNode : public ::testing::Test {
 protected:
  static constexpr const char* kBody = "hello through the node\n";

  // Runs once for the suite, so all tests share one nginx and one dnsmasq. The directory and the
  // served file are made first because nginx is started on them.
  static void SetUpTestSuite() {
    dir_ = new harveltest::TempDir("peers");
    const std::string& d = dir_->path;
    std::filesystem::create_directories(d + "/www");
    std::ofstream(d + "/www/file.txt") << kBody;
    web_ = harveltest::lowFreePort();
    nginx_ = testsupport::StartNginx(d, testsupport::NginxFileServer(web_, d + "/www"));
    dns_ = harveltest::lowFreePort();
    dnsmasq_ = testsupport::StartDnsmasq(dns_, "h.test,10.1.2.4");
    // The outcome is only stored here; SetUp checks it, so each test fails with a clear message
    // instead of running without its peers.
    ready_ = testsupport::WaitListening("127.0.0.1", web_) && testsupport::WaitListening("127.0.0.1", dns_);
  }
  static void TearDownTestSuite() {
    // The peers are stopped before the directory goes, since nginx serves from below it.
    delete nginx_;
    delete dnsmasq_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(ready_) << "nginx or dnsmasq did not start";
    trie::DomainTrie<resolver::HostValue> t;
    ASSERT_FALSE(t.Insert("localhost", *resolver::NewHostValue({"127.0.0.1"})));
    resolver::SetHostsTable(std::make_shared<const resolver::Hosts>(std::move(t)));
  }
  // The hosts table is global, so it is taken away again for the tests that follow.
  void TearDown() override { resolver::SetHostsTable(nullptr); }

  static constant::MetadataPtr tcpTo(uint16_t port) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->DstIP = IP::V4(127, 0, 0, 1);
    m->DstPort = port;
    return m;
  }

  // Dials through the proxy, sends one request and collects bytes until the stream ends. An error
  // from dialling or writing is returned, but one from reading only ends the loop, so the result
  // may be partial or empty and callers have to look at its content.
  static Result<std::string> fetch(const constant::ProxyPtr& p) {
    auto c = await(p->DialContext(Context::Background(), tcpTo(web_)));
    if (!c) return Fail(c.error());
    // With HTTP/1.0 and no keep-alive the server closes after its answer, and that close is what
    // ends the read loop.
    std::string req = "GET /file.txt HTTP/1.0\r\nHost: web\r\n\r\n";
    if (auto w = await((*c)->Write(harveltest::bytesOf(req))); !w) return Fail(w.error());
    (*c)->SetReadDeadline(net::Clock::now() + 10s);
    std::string out;
    std::vector<std::byte> b(4096);
    for (;;) {
      auto r = await((*c)->Read(b));
      // End of stream and an expired deadline both leave here; the deadline of ten seconds keeps a
      // stalled stream from hanging the test.
      if (!r) break;
      out.append(reinterpret_cast<const char*>(b.data()), *r);
    }
    (*c)->Close();
    return out;
  }

  static inline harveltest::TempDir* dir_ = nullptr;
  static inline testsupport::PeerProcess* nginx_ = nullptr;
  static inline testsupport::PeerProcess* dnsmasq_ = nullptr;
  static inline uint16_t web_ = 0, dns_ = 0;
  static inline bool ready_ = false;
};

TEST_F(HarvelinNode, FetchesAPageKeyedFromTheTable) {
  Home home;
  harveltest::Node node({"--password", "secret"}, home.dir.file("node.log"));
  ASSERT_TRUE(node.Ready());
  // The table spells the endpoint with capitals, a final dot and a leading zero in the port, while
  // the entry below says localhost and the plain port. The page arrives only if both come down to
  // the same endpoint.
  home.table("{\"LOCALHOST.:0" + std::to_string(node.Port) + "\": \"" + node.PublicKey + "\"}");
  auto p = adapter::ParseProxy(
      entry("{name: n, type: naive, server: localhost, port: " + std::to_string(node.Port) + ", password: secret}"));
  ASSERT_TRUE(p) << p.error().Text();
  auto page = fetch(*p);
  ASSERT_TRUE(page) << page.error().Text() << harveltest::readFile(home.dir.file("node.log"));
  EXPECT_NE(page->find("200 OK"), std::string::npos) << *page << harveltest::readFile(home.dir.file("node.log"));
  EXPECT_NE(page->find(kBody), std::string::npos) << *page;
  // 0x02, command, digest, IPv4 destination: 41 bytes.
  EXPECT_NE(harveltest::readFile(home.dir.file("node.log")).find("request 41 1 127.0.0.1:" + std::to_string(web_)),
            std::string::npos);

  // A wrong password is refused by the node: the stream ends without an answer.
  auto wrong = adapter::ParseProxy(
      entry("{name: n, type: naive, server: localhost, port: " + std::to_string(node.Port) + ", password: nope}"));
  // The password is not checked when the entry is parsed, so this succeeds; only the node can tell
  // that it is wrong.
  ASSERT_TRUE(wrong);
  auto none = fetch(*wrong);
  // The refusal may show as a failed dial or write, or as a stream that ends with no bytes, so
  // both are accepted.
  EXPECT_TRUE(!none || none->empty());
  // The request has 41 bytes here too, although "nope" is shorter than "secret": it carries a
  // digest of fixed length, not the password.
  EXPECT_NE(harveltest::readFile(home.dir.file("node.log")).find("refused 41"), std::string::npos);
}

TEST_F(HarvelinNode, InsideTLS) {
  auto root = testsupport::MakeCert("Harvelin Test Root", nullptr, true, -1, 30);
  auto leaf = testsupport::MakeCert("localhost", &root, false, -1, 30, "DNS:localhost,IP:127.0.0.1");
  harveltest::TempDir d("tls");
  testsupport::WriteFile(d.file("leaf.pem"), leaf.CertPEM());
  testsupport::WriteFile(d.file("leaf.key"), leaf.KeyPEM());
  // The root has to be known before the first dial, or the node's certificate would not verify. An
  // entry can't turn verification off, as the option checks refuse skip-cert-verify.
  ASSERT_FALSE(ca::AddCertificate(root.CertPEM()));
  harveltest::Node node({"--password", "pw", "--cert", d.file("leaf.pem"), "--key", d.file("leaf.key")});
  ASSERT_TRUE(node.Ready());
  // Only the fields in the addition differ between the two proxies, so a different outcome comes
  // from those fields.
  auto make = [&](const std::string& more) {
    return adapter::ParseProxy(entry("{name: t, type: naive, server: localhost, port: " + std::to_string(node.Port) +
                                     ", password: pw, tls: true, server-public-key: '" + node.PublicKey + "'" + more +
                                     "}"));
  };
  auto good = make("");
  ASSERT_TRUE(good);
  auto page = fetch(*good);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_NE(page->find(kBody), std::string::npos);

  auto wrongName = make(", sni: other.test");
  ASSERT_TRUE(wrongName);
  auto r = fetch(*wrongName);
  ASSERT_FALSE(r);
  // Only the outbound's own prefix is looked for; the text after it is left open.
  EXPECT_NE(r.error().Text().find("naive tls handshake: "), std::string::npos) << r.error().Text();
  // Added roots would otherwise stay in force for later tests.
  ca::ResetCertificate();
}

TEST_F(HarvelinNode, ClosingCancelsSetUpAndRefusesNewStreams) {
  harveltest::Node silent({"--password", "pw", "--fault", "silent"});
  ASSERT_TRUE(silent.Ready());
  HarvelinOption o;
  // The silent node leaves the handshake waiting, and 60 seconds is far beyond the waits below, so
  // a dial that ends in time was ended by Close and not by its time-out.
  ASSERT_FALSE(DecodeHarvelinOption(entry("{name: s, type: naive, server: 127.0.0.1, port: " +
                                          std::to_string(silent.Port) + ", password: pw, handshake-timeout: 60, "
                                          "server-public-key: '" + silent.PublicKey + "'}"),
                                    &o));
  auto built = NewHarvelin(o);
  ASSERT_TRUE(built);
  // The parsed form is a general proxy; the cast gives access to client() and its count of open
  // streams.
  auto h = std::dynamic_pointer_cast<Harvelin>(*built);
  auto pending = harveltest::start(h->DialContext(Context::Background(), tcpTo(web_)));
  // Waits up to two seconds, 200 times 10ms, until the dial is counted. Closing earlier could hit
  // a dial that had not begun, and the test would then see a refusal instead of a cancelled
  // set-up.
  for (int i = 0; i < 200 && h->client()->openStreams() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(h->client()->openStreams(), 1u);
  // The dial must still be pending here, which shows that it is stuck in set-up and has not failed
  // by itself.
  ASSERT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  h->Close();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(pending.get());
  // A cancelled set-up has to give its place in the count back.
  EXPECT_EQ(h->client()->openStreams(), 0u);
  auto after = await(h->DialContext(Context::Background(), tcpTo(web_)));
  ASSERT_FALSE(after);
  // After Close a new dial fails with the closing error, although the node is still running.
  EXPECT_TRUE(after.error().Is(ErrNetClosing())) << after.error().Text();
}

TEST_F(HarvelinNode, CarriesDNSOverUDP) {
  harveltest::TempDir logs("udp");
  harveltest::Node node({"--password", "pw"}, logs.file("node.log"));
  ASSERT_TRUE(node.Ready());
  auto make = [&](const std::string& udp) {
    return adapter::ParseProxy(entry("{name: u, type: naive, server: 127.0.0.1, port: " + std::to_string(node.Port) +
                                     ", password: pw, udp: " + udp + ", server-public-key: '" + node.PublicKey + "'}"));
  };
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = IP::V4(127, 0, 0, 1);
  m->DstPort = dns_;

  // With udp off the refusal must come from the outbound itself. The node's log is read before the
  // second proxy is used, and it must show no flight, so nothing was sent.
  auto off = make("false");
  ASSERT_TRUE(off);
  auto refused = await((*off)->ListenPacketContext(Context::Background(), m));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "no support");
  EXPECT_EQ(harveltest::readFile(logs.file("node.log")).find("flight"), std::string::npos);

  auto on = make("true");
  ASSERT_TRUE(on);
  auto pc = await((*on)->ListenPacketContext(Context::Background(), m));
  ASSERT_TRUE(pc) << pc.error().Text();
  // A DNS query of 24 bytes: a 12-byte header with ID 0x1234, recursion desired and one question,
  // then 8 bytes for the name h.test and 4 for type A and class IN. The node logs the same 24 as
  // the packet size below.
  const uint8_t query[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'h', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  ASSERT_TRUE(await((*pc)->WriteTo(std::as_bytes(std::span(query)), HostPort(IP::V4(127, 0, 0, 1), dns_))));
  (*pc)->SetReadDeadline(net::Clock::now() + 10s);
  std::vector<std::byte> buf(1500);
  auto ans = await((*pc)->ReadFrom(buf));
  ASSERT_TRUE(ans) << ans.error().Text();
  // The sender reported with the answer is the DNS server, not the node that relayed it.
  EXPECT_EQ(ans->second.String(), "127.0.0.1:" + std::to_string(dns_));
  // 16 bytes are the DNS header and one IPv4 address. The check also keeps the subtraction further
  // down inside the buffer.
  ASSERT_GE(ans->first, 16u);
  EXPECT_EQ(std::to_integer<int>(buf[0]), 0x12);
  EXPECT_EQ(std::to_integer<int>(buf[1]), 0x34);
  const uint8_t want[] = {10, 1, 2, 4};
  // The answer is expected to end with its address record, so the last four bytes are the address
  // dnsmasq was given for h.test.
  EXPECT_EQ(std::memcmp(buf.data() + ans->first - 4, want, 4), 0);
  (*pc)->Close();
  auto log = harveltest::readFile(logs.file("node.log"));
  // This request is seven bytes shorter than the 41 of a TCP request. The destination appears in
  // the uot line instead.
  EXPECT_NE(log.find("request 34 2"), std::string::npos) << log;
  EXPECT_NE(log.find("uot connect=0 initial=127.0.0.1:" + std::to_string(dns_)), std::string::npos) << log;
  EXPECT_NE(log.find("packet 127.0.0.1:" + std::to_string(dns_) + " 24"), std::string::npos) << log;
}

}  // namespace
}  // namespace korvel::outbound
