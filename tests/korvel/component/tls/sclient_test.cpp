// `openssl s_client -tls1_3` to the own server over 127.0.0.1 (RSA, P-256 and Ed25519 certificates): the page is
// served, the saved session resumes (-sess_out, -sess_in) with its request sent as early data (-early_data), and
// the exporters of both sides are equal.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/tls/server_conn.h"
#include "korvel/component/tls/uconn.h"
#include "openssl_peer.h"
#include "tests/korvel/common/net/sync.h"
#include "tests/support/test_certs.h"

namespace korvel::tls {
namespace {

// What one served connection leaves behind, carried back through the coroutine's future so that
// the test body does the asserting. neg and exporter are filled as soon as the handshake is over,
// so they hold even when the client then closes without a request; err stays empty in that case.
struct Served {
  Error err;
  Negotiated neg;
  std::string request, exporter;
};

// Serves a single connection from accept to close and reports errors in the result instead of
// asserting. opt comes by value, but its tickets member is a shared pointer, so copies given to
// later calls still use the same ticket keys. That is what lets one call resume a session that an
// earlier call issued.
net::Task<Served> serveOne(net::ListenerPtr l, ServerOptions opt) {
  Served out;
  auto raw = co_await l->Accept();
  if (!raw) {
    out.err = raw.error();
    co_return out;
  }
  (*raw)->SetDeadline(net::Clock::now() + std::chrono::seconds(20));
  auto c = Server(*raw, std::move(opt));
  if (auto e = co_await c->Handshake()) {
    out.err = e;
    co_return out;
  }
  std::byte buf[4096];
  out.neg = c->Negotiation();
  // The label and the length of 20 bytes must match the client's command line, or the two
  // exporters can't be equal. Hex makes 40 digits of them.
  out.exporter = testing::Hex(*c->ExportKeyingMaterial("EXPORTER-engine", "", 20));
  // A request may arrive in pieces, so the search runs over all that has been gathered, and a
  // blank line split between two reads is still found. Early data is read through the same loop as
  // ordinary data.
  while (out.request.find("\r\n\r\n") == std::string::npos) {
    auto r = co_await c->Read(buf);
    if (!r) {
      // A client that only takes its ticket closes without a request.
      if (r.error() != ErrEOF() || !out.request.empty()) out.err = r.error();
      c->Close();
      co_return out;
    }
    out.request.append(reinterpret_cast<const char*>(buf), *r);
  }
  std::string page = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nserved by the engine\r\n";
  // A failed write is only noted, so the connection is still shut down and closed. The client runs
  // with -ign_eof and doesn't leave at the end of its own input; the server's close is what lets
  // it exit.
  if (auto w = co_await c->Write(std::as_bytes(std::span(page.data(), page.size()))); !w) out.err = w.error();
  co_await c->Shutdown();
  c->Close();
  co_return out;
}

// A file that can't be opened yields an empty string, so a client that wrote nothing shows up as
// failed expectations on the output.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char may hold.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(SClient, PageResumptionEarlyDataExporters) {
  // The process id keeps test processes running at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("tlsengine-sclient-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  testsupport::WriteFile((dir / "req.txt").string(), "GET / HTTP/1.0\r\n\r\n");
  for (const char* kind : {"RSA", "EC", "ED25519"}) {
    SCOPED_TRACE(kind);
    auto cert = testing::SelfSigned(kind);
    testsupport::WriteFile((dir / "ca.pem").string(), cert->CertPEM());
    auto kp = ca::X509KeyPair(cert->CertPEM(), cert->KeyPEM());
    ASSERT_TRUE(kp);
    ServerOptions so;
    so.certificate = *kp;
    // Made once per key kind, outside the rounds, because the ticket issued in round 0 has to be
    // opened with the same keys in round 1.
    so.tickets = std::make_shared<TicketKeys>();
    so.maxEarlyData = 16384;
    // A session left by the previous key kind belongs to other ticket keys, so it must not reach
    // round 1 here. Removing a file that doesn't exist is no error, which covers the first kind.
    std::filesystem::remove(dir / "sess.pem");
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      // Port 0 lets the system choose a free port; the command below takes the real one from
      // Addr().
      auto l = net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
      ASSERT_TRUE(l);
      // The server has to be started first, on the runtime's executor, since std::system blocks
      // this thread until the client exits.
      auto served = boost::asio::co_spawn(runtime::Executor(), serveOne(*l, so), boost::asio::use_future);
      // -verify_return_error turns a certificate problem into a failed handshake where s_client
      // would otherwise go on, and timeout keeps a stuck client from blocking the test.
      std::string cmd = "timeout 20 openssl s_client -tls1_3 -connect " + (*l)->Addr().String() +
                        " -servername localhost -CAfile " + (dir / "ca.pem").string() +
                        " -verify_return_error -keymatexport EXPORTER-engine -keymatexportlen 20 -ign_eof ";
      // Round 0 sends the request from stdin and saves the session. Round 1 sends the same file as
      // early data with nothing on stdin, so a request seen by the server then can only have come
      // as early data.
      if (round == 0)
        cmd += "-sess_out " + (dir / "sess.pem").string() + " < " + (dir / "req.txt").string();
      else
        cmd += "-sess_in " + (dir / "sess.pem").string() + " -early_data " + (dir / "req.txt").string() + " < /dev/null";
      cmd += " > " + (dir / "out.txt").string() + " 2>&1";
      int rc = std::system(cmd.c_str());
      Served s = served.get();
      (*l)->Close();
      std::string out = readFile(dir / "out.txt");
      EXPECT_EQ(rc, 0) << out;
      ASSERT_FALSE(s.err) << s.err.Text() << "\n" << out;
      EXPECT_EQ(s.request, "GET / HTTP/1.0\r\n\r\n");
      EXPECT_NE(out.find("served by the engine"), std::string::npos) << out;
      // s_client prints the keying material in upper case, so the server's hex is raised to match.
      EXPECT_NE(out.find("Keying material: " + upper(s.exporter)), std::string::npos) << out;
      EXPECT_EQ(s.neg.resumed, round == 1);
      EXPECT_EQ(s.neg.earlyData, round == 1);
      // Checked both ways: the line must be there in round 1 and must be missing in round 0, where
      // a full handshake is expected.
      EXPECT_EQ(out.find("Reused, TLSv1.3") != std::string::npos, round == 1) << out;
      if (round == 1) {
        EXPECT_NE(out.find("Early data was accepted"), std::string::npos) << out;
      }
    }
  }
  std::filesystem::remove_all(dir);
}

