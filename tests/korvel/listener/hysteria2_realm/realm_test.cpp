// The realm rendezvous server on loopback: one table of requests sent by curl with the statuses and bodies they
// get; then the flows between a server peer and a client peer: the punch event, the peer's answer, the stored
// addresses once the wait runs out (on a clock the test moves), a full event queue, and a deregistration.
#include <gtest/gtest.h>
#include <future>
#include <regex>

#include <boost/json.hpp>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/first_of.h"
#include "korvel/component/http/transport.h"
#include "korvel/listener/hysteria2_realm/realm.h"
#include "tests/korvel/transport/vmess/pool_shutdown.h"
#include "tests/support/await.h"
#include "tests/support/shell.h"

namespace korvel::listener::hysteria2_realm {
namespace {

using testsupport::await;
using testsupport::sh;
namespace http = ::korvel::http;
using namespace std::chrono_literals;

// Port 0 in the listen address lets the system pick a free port, so listeners in one process never
// collide; baseURL reads the port that was really bound. The limit of 4 realms per IP is small
// enough for the case table to reach, since each request comes from 127.0.0.1.
config::Hysteria2RealmServer defaults(std::string token) {
  config::Hysteria2RealmServer c;
  c.Enable = true;
  c.Listen = "127.0.0.1:0";
  c.Token = std::move(token);
  c.MaxRealms = 65536;
  c.MaxRealmsPerIP = 4;
  // One letter or digit, then up to 63 more characters, so 64 is the longest name. "a_b-1"
  // matches, which lets the address rows of the table fail on their addresses alone; "-abc", "a.b"
  // and 65 times "n" do not match.
  c.RealmNamePattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$";
  return c;
}

std::string baseURL(const Listener& l) { return "http://127.0.0.1:" + std::to_string(l.AddrList().at(0).Port()); }

// Status and body of one curl request.
std::pair<int, std::string> curl(const std::string& method, const std::string& url, const std::string& token,
                                 const std::string& body) {
  // The -w text puts a newline and the status after the body, so the last line of the output is
  // the status whatever the body holds. A body that ends in a newline keeps it: `{"ttl":60}\n`
  // arrives as `{"ttl":60}\n\n200` and is split at the last newline.
  std::string cmd = "curl -sS --max-time 20 -o /dev/stdout -w '\\n%{http_code}' -X " + method;
  if (!token.empty()) cmd += " -H 'Authorization: Bearer " + token + "'";
  if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary @- ";
  cmd += " '" + url + "'";
  // The body goes in through stdin between single quotes, so neither it nor the token or URL may
  // hold a single quote. With '%s' printf leaves percent signs and backslashes alone and adds no
  // newline, which keeps the byte count exact for the size row.
  if (!body.empty()) cmd = "printf '%s' '" + body + "' | " + cmd;
  auto out = sh(cmd + " 2>/dev/null").out;
  auto nl = out.rfind('\n');
  // Output without a newline means curl never wrote its status line; status 0 cannot match an
  // expected one, and the output is kept for the failure message.
  if (nl == std::string::npos) return {0, out};
  return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
}

std::string addrs(int n) {
  std::string s = "{\"addresses\": [";
  for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + "\"10.0.0." + std::to_string(i + 1) + ":443\"";
  return s + "]}";
}

// Builds the exact error body, with the closing newline the server sends. Nothing is escaped here,
// so code and msg must be free of quotes and backslashes.
std::string err(const std::string& code, const std::string& msg) {
  return "{\"error\":\"" + code + "\",\"message\":\"" + msg + "\"}\n";
}

TEST(RealmServer, TheCaseTable) {
  auto l = Listener::New(defaults("realm-secret"));
  ASSERT_TRUE(l) << l.error().Text();
  const std::string u = baseURL(**l) + "/v1/";
  const std::string T = "realm-secret";

  // This registration has to come before the table: its session token is part of several rows, and
  // it takes the first of the four places this IP may hold.
  auto first = curl("POST", u + "abc", T, addrs(1));
  ASSERT_EQ(first.first, 200) << first.second;
  std::smatch m;
  // regex_match covers the whole body, so an extra field or a missing newline fails too. The match
  // refers to the characters of first.second, which stay alive here; the id is then copied out as
  // a string.
  ASSERT_TRUE(std::regex_match(first.second, m, std::regex("\\{\"session_id\":\"([0-9a-f]{32})\",\"ttl\":60\\}\n")))
      << first.second;
  const std::string session = m[1];

  struct row {
    const char* name;
    std::string method, path, token, body;
    int status;
    std::string want;  // the whole body; empty: not checked
  };
  // Well-formed JSON with a good address, so that only its length can get it refused: the padding
  // alone is 4100 bytes, over the limit of 4096. The server reports it as invalid json.
  const std::string big = "{\"addresses\": [\"1.2.3.4:5\"], \"pad\": \"" + std::string(4100, 'x') + "\"}";
  // A nonce and an obfs value of the right length and alphabet, so that each connect row below
  // breaks just one rule.
  const std::string nonce32(32, 'a'), obfs64(64, 'b');
  // The rows share one server and run in order. Refused registrations take no place, so abc, r2,
  // r3 and r4 fill the four allowed and r5 gets 429. Rows that use the session must come before
  // the deregistration, which makes that token invalid and frees both the name and a place for the
  // last row.
  const row rows[] = {
      {"taken", "POST", "abc", T, addrs(1), 409, err("realm_taken", "realm already registered")},
      {"nine addresses", "POST", "a_b-1", T, addrs(9), 400, err("bad_request", "too many addresses (max 8)")},
      {"no addresses", "POST", "a_b-1", T, addrs(0), 400, err("bad_request", "at least one address required")},
      {"no port", "POST", "a_b-1", T, "{\"addresses\": [\"10.0.0.1\"]}", 400,
       err("bad_request", "invalid address: 10.0.0.1")},
      {"leading dash", "POST", "-abc", T, addrs(1), 400, err("bad_request", "invalid realm name")},
      {"dot", "POST", "a.b", T, addrs(1), 400, err("bad_request", "invalid realm name")},
      {"65 characters", "POST", std::string(65, 'n'), T, addrs(1), 400, err("bad_request", "invalid realm name")},
      {"no token", "POST", "r1", "", addrs(1), 401, err("invalid_token", "invalid realm token")},
      {"wrong token", "POST", "r1", "realm-secreT", addrs(1), 401, err("invalid_token", "invalid realm token")},
      {"not json", "POST", "r1", T, "addresses", 400, err("bad_request", "invalid json")},
      {"over 4096 bytes", "POST", "r1", T, big, 400, err("bad_request", "invalid json")},
      {"second realm", "POST", "r2", T, addrs(2), 200, ""},
      {"third realm", "POST", "r3", T, addrs(2), 200, ""},
      {"fourth realm", "POST", "r4", T, addrs(2), 200, ""},
      {"fifth realm of this IP", "POST", "r5", T, addrs(2), 429,
       err("ip_limit_reached", "per-ip realm limit reached")},
      {"put", "PUT", "abc", T, "", 405, err("bad_request", "method not allowed")},
      {"unknown path", "GET", "abc/other", T, "", 404, err("not_found", "unknown path")},
      {"nonce of 31", "POST", "abc/connect", T,
       "{\"addresses\": [\"1.1.1.1:1\"], \"nonce\": \"" + std::string(31, 'a') + "\", \"obfs\": \"" + obfs64 + "\"}",
       400, err("bad_request", "nonce must be 32 hex characters")},
      {"nonce not hex", "POST", "abc/connect", T,
       "{\"addresses\": [\"1.1.1.1:1\"], \"nonce\": \"" + std::string(31, 'a') + "g\", \"obfs\": \"" + obfs64 + "\"}",
       400, err("bad_request", "nonce must be valid hex")},
      {"obfs of 63", "POST", "abc/connect", T,
       "{\"addresses\": [\"1.1.1.1:1\"], \"nonce\": \"" + nonce32 + "\", \"obfs\": \"" + std::string(63, 'b') + "\"}",
       400, err("bad_request", "obfs must be 64 hex characters")},
      {"connect to no realm", "POST", "nobody/connect", T,
       "{\"addresses\": [\"1.1.1.1:1\"], \"nonce\": \"" + nonce32 + "\", \"obfs\": \"" + obfs64 + "\"}", 404,
       err("realm_not_found", "realm not registered")},
      {"heartbeat, empty list", "POST", "abc/heartbeat", session, "{\"addresses\": []}", 400,
       err("bad_request", "at least one address required")},
      {"heartbeat, empty body", "POST", "abc/heartbeat", session, "", 200, "{\"ttl\":60}\n"},
      {"heartbeat of another realm", "POST", "r2/heartbeat", session, "", 401,
       err("invalid_token", "invalid session token")},
      {"heartbeat without a token", "POST", "abc/heartbeat", "", "", 401,
       err("invalid_token", "invalid session token")},
      {"response without attempt", "POST", "abc/connects/" + nonce32, session, addrs(1), 404,
       err("attempt_not_found", "no pending attempt for nonce")},
      {"response nonce short", "POST", "abc/connects/abc", session, addrs(1), 400,
       err("bad_request", "nonce must be 32 hex characters")},
      {"deregister", "DELETE", "abc", session, "", 204, ""},
      {"deregistered session", "POST", "abc/heartbeat", session, "", 401,
       err("invalid_token", "invalid session token")},
      {"the name is free again", "POST", "abc", T, addrs(1), 200, ""},
  };
  // Checks here are EXPECT, so one wrong row does not hide the others; but a registration that
  // goes wrong can make later rows fail as well, so read the first failure first.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto [status, body] = curl(r.method, u + r.path, r.token, r.body);
    EXPECT_EQ(status, r.status) << body;
    if (!r.want.empty()) EXPECT_EQ(body, r.want);
  }

