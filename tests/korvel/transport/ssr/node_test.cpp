// The "ssr" outbound in a running kernel (mixed port, udp tunnel) against the Python node of tests/support in
// every obfs method, protocol and cipher: a 1 MiB download through curl and DNS through dig; then the node's
// faults, each read off the outbound's own connection, and the two cases where a read or a write must wait.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/adapter/parser/parser.h"
#include "korvel/common/net/relay.h"
#include "korvel/common/structure/yaml.h"
#include "korvel/hub/executor/executor.h"
#include "korvel/listener/legacy/legacy.h"
#include "korvel/tunnel/tunnel.h"
#include "tests/korvel/transport/shadowsocks/ss_test.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"
#include "tests/support/script_node.h"
#include "tests/support/shell.h"

namespace korvel::ssr::nodetest {
namespace {

using namespace std::chrono_literals;
using sstest::await;
using testsupport::lowFreePort;
using testsupport::sh;

// Turns flow-style YAML, such as the text proxyEntry builds, into the value ParseProxy takes. The
// result is dereferenced at once, so callers must pass text that is known to convert.
structure::Value entry(const std::string& yaml) { return *structure::FromYAML(YAML::Load(yaml)); }

// The Python node on a free port; killed when dropped.
class Node : public testsupport::ScriptNode {
 public:
  Node(std::vector<std::string> args, const std::string& log)
      : ScriptNode(std::string(TARVOLEN_SOURCE_DIR) + "/tests/support/ssr_node.py", std::move(args), log) {}
};

// One description drives both ends: nodeArgs turns it into the node's command line and proxyEntry
// into the outbound's entry, so the two agree on cipher, obfs and protocol. With the defaults a
// test sets only what it varies.
struct nodeSetup {
  std::string cipher = "none", obfs = "plain", protocol = "origin", obfsParam, protocolParam;
  // Goes to the node alone. Empty means a well-behaved node, since nodeArgs then leaves the option
  // out.
  std::string fault;
};

// obfsParam is deliberately absent from the arguments: it shapes only what the client sends, and
// the node's log tells what arrived. Empty values are left out instead of being passed as empty
// arguments.
std::vector<std::string> nodeArgs(const nodeSetup& s, const std::string& password) {
  std::vector<std::string> a = {"--password", password, "--cipher", s.cipher, "--obfs", s.obfs, "--protocol", s.protocol};
  if (!s.protocolParam.empty()) a.insert(a.end(), {"--protocol-param", s.protocolParam});
  if (!s.fault.empty()) a.insert(a.end(), {"--fault", s.fault});
  return a;
}

// The name "s" is fixed because the tunnel and the MATCH rule written by apply refer to it.
// Password and parameters stand in single quotes, as a comma, a "#" or a ": " inside them would
// otherwise be read as YAML syntax; a value must therefore hold no single quote itself.
std::string proxyEntry(const nodeSetup& s, uint16_t port, const std::string& password) {
  std::string e = "{name: s, type: ssr, server: 127.0.0.1, port: " + std::to_string(port) + ", cipher: " + s.cipher +
                  ", password: '" + password + "', obfs: " + s.obfs + ", protocol: " + s.protocol + ", udp: true";
  if (!s.obfsParam.empty()) e += ", obfs-param: '" + s.obfsParam + "'";
  if (!s.protocolParam.empty()) e += ", protocol-param: '" + s.protocolParam + "'";
  return e + "}";
}

// nginx and dnsmasq are started once and shared by the whole suite through static members, while
// each test starts its own node, because cipher, protocol and fault are fixed on the node's
// command line.
class SSRNode : public ::testing::Test {
 protected:
  // 1048576 bytes; the download test compares this number, as text, with the size curl reports.
  static constexpr size_t kBig = 1u << 20;
  static constexpr const char* kSmall = "through the ssr node\n";

