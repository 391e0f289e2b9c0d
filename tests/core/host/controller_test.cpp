// The controller of the real core: served after "setupConfig", moved by "updateConfig", and /restart, which
// starts a new core on the same pipe and ends the old one with 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/core/host/core_exe.h"
#include "tests/support/core_process.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"
#include "tests/support/shell.h"

namespace tarvolen::core {
namespace {

using testsupport::sh;
namespace json = boost::json;
using namespace std::chrono_literals;

std::string reply(testsupport::CoreProcess& core, const std::string& method, const std::string& data) {
  auto r = core.Call(method, json::value(json::string(data)));
  if (!r) return "<no reply>";
  const auto& d = r->at("data");
  return d.is_string() ? std::string(d.get_string()) : json::serialize(d);
}

std::string get(int port, const std::string& path, const std::string& method = "GET") {
  return sh("curl -s --max-time 10 -X " + method + " -H 'Authorization: Bearer s3cret' http://127.0.0.1:" +
            std::to_string(port) + path)
      .out;
}

bool closed(int port) {
  for (int i = 0; i < 500; ++i) {
    if (testsupport::bindsNow(SOCK_STREAM, static_cast<uint16_t>(port))) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(CoreController, ServedMovedAndRestarted) {
  char tmpl[] = "/tmp/core-ctl-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  const int port = testsupport::lowFreePort(), moved = testsupport::lowFreePort();
  std::ofstream(home + "/config.yaml") << "mode: rule\nexternal-controller: 127.0.0.1:" << port
                                       << "\nsecret: s3cret\nproxies: []\nrules:\n  - MATCH,DIRECT\n";
  testsupport::CoreProcess core;
  ASSERT_TRUE(core.StartAndAccept(hosttest::kCore));
  const std::string init = json::serialize(json::object{{"home-dir", home}});
  ASSERT_EQ(reply(core, "initVexlo", init), "true");
  ASSERT_EQ(reply(core, "setupConfig", "{}"), "");
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));
  EXPECT_EQ(get(port, "/version"), "{\"kalvo\":true,\"version\":\"1.10.0\"}\n");
  auto configs = json::parse(get(port, "/configs")).as_object();
  EXPECT_EQ(configs["mode"], "rule");

  // The application moves the plain server; the secret stays.
  ASSERT_EQ(reply(core, "updateConfig", "{\"external-controller\": \"127.0.0.1:" + std::to_string(moved) + "\"}"), "");
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", moved));
  EXPECT_TRUE(closed(port));
  EXPECT_EQ(sh("curl -s http://127.0.0.1:" + std::to_string(moved) + "/version").out, "{\"message\":\"Unauthorized\"}\n");

  EXPECT_EQ(get(moved, "/restart", "POST"), "{\"status\":\"ok\"}\n");
  EXPECT_EQ(core.WaitExit(30000ms), std::optional<int>(0)) << core.Stderr();
  // The new core dials the same pipe and is set up like the first.
  ASSERT_TRUE(core.Accept(30000ms)) << core.Stdout();
  ucred peer{};
  socklen_t len = sizeof peer;
  ASSERT_EQ(::getsockopt(core.Fd(), SOL_SOCKET, SO_PEERCRED, &peer, &len), 0);
  EXPECT_NE(core.Stdout().find("restarting: "), std::string::npos);
  ASSERT_EQ(reply(core, "initVexlo", init), "true");
  ASSERT_EQ(reply(core, "setupConfig", "{}"), "");
  EXPECT_TRUE(testsupport::WaitListening("127.0.0.1", port));
  EXPECT_EQ(get(port, "/"), "{\"hello\":\"korvel\"}\n");
  // Closing the pipe ends the new core; it is ours to end if it does not.
  core.CloseSocket();
  for (int i = 0; i < 500 && ::kill(peer.pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  if (::kill(peer.pid, 0) == 0) ::kill(peer.pid, SIGKILL);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

struct Raw {
  int status = 0;
  std::string head;
  bool reset = false;  // the read ended in a reset, not an orderly close
};

// One request as bytes on its own connection; what comes back, up to the end of the response's body
// (`untilClose`: until the server closes).
Raw rawRequest(int port, const std::string& bytes, bool untilClose = false) {
  Raw out;
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return out;
  }
  timeval tv{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::send(s, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::string in;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(s, buf, sizeof buf);
    if (n < 0) out.reset = errno == ECONNRESET;
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    const auto end = in.find("\r\n\r\n");
    if (untilClose || end == std::string::npos) continue;
    const auto at = in.find("Content-Length: ");
    if (at != std::string::npos && at < end && in.size() >= end + 4 + std::stoul(in.substr(at + 16))) break;
  }
  ::close(s);
  out.head = in.substr(0, in.find("\r\n\r\n"));
  if (in.size() > 12 && in.starts_with("HTTP/1.1 ")) out.status = std::stoi(in.substr(9, 3));
  return out;
}

std::string httpRequest(const std::string& method, const std::string& path, const std::string& headers,
                        const std::string& body = {}) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Without a secret the controller is for this machine's programs only: a page of another site in a browser is
// refused whatever it asks, and over-long requests are answered, not reset.
TEST(CoreController, WithoutASecretForeignPagesAreRefusedAndLimitsAnswered) {
  char tmpl[] = "/tmp/core-ctl-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  const int port = testsupport::lowFreePort();
  std::ofstream(home + "/config.yaml") << "mode: rule\nexternal-controller: 127.0.0.1:" << port
                                       << "\nproxies: []\nrules:\n  - MATCH,DIRECT\n";
  testsupport::CoreProcess core;
  ASSERT_TRUE(core.StartAndAccept(hosttest::kCore));
  ASSERT_EQ(reply(core, "initVexlo", json::serialize(json::object{{"home-dir", home}})), "true");
  ASSERT_EQ(reply(core, "setupConfig", "{}"), "");
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));
  const std::string json = "Content-Type: application/json\r\n";
  const std::string evil = "Origin: http://evil.example\r\n";
  auto mode = [&] { return json::parse(get(port, "/configs")).as_object()["mode"]; };

  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {httpRequest("GET", "/version", evil), 403},
      {httpRequest("GET", "/version", "Origin: null\r\n"), 403},
      {httpRequest("GET", "/version", "Sec-Fetch-Site: cross-site\r\n"), 403},
      {httpRequest("GET", "/nothing/here", evil), 403},
      {httpRequest("POST", "/cache/dns/flush", evil), 403},
      {httpRequest("POST", "/cache/dns/flush", evil + json), 403},
      {httpRequest("PATCH", "/configs", evil + json, R"({"mode":"global"})"), 403},
      {httpRequest("PUT", "/configs?force=true", evil + json, "{}"), 403},
      {httpRequest("DELETE", "/connections", evil + json), 403},
      {httpRequest("POST", "/restart", evil + json), 403},
      {httpRequest("OPTIONS", "/configs", evil + "Access-Control-Request-Method: PATCH\r\n"), 403},
      {httpRequest("GET", "/logs", evil + "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
       403},
      // A change without the JSON type is what a page sends without a preflight.
      {httpRequest("POST", "/cache/dns/flush", ""), 415},
      {httpRequest("PATCH", "/configs", "Content-Type: text/plain\r\n", R"({"mode":"global"})"), 415},
      {httpRequest("POST", "/restart", "Content-Type: application/x-www-form-urlencoded\r\n"), 415},
      // This machine's programs and pages.
      {httpRequest("GET", "/version", ""), 200},
      {httpRequest("GET", "/version", "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n"), 200},
      {httpRequest("GET", "/version", "Origin: http://localhost:9090\r\n"), 200},
      {httpRequest("POST", "/cache/dns/flush", json), 204},
      {httpRequest("POST", "/cache/dns/flush", "Origin: http://[::1]:8080\r\n" + json), 204},
      {httpRequest("OPTIONS", "/configs", "Origin: http://localhost\r\nAccess-Control-Request-Method: PATCH\r\n"), 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(rawRequest(port, c.request).status, c.status);
  }
  // None of the refused changes took effect, and no restart ended the core.
  EXPECT_EQ(mode(), "rule");
  EXPECT_FALSE(core.WaitExit(500ms));
  EXPECT_EQ(rawRequest(port, httpRequest("PATCH", "/configs", json, R"({"mode":"global"})")).status, 204);
  EXPECT_EQ(mode(), "global");

  // Over-long parts get their status and an orderly close.
  const struct {
    std::string request;
    int status;
  } limits[] = {
      {"GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 414},
      {"GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(70 * 1024, 'b') + "\r\n\r\n", 431},
      {"PUT /configs HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json + "Content-Length: " + std::to_string(256 << 20) +
           "\r\n\r\n" + std::string(1 << 20, '{'),
       413},
  };
  for (const auto& l : limits) {
    SCOPED_TRACE(l.status);
    const Raw r = rawRequest(port, l.request, true);
    EXPECT_EQ(r.status, l.status) << r.head;
    EXPECT_NE(r.head.find("Connection: close"), std::string::npos) << r.head;
    EXPECT_FALSE(r.reset);
  }
  EXPECT_EQ(rawRequest(port, httpRequest("GET", "/version", "")).status, 200);

  // The application's switch gives the running controller a secret: from then on the secret decides.
  ASSERT_EQ(reply(core, "updateConfig", R"({"secret": "n3w"})"), "");
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));
  // The server is made again in a task of its own.
  bool guarded = false;
  for (int i = 0; i < 250 && !guarded; ++i) {
    guarded = rawRequest(port, httpRequest("GET", "/version", "")).status == 401;
    if (!guarded) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(guarded);
  EXPECT_EQ(rawRequest(port, httpRequest("GET", "/version", evil + "Authorization: Bearer n3w\r\n")).status, 200);
  core.CloseSocket();
  EXPECT_EQ(core.WaitExit(), 0);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace tarvolen::core