// Serves two connections strictly one after the other, so element 0 is the client's first
// connection and element 1 its second. Each call gets a copy of opt with the same ticket keys
// behind it.
net::Task<std::vector<Served>> serveTwo(net::ListenerPtr l, ServerOptions opt) {
  std::vector<Served> out;
  out.push_back(co_await serveOne(l, opt));
  out.push_back(co_await serveOne(l, opt));
  co_return out;
}

// gnutls-cli --resume makes both connections in one run: the first takes the ticket, the second sends the
// request as early data.
TEST(GnuTLSCli, ResumptionEarlyDataExporters) {
  auto dir = std::filesystem::temp_directory_path() / ("tlsengine-gnutls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  testsupport::WriteFile((dir / "req.txt").string(), "GET / HTTP/1.0\r\n\r\n");
  for (const char* kind : {"RSA", "EC", "ED25519"}) {
    SCOPED_TRACE(kind);
    auto cert = testing::SelfSigned(kind);
    testsupport::WriteFile((dir / "ca.pem").string(), cert->CertPEM());
    auto kp = ca::X509KeyPair(cert->CertPEM(), cert->KeyPEM());
    ASSERT_TRUE(kp);
    ServerOptions so;
    so.certificate = *kp;
    so.tickets = std::make_shared<TicketKeys>();
    so.maxEarlyData = 16384;
    // One listener serves both connections, because the client reconnects to the same port within
    // its single run.
    auto l = net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
    ASSERT_TRUE(l);
    auto served = boost::asio::co_spawn(runtime::Executor(), serveTwo(*l, so), boost::asio::use_future);
    // The priority string leaves TLS 1.3 as the only version, and --waitresumption holds the first
    // connection open until the ticket has come; without a ticket the second could neither resume
    // nor send early data.
    std::string cmd = "timeout 20 gnutls-cli --port " + std::to_string((*l)->Addr().Port()) +
                      " --x509cafile " + (dir / "ca.pem").string() +
                      " --priority NORMAL:-VERS-ALL:+VERS-TLS1.3 --resume --waitresumption --earlydata " +
                      (dir / "req.txt").string() +
                      " --keymatexport EXPORTER-engine --keymatexportsize 20 127.0.0.1 < /dev/null > " +
                      (dir / "out.txt").string() + " 2>&1";
    int rc = std::system(cmd.c_str());
    auto s = served.get();
    (*l)->Close();
    std::string out = readFile(dir / "out.txt");
    EXPECT_EQ(rc, 0) << out;
    ASSERT_EQ(s.size(), 2u);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      ASSERT_FALSE(s[round].err) << s[round].err.Text() << "\n" << out;
      EXPECT_EQ(s[round].neg.resumed, round == 1);
      EXPECT_EQ(s[round].neg.earlyData, round == 1);
      // Both sides are raised to upper case, so the case of the client's hex doesn't matter. The
      // output covers both connections, and each one's exporter is looked for in it.
      EXPECT_NE(upper(out).find(upper(s[round].exporter)), std::string::npos) << out;
    }
    // Only the second connection is held to a request; the first may close after taking its
    // ticket, which serveOne reports without an error.
    EXPECT_EQ(s[1].request, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_NE(out.find("served by the engine"), std::string::npos) << out;
  }
  std::filesystem::remove_all(dir);
}

struct Got {
  Error err;
  std::string body;
};

// Fetches the page once. err is set only when dialing, setting up the client or the handshake
// fails; what happens afterwards is judged by the body.
net::Task<Got> uclientFetch(uint16_t port, ca::TLSConfigPtr cfg, bool disableSNI) {
  Got g;
  auto raw = co_await net::DialTCP(*HostPort::Parse("127.0.0.1:" + std::to_string(port)));
  if (!raw) {
    g.err = raw.error();
    co_return g;
  }
  (*raw)->SetDeadline(net::Clock::now() + std::chrono::seconds(20));
  auto u = UClient(*raw, cfg, GetFingerprint("chrome").first, "", {}, disableSNI);
  if (!u) {
    g.err = u.error();
    co_return g;
  }
  if (auto e = co_await (*u)->Handshake()) {
    g.err = e;
    co_return g;
  }
  std::string req = "GET / HTTP/1.0\r\n\r\n";
  (void)co_await (*u)->Write(std::as_bytes(std::span(req.data(), req.size())));
  std::byte buf[4096];
  // The response gives no length, so the body runs until a read fails, and the server's close is
  // the normal way for that to happen.
  for (;;) {
    auto r = co_await (*u)->Read(buf);
    if (!r) break;
    g.body.append(reinterpret_cast<const char*>(buf), *r);
  }
  (*u)->Close();
  co_return g;
}

// UClient with SNI off: the own server sees no server_name, and the certificate is still checked for the name.
TEST(UClientToServerConn, NoServerNameWhenDisabled) {
  auto cert = testing::SelfSigned("EC");
  auto kp = ca::X509KeyPair(cert->CertPEM(), cert->KeyPEM());
  ASSERT_TRUE(kp);
  struct Case {
    bool disableSNI;
    const char* name;
    std::string sniSeen;  // "-": no extension
    std::string error;
  };
  // The second case shows that hiding the name doesn't stop the check against it. In the third the
  // certificate doesn't cover the name, and the client must refuse although the server never saw
  // that name.
  for (const Case& k : {Case{false, "localhost", "localhost", ""}, Case{true, "localhost", "-", ""},
                        Case{true, "other.example", "-", "tls: failed to verify certificate: x509: hostname mismatch"}}) {
    SCOPED_TRACE(std::string(k.name) + (k.disableSNI ? " without SNI" : ""));
    // Shared with the callback, which travels inside copies of the options into the server's
    // coroutine. It is read only after served.get(), when that coroutine has ended.
    auto seen = std::make_shared<std::string>();
    ServerOptions so;
    so.certificate = *kp;
    so.onClientHello = [seen](const ClientHello& h) {
      *seen = h.Find(ext::kServerName) ? h.ServerName() : "-";
      return Error();
    };
    auto l = net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
    ASSERT_TRUE(l);
    auto served = boost::asio::co_spawn(runtime::Executor(), serveOne(*l, so), boost::asio::use_future);
    auto cfg = std::make_shared<ca::TLSConfig>();
    cfg->RootCAs = std::make_shared<ca::CertPool>();
    ASSERT_FALSE(cfg->RootCAs->AddDER(cert->DER()));
    cfg->ServerName = k.name;
    Got g = korvel::testing::Sync(uclientFetch((*l)->Addr().Port(), cfg, k.disableSNI));
    Served s = served.get();
    (*l)->Close();
    EXPECT_EQ(*seen, k.sniSeen);
    EXPECT_EQ(g.err ? g.err.Text() : "", k.error);
    if (k.error.empty()) {
      EXPECT_FALSE(s.err) << s.err.Text();
      EXPECT_NE(g.body.find("served by the engine"), std::string::npos);
    } else {
      // The client's alert for a certificate it refuses.
      EXPECT_EQ(s.err.Text(), "tls: remote error: tls: bad certificate");
    }
  }
}

// Sends back what it reads until a read fails, which counts as the normal end; errors from
// accepting, the handshake or a write are returned.
net::Task<Error> echoAll(net::ListenerPtr l, ServerOptions opt) {
  auto raw = co_await l->Accept();
  if (!raw) co_return raw.error();
  (*raw)->SetDeadline(net::Clock::now() + std::chrono::seconds(60));
  auto c = Server(*raw, std::move(opt));
  if (auto e = co_await c->Handshake()) co_return e;
  // One task reads and writes in turn: while it writes, it reads nothing.
  std::vector<std::byte> buf(16384);
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) break;
    if (auto w = co_await c->Write(std::span(buf.data(), *r)); !w) co_return w.error();
  }
  (void)co_await c->Shutdown();
  c->Close();
  co_return Error();
}