  // Without a configured token nothing registers or connects.
  auto open = Listener::New(defaults(""));
  ASSERT_TRUE(open);
  // No token is sent and none is configured. A plain comparison of the two empty strings would let
  // this in, so the server has to refuse it explicitly.
  auto none = curl("POST", baseURL(**open) + "/v1/abc", "", addrs(1));
  EXPECT_EQ(none.first, 401);
  EXPECT_EQ(none.second, err("invalid_token", "invalid realm token"));
  none = curl("POST", baseURL(**open) + "/v1/abc", "x", addrs(1));
  EXPECT_EQ(none.first, 401);

  auto bad = defaults("t");
  // An unclosed group cannot be compiled, and the listener must fail at creation rather than at
  // the first request. Only the start of the text is compared, since the rest is the regex
  // library's own wording; rfind with position 0 can match nowhere but at the front.
  bad.RealmNamePattern = "([";
  auto refused = Listener::New(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text().rfind("invalid realm name pattern \"([\": ", 0), 0u) << refused.error().Text();
}

// The scheme is matched with its case and needs the space after it; anything else yields an empty
// token. quoteName escapes newlines and quotes, so a name from a request stays on one line.
TEST(RealmServer, PiecesOfTheRequests) {
  EXPECT_EQ(bearerToken("Bearer abc"), "abc");
  EXPECT_EQ(bearerToken("bearer abc"), "");
  EXPECT_EQ(bearerToken("Bearer"), "");
  EXPECT_EQ(bearerToken("Basic abc"), "");
  EXPECT_EQ(quoteName("a\nb\"c"), "\"a\\nb\\\"c\"");
}

// The connect wait ends when the test says so; every other wait is real.
struct testClock {
  // The copy taken in get() must refer to the same channel as this member, because the test sends
  // on the member long after the listener has received its Clock.
  Chan<int> release{8};
  Clock get() {
    auto rel = release;
    return {[] { return std::chrono::system_clock::now(); },
            [rel](ContextPtr ctx, std::chrono::nanoseconds d) mutable -> net::Task<bool> {
              // The connect wait is recognised by its length alone. If the server's wait changes
              // from 10 seconds, this test has to change with it, or the release is ignored and
              // the wait runs in real time.
              if (d == 10s) {
                auto r = co_await FirstOf(rel.Recv(), ctx->Wait());
                // True means the wait ran its full time, false that the context ended first; the
                // real sleep below keeps to the same meaning.
                co_return r.index() == 0;
              }
              auto r = co_await FirstOf(Sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d)),
                                        ctx->Wait());
              co_return r.index() == 0;
            }};
  }
};

