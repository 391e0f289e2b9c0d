// Against ngtcp2's example peers (Debian's ngtcp2-client and ngtcp2-server): our client GETs a file from
// gtlsserver and gtlsclient GETs one from our server, over HTTP/3 framing with static-table QPACK only; the
// peer's stream limit and a datagram to a peer without the extension.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "korvel/common/net/socket.h"
#include "korvel/transport/quic/quic.h"
#include "korvel/transport/tuic/common/quic.h"
#include "tests/korvel/transport/quic/link.h"
#include "tests/korvel/transport/vmess/pool_shutdown.h"
#include "tests/support/await.h"
#include "tests/support/peer_process.h"

namespace korvel::quic {
namespace {

using testsupport::await;
using namespace std::chrono_literals;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/quic_interop_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
  std::string Write(const std::string& name, const std::string& data) const {
    std::string p = path + "/" + name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
};

std::string sha(std::string_view b) {
  uint8_t d[32];
  SHA256(reinterpret_cast<const uint8_t*>(b.data()), b.size(), d);
  return std::string(reinterpret_cast<char*>(d), 32);
}

std::string randomBody(size_t n) {
  std::string s(n, '\0');
  std::mt19937 r(11);
  for (auto& c : s) c = char(r());
  return s;
}

void appendString(Bytes& out, std::string_view v) {
  out.push_back(uint8_t(v.size()));  // H=0, lengths below 127 here
  out.insert(out.end(), v.begin(), v.end());
}

void appendFrame(Bytes& out, uint64_t type, const Bytes& payload) {
  AppendVarint(out, type);
  AppendVarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

Task<Error> writeAll(Stream& s, const Bytes& b) {
  auto r = co_await s.Write(std::as_bytes(std::span(b)));
  co_return r ? Error() : r.error();
}

Task<Result<Bytes>> readAll(StreamPtr s) {
  Bytes out;
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto r = co_await s->Read(buf);
    if (!r) {
      if (r.error().Is(ErrEOF())) co_return out;
      co_return Fail(r.error());
    }
    auto* p = reinterpret_cast<uint8_t*>(buf.data());
    out.insert(out.end(), p, p + *r);
  }
}

// The body of a response's DATA frames; fails without a HEADERS frame carrying :status 200.
Result<std::string> h3Body(const Bytes& b) {
  size_t off = 0;
  std::string body;
  bool ok = false;
  while (off < b.size()) {
    auto type = ReadVarint(b, off);
    auto len = type ? ReadVarint(b, off) : std::nullopt;
    if (!len || *len > b.size() - off) return Fail("truncated HTTP/3 frame");
    View p = View(b).subspan(off, *len);
    off += *len;
    if (*type == 0x01) ok = ok || std::find(p.begin(), p.end(), 0xd9) != p.end();  // static :status 200
    if (*type == 0x00) body.append(p.begin(), p.end());
  }
  if (!ok) return Fail("no :status 200");
  return body;
}

struct H3Client {
  QuicConnPtr conn;
  StreamPtr control;
  Error Start() {
    auto c = conn->OpenUniStream();
    if (!c) return c.error();
    control = *c;
    // Control stream with empty SETTINGS; it stays open for the connection's life.
    Bytes b{0x00};
    appendFrame(b, 0x04, {});
    return await(writeAll(*control, b));
  }
  Task<Result<std::string>> Get(StreamPtr s, std::string path) {
    Bytes fields{0x00, 0x00, 0xd1, 0xd7};  // no dynamic table; :method GET, :scheme https
    fields.push_back(0x51);                // :path, literal value
    appendString(fields, path);
    fields.push_back(0x50);  // :authority, literal value
    appendString(fields, "localhost");
    Bytes req;
    appendFrame(req, 0x01, fields);
    if (auto e = co_await writeAll(*s, req)) co_return Fail(e);
    s->CloseWrite();
    auto resp = co_await readAll(s);
    if (!resp) co_return Fail(resp.error());
    co_return h3Body(*resp);
  }
};

int waitExit(pid_t pid, std::chrono::seconds limit) {
  int st = 0;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::this_thread::sleep_for(20ms);
  }
  return -2;
}

struct NgServer {
  TempDir dir;
  testsupport::PeerProcess proc;
  int port = testsupport::FreePort(SOCK_DGRAM);
  NgServer(const std::string& blob, std::vector<std::string> extra = {}) {
    mkdir((dir.path + "/htdocs").c_str(), 0755);
    dir.Write("htdocs/blob", blob);
    auto& c = testlink::cert();
    std::vector<std::string> argv = {"gtlsserver", "-q", "-d", dir.path + "/htdocs"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(port), dir.Write("key.pem", c.KeyPEM()),
                             dir.Write("cert.pem", c.CertPEM())});
    EXPECT_TRUE(proc.Start(argv));
    std::this_thread::sleep_for(300ms);
  }
  Result<QuicConnPtr> Dial(Config cfg = {}) {
    auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
    if (!pc) return Fail(pc.error());
    ClientTLS t;
    t.config = testlink::Trusting(testlink::cert());
    t.alpn = {"h3"};
    return await(QuicConn::Dial(*pc, HostPort(*IP::Parse("127.0.0.1"), uint16_t(port)), t, cfg));
  }
};

