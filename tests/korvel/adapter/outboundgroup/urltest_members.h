// Group members made live or dead by real URL tests: each member dials a loopback HTTP server of its own, which
// answers 204 after the member's set delay, or drops the request while the member is down.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "korvel/adapter/outbound/base.h"
#include "korvel/adapter/outboundgroup/parser.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/net/socket.h"
#include "tests/korvel/adapter/outboundgroup/fixtures.h"

namespace korvel::outboundgroup {

// No name of it is ever looked up: the members dial their own servers.
inline const std::string kTestURL = "http://members.invalid/generate_204";

class memberServer {
 public:
  memberServer() : s_(std::make_shared<state>()) {
    s_->l = *net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
    runtime::Spawn(acceptLoop(s_));
  }
  ~memberServer() {
    s_->l->Close();
    s_->stopped.get_future().wait();
  }
  memberServer(const memberServer&) = delete;
  memberServer& operator=(const memberServer&) = delete;

  uint16_t port() const { return s_->l->Addr().Port(); }
  void set(int delayMs, bool up) {
    s_->delayMs = delayMs;
    s_->up = up;
  }
  int requests() const { return s_->requests.load(); }

 private:
  struct state {
    net::ListenerPtr l;
    std::atomic<int> delayMs{0};
    std::atomic<bool> up{true};
    std::atomic<int> requests{0};
    std::promise<void> stopped;
  };
  static net::Task<void> serve(std::shared_ptr<state> s, net::ConnPtr c) {
    std::string req;
    std::vector<std::byte> b(4096);
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto r = co_await c->Read(b);
      if (!r || *r == 0) {
        c->Close();
        co_return;
      }
      req.append(reinterpret_cast<const char*>(b.data()), *r);
    }
    ++s->requests;
    if (s->up) {
      co_await Sleep(std::chrono::milliseconds(s->delayMs.load()));
      static constexpr std::string_view reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      (void)co_await c->Write(std::as_bytes(std::span(reply.data(), reply.size())));
    }
    c->Close();
  }
  static net::Task<void> acceptLoop(std::shared_ptr<state> s) {
    for (;;) {
      auto c = co_await s->l->Accept();
      if (!c) break;
      runtime::Spawn(serve(s, *c));
    }
    s->stopped.set_value();
  }
  std::shared_ptr<state> s_;
};

// Named members, each with its server; the proxy table the group parser resolves them from.
class liveMembers {
 public:
  struct member {
    ProxyPtr proxy;
    std::shared_ptr<testing::scriptedOutbound> out;
    std::unique_ptr<memberServer> server;
  };

  liveMembers() {
    table["COMPATIBLE"] = adapter::NewProxy(outbound::NewCompatible());
    table["DIRECT"] = adapter::NewProxy(outbound::NewDirect());
  }

  ProxyPtr add(const std::string& name, int delayMs = 0, bool up = true) {
    auto& m = m_[name];
    m.server = std::make_unique<memberServer>();
    m.server->set(delayMs, up);
    m.out = std::make_shared<testing::scriptedOutbound>(name);
    auto* out = m.out.get();
    m.out->onDial = [out, port = m.server->port()](ContextPtr, constant::MetadataPtr,
                                                    int) -> Task<Result<constant::ConnPtr>> {
      auto raw = co_await net::DialTCP(HostPort(IP::V4(127, 0, 0, 1), port));
      if (!raw) co_return Fail(raw.error());
      co_return outbound::NewConn(*raw, *out);
    };
    m.proxy = adapter::NewProxy(m.out);
    table[name] = m.proxy;
    return m.proxy;
  }
  member& operator[](const std::string& name) { return m_.at(name); }
  ProxyPtr proxy(const std::string& name) { return m_.at(name).proxy; }

  // One URL test of the member at its server's present delay; the recorded delay, 0xFFFF when it failed.
  uint16_t test(const std::string& name, int delayMs, bool up = true, const std::string& url = kTestURL) {
    auto& m = m_.at(name);
    m.server->set(delayMs, up);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    (void)testing::await(m.proxy->URLTest(ctx, url, {}));
    cancel();
    EXPECT_EQ(m.proxy->AliveForTestUrl(url), up) << name;
    return m.proxy->LastDelayForTestUrl(url);
  }
  // Like test, but repeats until the recorded delay lies less than 10 ms above the server's, so that a busy
  // machine cannot turn the 10 ms margins of the tolerance tests around. A sanitizer build among other test
  // processes can stay busy for a dozen tries in a row.
  uint16_t testNear(const std::string& name, int delayMs) {
    uint16_t d = 0;
    for (int i = 0; i < 40; ++i) {
      d = test(name, delayMs);
      if (d >= delayMs && d < delayMs + 10) return d;
    }
    ADD_FAILURE() << name << " measured " << d << " ms for a " << delayMs << " ms server";
    return d;
  }
  void dead(const std::string& name) { test(name, 0, false); }

  ProxyTable table;

 private:
  std::map<std::string, member> m_;
};

// Parses one group over the members, as the configuration loader does.
struct groupParser {
  explicit groupParser(liveMembers& m) : members(m) {}
  liveMembers& members;
  ProviderTable providers;
  Result<outbound::ProxyAdapterPtr> parse(const std::string& yaml) {
    std::vector<std::string> names;
    for (auto& [n, p] : members.table) names.push_back(n);
    return ParseProxyGroup(yamlValue(yaml), members.table, providers, names, {});
  }
  template <class G>
  std::shared_ptr<G> make(const std::string& yaml) {
    auto g = parse(yaml);
    EXPECT_TRUE(g) << g.error().Text();
    if (!g) return nullptr;
    auto typed = std::dynamic_pointer_cast<G>(*g);
    EXPECT_TRUE(typed) << yaml;
    return typed;
  }
};

}  // namespace korvel::outboundgroup
