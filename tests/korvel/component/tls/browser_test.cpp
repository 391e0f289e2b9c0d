// The real browsers against the engine, headless on 127.0.0.1: the ClientHellos Debian's chromium and firefox-esr
// send, field by field beside the "chrome" and "firefox" templates, and chromium fetching a page from the own
// server over X25519MLKEM768.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/tls/fingerprint.h"
#include "korvel/component/tls/server_conn.h"
#include "openssl_peer.h"
#include "tests/support/test_certs.h"

extern char** environ;

// Apart from the other files' helpers, which a unity build puts beside these.
namespace korvel::tls::browsers {
namespace {

namespace fs = std::filesystem;
using Codes = std::vector<uint16_t>;
constexpr uint16_t G = 0x0a0a;  // every GREASE value

fs::path tempDir(const std::string& what) {
  auto d = fs::temp_directory_path() / ("tlsengine-" + what + "-" + std::to_string(getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A browser in a process group of its own, so that its helper processes go with it.
class Browser {
 public:
  Browser(std::vector<std::string> argv, const fs::path& out) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (out.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&at, 0);
    if (posix_spawnp(&pid_, args[0], &fa, &at, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
  }
  ~Browser() { Stop(); }
  bool Started() const { return pid_ > 0; }
  // Waits up to limit for the browser to leave by itself.
  bool Exited(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        ::kill(-pid_, SIGKILL);  // helpers it left behind
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pid_ <= 0;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Without a network the browsers' own background fetches would only fail; they are turned off all the same, so
// that nothing but the test's page is asked for.
std::vector<std::string> chromium(const fs::path& profile, std::vector<std::string> extra, const std::string& url) {
  std::vector<std::string> a = {"chromium", "--headless=new", "--no-sandbox", "--no-first-run",
                                "--no-default-browser-check",
                                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                "--disable-domain-reliability", "--disable-breakpad", "--no-pings", "--disable-gpu",
                                "--user-data-dir=" + profile.string()};
  a.insert(a.end(), extra.begin(), extra.end());
  a.push_back(url);
  return a;
}

std::vector<std::string> firefox(const fs::path& profile, const std::string& url) {
  fs::create_directories(profile);
  std::ofstream prefs(profile / "user.js");
  for (const char* p : {
           R"("app.update.enabled", false)", R"("app.normandy.enabled", false)",
           R"("browser.shell.checkDefaultBrowser", false)", R"("browser.startup.homepage_override.mstone", "ignore")",
           R"("datareporting.policy.dataSubmissionEnabled", false)",
           R"("datareporting.healthreport.uploadEnabled", false)", R"("toolkit.telemetry.enabled", false)",
           R"("network.captive-portal-service.enabled", false)", R"("network.connectivity-service.enabled", false)",
           R"("browser.safebrowsing.malware.enabled", false)", R"("browser.safebrowsing.phishing.enabled", false)",
           R"("browser.safebrowsing.downloads.enabled", false)", R"("browser.safebrowsing.update.enabled", false)",
           R"("extensions.update.enabled", false)", R"("extensions.getAddons.cache.enabled", false)",
           R"("extensions.systemAddon.update.enabled", false)", R"("services.settings.server", "http://127.0.0.1:1/")",
           R"("network.dns.disablePrefetch", true)", R"("network.prefetch-next", false)",
           R"("network.http.speculative-parallel-limit", 0)", R"("network.trr.mode", 5)",
           R"("browser.newtabpage.enabled", false)", R"("security.OCSP.enabled", 0)",
           R"("geo.provider.network.url", "")", R"("browser.region.network.url", "")"})
    prefs << "user_pref(" << p << ");\n";
  return {"firefox-esr", "--headless", "--no-remote", "--profile", profile.string(), "--screenshot",
          (profile / "shot.png").string(), url};
}

// A plain TCP listener on 127.0.0.1 that keeps the first ClientHello sent to it.
class HelloTrap {
 public:
  HelloTrap() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~HelloTrap() { ::close(fd_); }
  int Port() const { return port_; }

  // The handshake message (header included) of the first connection's ClientHello, empty when none came within
  // the limit. Its records are joined, should the browser split it.
  std::string Take(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      return static_cast<int>(std::max<long>(0, ms.count()));
    };
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, left()) != 1) return {};
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return {};
    std::string in, msg;
    auto need = [&](size_t n) {
      while (in.size() < n) {
        pollfd q{c, POLLIN, 0};
        char buf[16384];
        if (::poll(&q, 1, left()) != 1) return false;
        ssize_t r = ::read(c, buf, sizeof buf);
        if (r <= 0) return false;
        in.append(buf, static_cast<size_t>(r));
      }
      return true;
    };
    size_t at = 0;
    auto whole = [&] {
      if (msg.size() < 4) return false;
      size_t len = size_t{static_cast<uint8_t>(msg[1])} << 16 | size_t{static_cast<uint8_t>(msg[2])} << 8 |
                   static_cast<uint8_t>(msg[3]);
      return msg.size() >= 4 + len;
    };
    while (!whole()) {
      if (!need(at + 5) || in[at] != 22) break;
      size_t len = static_cast<uint8_t>(in[at + 3]) << 8 | static_cast<uint8_t>(in[at + 4]);
      if (!need(at + 5 + len)) break;
      msg += in.substr(at + 5, len);
      at += 5 + len;
    }
    ::close(c);
    return msg;
  }

 private:
  int fd_ = -1, port_ = 0;
};

// The compared fields of a hello, GREASE values folded into one.
struct Fields {
  std::map<std::string, Codes> lists;  // in the order sent
  std::vector<std::string> alpn;
};

Codes fold(Codes v) {
  for (auto& x : v)
    if (IsGREASE(x)) x = G;
  return v;
}

Fields fieldsOf(const ClientHello& h, bool extensionOrder) {
  Fields f;
  f.lists["cipher suites"] = fold(h.cipherSuites);
  f.lists["supported groups"] = fold(h.SupportedGroups());
  f.lists["key shares"] = fold(h.KeyShareGroups());
  f.lists["signature algorithms"] = fold(h.SignatureAlgorithms());
  f.lists["supported versions"] = fold(h.SupportedVersions());
  Codes exts;
  for (const auto& e : h.extensions) exts.push_back(e.type);
  exts = fold(exts);
  if (!extensionOrder) {
    // A shuffling browser: the set alone is compared.
    std::sort(exts.begin(), exts.end());
    exts.erase(std::unique(exts.begin(), exts.end()), exts.end());
  }
  f.lists["extensions"] = exts;
  f.alpn = h.ALPN();
  return f;
}

std::map<uint16_t, size_t> shareSizes(const ClientHello& h) {
  std::map<uint16_t, size_t> out;
  const Extension* e = h.Find(ext::kKeyShare);
  if (!e) return out;
  std::string_view d = e->data;
  for (size_t at = 2; at + 4 <= d.size();) {
    auto g = static_cast<uint16_t>(static_cast<uint8_t>(d[at]) << 8 | static_cast<uint8_t>(d[at + 1]));
    size_t n = static_cast<uint8_t>(d[at + 2]) << 8 | static_cast<uint8_t>(d[at + 3]);
    if (!IsGREASE(g)) out[g] = n;
    at += 4 + n;
  }
  return out;
}

// What the installed browser sends beyond the template's version (onlyBrowser) or no longer sends (onlyTemplate).
struct Gap {
  std::string field;
  Codes onlyBrowser, onlyTemplate;
  const char* why;
};

// In hex, as the code points are known.
std::string without(Codes v, const Codes& drop) {
  std::erase_if(v, [&](uint16_t x) { return std::find(drop.begin(), drop.end(), x) != drop.end(); });
  std::string out;
  for (uint16_t x : v)
    out += (out.empty() ? "" : " ") + testing::Hex(std::string{static_cast<char>(x >> 8), static_cast<char>(x)});
  return out;
}

// Each field of the capture equals the template's once the held gaps are taken out on both sides, in order; and
// each held gap is really there, so a list that no longer explains anything fails too.
void compare(const ClientHello& captured, const std::string& fingerprint, bool extensionOrder,
             const std::vector<Gap>& gaps) {
  auto [id, found] = GetFingerprint(fingerprint);
  ASSERT_TRUE(found);
  auto built = BuildHello(id, {"localhost", {}, {}});
  ASSERT_TRUE(built);
  auto ours = ParseClientHello(built->Marshal());
  ASSERT_TRUE(ours);
  Fields b = fieldsOf(captured, extensionOrder), t = fieldsOf(*ours, extensionOrder);
  for (const auto& [field, list] : t.lists) {
    SCOPED_TRACE(field);
    Codes onlyB, onlyT;
    std::string why;
    for (const auto& g : gaps)
      if (g.field == field) onlyB = g.onlyBrowser, onlyT = g.onlyTemplate, why = g.why;
    SCOPED_TRACE(why);
    for (uint16_t x : onlyB) EXPECT_NE(std::find(b.lists[field].begin(), b.lists[field].end(), x), b.lists[field].end())
        << "held as sent by the browser, but not sent: " << std::hex << x;
    for (uint16_t x : onlyT) EXPECT_EQ(std::find(b.lists[field].begin(), b.lists[field].end(), x), b.lists[field].end())
        << "held as no longer sent by the browser, but sent: " << std::hex << x;
    EXPECT_EQ(without(b.lists[field], onlyB), without(list, onlyT));
  }
  EXPECT_EQ(b.alpn, t.alpn);
  // A key share of a group both send has the browser's size (the hybrid one: ML-KEM-768's key, then X25519's).
  auto sizes = shareSizes(captured);
  for (const auto& [group, size] : shareSizes(*ours))
    if (sizes.count(group)) {
      EXPECT_EQ(sizes[group], size) << std::hex << group;
    }
  // Where the browser puts GREASE extensions (first and last, or none), the template does.
  auto ends = [](const ClientHello& h) {
    return std::pair{IsGREASE(h.extensions.front().type), IsGREASE(h.extensions.back().type)};
  };
  EXPECT_EQ(ends(captured), ends(*ours));
}

TEST(Browsers, ChromiumHelloMatchesTheChromeTemplate) {
  auto dir = tempDir("chromium-hello");
  HelloTrap trap;
  Browser br(chromium(dir / "profile", {"--dump-dom"}, "https://localhost:" + std::to_string(trap.Port()) + "/"),
             dir / "out.txt");
  ASSERT_TRUE(br.Started()) << "chromium could not be started (scripts/deps.sh installs it)";
  std::string msg = trap.Take(std::chrono::seconds(90));
  br.Stop();
  ASSERT_FALSE(msg.empty()) << "no hello from chromium: " << readFile(dir / "out.txt.err");
  auto h = ParseClientHello(msg);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->ServerName(), "localhost");
  // The template is Chrome 133's; Debian's chromium is newer.
  compare(*h, "chrome", false,
          {{"signature algorithms", {G, 0x0904, 0x0905, 0x0906}, {},
            "newer Chromium offers the ML-DSA-44/65/87 signatures, behind a GREASE value of their own"},
           {"extensions", {0xca34}, {}, "newer Chromium sends an experimental code point (trust anchor identifiers)"}});
  fs::remove_all(dir);
}

TEST(Browsers, FirefoxHelloMatchesTheFirefoxTemplate) {
  auto dir = tempDir("firefox-hello");
  HelloTrap trap;
  Browser br(firefox(dir / "profile", "https://localhost:" + std::to_string(trap.Port()) + "/"), dir / "out.txt");
  ASSERT_TRUE(br.Started()) << "firefox-esr could not be started (scripts/deps.sh installs it)";
  std::string msg = trap.Take(std::chrono::seconds(90));
  br.Stop();
  ASSERT_FALSE(msg.empty()) << "no hello from firefox-esr: " << readFile(dir / "out.txt.err");
  auto h = ParseClientHello(msg);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->ServerName(), "localhost");
  // The template is Firefox 120's; Debian's firefox-esr is newer. Firefox keeps its extension order.
  compare(*h, "firefox", true,
          {{"cipher suites", {}, {0xc009}, "newer Firefox no longer offers ECDHE-ECDSA-AES128-SHA"},
           {"supported groups", {kX25519MLKEM768}, {}, "newer Firefox offers the hybrid post-quantum group first"},
           {"key shares", {kX25519MLKEM768}, {}, "and sends its share first"},
           {"extensions", {ext::kSCT, ext::kCompressCertificate}, {},
            "newer Firefox asks for certificate timestamps and takes compressed certificates (zlib, brotli, zstd)"}});
  fs::remove_all(dir);
}

struct Fetched {
  std::mutex mu;
  std::vector<Negotiated> negs;
  std::vector<std::string> errors;
};

net::Task<void> serveOne(net::ConnPtr raw, ServerOptions opt, std::shared_ptr<Fetched> out) {
  raw->SetDeadline(net::Clock::now() + std::chrono::seconds(60));
  auto c = Server(raw, std::move(opt));
  if (auto e = co_await c->Handshake()) {
    std::lock_guard lk(out->mu);
    out->errors.push_back(e.Text());
    co_return;
  }
  {
    std::lock_guard lk(out->mu);
    out->negs.push_back(c->Negotiation());
  }
  std::string req;
  std::byte buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    auto r = co_await c->Read(buf);
    if (!r) {
      c->Close();
      co_return;
    }
    req.append(reinterpret_cast<const char*>(buf), *r);
  }
  std::string body = "<html><body><p id=\"m\">served over the engine's own TLS</p></body></html>";
  std::string page = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)co_await c->Write(std::as_bytes(std::span(page.data(), page.size())));
  (void)co_await c->Shutdown();
  c->Close();
}

net::Task<void> acceptAll(net::ListenerPtr l, ServerOptions opt, std::shared_ptr<Fetched> out) {
  for (;;) {
    auto raw = co_await l->Accept();
    if (!raw) co_return;
    boost::asio::co_spawn(runtime::Executor(), serveOne(*raw, opt, out), boost::asio::detached);
  }
}

// The base64 SHA-256 of the certificate's public key, which chromium is told to accept.
std::string spkiHash(const testing::Cert& c) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(c.key, &der);
  unsigned char md[32];
  unsigned mdLen = 0;
  EVP_Digest(der, static_cast<size_t>(n), md, &mdLen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  unsigned char b64[64];
  EVP_EncodeBlock(b64, md, 32);
  return reinterpret_cast<char*>(b64);
}

TEST(Browsers, ChromiumFetchesOverX25519MLKEM768) {
  auto dir = tempDir("chromium-fetch");
  auto cert = testing::SelfSigned("EC");
  auto kp = ca::X509KeyPair(cert->CertPEM(), cert->KeyPEM());
  ASSERT_TRUE(kp);
  ServerOptions so;
  so.certificate = *kp;
  so.alpn = {"http/1.1"};
  so.groups = {kX25519MLKEM768};  // nothing else is taken: the page comes over the hybrid group or not at all
  auto l = net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(l);
  auto out = std::make_shared<Fetched>();
  auto served = boost::asio::co_spawn(runtime::Executor(), acceptAll(*l, so, out), boost::asio::use_future);
  {
    Browser br(chromium(dir / "profile", {"--dump-dom", "--ignore-certificate-errors-spki-list=" + spkiHash(*cert)},
                        "https://localhost:" + std::to_string((*l)->Addr().Port()) + "/"),
               dir / "out.txt");
    ASSERT_TRUE(br.Started());
    EXPECT_TRUE(br.Exited(std::chrono::seconds(120))) << "chromium did not finish";
  }
  (*l)->Close();
  served.get();
  std::string dom = readFile(dir / "out.txt");
  EXPECT_NE(dom.find("served over the engine's own TLS"), std::string::npos)
      << dom << "\n" << readFile(dir / "out.txt.err");
  std::lock_guard lk(out->mu);
  ASSERT_FALSE(out->negs.empty()) << (out->errors.empty() ? "" : out->errors.front());
  for (const auto& n : out->negs) {
    EXPECT_EQ(n.group, kX25519MLKEM768);
    EXPECT_FALSE(n.helloRetry);
    EXPECT_EQ(n.version, 0x0304);
    EXPECT_EQ(n.alpn, "http/1.1");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvel::tls::browsers