bool havePeers() { return std::system("command -v gtlsserver >/dev/null && command -v gtlsclient >/dev/null") == 0; }

TEST(QuicInterop, OwnClientGetsFromGtlsserver) {
  if (!havePeers()) GTEST_SKIP() << "ngtcp2-client / ngtcp2-server not installed";
  std::string blob = randomBody(16 * 1024 * 1024);
  NgServer srv(blob);
  Config dg;
  dg.enableDatagrams = true;
  auto c = srv.Dial(dg);
  ASSERT_TRUE(c) << c.error().Text();
  H3Client h{*c, nullptr};
  ASSERT_FALSE(h.Start());
  auto s = (*c)->OpenStream();
  ASSERT_TRUE(s);
  auto body = await(h.Get(*s, "/blob"));
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(body->size(), blob.size());
  EXPECT_TRUE(sha(*body) == sha(blob));
  // gtlsserver takes no datagrams: the send fails and says why.
  Error e = (*c)->SendDatagram(Bytes{1, 2, 3});
  EXPECT_TRUE(e.Is(ErrDatagramsDisabled())) << e.Text();
  EXPECT_NE(e.Text().find("by the peer"), std::string::npos);
  (*c)->CloseWithError(0x100, "");  // H3_NO_ERROR
  await((*c)->Done());
}

TEST(QuicInterop, RetryFromGtlsserverIsFollowed) {
  if (!havePeers()) GTEST_SKIP() << "ngtcp2-client / ngtcp2-server not installed";
  // -V: the server validates the address with a Retry first; the client checks its tag and the
  // retry_source_connection_id the server then sends.
  NgServer srv(randomBody(5000), {"-V"});
  auto c = srv.Dial();
  ASSERT_TRUE(c) << c.error().Text();
  H3Client h{*c, nullptr};
  ASSERT_FALSE(h.Start());
  auto s = (*c)->OpenStream();
  ASSERT_TRUE(s);
  auto body = await(h.Get(*s, "/blob"));
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(body->size(), 5000u);
  (*c)->CloseWithError(0x100, "");
  await((*c)->Done());
}

TEST(QuicInterop, PeerStreamLimitFailsOpenAndWaitingOpenGoesOn) {
  if (!havePeers()) GTEST_SKIP() << "ngtcp2-client / ngtcp2-server not installed";
  NgServer srv(randomBody(1000), {"--max-streams-bidi=2"});
  auto c = srv.Dial();
  ASSERT_TRUE(c) << c.error().Text();
  H3Client h{*c, nullptr};
  ASSERT_FALSE(h.Start());
  auto a = (*c)->OpenStream();
  auto b = (*c)->OpenStream();
  ASSERT_TRUE(a && b);
  auto third = (*c)->OpenStream();
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().Is(ErrStreamLimit()));
  auto waiting = testsupport::start((*c)->OpenStreamSync());
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  auto body = await(h.Get(*a, "/blob"));
  ASSERT_TRUE(body) << body.error().Text();
  (*a)->Close();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto opened = waiting.get();
  ASSERT_TRUE(opened) << opened.error().Text();
  auto again = await(h.Get(*opened, "/blob"));
  EXPECT_TRUE(again && *again == *body);
  (*c)->CloseWithError(0x100, "");
  await((*c)->Done());
}

// Our server: answers every request stream with the blob, whatever the path.
Task<void> serveH3(QuicConnPtr c, std::string blob) {
  auto ctl = c->OpenUniStream();
  if (!ctl) co_return;
  Bytes settings{0x00};
  appendFrame(settings, 0x04, {});
  co_await writeAll(**ctl, settings);
  for (;;) {
    auto s = co_await c->AcceptStream();
    if (!s) break;
    auto req = co_await readAll(*s);
    if (!req) continue;
    Bytes resp;
    appendFrame(resp, 0x01, Bytes{0x00, 0x00, 0xd9});
    AppendVarint(resp, 0x00);
    AppendVarint(resp, blob.size());
    resp.insert(resp.end(), blob.begin(), blob.end());
    co_await writeAll(**s, resp);
    (*s)->CloseWrite();
  }
}

Task<void> drainUni(QuicConnPtr c) {
  for (;;) {
    auto s = co_await c->AcceptUniStream();
    if (!s) co_return;
    runtime::Spawn([](StreamPtr st) -> Task<void> { co_await readAll(st); }(*s));
  }
}