  // The process id in the directory name keeps two runs on one machine apart. A server that fails
  // to come up is only noted in ready_; SetUp then turns that into a failure of each test.
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("ssr-node-" + std::to_string(::getpid()));
    const std::string d = dir_.string();
    std::filesystem::create_directories(d + "/www");
    testsupport::WriteRandomFile(d + "/www/big.bin", kBig, 11);
    std::ofstream(d + "/www/small.txt") << kSmall;
    web_ = lowFreePort();
    nginx_ = testsupport::StartNginx(d, testsupport::NginxFileServer(web_, d + "/www"));
    dns_ = lowFreePort();
    dnsmasq_ = testsupport::StartDnsmasq(dns_, "h.test,10.1.2.5");
    ready_ = testsupport::WaitListening("127.0.0.1", web_) && testsupport::WaitListening("127.0.0.1", dns_);
  }
  // The kernel goes first because its proxy and tunnel point at the servers, and the directory
  // goes last because nginx was started on it.
  static void TearDownTestSuite() {
    testsupport::StopKernel(false);
    delete nginx_;
    delete dnsmasq_;
    std::filesystem::remove_all(dir_);
  }
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs against servers that
  // are missing.
  void SetUp() override { ASSERT_TRUE(ready_) << "nginx or dnsmasq did not start"; }

  // Runs the kernel with one proxy, the mixed port and a udp tunnel to dnsmasq through it.
  static void apply(const std::string& proxy, uint16_t mixed, uint16_t udpTunnel) {
    std::string doc = "mixed-port: " + std::to_string(mixed) +
                      "\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\nlog-level: silent\nproxies:\n  - " +
                      proxy + "\ntunnels:\n  - udp,127.0.0.1:" + std::to_string(udpTunnel) + ",127.0.0.1:" +
                      std::to_string(dns_) + ",s\nrules:\n  - MATCH,s\n";
    // A failing ASSERT returns from apply only, not from the test that called it.
    ASSERT_TRUE(testsupport::ApplyKernel(doc, mixed, false));
  }

  static constant::MetadataPtr to(constant::NetWork n, uint16_t port) { return testsupport::LoopbackMetadata(n, port); }

  // One A query for h.test through the proxy's UDP: the answer's address, or the read's error.
  static Result<std::string> lookup(const constant::ProxyPtr& p) { return testsupport::LookupHTest(p, dns_); }

  // A GET of small.txt on the outbound's own connection; everything read until the first error, and that error.
  static std::pair<std::string, std::string> fetch(const constant::ProxyPtr& p, int reads = 1000) {
    // Dial and write failures come back in the error half of the pair, so a caller that compares
    // the error also sees these.
    auto c = await(p->DialContext(Context::Background(), to(constant::NetWork::TCP, web_)));
    if (!c) return {"", "dial: " + c.error().Text()};
    const std::string get = "GET /small.txt HTTP/1.0\r\nHost: web\r\n\r\n";
    if (!await((*c)->Write(sstest::bytesOf(get)))) return {"", "write failed"};
    (*c)->SetReadDeadline(net::Clock::now() + 5s);
    std::string got, err;
    std::vector<std::byte> buf(65536);
    // With reads = 1 the result is exactly what the first read gave: its bytes, or its error with
    // no bytes. With the default the loop normally runs until the stream ends, and the error is
    // then "EOF".
    for (int i = 0; i < reads && err.empty(); ++i) {
      auto r = await((*c)->Read(buf));
      if (!r) {
        err = r.error().Text();
      } else {
        // A successful read of zero bytes counts as an error with its own text, since a relay
        // would take it for the end of the stream. A test that expects "EOF" therefore fails on
        // it.
        if (*r == 0) err = "an empty read";
        got.append(reinterpret_cast<const char*>(buf.data()), *r);
      }
    }
    (*c)->Close();
    return {got, err};
  }