// A connection carries both ways at once: the client's reader goes on reading while its writer waits for a peer
// that writes back before it reads on. A reader that waits for the writer's turn stops both.
TEST(UClientToServerConn, BothWaysAtOnceThroughAnEcho) {
  auto cert = testing::SelfSigned("EC");
  auto kp = ca::X509KeyPair(cert->CertPEM(), cert->KeyPEM());
  ASSERT_TRUE(kp);
  ServerOptions so;
  so.certificate = *kp;
  auto l = net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(l);
  auto echoed = boost::asio::co_spawn(runtime::Executor(), echoAll(*l, so), boost::asio::use_future);
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->RootCAs = std::make_shared<ca::CertPool>();
  ASSERT_FALSE(cfg->RootCAs->AddDER(cert->DER()));
  cfg->ServerName = "localhost";
  constexpr size_t kTotal = 24 << 20;  // well past what the sockets' buffers hold
  // The captures are references held in the lambda object, not in the coroutine, so run must stay
  // alive until Sync has returned.
  auto run = [&]() -> net::Task<std::pair<Error, size_t>> {
    auto raw = co_await net::DialTCP((*l)->Addr());
    if (!raw) co_return std::pair{raw.error(), size_t{0}};
    (*raw)->SetDeadline(net::Clock::now() + std::chrono::seconds(60));
    auto u = UClient(*raw, cfg, GetFingerprint("chrome").first);
    if (!u) co_return std::pair{u.error(), size_t{0}};
    if (auto e = co_await (*u)->Handshake()) co_return std::pair{e, size_t{0}};
    auto conn = *u;
    // The writer runs beside this reader; done carries its result.
    auto done = std::make_shared<Chan<Error>>(1);
    // The lambda is handed over uncalled, so co_spawn keeps it, and with it conn and done, alive
    // until the writer ends.
    boost::asio::co_spawn(
        runtime::Executor(),
        [conn, done]() -> net::Task<void> {
          // kTotal is 25165824 bytes, exactly 384 of these chunks, so the writer ends right on the
          // total and the reader's count can equal it.
          std::vector<std::byte> chunk(65536, std::byte{'x'});
          Error e;
          for (size_t sent = 0; sent < kTotal && !e; sent += chunk.size())
            if (auto w = co_await conn->Write(chunk); !w) e = w.error();
          (void)co_await done->Send(e);
        },
        boost::asio::detached);
    std::vector<std::byte> buf(65536);
    size_t got = 0;
    Error err;
    while (got < kTotal) {
      auto r = co_await conn->Read(buf);
      if (!r) {
        err = r.error();
        break;
      }
      got += *r;
    }
    // The writer's result is awaited before Close, so that closing can't cut off a write still
    // under way.
    auto werr = co_await done->Recv();
    conn->Close();
    // A read error comes before the writer's, and a channel that yields no value counts as an
    // error too.
    co_return std::pair{err ? err : werr.value_or(Error("writer gone")), got};
  };
  auto [err, got] = korvel::testing::Sync(run());
  (*l)->Close();
  echoed.get();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(got, kTotal);
}

}  // namespace
}  // namespace korvel::tls
