// The wrapper's own client through its own front to a real `openssl s_server -www`, each version, echoing data
// behind the switch; what a prober and a client with the wrong password get; the tag arithmetic on known values.
#include <gtest/gtest.h>

#include <filesystem>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/listener.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/tls/uconn.h"
#include "korvel/transport/shadowtls/shadowtls.h"
#include "tests/korvel/common/net/sync.h"
#include "tests/support/peer_process.h"
#include "tests/support/test_certs.h"

namespace korvel::shadowtls {
namespace {

using testing::Bytes;
using testing::Sync;

// The loop variable is unsigned because a negative char would index before the table: byte 0xd5
// gives d[13] and d[5], "d5".
std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string o;
  for (unsigned char c : s) o += {d[c >> 4], d[c & 15]};
  return o;
}

// The input is the 32 bytes 0x00 to 0x1f, and KeyXor has to return 32 bytes for it, 64 hex digits.
TEST(ShadowTLSWire, KnownValues) {
  std::string sr;
  for (int i = 0; i < 32; ++i) sr += static_cast<char>(i);
  EXPECT_EQ(hex(wire::KeyXor("password", sr)), "426271d2097f02e5ade89b0fb4abfd0facbeb0e4b51e7a9a582135e222478d74");
  wire::Hmac h("password");
  // An HMAC depends on the joined input and not on how it is split, but the order of the updates
  // counts. Tag(4) yields four bytes, eight hex digits.
  h.Update(sr + "C");
  h.Update("hello");
  EXPECT_EQ(hex(h.Tag(4)), "d58fe0d3");
}

TEST(ShadowTLSWire, MarkedHelloChecksOnlyWithItsPassword) {
  auto h = tls::BuildHello(tls::GetFingerprint("chrome").first, {"example.com", {}, {}});
  ASSERT_TRUE(h);
  // Marking has to come before Marshal, or the bytes would not carry the mark.
  wire::MarkSessionID(*h, "secret");
  std::string msg = h->Marshal();
  // Puts the five-byte record header in front: handshake type, version, big-endian length. A
  // message of 517 bytes (0x0205) gets the length bytes 02 05.
  std::string rec = std::string("\x16\x03\x01", 3) + static_cast<char>(msg.size() >> 8) +
                    static_cast<char>(msg.size() & 0xff) + msg;
  EXPECT_TRUE(wire::CheckClientHello(rec, "secret"));
  EXPECT_FALSE(wire::CheckClientHello(rec, "other"));
  EXPECT_EQ(wire::ServerNameOf(rec), "example.com");
  // The random starts at 5 (record header) + 4 (handshake header) + 2 (version) = 11 and ends at
  // 42, so index 20 lies inside it.
  rec[20] ^= 1;  // the random is covered too
  EXPECT_FALSE(wire::CheckClientHello(rec, "secret"));
}

// Runs one `openssl s_server -www` with a certificate and directory of its own for as long as the
// object lives. The constructor waits for the port; callers have to check Ready() before they use
// Addr().
class SServer {
 public:
  explicit SServer(std::vector<std::string> extra) {
    // The process id keeps parallel test processes apart, and the counter keeps apart two servers
    // alive in the same test, which would otherwise overwrite each other's key.
    dir_ = std::filesystem::temp_directory_path() / ("shadowtls-" + std::to_string(getpid()) + "-" + std::to_string(++n_));
    std::filesystem::create_directories(dir_);
    auto c = testsupport::MakeCert("localhost", nullptr, false, -1, 30, "DNS:localhost");
    testsupport::WriteFile(dir_ / "c.pem", c.CertPEM());
    testsupport::WriteFile(dir_ / "k.pem", c.KeyPEM());
    port_ = testsupport::lowFreePort();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
                                     (dir_ / "c.pem").string(), "-key", (dir_ / "k.pem").string(), "-www", "-quiet"};
    // Extra arguments such as -tls1_2 go after the common ones.
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_.Start(argv);
    ready_ = testsupport::WaitListening("127.0.0.1", port_);
  }
  // The body runs before the members are destroyed, so the files vanish while proc_ still exists;
  // s_server reads its certificate and key at startup and does not need them any more.
  ~SServer() { std::filesystem::remove_all(dir_); }
  bool Ready() const { return ready_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static inline int n_ = 0;
  std::filesystem::path dir_;
  testsupport::PeerProcess proc_;
  int port_ = 0;
  bool ready_ = false;
};

// The front: each connection that switches is echoed back.
class Front {
 public:
  // Replaces whatever Dial the caller's configuration had with a plain TCP dial, so a handshake
  // server is reached directly.
  explicit Front(ServerConfig cfg) : cfg_(std::make_shared<ServerConfig>(std::move(cfg))) {
    cfg_->Dial = [](ContextPtr, std::string dest) -> net::Task<Result<net::ConnPtr>> {
      auto hp = HostPort::Parse(dest);
      if (!hp) co_return Fail(Error("bad address"));
      co_return co_await net::DialTCP(*hp);
    };
    l_ = net::ListenTCP(*HostPort::Parse("127.0.0.1:0")).value();
    // The loop gets its own references to the listener and the configuration and never touches the
    // Front, so it may outlive it.
    runtime::Spawn(loop(l_, cfg_));
  }
  // Ends the accept loop, which returns on the first error from Accept. Connections already being
  // served go on with their own copy of the configuration pointer.
  ~Front() { l_->Close(); }
  HostPort Addr() const { return l_->Addr(); }