  // Static because SetUpTestSuite and TearDownTestSuite are static and the tests in between, each
  // a new fixture object, must see the same servers and ports.
  static inline std::filesystem::path dir_;
  static inline testsupport::PeerProcess* nginx_ = nullptr;
  static inline testsupport::PeerProcess* dnsmasq_ = nullptr;
  static inline uint16_t web_ = 0, dns_ = 0;
  static inline bool ready_ = false;
};

// Together with the two lists below this gives 6 * 6 * 3 = 108 combinations, each with a node of
// its own.
const char* kObfs[] = {"plain", "http_simple", "http_post", "random_head", "tls1.2_ticket_auth",
                       "tls1.2_ticket_fastauth"};
const char* kProtocols[] = {"origin", "auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a",
                            "auth_chain_b"};
const char* kCiphers[] = {"none", "aes-128-cfb", "chacha20-ietf"};

TEST_F(SSRNode, EveryObfsProtocolAndCipherFetchesAndAnswersDNS) {
  const std::string d = dir_.string();
  // sha256sum reads from standard input here and for the download, so both outputs carry the same
  // "-" in place of a file name and can be compared whole.
  const auto want = sh("sha256sum < " + d + "/www/big.bin").out;
  // The two ports stay the same for all combinations; each apply call puts the new proxy behind
  // them.
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort();
  const std::string log = d + "/table.log";
  for (const char* protocol : kProtocols) {
    bool dnsChecked = false;
    for (const char* obfs : kObfs) {
      for (const char* cipher : kCiphers) {
        SCOPED_TRACE(std::string(obfs) + " " + protocol + " " + cipher);
        nodeSetup s;
        s.cipher = cipher, s.obfs = obfs, s.protocol = protocol;
        // Removed before the node starts, so that what the checks below find in the log was
        // written for this combination and not for an earlier one.
        std::filesystem::remove(log);
        Node node(nodeArgs(s, "table pass"), log);
        ASSERT_NE(node.Port, 0);
        apply(proxyEntry(s, node.Port, "table pass"), mixed, udpTunnel);
        const std::string out = d + "/got.bin";
        auto curl = sh("curl -s --max-time 20 -o " + out + " -w '%{http_code} %{size_download}' --socks5 127.0.0.1:" +
                       std::to_string(mixed) + " http://127.0.0.1:" + std::to_string(web_) + "/big.bin");
        // curl prints the status and the byte count, here "200 1048576"; a download that breaks
        // off shows a smaller count, with the node's log beside it.
        EXPECT_EQ(curl.out, "200 " + std::to_string(kBig)) << testsupport::readFile(log);
        EXPECT_EQ(sh("sha256sum < " + out).out, want);
        // Without this a failed download in the next combination could be compared against the
        // file left by this one.
        std::filesystem::remove(out);
        // The request went through the node, not around it.
        EXPECT_NE(testsupport::readFile(log).find("tcp 127.0.0.1:" + std::to_string(web_)), std::string::npos)
            << testsupport::readFile(log);
        // DNS is asked once per protocol, at the first combination with a real cipher. As the
        // lists stand that is "plain" with "aes-128-cfb": "none" comes first and is passed over,
        // and the flag then skips the rest until the next protocol resets it.
        if (!dnsChecked && std::string(cipher) != "none") {
          dnsChecked = true;
          auto dig = sh("dig +short +time=3 +tries=2 @127.0.0.1 -p " + std::to_string(udpTunnel) + " h.test A");
          EXPECT_EQ(dig.out, "10.1.2.5\n") << testsupport::readFile(log);
          // The right answer alone would not prove the path, as dnsmasq is also reachable
          // directly; the node's log shows that the datagram passed through it.
          EXPECT_NE(testsupport::readFile(log).find("udp 127.0.0.1:" + std::to_string(dns_)), std::string::npos);
        }
      }
    }
  }
}

// What the node sees of the obfs disguise and the authentication: the host names, the user and the connection
// numbers, for a user given by protocol-param and for one without.
TEST_F(SSRNode, TheNodeSeesTheDisguiseAndTheUser) {
  const std::string log = dir_.string() + "/seen.log";
  // Each wanted text must occur somewhere in the node's log; a "|" inside it separates
  // alternatives of which one is enough.
  struct row {
    nodeSetup s;
    std::vector<std::string> want;
  };
  std::vector<row> rows;
  {
    nodeSetup s;
    // The doubled backslash puts a backslash and an "n" into the parameter, not a line break, and
    // the single quotes of the YAML entry leave the two characters as they are.
    s.obfs = "http_post", s.obfsParam = "a.test,b.test#X-One: 1\\nX-Two: 2", s.protocol = "auth_aes128_sha1";
    s.protocolParam = "77:user pass";
    // Either of the two host names satisfies the first text, because the test does not fix which
    // one a connection uses. The newline after "headers=3" keeps a count such as 30 from matching.
    rows.push_back({s, {"http POST host=a.test:|http POST host=b.test:", "headers=3\n", "auth uid=77 conn="}});
  }
  {
    nodeSetup s;
    s.obfs = "tls1.2_ticket_auth", s.obfsParam = "cdn.test", s.protocol = "auth_chain_b", s.protocolParam = "9:k";
    rows.push_back({s, {"tls sni=cdn.test", "auth uid=9 conn="}});
  }
  {
    nodeSetup s;
    s.obfs = "tls1.2_ticket_auth", s.obfsParam = "10.0.0.1", s.protocol = "auth_chain_a";
    // The space after "sni=" makes the match demand an empty name, so an address given as
    // obfs-param must not show up as the server name. Without a protocol-param the user id is not
    // known beforehand and its value is left open.
    rows.push_back({s, {"tls sni= ", "auth uid="}});
  }
  for (const auto& r : rows) {
    // The trace shows the entry with port 0, as the node has not been started yet.
    SCOPED_TRACE(proxyEntry(r.s, 0, "pw"));
    std::filesystem::remove(log);
    Node node(nodeArgs(r.s, "pw"), log);
    ASSERT_NE(node.Port, 0);
    auto p = adapter::ParseProxy(entry(proxyEntry(r.s, node.Port, "pw")));
    ASSERT_TRUE(p) << p.error().Text();
    // Both fetches use one parsed proxy: the connection numbers checked below are counted per
    // outbound, so a second ParseProxy would break the comparison.
    for (int i = 0; i < 2; ++i) {
      auto [got, err] = fetch(*p);
      EXPECT_TRUE(got.ends_with(kSmall)) << got << err << testsupport::readFile(log);
    }
    const auto text = testsupport::readFile(log);
    // Each wanted text, or one of its alternatives split at "|".
    for (const auto& w : r.want) {
      bool found = false;
      // For "http POST host=a.test:|http POST host=b.test:" the first pass searches for the part
      // before the bar and the second for the part after it. When no bar is left, the rest is
      // searched for and at moves to w.size() + 1, which ends the loop.
      for (size_t at = 0; at <= w.size() && !found;) {
        auto bar = w.find('|', at);
        found = text.find(w.substr(at, bar == std::string::npos ? std::string::npos : bar - at)) != std::string::npos;
        at = bar == std::string::npos ? w.size() + 1 : bar + 1;
      }
      EXPECT_TRUE(found) << w << "\n" << text;
    }
    // Two connections of one outbound: consecutive connection numbers.
    auto first = text.find("conn="), second = text.find("conn=", first + 1);
    // Covers a log with no "conn=" at all as well: first is then npos, first + 1 wraps to 0, and
    // the second search finds nothing either.
    ASSERT_NE(second, std::string::npos) << text;
    // The 5 skips "conn=", and stoul stops at the first character that is not a digit. A log with
    // "conn=41" and later "conn=42" passes.
    EXPECT_EQ(std::stoul(text.substr(second + 5)), std::stoul(text.substr(first + 5)) + 1) << text;
  }
}

// Each fault of the node, read off the outbound's connection: the error of the read that meets it and, where the
// decoder falls back to raw bytes, what the next read gives.
TEST_F(SSRNode, NodeFaultsFailTheRead) {
  const std::string log = dir_.string() + "/faults.log";
  struct row {
    std::string obfs, protocol, fault, error;
    // Set where a second read is also tested and must deliver the node's next bytes. False only
    // means that this is not tested for the row.
    bool rawAfter = false;
  };
  // The texts are compared in full, so they pin the wording of the errors too. In the "http-split"
  // row the read ends as a plain end of stream, with no error text of the obfs layer.
  const row rows[] = {
      {"tls1.2_ticket_auth", "origin", "tls-short", "tls1.2_ticket_auth too short data"},
      {"tls1.2_ticket_auth", "origin", "tls-hmac-random", "tls1.2_ticket_auth hmac verifying failed"},
      {"tls1.2_ticket_auth", "origin", "tls-hmac-tail", "tls1.2_ticket_auth hmac verifying failed"},
      {"tls1.2_ticket_auth", "origin", "tls-magic", "tls1.2_ticket_auth incorrect magic number"},
      {"http_simple", "origin", "http-split", "EOF"},
      {"plain", "auth_sha1_v4", "bad-crc", "auth_sha1_v4 decode data wrong crc32"},
      {"plain", "auth_sha1_v4", "bad-length", "auth_sha1_v4 decode data wrong length", true},
      {"plain", "auth_sha1_v4", "bad-adler", "auth_sha1_v4 decode data wrong adler32"},
      {"plain", "auth_aes128_md5", "bad-mac", "auth_aes128 decode data wrong mac"},
      {"plain", "auth_aes128_sha1", "bad-length", "auth_aes128 decode data wrong length", true},
      {"plain", "auth_aes128_md5", "bad-checksum", "auth_aes128 decode data wrong checksum"},
      {"plain", "auth_chain_a", "bad-length", "auth_chain decode data wrong length", true},
      {"plain", "auth_chain_b", "bad-length", "auth_chain decode data wrong length", true},
      {"plain", "auth_chain_a", "bad-checksum", "auth_chain decode data wrong checksum"},
      {"plain", "auth_chain_b", "short-first", "auth_chain decode data wrong length"},
  };
  for (const auto& r : rows) {
    // Each fault runs with and without a stream cipher, since the layer under test sits on top of
    // it and must report the same error both times.
    for (const char* cipher : {"none", "aes-128-cfb"}) {
      SCOPED_TRACE(r.obfs + " " + r.protocol + " " + r.fault + " " + cipher);
      nodeSetup s;
      s.cipher = cipher, s.obfs = r.obfs, s.protocol = r.protocol, s.fault = r.fault;
      Node node(nodeArgs(s, "fault pass"), log);
      ASSERT_NE(node.Port, 0);
      auto p = adapter::ParseProxy(entry(proxyEntry(s, node.Port, "fault pass")));
      ASSERT_TRUE(p) << p.error().Text();
      // A single read, so the error has to come from the very first one, and the empty text below
      // shows that no faulty data was handed over before it.
      auto [got, err] = fetch(*p, 1);
      EXPECT_EQ(got, "");
      EXPECT_EQ(err, r.error) << testsupport::readFile(log);
      // fetch has closed its connection, so the same fault is met again on a new one, which then
      // stays open for a second read.
      if (r.rawAfter) {
        // Raw from here on: the node's next bytes come through as they are.
        auto c = await((*p)->DialContext(Context::Background(), to(constant::NetWork::TCP, web_)));
        ASSERT_TRUE(c);
        ASSERT_TRUE(await((*c)->Write(sstest::bytesOf("GET /small.txt HTTP/1.0\r\n\r\n"))));
        (*c)->SetReadDeadline(net::Clock::now() + 5s);
        std::vector<std::byte> buf(4096);
        auto first = await((*c)->Read(buf));
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().Text(), r.error);
        auto next = await((*c)->Read(buf));
        ASSERT_TRUE(next) << next.error().Text();
        // One read has to return the whole text; a piece of it would fail the comparison.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *next), "RAW-AFTER-ERROR");
        (*c)->Close();
      }
    }
  }
}

