/*
 * Runs the transport's HTTP/2 side against a real nginx and against a TLS peer that falls silent
 * after the handshake. The nginx suite starts one server for all its tests; each test builds a
 * transport, sends requests through coroutines and blocks on them with Sync. The /conn answer
 * begins with nginx's serial number for the connection, and comparing these numbers shows whether
 * exchanges shared a connection. The silent peer serves the health check, where only the client's
 * own timers can end the wait.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <filesystem>
#include <thread>

#include "korvel/common/base/first_of.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/http/transport.h"
#include "tests/korvel/common/net/sync.h"
#include "tests/support/peer_process.h"
#include "tests/support/test_certs.h"

namespace korvel::http {
namespace {

using korvel::testing::Sync;
using namespace std::chrono_literals;

// nginx with TLS and HTTP/2 on 127.0.0.1, run in the foreground from a directory of its own.
class NginxH2Test : public ::testing::Test {
 protected:
  // Runs once for the suite, which is why the state is static. The certificate, key, body file and
  // configuration must be on disk before nginx starts, since the configuration names them. The
  // outcome of the wait is kept in ready_, and SetUp fails each test on it.
  static void SetUpTestSuite() {
    dir_ = new std::string(std::filesystem::temp_directory_path() / ("h2-test-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    leaf_ = new testsupport::TestCert(testsupport::MakeCert("localhost", nullptr, false, -1, 10, "IP:127.0.0.1"));
    testsupport::WriteFile(*dir_ + "/leaf.pem", leaf_->CertPEM());
    testsupport::WriteFile(*dir_ + "/leaf.key", leaf_->KeyPEM());
    big_ = new std::string(5 << 20, '\0');
    // Neighbouring bytes step by 7 letters, and every 4096 bytes the pattern shifts by one more:
    // "ahov" opens the file. Without the shift the content would repeat every 26 bytes, and a lost
    // or doubled piece of such a length could only be told from the size.
    for (size_t i = 0; i < big_->size(); ++i) (*big_)[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    testsupport::WriteFile(*dir_ + "/big.bin", *big_);
    port_ = testsupport::lowFreePort();
    const std::string& d = *dir_;
    // The temp paths, pid file and logs all lie in the test's directory, so nginx needs no rights
    // to system directories. /conn echoes connection number, method and user agent, for example "3
    // GET probe/1".
    testsupport::WriteFile(d + "/nginx.conf", "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                                                  "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                                                  "  access_log off;\n  client_body_temp_path " + d + "/body;\n"
                                                  "  proxy_temp_path " + d + "/proxy;\n  fastcgi_temp_path " + d + "/fcgi;\n"
                                                  "  uwsgi_temp_path " + d + "/uwsgi;\n  scgi_temp_path " + d + "/scgi;\n"
                                                  "  server {\n    listen 127.0.0.1:" + std::to_string(port_) +
                                                  " ssl http2;\n    ssl_certificate " + d + "/leaf.pem;\n"
                                                  "    ssl_certificate_key " + d + "/leaf.key;\n"
                                                  "    location = /conn { return 200 \"$connection $request_method $http_user_agent\"; }\n"
                                                  "    location = /big.bin { root " + d + "; }\n"
                                                  "    location = /missing { return 404 \"gone\"; }\n  }\n}\n");
    // The -e option names the log for messages from before the configuration is read.
    nginx_ = new testsupport::PeerProcess({"nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"});
    ready_ = testsupport::WaitListening("127.0.0.1", port_);
  }
  static void TearDownTestSuite() {
    // The process goes before the directory it serves from and writes to.
    delete nginx_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete leaf_;
    delete big_;
  }
  void SetUp() override { ASSERT_TRUE(ready_) << "nginx did not start"; }

  // Each call makes a transport with no connections yet, so tests that look at sharing must keep
  // one and pass it on. The pinned fingerprint is what makes the test certificate acceptable.
  static std::shared_ptr<Transport> transport(bool h2) {
    ca::Option o;
    o.Fingerprint = ca::CalculateFingerprint(leaf_->DER());
    TransportOptions to;
    to.TLSConfig = *ca::GetTLSConfig(o);
    to.ForceAttemptHTTP2 = h2;
    return std::make_shared<Transport>(std::move(to));
  }

  struct answer {
    std::string proto;
    int status = 0;
    std::string body;
    std::string err;
  };

  // Takes its arguments by value because a coroutine keeps them in its frame; a temporary
  // transport thus lives until the exchange ends. The limit readAtMost is checked only between
  // reads, so the body can run past it by up to 8191 bytes. Failures land in err and are not
  // thrown.
  static Task<answer> fetch(std::shared_ptr<Transport> t, std::string path, std::string method = "GET",
                            size_t readAtMost = SIZE_MAX) {
    Request req;
    req.Method = method;
    req.Url = *URL::Parse("https://127.0.0.1:" + std::to_string(port_) + path);
    req.Headers.Set("User-Agent", "probe/1");
    if (method == "POST") req.Body = StringReader("payload");
    answer a;
    auto r = co_await t->RoundTrip(Context::Background(), req);
    if (!r) {
      a.err = r.error().Text();
      co_return a;
    }
    a.proto = r->Proto;
    a.status = r->StatusCode;
    std::byte buf[8192];
    while (a.body.size() < readAtMost) {
      auto n = co_await r->Body->Read(buf);
      if (!n) {
        // The normal end of a body also arrives as an error, ErrEOF, and must not be recorded as a
        // failure.
        if (!n.error().Is(ErrEOF())) a.err = n.error().Text();
        break;
      }
      a.body.append(reinterpret_cast<char*>(buf), *n);
    }
    r->Body->Close();
    co_return a;
  }

  static inline std::string* dir_;
  static inline testsupport::TestCert* leaf_;
  static inline std::string* big_;
  static inline int port_;
  static inline testsupport::PeerProcess* nginx_;
  static inline bool ready_;
};

TEST_F(NginxH2Test, AlpnChoosesTheProtocol) {
  auto h1 = Sync(fetch(transport(false), "/conn"));
  EXPECT_EQ(h1.proto, "HTTP/1.1") << h1.err;
  auto h2 = Sync(fetch(transport(true), "/conn"));
  EXPECT_EQ(h2.proto, "HTTP/2.0") << h2.err;
  EXPECT_EQ(h2.status, 200);
  // The leading space skips the connection number, which differs from run to run.
  EXPECT_NE(h2.body.find(" GET probe/1"), std::string::npos) << h2.body;
  auto post = Sync(fetch(transport(true), "/conn", "POST"));
  EXPECT_NE(post.body.find(" POST probe/1"), std::string::npos) << post.body << post.err;
  auto missing = Sync(fetch(transport(true), "/missing"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "gone");
}

TEST_F(NginxH2Test, ConcurrentExchangesShareOneConnection) {
  auto t = transport(true);
  auto all = Sync([&]() -> Task<std::vector<answer>> {
    // Sized up front, so each coroutine writes its own slot and nothing moves while they run.
    std::vector<answer> out(6);
    // Has to be a named object: the coroutines reach their captures through it, so it must outlive
    // all six.
    auto one = [&](size_t i) -> Task<void> { out[i] = co_await fetch(t, i == 0 ? "/big.bin" : "/conn"); };
    using boost::asio::experimental::awaitable_operators::operator&&;
    co_await (one(0) && one(1) && one(2) && one(3) && one(4) && one(5));
    co_return out;
  }());
  EXPECT_EQ(all[0].body.size(), big_->size()) << all[0].err;
  EXPECT_TRUE(all[0].body == *big_);
  std::string conn = all[1].body.substr(0, all[1].body.find(' '));
  for (size_t i = 1; i < all.size(); ++i) {
    EXPECT_EQ(all[i].status, 200) << all[i].err;
    EXPECT_EQ(all[i].body.substr(0, all[i].body.find(' ')), conn);
  }
  // A body abandoned early resets only its own stream.
  auto part = Sync(fetch(t, "/big.bin", "GET", 10000));
  EXPECT_GE(part.body.size(), 10000u);
  auto after = Sync(fetch(t, "/conn"));
  EXPECT_EQ(after.body.substr(0, after.body.find(' ')), conn) << after.err;
  // Closing idle connections makes the next exchange open a new one.
  t->CloseIdleConnections();
  auto fresh = Sync(fetch(t, "/conn"));
  EXPECT_EQ(fresh.status, 200) << fresh.err;
  EXPECT_NE(fresh.body.substr(0, fresh.body.find(' ')), conn);
}

// The first read takes at most 8192 bytes of 5 MiB, so the exchange is still under way when idle
// connections are closed. The two parts together must equal the file, with nothing lost at the
// seam. The second half closes all HTTP/2 connections instead, and there the open body must fail.
TEST_F(NginxH2Test, ClosingIdleConnectionsSparesBusyOnes) {
  auto t = transport(true);
  auto r = Sync([&]() -> Task<std::pair<std::string, std::string>> {
    Request req;
    req.Url = *URL::Parse("https://127.0.0.1:" + std::to_string(port_) + "/big.bin");
    auto resp = co_await t->RoundTrip(Context::Background(), req);
    if (!resp) co_return std::pair{std::string(), resp.error().Text()};
    std::string body;
    std::byte buf[8192];
    auto n = co_await resp->Body->Read(buf);
    if (n) body.append(reinterpret_cast<char*>(buf), *n);
    t->CloseIdleConnections();
    auto rest = co_await resp->Body->ReadAll();
    if (!rest) co_return std::pair{body, rest.error().Text()};
    body += *rest;
    co_return std::pair{body, std::string()};
  }());
  EXPECT_EQ(r.second, "");
  EXPECT_TRUE(r.first == *big_) << r.first.size();

  auto cut = Sync([&]() -> Task<std::string> {
    Request req;
    req.Url = *URL::Parse("https://127.0.0.1:" + std::to_string(port_) + "/big.bin");
    auto resp = co_await t->RoundTrip(Context::Background(), req);
    if (!resp) co_return resp.error().Text();
    t->CloseHttp2Connections();
    auto rest = co_await resp->Body->ReadAll();
    co_return rest ? std::string("read to the end") : rest.error().Text();
  }());
  EXPECT_EQ(cut, "http2: client connection closed");
}

// A TLS peer that agrees to HTTP/2 and then never sends a byte: a path that went dead without closing.
class silentH2Peer {
 public:
  // Binds to port 0, so the system picks a free port that Port() reports. The ALPN callback
  // chooses "h2" without looking at the client's offer. The thread starts in the constructor's
  // body, when all members, stop_ included, are already initialised.
  silentH2Peer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}), ssl_(boost::asio::ssl::context::tls_server) {
    auto leaf = testsupport::MakeCert("localhost", nullptr, false, -1, 10, "IP:127.0.0.1");
    ssl_.use_certificate(boost::asio::buffer(leaf.CertPEM()), boost::asio::ssl::context::pem);
    ssl_.use_private_key(boost::asio::buffer(leaf.KeyPEM()), boost::asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(
        ssl_.native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char*, unsigned int, void*) {
          // Static because OpenSSL keeps the pointer after the callback returns. The length given
          // is 2, without the closing zero.
          static const unsigned char h2[] = "h2";
          *out = h2;
          *outlen = 2;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> s(io_, ssl_);
      acceptor_.accept(s.next_layer(), ec);
      if (ec) return;
      s.handshake(boost::asio::ssl::stream_base::server, ec);
      char buf[4096];
      while (!ec && !stop_) s.read_some(boost::asio::buffer(buf), ec);  // reads, never answers
    });
  }
  // The client's connection must be closed by then (its transport gone), which ends the peer's read.
  ~silentH2Peer() {
    stop_ = true;
    boost::system::error_code ec;
    {
      // The inner block closes this socket before the join. Held open, it would leave the peer's
      // handshake waiting for data, and the join would never return.
      boost::asio::ip::tcp::socket poke(io_);  // wakes an accept still waiting; its handshake then fails
      poke.connect(acceptor_.local_endpoint(ec), ec);
    }
    thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ssl::context ssl_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// After 200 ms without incoming data a ping goes out, and after 200 ms more the connection is
// given up, far inside the 5 s limit. A deadline error would mean the health check did not act.
// The peer is declared before the transport so that it is destroyed after it, as its destructor
// requires.
TEST(H2Health, AQuietConnectionIsPingedAndClosedWhenThePingGoesUnanswered) {
  silentH2Peer peer;
  TransportOptions to;
  ca::Option o;
  o.TLSConfig = std::make_shared<ca::TLSConfig>();
  o.TLSConfig->InsecureSkipVerify = true;
  to.TLSConfig = *ca::GetTLSConfig(o);
  to.ForceAttemptHTTP2 = true;
  to.H2ReadIdleTimeout = 200ms;
  to.H2PingTimeout = 200ms;
  auto t = std::make_shared<Transport>(std::move(to));
  auto err = Sync([&]() -> Task<std::string> {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
    Request req;
    req.Url = *URL::Parse("https://127.0.0.1:" + std::to_string(peer.Port()) + "/");
    auto r = co_await t->RoundTrip(ctx, req);
    cancel();
    co_return r ? std::string("answered") : r.error().Text();
  }());
  EXPECT_EQ(err, "http2: client connection lost");
}

}  // namespace
}  // namespace korvel::http