 private:
  // Only a connection for which ServerHandshake returns a result is echoed. Relaying a prober to
  // the handshake server therefore has to happen inside ServerHandshake, as nothing here does it.
  static net::Task<void> serve(net::ConnPtr c, std::shared_ptr<ServerConfig> cfg) {
    auto a = co_await ServerHandshake(Context::Background(), c, *cfg);
    if (!a) co_return;
    std::vector<std::byte> buf(16384);
    for (;;) {
      auto n = co_await a->Conn->Read(buf);
      // WriteFull returns an error that is true on failure, so the loop ends on a failed read, on
      // the end of the stream and on a failed write.
      if (!n || co_await net::WriteFull(*a->Conn, std::span(buf.data(), *n))) break;
    }
    a->Conn->Close();
  }
  static net::Task<void> loop(net::ListenerPtr l, std::shared_ptr<ServerConfig> cfg) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      // Each connection runs in a task of its own, so a slow handshake does not hold up the next
      // accept.
      runtime::Spawn(serve(*c, cfg));
    }
  }
  std::shared_ptr<ServerConfig> cfg_;
  net::ListenerPtr l_;
};

// Early exits fill in err alone and leave echoed false, so a test can tell a refused handshake
// from data that came back changed.
struct Outcome {
  Error err;
  bool echoed = false;
};