// The fault is met by the answer to a DNS query: lookup sends one A query through the proxy's UDP
// and gives back either the address or the error of the read.
TEST_F(SSRNode, UDPFaultsFailTheRead) {
  const std::string log = dir_.string() + "/udp-faults.log";
  struct row {
    std::string protocol, fault, error;
  };
  // The last row has neither fault nor error and serves as the control: the same setup with a
  // well-behaved node must resolve the name, so the failures above come from the faults and not
  // from the setup.
  const row rows[] = {
      {"auth_aes128_md5", "udp-short", "auth_aes128 decode data wrong length"},
      {"auth_aes128_sha1", "udp-checksum", "auth_aes128 decode data wrong checksum"},
      {"auth_chain_a", "udp-short", "auth_chain decode data wrong length"},
      {"auth_chain_b", "udp-checksum", "auth_chain decode data wrong checksum"},
      {"auth_chain_a", "udp-short-pad", "auth_chain decode data wrong length"},
      {"origin", "udp-domain", "parse addr error"},
      {"auth_chain_a", "udp-domain", "parse addr error"},
      {"auth_aes128_md5", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.protocol + " " + r.fault);
    nodeSetup s;
    s.cipher = "chacha20-ietf", s.protocol = r.protocol, s.fault = r.fault;
    Node node(nodeArgs(s, "udp pass"), log);
    ASSERT_NE(node.Port, 0);
    auto p = adapter::ParseProxy(entry(proxyEntry(s, node.Port, "udp pass")));
    ASSERT_TRUE(p) << p.error().Text();
    auto ip = lookup(*p);
    if (r.error.empty()) {
      ASSERT_TRUE(ip) << ip.error().Text() << testsupport::readFile(log);
      EXPECT_EQ(*ip, "10.1.2.5");
    } else {
      ASSERT_FALSE(ip) << *ip;
      EXPECT_EQ(ip.error().Text(), r.error) << testsupport::readFile(log);
    }
  }
}