TEST(QuicInterop, GtlsclientGetsFromOwnServer) {
  if (!havePeers()) GTEST_SKIP() << "ngtcp2-client / ngtcp2-server not installed";
  struct Case {
    const char* name;
    size_t size;
    std::vector<std::string> extra;
  } cases[] = {
      {"16 MiB", 16 * 1024 * 1024, {}},
      {"4 MiB under 10% loss both ways", 4 * 1024 * 1024, {"-t", "0.1", "-r", "0.1"}},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string blob = randomBody(k.size);
    auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
    ASSERT_TRUE(pc);
    tls::ServerOptions so;
    so.certificate = testlink::PairOf(testlink::cert());
    so.alpn = {"h3"};
    auto l = Listener::Listen(*pc, so, {});
    ASSERT_TRUE(l);
    auto accepted = testsupport::start((*l)->Accept());
    TempDir dir;
    std::vector<std::string> argv = {"gtlsclient", "-q", "--exit-on-all-streams-close", "--handshake-timeout=120s",
                                     "--download=" + dir.path};
    argv.insert(argv.end(), k.extra.begin(), k.extra.end());
    int port = (*l)->Addr().Port();
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(port), "https://127.0.0.1:" + std::to_string(port) + "/blob"});
    testsupport::PeerProcess client(argv);
    // Under 10% loss both ways the handshake waits out several probe time-outs, longer on a loaded machine.
    ASSERT_EQ(accepted.wait_for(120s), std::future_status::ready);
    auto conn = accepted.get();
    ASSERT_TRUE(conn) << conn.error().Text();
    runtime::Spawn(serveH3(*conn, blob));
    runtime::Spawn(drainUni(*conn));
    EXPECT_EQ(waitExit(client.Pid(), std::chrono::seconds(240)), 0);
    std::ifstream f(dir.path + "/blob", std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.size(), blob.size());
    EXPECT_TRUE(sha(got) == sha(blob));
    (*l)->Close();
    for (int i = 0; i < 400 && (*l)->Live() > 0; ++i) std::this_thread::sleep_for(10ms);
  }
}

// Swaps the connection's controller through the kernel's names every 20 ms until done is ready; the swaps made.
template <class F>
int swapUntil(const QuicConnPtr& c, F& done) {
  const char* names[] = {"bbr", "bbr_kalvo_v1", "cubic", "new_reno", "bbr_kalvo_v2"};
  int n = 0;
  while (done.wait_for(20ms) != std::future_status::ready) {
    tuic::common::SetCongestionController(c, names[n % 5], 0, n % 2 ? "conservative" : "");
    ++n;
  }
  return n;
}

TEST(QuicInterop, ControllerSwapsMidDownloadKeepTheBodyIntact) {
  if (!havePeers()) GTEST_SKIP() << "ngtcp2-client / ngtcp2-server not installed";
  std::string blob = randomBody(8 * 1024 * 1024);
  {
    SCOPED_TRACE("own client from gtlsserver");
    NgServer srv(blob);
    auto c = srv.Dial();
    ASSERT_TRUE(c) << c.error().Text();
    H3Client h{*c, nullptr};
    ASSERT_FALSE(h.Start());
    auto s = (*c)->OpenStream();
    ASSERT_TRUE(s);
    auto body = testsupport::start(h.Get(*s, "/blob"));
    int swaps = swapUntil(*c, body);
    auto got = body.get();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_GE(swaps, 2);
    EXPECT_TRUE(sha(*got) == sha(blob));
    (*c)->CloseWithError(0x100, "");
    await((*c)->Done());
  }
  {
    SCOPED_TRACE("gtlsclient from own server, the sender swapping");
    auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
    ASSERT_TRUE(pc);
    tls::ServerOptions so;
    so.certificate = testlink::PairOf(testlink::cert());
    so.alpn = {"h3"};
    auto l = Listener::Listen(*pc, so, {});
    ASSERT_TRUE(l);
    auto accepted = testsupport::start((*l)->Accept());
    TempDir dir;
    int port = (*l)->Addr().Port();
    testsupport::PeerProcess client({"gtlsclient", "-q", "--exit-on-all-streams-close", "--handshake-timeout=120s",
                                     "--download=" + dir.path,
                                     "127.0.0.1", std::to_string(port),
                                     "https://127.0.0.1:" + std::to_string(port) + "/blob"});
    ASSERT_EQ(accepted.wait_for(120s), std::future_status::ready);
    auto conn = accepted.get();
    ASSERT_TRUE(conn) << conn.error().Text();
    runtime::Spawn(serveH3(*conn, blob));
    runtime::Spawn(drainUni(*conn));
    auto exited = std::async(std::launch::async, [&] { return waitExit(client.Pid(), std::chrono::seconds(240)); });
    int swaps = swapUntil(*conn, exited);
    EXPECT_EQ(exited.get(), 0);
    EXPECT_GE(swaps, 2);
    std::ifstream f(dir.path + "/blob", std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.size(), blob.size());
    EXPECT_TRUE(got == blob);
    (*l)->Close();
  }
}

}  // namespace
}  // namespace korvel::quic