// The client's socket, keeping what went each way.
class Recording final : public net::Conn {
 public:
  explicit Recording(net::ConnPtr c) : c_(std::move(c)) {}
  // Keeps just the n bytes that arrived; a failed read adds nothing.
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override {
    auto n = co_await c_->Read(b);
    if (n) in.append(reinterpret_cast<const char*>(b.data()), *n);
    co_return n;
  }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // Recorded before the write is tried, so out holds the whole span even if the socket takes
    // less or fails.
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return co_await c_->Write(b);
  }
  Error Close() override { return c_->Close(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  // in is what the server sent and out what the client sent, both as they were on the wire, with
  // the tags still in them.
  std::string in, out;

 private:
  net::ConnPtr c_;
};

// Dials the front, runs the client handshake, sends a pattern and reads until as many bytes have
// come back. With rec it also hands the caller the recorded socket.
Outcome echo(HostPort front, ShadowTLSOption opt, bool strict = false, std::shared_ptr<Recording>* rec = nullptr) {
  // The lambda captures nothing and takes everything as parameters, because parameters are kept in
  // the coroutine's frame while captures stay in the lambda object, which may be gone when the
  // coroutine resumes.
  return Sync([](HostPort front, ShadowTLSOption opt, bool strict, std::shared_ptr<Recording>* rec)
                  -> net::Task<Outcome> {
    Outcome o;
    auto dialed = co_await net::DialTCP(front);
    if (!dialed) co_return Outcome{dialed.error()};
    Result<net::ConnPtr> raw = *dialed;
    // Wrapped before the handshake, so the recording starts with the ClientHello.
    if (rec) {
      *rec = std::make_shared<Recording>(*dialed);
      raw = *rec;
    }
    (*raw)->SetDeadline(net::Clock::now() + std::chrono::seconds(30));
    auto cfg = std::make_shared<ca::TLSConfig>();
    cfg->InsecureSkipVerify = true;
    cfg->NextProtos = opt.ALPN;
    // Captures by copy, so the factory stays valid after it is moved into ClientHandshake.
    SessionFactory factory = [opt, cfg] { return MakeSession(opt, cfg); };
    auto c = co_await ClientHandshake(*raw, opt.Version, opt.Password, strict, std::move(factory));
    if (!c) {
      (*raw)->Close();
      co_return Outcome{c.error()};
    }
    // At no more than 16384 bytes a TLS record this takes at least 19 records, which exercises the
    // framing in both directions.
    std::string data(300000, '\0');
    // i * 7 alone would repeat every 256 bytes; i / 251 shifts it, so swapped or lost blocks show.
    // For i = 0 the byte is 0, for i = 256 it is 1792 + 1, which truncates to 1.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    if (auto w = co_await (*c)->Write(Bytes(data)); !w) co_return Outcome{w.error()};
    std::string back;
    std::vector<std::byte> buf(65536);
    // Counts bytes because the front keeps the connection open after the echo, so no end of stream
    // would come.
    while (back.size() < data.size()) {
      auto n = co_await (*c)->Read(buf);
      if (!n) {
        o.err = n.error();
        break;
      }
      back.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    o.echoed = back == data;
    (*c)->Close();
    co_return o;
  }(front, std::move(opt), strict, rec));
}

TEST(ShadowTLS, OwnClientThroughOwnFrontEachVersion) {
  SServer tls13({}), tls12({"-tls1_2"});
  ASSERT_TRUE(tls13.Ready() && tls12.Ready());
  // Covers clients with and without a fingerprint, and strict mode where version 3 has it.
  struct Case {
    int version;
    const char* fingerprint;
    bool strict;
    std::vector<std::string> alpn;
  } cases[] = {{1, "chrome", false, {}},
               {2, "", false, {"h2", "http/1.1"}},
               {2, "firefox", false, {"h2", "http/1.1"}},
               {3, "", false, {"h2", "http/1.1"}},
               {3, "chrome", true, {"http/1.1"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + c.fingerprint);
    ServerConfig cfg;
    cfg.Version = c.version;
    cfg.Password = "main";
    cfg.Users = {{"u1", "pw-of-u1"}};
    cfg.StrictMode = c.strict;
    // Version 1 is paired with the TLS 1.2 server and gets no password; the others log in as user
    // u1, not with the main password.
    cfg.Handshake = c.version == 1 ? tls12.Addr() : tls13.Addr();
    Front front(cfg);
    ShadowTLSOption opt;
    opt.Version = c.version;
    opt.Password = c.version == 1 ? "" : "pw-of-u1";
    opt.Host = "localhost";
    opt.ClientFingerprint = c.fingerprint;
    opt.ALPN = c.alpn;
    opt.SkipCertVerify = true;
    // c.strict reaches the front only; the client runs with echo's default, which is lax.
    auto o = echo(front.Addr(), opt);
    EXPECT_FALSE(o.err) << o.err.Text();
    EXPECT_TRUE(o.echoed);
  }
}

// The bytes on the wire, read by a checker that knows only the protocol.
TEST(ShadowTLS, CapturedExchangeCarriesTheTags) {
  SServer tls13({});
  ASSERT_TRUE(tls13.Ready());
  const auto dir = std::filesystem::temp_directory_path() / ("shadowtls-capture-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    ServerConfig cfg;
    cfg.Version = version;
    cfg.Password = "main";
    cfg.Handshake = tls13.Addr();
    Front front(cfg);
    // The fields are filled by position, so a change to their order in ShadowTLSOption has to be
    // followed here and in the tests below.
    ShadowTLSOption opt{"main", "localhost", "", "", "", "chrome", true, version, {"h2", "http/1.1"}};
    std::shared_ptr<Recording> rec;
    auto o = echo(front.Addr(), opt, false, &rec);
    ASSERT_TRUE(o.echoed) << o.err.Text();
    testsupport::WriteFile((dir / "c2s").string(), rec->out);
    testsupport::WriteFile((dir / "s2c").string(), rec->in);
    // The script gets the version, the password and the two captures, and reports by its exit
    // status whether the tags fit.
    std::string cmd = std::string("python3 ") + TARVOLEN_SOURCE_DIR + "/tests/support/shadowtls_check.py " +
                      std::to_string(version) + " main " + (dir / "c2s").string() + " " + (dir / "s2c").string();
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // A wrong password must not pass the same bytes.
    std::string wrong = cmd;
    // Searching for the word with its spaces, six characters in all, hits the password argument
    // and not part of a path.
    wrong.replace(wrong.find(" main "), 6, " other ");
    EXPECT_NE(std::system((wrong + " >/dev/null").c_str()), 0);
  }
  std::filesystem::remove_all(dir);
}

// TLS 1.2 handshake servers: the lax mode carries data, the strict front never switches and the strict client
// refuses.
TEST(ShadowTLS, StrictModeOverTLS12) {
  SServer tls12({"-tls1_2"});
  ASSERT_TRUE(tls12.Ready());
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict);
    ServerConfig cfg;
    cfg.Version = 3;
    cfg.Password = "main";
    cfg.StrictMode = strict;
    cfg.Handshake = tls12.Addr();
    Front front(cfg);
    ShadowTLSOption opt{"main", "localhost", "", "", "", "", true, 3, {"http/1.1"}};
    // Here both sides get the same mode, unlike in the test of all versions.
    auto o = echo(front.Addr(), opt, strict);
    EXPECT_EQ(o.echoed, !strict) << o.err.Text();
    if (strict) {
      EXPECT_EQ(o.err.Text(), "shadowtls: the handshake server did not negotiate TLS 1.3");
    }
    // A lax client still reaches nothing through a strict front.
    if (strict) {
      // Uses the same front again, which shows that the server's setting alone is enough to refuse
      // TLS 1.2.
      auto lax = echo(front.Addr(), opt, false);
      EXPECT_FALSE(lax.echoed);
    }
  }
}

TEST(ShadowTLS, WrongPasswordSeesOnlyTheHandshakeServer) {
  SServer tls13({});
  ASSERT_TRUE(tls13.Ready());
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    ServerConfig cfg;
    cfg.Version = version;
    cfg.Password = "main";
    cfg.Handshake = tls13.Addr();
    Front front(cfg);
    ShadowTLSOption opt{"wrong", "localhost", "", "", "", "", true, version, {"http/1.1"}};
    auto o = echo(front.Addr(), opt);
    EXPECT_FALSE(o.echoed);
    EXPECT_TRUE(o.err);
    // Version 2 only has to fail with some error; for version 3 the client must name the cause
    // itself.
    if (version == 3) {
      EXPECT_EQ(o.err.Text(), "shadowtls: the server could not be authenticated");
    }
  }
}