// Frames that arrive a byte at a time: reads wait for a whole frame instead of handing over nothing, which a
// relay would take for the end of the stream.
TEST_F(SSRNode, AFrameSplitByteByByteIsWaitedFor) {
  const std::string log = dir_.string() + "/split.log";
  for (const char* protocol : {"auth_sha1_v4", "auth_aes128_md5", "auth_chain_a"}) {
    for (const char* obfs : {"plain", "tls1.2_ticket_auth", "http_simple"}) {
      SCOPED_TRACE(std::string(protocol) + " " + obfs);
      nodeSetup s;
      // The node cuts its frames up, so a decoder often holds only part of one. It must then keep
      // reading from the carrier until the frame is complete.
      s.cipher = "aes-128-cfb", s.obfs = obfs, s.protocol = protocol, s.fault = "frame-split";
      Node node(nodeArgs(s, "pw"), log);
      ASSERT_NE(node.Port, 0);
      auto p = adapter::ParseProxy(entry(proxyEntry(s, node.Port, "pw")));
      ASSERT_TRUE(p) << p.error().Text();
      auto [got, err] = fetch(*p);
      // Start, end and final error are checked together: nothing may precede the status line, the
      // body must be whole, and fetch would report "an empty read" in place of "EOF" had a read
      // returned no bytes.
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
      EXPECT_TRUE(got.ends_with(kSmall)) << got;
      EXPECT_EQ(err, "EOF");
    }
  }
}

