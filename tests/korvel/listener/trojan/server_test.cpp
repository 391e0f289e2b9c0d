// The kernel's Trojan server against the own outbound and small clients of the tests' own: TLS, WebSocket and
// gRPC (also behind nginx's grpc_pass), UDP associations, multiplexed connections, the Shadowsocks layer, the
// refusals of New, client certificates, the handshake deadline and the configuration text.
#include "korvel/common/net/socket.h"
#include "korvel/listener/config/accept.h"
#include "korvel/transport/mux/session.h"
#include "korvel/transport/shadowsocks/core/cipher.h"
#include "korvel/transport/socks5/socks5.h"
#include "korvel/transport/tls/tls.h"
#include "korvel/transport/trojan/trojan.h"
#include "tests/korvel/listener/trojan/fixture.h"

namespace korvel::trojantest {
namespace {

using listener::trojan::Listener;

std::string header(const std::string& password, uint8_t command, uint16_t port, bool crlf = true) {
  std::string h = trojan::Key(password) + "\r\n" + std::string(1, char(command)) +
                  std::string{1, 127, 0, 0, 1, char(port >> 8), char(port & 0xFF)};
  return crlf ? h + "\r\n" : h;
}

// What a TLS client sending bytes gets back (until the server ends or 3 s pass), with extra s_client flags.
std::string overTLS(uint16_t port, const std::string& bytes, const std::string& flags = "") {
  // The request travels through a file because it holds raw bytes, zeros among them, that a shell
  // argument could not carry.
  const std::string file = TrojanKernel::dir() + "/req.bin";
  testsupport::writeFile(file, bytes);
  // The sleep holds s_client's input open for 3 s so that an answer has time to arrive. -quiet
  // alone would make s_client ignore the end of its input; -no_ign_eof undoes that, so it leaves
  // after the sleep. The outer timeout of 10 s bounds a connection that hangs.
  auto r = sh("timeout 10 sh -c '(cat " + file + "; sleep 3) | openssl s_client -connect 127.0.0.1:" +
              std::to_string(port) + " -quiet -no_ign_eof " + flags + " 2>/dev/null'");
  return r.out;
}

// HTTP/1.0 without keep-alive makes nginx close after the body, which ends the stream and lets
// readAll return before its wait is over.
const std::string kGetSmall = "GET /small.txt HTTP/1.0\r\n\r\n";

class TrojanServer : public TrojanKernel {
 protected:
  // Each test gets a fresh kernel configuration on new ports. The DIRECT rule is what carries a
  // request from the Trojan server on to nginx or dnsmasq.
  void SetUp() override {
    TrojanKernel::SetUp();
    testsupport::writeFile(dir() + "/www/small.txt", "small body\n");
    applyDirect();
  }
};

TEST_F(TrojanServer, OwnOutboundOverTLSWebSocketAndGRPC) {
  const uint16_t tlsPort = lowFreePort(), httpPort = lowFreePort();
  auto plainTLS = Listener::New(server(tlsPort), ::korvel::tunnel::Tunnel());
  ASSERT_TRUE(plainTLS) << plainTLS.error().Text();
  // One listener serves WebSocket and gRPC on the same TLS port, so the "ws" and "grpc" cases
  // below differ only in the client's network.
  auto both = server(httpPort);
  both.WsPath = "/ws";
  both.GrpcServiceName = "gs";
  auto transports = Listener::New(both, ::korvel::tunnel::Tunnel());
  ASSERT_TRUE(transports) << transports.error().Text();
  // nginx ends the TLS on grpcFront_ and passes cleartext HTTP/2 to grpcBack_, so this listener
  // has no certificate. Without AllowInsecure, New would refuse it as plain TCP.
  auto behind = server(grpcBack_, false);
  behind.AllowInsecure = true;
  behind.GrpcServiceName = "gs";
  auto grpcBehindNginx = Listener::New(behind, ::korvel::tunnel::Tunnel());
  ASSERT_TRUE(grpcBehindNginx) << grpcBehindNginx.error().Text();

  struct tc {
    const char* name;
    uint16_t port;
    const char* network;
  };
  const std::string want = big();
  for (const auto& c : {tc{"tls", tlsPort, ""}, tc{"ws", httpPort, "ws"}, tc{"grpc", httpPort, "grpc"},
                        tc{"grpc via nginx", grpcFront_, "grpc"}}) {
    SCOPED_TRACE(c.name);
    auto o = option(c.port);
    // The options of both transports are filled in for each case; the network alone decides which
    // one the outbound speaks, and the empty one means Trojan directly over TLS.
    o.Network = c.network;
    o.WSOpts.Path = "/ws";
    o.GrpcOpts.GrpcServiceName = "gs";
    auto out = outbound::NewTrojan(o);
    ASSERT_TRUE(out) << out.error().Text();
    auto got = fetch(**out);
    EXPECT_EQ(got.size(), want.size());
    // EXPECT_EQ would print both 10 MiB strings on a mismatch. The size comparison above already
    // tells a short transfer from a corrupted one.
    EXPECT_TRUE(got == want);
    // The same outbound then carries UDP, so each transport is tried with both commands. A null
    // association needs no check of its own here, as asksDNS answers false for it.
    auto pc = associate(**out);
    EXPECT_TRUE(asksDNS(pc, 0x4242));
    if (pc) pc->Close();
    (*out)->Close();
  }

  // The transports' port answers ALPN in its own order, and HTTP that no transport takes with 404.
  auto alpn = [&](const std::string& offer, uint16_t port) {
    // The empty input makes s_client leave after the handshake. Without a negotiated protocol no
    // line starts with "ALPN", so grep prints nothing and the result is "".
    return sh("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -alpn " + offer +
              " </dev/null 2>/dev/null | grep '^ALPN'").out;
  };
  // The client lists http/1.1 first and still gets h2, so the choice follows the server's
  // preference.
  EXPECT_EQ(alpn("http/1.1,h2", httpPort), "ALPN protocol: h2\n");
  EXPECT_EQ(alpn("http/1.1", httpPort), "ALPN protocol: http/1.1\n");
  for (const std::string flags : {"--http1.1", "--http2"}) {
    // -w prints its text right behind the body. The expected string thus also pins that the body
    // has no line break at its end.
    auto code = sh("curl -sk " + flags + " -w ' %{http_code} %{content_type}' https://127.0.0.1:" +
                   std::to_string(httpPort) + "/other");
    EXPECT_EQ(code.out, "404 page not found 404 text/plain; charset=utf-8") << flags;
  }
  EXPECT_EQ(alpn("h2", tlsPort), "");  // the plain TLS port offers none
  (*plainTLS)->Close();
  (*transports)->Close();
  (*grpcBehindNginx)->Close();
}

TEST_F(TrojanServer, TwoAssociationsStayApartAndAWrongKeyGetsNoByte) {
  const uint16_t port = lowFreePort();
  auto l = Listener::New(server(port), ::korvel::tunnel::Tunnel());
  ASSERT_TRUE(l) << l.error().Text();
  auto out = outbound::NewTrojan(option(port));
  ASSERT_TRUE(out);
  // Both associations stay open together and use different query ids. asksDNS compares the id, so
  // an answer delivered to the wrong association would fail it.
  auto a = associate(**out), b = associate(**out);
  EXPECT_TRUE(asksDNS(a, 1));
  EXPECT_TRUE(asksDNS(b, 2));
  int flows = 0;
  // Returning true visits all trackers, where trackedTo stops at the first match. The count has to
  // happen before the two Close calls, while both flows are still tracked, and alice is the user
  // because option() sends her password by default.
  statistic::DefaultManager().Range([&](const statistic::TrackerPtr& t) {
    auto m = t->Info()->Metadata;
    if (m->NetWork == constant::NetWork::UDP && m->DstPort == dns_ && m->InUser == "alice") ++flows;
    return true;
  });
  EXPECT_EQ(flows, 2);
  a->Close();
  b->Close();

  // The two bytes after the key and after the address may hold anything; a key of no user gets nothing.
  std::string odd = header("alice pw", trojan::CommandTCP, web_);
  // The key fills offsets 0 to 55, so offset 56 is the carriage return behind it. The next line
  // changes the last byte of the header, the line feed behind the port. The request is still
  // served, so the server skips these bytes by count and does not compare them.
  odd[56] = 'x';
  odd[odd.size() - 1] = 'y';
  EXPECT_NE(overTLS(port, odd + kGetSmall).find("small body"), std::string::npos);
  EXPECT_EQ(overTLS(port, header("nobody", trojan::CommandTCP, web_) + kGetSmall), "");
  // The key is valid here and only the command is one that the server does not serve; the client
  // again sees no byte.
  EXPECT_EQ(overTLS(port, header("alice pw", 2, web_) + kGetSmall), "");
  (*l)->Close();
}

TEST_F(TrojanServer, MultiplexedSubStreams) {
  const uint16_t port = lowFreePort();
  auto l = Listener::New(server(port), ::korvel::tunnel::Tunnel());
  ASSERT_TRUE(l) << l.error().Text();
  auto c = dialTLS(port);
  ASSERT_TRUE(c);
  // The header opens the connection once, for all sub-streams, and has to be written before the
  // session puts its own frames on the same stream. Its address plays no part in where the
  // sub-streams go: each of them names its own target.
  write(c, header("bob pw", trojan::CommandMux, 0));
  auto session = mux::NewSmuxSession(c, true);
  auto s1 = await(session->OpenStream()), s2 = await(session->OpenStream());
  ASSERT_TRUE(s1 && s2);
  // Inside a sub-stream the request has no line end after the address.
  const std::string sub = std::string(1, char(trojan::CommandTCP)) +
                          std::string{1, 127, 0, 0, 1, char(web_ >> 8), char(web_ & 0xFF)};
  write(*s1, sub + kGetSmall);
  write(*s2, sub + kGetSmall);
  // The second stream is read first, while the answer to the first waits unread, so neither may
  // depend on the order in which the client drains them.
  EXPECT_NE(readAll(*s2).find("small body"), std::string::npos);
  EXPECT_NE(readAll(*s1).find("small body"), std::string::npos);
  // A nested multiplexed connection ends its own sub-stream only.
  auto nested = await(session->OpenStream());
  ASSERT_TRUE(nested);
  // The request is complete: the command, address type 1, four zero bytes and a zero port. The
  // refusal is thus due to the command and not to missing input.
  write(*nested, std::string(1, char(trojan::CommandMux)) + std::string{1, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(readAll(*nested), "");
  // A new stream on the same session shows that the refusal left the outer connection working.
  auto s3 = await(session->OpenStream());
  ASSERT_TRUE(s3);
  write(*s3, sub + kGetSmall);
  EXPECT_NE(readAll(*s3).find("small body"), std::string::npos);
  session->Close();
  (*l)->Close();
}

TEST_F(TrojanServer, TheShadowsocksLayer) {
  const uint16_t plain = lowFreePort(), tlsPort = lowFreePort();
  // This server has no certificate and does not set AllowInsecure; the enabled Shadowsocks layer
  // is enough for New to accept it.
  auto s = server(plain, false);
  s.TrojanSSOption = {true, "AES-128-GCM", "ss pw"};
  auto l = Listener::New(s, ::korvel::tunnel::Tunnel());
  ASSERT_TRUE(l) << l.error().Text();
  // Plain TCP under the layer, by a client of the test's own.
  for (const auto& [password, answered] : {std::pair{"ss pw", true}, std::pair{"other", false}}) {
    SCOPED_TRACE(password);
    auto cipher = shadowsocks::core::PickCipher("AES-128-GCM", {}, password);
    ASSERT_TRUE(cipher);
    auto raw = await(net::DialTCP(HostPort(IP::V4(127, 0, 0, 1), plain)));
    ASSERT_TRUE(raw);
    // The wrapper encrypts what is written and decrypts what is read, so the Trojan header goes
    // through it like any payload. AES-GCM authenticates each chunk: under a key made from "other"
    // the server cannot open the first one and never sees a Trojan request.
    auto c = (*cipher)->StreamConn(*raw);
    write(c, header("alice pw", trojan::CommandTCP, web_) + kGetSmall);
    EXPECT_EQ(readAll(c).find("small body") != std::string::npos, answered);
    c->Close();
  }
  // The outbound's layer inside TLS; an empty method is AES-128-GCM.
  auto withTLS = server(tlsPort);
  withTLS.TrojanSSOption = {true, "", "ss pw"};
  auto l2 = Listener::New(withTLS, ::korvel::tunnel::Tunnel());
  ASSERT_TRUE(l2) << l2.error().Text();
  // Client and server must both enable the layer with the same password, as neither side announces
  // it to the other. The fetch and the DNS query then cover TCP and UDP inside it.
  auto o = option(tlsPort);
  o.SSOpts = {true, "", "ss pw"};
  auto out = outbound::NewTrojan(o);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(fetch(**out, "/small.txt"), "small body\n");
  EXPECT_TRUE(asksDNS(associate(**out), 7));
  (*l)->Close();
  (*l2)->Close();
}

// Each case starts from a configuration that New accepts and edits it into one that must fail. An
// empty err means that only the failure is checked, not its text. All cases can share one port
// because a refused New leaves no listener on it.
TEST_F(TrojanServer, NewRefusals) {
  const uint16_t port = lowFreePort();
  struct tc {
    const char* name;
    std::function<void(listener::config::TrojanServer&)> edit;
    std::string err;
  };
  const std::vector<tc> cases = {
      {"plain TCP", [](auto& s) { s.Certificate.clear(); },
       "disallow using Trojan without both certificates/reality/ss/allow-insecure config"},
      {"ss layer without password", [](auto& s) { s.TrojanSSOption = {true, "", ""}; }, "empty password"},
      {"unknown ss method", [](auto& s) { s.TrojanSSOption = {true, "none-such", "x"}; }, ""},
      {"user without password", [](auto& s) { s.Users[1].Password.clear(); }, "trojan: user 1 has an empty password"},
      {"REALITY and a certificate", [](auto& s) { s.RealityConfig.PrivateKey = "k"; },
       "certificate is unavailable in reality"},
      {"REALITY and client auth",
       [](auto& s) {
         // The certificate goes first, since with it the refusal would be the one of the case
         // above, about the certificate, and client-auth would not be reached.
         s.Certificate.clear();
         s.RealityConfig.PrivateKey = "k";
         s.ClientAuthType = "request";
       },
       "client-auth is unavailable in reality"},
      {"ws-path without slash", [](auto& s) { s.WsPath = "ws"; }, "routing pattern must begin with '/' in 'ws'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = server(port);
    c.edit(s);
    auto l = Listener::New(s, ::korvel::tunnel::Tunnel());
    ASSERT_FALSE(l);
    if (!c.err.empty()) {
      EXPECT_EQ(l.error().Text(), c.err);
    }
  }
  // A taken second address fails New and frees the first.
  const uint16_t first = lowFreePort(), taken = lowFreePort();
  auto holder = Listener::New(server(taken), ::korvel::tunnel::Tunnel());
  ASSERT_TRUE(holder);
  auto s = server(first);
  // Listen takes several addresses separated by commas, and they are bound in order: the first
  // succeeds and the second meets the port of holder.
  s.Listen += ",127.0.0.1:" + std::to_string(taken);
  EXPECT_FALSE(Listener::New(s, ::korvel::tunnel::Tunnel()));
  // Binding the first address again succeeds only if the failed New closed the socket it had
  // already opened.
  auto again = Listener::New(server(first), ::korvel::tunnel::Tunnel());
  ASSERT_TRUE(again) << again.error().Text();
  (*again)->Close();
  (*holder)->Close();

  // The outbound's own refusal; an empty password is keyed like any other.
  auto o = option(port, "");
  EXPECT_TRUE(outbound::NewTrojan(o));
  // Only the layer's password may not be empty. The Trojan password in o is empty as well and was
  // accepted one line earlier.
  o.SSOpts = {true, "", ""};
  auto refused = outbound::NewTrojan(o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "empty password");
}

TEST_F(TrojanServer, ClientCertificates) {
  const std::string request = header("alice pw", trojan::CommandTCP, web_) + kGetSmall;
  // The server's own self-signed certificate doubles as the CA in the verify cases, so a client
  // that presents it counts as issued by that CA. The other pair is self-signed too, but under a
  // name and key that the CA does not cover.
  const std::string ours = "-cert " + cert() + " -key " + key(), other = "-cert " + dir() + "/ccert.pem -key " +
                                                                     dir() + "/ckey.pem";
  struct tc {
    const char* name;
    std::string type;
    std::string flags;
    bool answered;
  };
  // The CA alone means require-and-verify; "require-any" takes any certificate and never reads the CA.
  for (const auto& c : {tc{"verify, none", "", "", false}, tc{"verify, unrelated", "", other, false},
                        tc{"verify, issued", "", ours, true}, tc{"any, none", "require-any", "", false},
                        tc{"any, unrelated", "require-any", other, true}}) {
    SCOPED_TRACE(c.name);
    const uint16_t port = lowFreePort();
    auto s = server(port);
    s.ClientAuthType = c.type;
    // The text for "require-any" is no PEM at all. That New still succeeds with it shows that the
    // CA is left unread in this mode.
    s.ClientAuthCert = c.type.empty() ? cert() : "not a certificate";
    auto l = Listener::New(s, ::korvel::tunnel::Tunnel());
    ASSERT_TRUE(l) << l.error().Text();
    // The body decides, not the handshake: in TLS 1.3 a client may finish its side before the
    // server has judged its certificate, so a refused client can look connected for a moment.
    EXPECT_EQ(overTLS(port, request, c.flags).find("small body") != std::string::npos, c.answered);
    (*l)->Close();
  }
}

TEST_F(TrojanServer, AClientThatDoesNotFinishItsRequestIsClosed) {
  // The deadline covers the TLS handshake too, which takes the sanitizer build a few hundred milliseconds on a
  // loaded machine: 300 ms failed the TLS dial below now and then.
  constexpr auto deadline = 1500ms;
  // The timeout is set for listeners in general and not on one of them, so it is lowered before
  // New and put back at the end for the tests that follow.
  listener::SetHandshakeTimeout(deadline);
  const uint16_t port = lowFreePort();
  auto l = Listener::New(server(port), ::korvel::tunnel::Tunnel());
  ASSERT_TRUE(l);
  // Silent before TLS, and inside TLS with half a request.
  auto raw = await(net::DialTCP(HostPort(IP::V4(127, 0, 0, 1), port)));
  ASSERT_TRUE(raw);
  auto tlsConn = dialTLS(port);
  ASSERT_TRUE(tlsConn);
  // 20 of the 56 key digits leave the server waiting for the rest, this time with the TLS
  // handshake already done.
  write(tlsConn, trojan::Key("alice pw").substr(0, 20));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(readAll(*raw), "");
  EXPECT_EQ(readAll(tlsConn), "");
  // readAll also returns "" once its own wait of 10 s is over. The bound of 5 s is what shows that
  // the server ended both connections: with a deadline of 1.5 s they close well before it, while
  // one expired wait alone would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A request that completes in time is served after the deadline would have passed.
  auto ok = dialTLS(port);
  ASSERT_TRUE(ok);
  write(ok, header("alice pw", trojan::CommandTCP, web_));
  // The pause of 2 s is longer than the 1.5 s deadline. The header was complete before it, so the
  // deadline no longer applies and the late payload still reaches nginx.
  std::this_thread::sleep_for(deadline + 500ms);
  write(ok, kGetSmall);
  EXPECT_NE(readAll(ok).find("small body"), std::string::npos);
  listener::SetHandshakeTimeout(listener::kHandshakeTimeout);
  (*l)->Close();
}

TEST_F(TrojanServer, ConfigText) {
  const uint16_t port = lowFreePort();
  auto s = server(port);
  s.Users = {{"alice", "pw"}};
  s.WsPath = "/ws";
  auto l = Listener::New(s, ::korvel::tunnel::Tunnel());
  ASSERT_TRUE(l) << l.error().Text();
  // The comparison is byte for byte, so the order of fields, their spelling (such as "mux-option"
  // beside "TrojanSSOption") and the empty defaults all count. A new field in the configuration
  // has to be added here at its place.
  const std::string want =
      R"({"Enable":true,"Listen":"127.0.0.1:)" + std::to_string(port) +
      R"(","Users":[{"Username":"alice","Password":"pw"}],"WsPath":"/ws","GrpcServiceName":"","Certificate":")" +
      cert() + R"(","PrivateKey":")" + key() +
      R"(","ClientAuthType":"","ClientAuthCert":"","EchKey":"","AllowInsecure":false,)"
      R"("RealityConfig":{"Dest":"","PrivateKey":"","ShortID":[],"ServerNames":[],"MaxTimeDifference":"","Proxy":"",)"
      R"("LimitFallbackUpload":{"AfterBytes":0,"BytesPerSec":0,"BurstBytesPerSec":0},)"
      R"("LimitFallbackDownload":{"AfterBytes":0,"BytesPerSec":0,"BurstBytesPerSec":0}},)"
      R"("mux-option":{"brutal":{"enabled":false}},"TrojanSSOption":{"Enabled":false,"Method":"","Password":""}})";
  EXPECT_EQ((*l)->Config(), want);
  // The listener's text and the configuration's own text must agree, so New may not alter or fill
  // in what it was given.
  EXPECT_EQ(listener::config::TrojanServer(s).String(), want);
  ASSERT_EQ((*l)->AddrList().size(), 1u);
  EXPECT_EQ((*l)->AddrList()[0].Port(), port);
  (*l)->Close();
}


TEST_F(TrojanServer, ListenerEntries) {
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), p1 = lowFreePort(), p2 = lowFreePort();
  // The port is a quoted list of two numbers, and one entry opens a listener on each. The checks
  // below use both: the outbound goes through p2 and curl asks p1.
  apply(mixed, udpTunnel, "{name: a, type: direct}", "DIRECT",
        "{name: in, type: trojan, listen: 127.0.0.1, port: '" + std::to_string(p1) + "," + std::to_string(p2) +
            "', proxy: DIRECT, users: [{username: carol, password: 'c pw'}], ws-path: /t, certificate: '" + cert() +
            "', private-key: '" + key() + "'}");
  // The name is checked before the lookup below, which dereferences the entry it finds.
  ASSERT_TRUE(listeners_.contains("in"));
  EXPECT_EQ(listeners_["in"]->Address(), "127.0.0.1:" + std::to_string(p1) + ",127.0.0.1:" + std::to_string(p2));
  auto o = option(p2, "c pw");
  o.Network = "ws";
  o.WSOpts.Path = "/t";
  auto out = outbound::NewTrojan(o);
  ASSERT_TRUE(out);
  EXPECT_EQ(fetch(**out, "/small.txt"), "small body\n");
  {
    const uint16_t pp = lowFreePort();
    // The same WebSocket path without TLS: a request for another path gets the 404 over cleartext
    // HTTP too.
    auto ps = server(pp, false);
    ps.AllowInsecure = true;
    ps.WsPath = "/t";
    auto pl = listener::trojan::Listener::New(ps, ::korvel::tunnel::Tunnel());
    ASSERT_TRUE(pl);
    EXPECT_EQ(sh("curl -s --http1.1 -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(pp) + "/other").out,
              "404");
  }
  EXPECT_EQ(sh("curl -sk --http1.1 -o /dev/null -w '%{http_code}' https://127.0.0.1:" + std::to_string(p1) + "/other").out,
            "404");

  // The entry's Shadowsocks layer without a password starts nothing.
  const uint16_t p3 = lowFreePort();
  // apply still expects the configuration as a whole to be accepted, so a listener that cannot
  // start does not take the rest down with it. This configuration also replaces the one whose
  // entry "in" was running.
  apply(lowFreePort(), lowFreePort(), "{name: a, type: direct}", "DIRECT",
        "{name: in, type: trojan, listen: 127.0.0.1, port: " + std::to_string(p3) +
            ", users: [{username: carol, password: 'c pw'}], ss-option: {enabled: true}}");
  // Either outcome passes: no entry under the name, or an entry that has no address. The port
  // check that follows confirms that nothing listens, and waits only 1 s because it expects to
  // find nothing.
  EXPECT_FALSE(listeners_.contains("in") && !listeners_["in"]->Address().empty());
  EXPECT_FALSE(testsupport::WaitListening("127.0.0.1", p3, 1s));
}

}  // namespace
}  // namespace korvel::trojantest