// A client in the process itself, used where curl does not fit: an event stream has to stay open
// while other requests are made. send returns as soon as there is a response, with the body
// unread; call reads the body to its end, so it must not be used on an event stream.
struct api {
  http::TransportPtr t = std::make_shared<http::Transport>(http::TransportOptions{});
  std::string base;
  Result<http::Response> send(const std::string& method, const std::string& path, const std::string& token,
                              const std::string& body) {
    http::Request req;
    req.Method = method;
    req.Url = *http::URL::Parse(base + path);
    if (!token.empty()) req.Headers.Set("Authorization", "Bearer " + token);
    if (!body.empty()) req.Body = http::StringReader(body);
    return await(t->RoundTrip(Context::Background(), std::move(req)));
  }
  std::pair<int, std::string> call(const std::string& method, const std::string& path, const std::string& token,
                                   const std::string& body) {
    auto r = send(method, path, token, body);
    // A transport failure becomes status 0 with the error as body, so the comparison in the test
    // shows the reason.
    if (!r) return {0, r.error().Text()};
    auto b = await(r->Body->ReadAll());
    return {r->StatusCode, b ? *b : ""};
  }
};

// The next event of a stream, read until its blank line.
std::string nextEvent(http::BodyPtr body, std::string& pending) {
  // Reads need not line up with events: one may bring half an event or two at once. Bytes after
  // the blank line stay in pending for the next call, so each stream needs its own pending string,
  // kept between calls.
  std::vector<std::byte> buf(4096);
  while (pending.find("\n\n") == std::string::npos) {
    auto n = await(WithTimeout(body->Read(buf), 20s));
    // The end of the stream, a read error and 20 seconds of silence all give an empty string,
    // which no real event can be.
    if (!n) return "";
    pending.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  auto end = pending.find("\n\n");
  auto ev = pending.substr(0, end + 2);
  pending.erase(0, end + 2);
  return ev;
}

TEST(RealmServer, PunchFlows) {
  testClock clock;
  auto l = Listener::New(defaults("tok"), clock.get());
  ASSERT_TRUE(l);
  api a;
  a.base = baseURL(**l) + "/v1/";
  auto reg = a.call("POST", "home", "tok", "{\"addresses\": [\"192.0.2.1:443\"]}");
  ASSERT_EQ(reg.first, 200);
  std::string session = boost::json::parse(reg.second).as_object().at("session_id").as_string().c_str();

  // Opened before the first connect and read through send, as the body goes on until the session
  // ends.
  auto stream = a.send("GET", "home/events", session, "");
  ASSERT_TRUE(stream) << stream.error().Text();
  ASSERT_EQ(stream->StatusCode, 200);
  EXPECT_EQ(stream->Headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(stream->Headers.Get("Cache-Control"), "no-cache");
  std::string pending;

  const std::string nonce = "0123456789abcdef0123456789abcdef", obfs(64, 'c');
  const std::string connectBody =
      "{\"addresses\": [\"198.51.100.7:5000\"], \"nonce\": \"" + nonce + "\", \"obfs\": \"" + obfs + "\"}";
  // The server peer answers the punch with fresh addresses.
  auto connecting = std::async(std::launch::async, [&a, connectBody] { return a.call("POST", "home/connect", "tok", connectBody); });
  // The connect call blocks until it is answered, hence its own thread; this thread plays the
  // server peer and learns the nonce's attempt from the event.
  auto ev = nextEvent(stream->Body, pending);
  EXPECT_EQ(ev, "event: punch\ndata: {\"addresses\":[\"198.51.100.7:5000\"],\"nonce\":\"" + nonce + "\",\"obfs\":\"" +
                    obfs + "\"}\n\n");
  EXPECT_EQ(a.call("POST", "home/connects/" + nonce, session, "{\"addresses\": [\"203.0.113.9:443\"]}").first, 204);
  auto answered = connecting.get();
  EXPECT_EQ(answered.first, 200);
  EXPECT_EQ(answered.second, "{\"addresses\":[\"203.0.113.9:443\"],\"nonce\":\"" + nonce + "\",\"obfs\":\"" + obfs +
                                 "\"}\n");
  // A second answer for the same nonce finds nothing.
  EXPECT_EQ(a.call("POST", "home/connects/" + nonce, session, "{\"addresses\": [\"203.0.113.9:443\"]}").first, 404);

  // No answer: once the wait runs out the stored (heartbeat) addresses come back.
  EXPECT_EQ(a.call("POST", "home/heartbeat", session, "{\"addresses\": [\"192.0.2.2:443\"]}").first, 200);
  // A heartbeat also queues an event. It has to be read here, or the next nextEvent would return
  // it in place of the punch.
  EXPECT_EQ(nextEvent(stream->Body, pending), "event: heartbeat_ack\ndata: {\"ttl\":60}\n\n");
  connecting = std::async(std::launch::async, [&a, connectBody] { return a.call("POST", "home/connect", "tok", connectBody); });
  // Seeing the punch proves that the second connect has reached the server before its wait is
  // released. The nonce can be used again because the first attempt is finished.
  auto second = nextEvent(stream->Body, pending);
  EXPECT_EQ(second.rfind("event: punch\n", 0), 0u) << second;
  clock.release.TrySend(1);
  answered = connecting.get();
  EXPECT_EQ(answered.first, 200);
  EXPECT_EQ(answered.second, "{\"addresses\":[\"192.0.2.2:443\"],\"nonce\":\"" + nonce + "\",\"obfs\":\"" + obfs +
                                 "\"}\n");
  // Sixteen unread events fill a queue no stream reads: the seventeenth fails a connect.
  auto quiet = a.call("POST", "quiet", "tok", "{\"addresses\": [\"192.0.2.4:443\"]}");
  ASSERT_EQ(quiet.first, 200);
  std::string s3 = boost::json::parse(quiet.second).as_object().at("session_id").as_string().c_str();
  // Each heartbeat, even with an empty body, queues one acknowledgement, and no stream was opened
  // for this realm to take them out.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(a.call("POST", "quiet/heartbeat", s3, "").first, 200);
  // Called directly and not on a thread: with the queue full the punch cannot be delivered, so the
  // server answers without waiting.
  auto full = a.call("POST", "quiet/connect", "tok", connectBody);
  EXPECT_EQ(full.first, 503);
  EXPECT_EQ(full.second, err("rate_limited", "server event buffer full"));

  // A waiting connect ends with 404 when the session goes.
  auto other = a.call("POST", "away", "tok", "{\"addresses\": [\"192.0.2.3:443\"]}");
  ASSERT_EQ(other.first, 200);
  std::string s2 = boost::json::parse(other.second).as_object().at("session_id").as_string().c_str();
  connecting = std::async(std::launch::async, [&a, connectBody] { return a.call("POST", "away/connect", "tok", connectBody); });
  auto s2stream = a.send("GET", "away/events", s2, "");
  ASSERT_TRUE(s2stream);
  std::string p2;
  // The punch must be read before the DELETE. Otherwise the connect might arrive after the realm
  // is gone and get the same 404 without ever having waited.
  EXPECT_EQ(nextEvent(s2stream->Body, p2).rfind("event: punch\n", 0), 0u);
  EXPECT_EQ(a.call("DELETE", "away", s2, "").first, 204);
  auto gone = connecting.get();
  EXPECT_EQ(gone.first, 404);
  EXPECT_EQ(gone.second, err("realm_not_found", "realm not registered"));
  // The stream of the ended session ends too.
  EXPECT_EQ(nextEvent(s2stream->Body, p2), "");
  EXPECT_EQ(a.call("DELETE", "home", session, "").first, 204);
  // With nothing left over in pending, an empty result means the stream delivered no further event
  // after the deregistration.
  EXPECT_EQ(nextEvent(stream->Body, pending), "");
  EXPECT_FALSE((*l)->Close());
}

}  // namespace
}  // namespace korvel::listener::hysteria2_realm