// A client that half-closes right after its request: under the methods that hold data back until the node has
// answered, the half-close waits for that data to go out.
TEST_F(SSRNode, AHalfCloseFollowsTheHeldBackData) {
  const std::string log = dir_.string() + "/half.log";
  for (const char* obfs : {"plain", "random_head", "tls1.2_ticket_auth"}) {
    SCOPED_TRACE(obfs);
    nodeSetup s;
    s.cipher = "aes-128-cfb", s.obfs = obfs, s.protocol = "auth_chain_a";
    Node node(nodeArgs(s, "pw"), log);
    ASSERT_NE(node.Port, 0);
    auto p = adapter::ParseProxy(entry(proxyEntry(s, node.Port, "pw")));
    ASSERT_TRUE(p) << p.error().Text();
    auto c = await((*p)->DialContext(Context::Background(), to(constant::NetWork::TCP, web_)));
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_TRUE(await((*c)->Write(sstest::bytesOf("GET /small.txt HTTP/1.0\r\nHost: web\r\n\r\n"))));
    // If the half-close overtook the held-back data, the node would see the end of the stream
    // before the whole request, and the file would not come back.
    net::closeWrite(*c);  // as the relay does
    (*c)->SetReadDeadline(net::Clock::now() + 5s);
    std::string got;
    std::vector<std::byte> buf(4096);
    for (;;) {
      auto r = await((*c)->Read(buf));
      if (!r) {
        // After the half-close the reading side must still work to its natural end, so any error
        // but the end of the stream is a failure.
        EXPECT_TRUE(r.error().Is(ErrEOF())) << r.error().Text();
        break;
      }
      got.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
    (*c)->Close();
    EXPECT_TRUE(got.ends_with(kSmall)) << got << testsupport::readFile(log);
  }
}

// A node that never answers the head: writes are held back up to a bound, then wait; closing ends the wait.
TEST_F(SSRNode, ASilentNodeHoldsBackABoundedAmount) {
  const std::string log = dir_.string() + "/silent.log";
  for (const char* obfs : {"random_head", "tls1.2_ticket_auth"}) {
    SCOPED_TRACE(obfs);
    nodeSetup s;
    // Cipher and protocol keep their defaults "none" and "origin", which leaves the obfs method as
    // the layer that holds the data back.
    s.obfs = obfs, s.fault = "silent";
    Node node(nodeArgs(s, "pw"), log);
    ASSERT_NE(node.Port, 0);
    auto p = adapter::ParseProxy(entry(proxyEntry(s, node.Port, "pw")));
    ASSERT_TRUE(p) << p.error().Text();
    auto c = await((*p)->DialContext(Context::Background(), to(constant::NetWork::TCP, web_)));
    ASSERT_TRUE(c) << c.error().Text();
    const std::string chunk(16 * 1024, 'x');
    // These three writes, 49152 bytes in all, must be accepted without an answer from the node.
    // The four started next would bring the total to 114688, so the bound has to be met on the way
    // there.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(await((*c)->Write(sstest::bytesOf(chunk))));
    // Connection and chunk are passed as parameters, not captured: the coroutine keeps its
    // parameters in its own frame, while the lambda object is gone at the end of this statement
    // with the write still waiting.
    auto writing = socktest::start([](net::ConnPtr c, std::string chunk) -> net::Task<Result<size_t>> {
      Result<size_t> r = 0;
      // Stops at the first write that fails and returns its error; a value at the end means that
      // all four went through.
      for (int i = 0; i < 4 && r; ++i) r = co_await c->Write(sstest::bytesOf(chunk));
      co_return r;
    }(*c, chunk));
    // Still unfinished after half a second means that one of the writes is waiting, which is what
    // a bound must bring about.
    EXPECT_EQ(writing.wait_for(500ms), std::future_status::timeout) << "held back without bound";
    (*c)->Close();
    ASSERT_EQ(writing.wait_for(5s), std::future_status::ready);
    // The waiting write has to end with an error, as its bytes can no longer be sent.
    EXPECT_FALSE(writing.get());
  }
}

}  // namespace
}  // namespace korvel::ssr::nodetest