// The client here is an ordinary TLS client with no shadow-tls code, so the page can only come
// from the handshake server behind the front.
TEST(ShadowTLS, ProberGetsTheRealPage) {
  SServer tls13({});
  ASSERT_TRUE(tls13.Ready());
  ServerConfig cfg;
  cfg.Version = 3;
  cfg.Password = "main";
  cfg.Handshake = tls13.Addr();
  Front front(cfg);
  std::string page = Sync([](HostPort front) -> net::Task<std::string> {
    auto raw = co_await net::DialTCP(front);
    // Errors are returned as the page text, so the failed expectation at the end prints the cause.
    if (!raw) co_return raw.error().Text();
    (*raw)->SetDeadline(net::Clock::now() + std::chrono::seconds(30));
    auto cfg = std::make_shared<ca::TLSConfig>();
    cfg->InsecureSkipVerify = true;
    auto u = tls::UClient(*raw, cfg, tls::GetFingerprint("chrome").first, "localhost");
    if (!u) co_return u.error().Text();
    if (auto e = co_await (*u)->Handshake()) co_return e.Text();
    // With HTTP/1.0 the server closes after its reply, which ends the read loop below.
    std::string req = "GET / HTTP/1.0\r\n\r\n";
    (void)co_await (*u)->Write(Bytes(req));
    std::string body;
    std::vector<std::byte> buf(4096);
    for (;;) {
      auto n = co_await (*u)->Read(buf);
      if (!n) break;
      body.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return body;
  }(front.Addr()));
  // The -www status page repeats the server's command line, which is where "s_server" comes from.
  EXPECT_NE(page.find("s_server"), std::string::npos) << page.substr(0, 200);
}

}  // namespace
}  // namespace korvel::shadowtls
