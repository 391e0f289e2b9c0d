// A loopback HTTP server for delay tests: answers every request with 204 after a set delay, counting requests
// per path and the most it held at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <future>
#include <mutex>
#include <string>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"

namespace korvel::testing {

// The loop and the handlers each hold the shared state, so a handler still sleeping when the
// server object is destroyed can finish without touching freed memory.
class countingServer {
 public:
  explicit countingServer(std::chrono::milliseconds delay) : s_(std::make_shared<state>()) {
    s_->delay = delay;
    // Port 0 lets the system pick a free port, which url() then reads back.
    s_->l = *net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
    runtime::Spawn(acceptLoop(s_));
  }
  // Its accept loop has ended when it is gone.
  ~countingServer() {
    // Closing makes the pending Accept fail, which ends the loop and fulfils the promise. Handlers
    // already running are not waited for.
    s_->l->Close();
    s_->stopped.get_future().wait();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(s_->l->Addr().Port()) + path;
  }
  int total() const { return s_->total.load(); }
  int peak() const { return s_->peak.load(); }
  int hits(const std::string& path) const {
    std::lock_guard lk(s_->mu);
    auto it = s_->paths.find(path);
    return it == s_->paths.end() ? 0 : it->second;
  }
  void resetPeak() { s_->peak = 0; }

 private:
  struct state {
    net::ListenerPtr l;
    std::chrono::milliseconds delay;
    std::atomic<int> now{0}, peak{0}, total{0};
    mutable std::mutex mu;
    std::map<std::string, int> paths;
    std::promise<void> stopped;
  };

  static net::Task<void> serve(std::shared_ptr<state> s, net::ConnPtr c) {
    std::string req;
    std::vector<std::byte> b(4096);
    // Reads up to the blank line that ends the headers; a connection closed before that is not
    // counted.
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto r = co_await c->Read(b);
      if (!r || *r == 0) {
        c->Close();
        co_return;
      }
      req.append(reinterpret_cast<const char*>(b.data()), *r);
    }
    // For "GET /a HTTP/1.1" sp is 3 and the next space is at 6, so 6 - 3 - 1 = 2 characters are
    // taken: "/a".
    auto sp = req.find(' ');
    std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    int n = ++s->now;
    // Raises peak to n without a lock: a failed exchange reloads p, and the loop ends once peak is
    // at least n.
    for (int p = s->peak.load(); n > p && !s->peak.compare_exchange_weak(p, n);) {
    }
    ++s->total;
    {
      std::lock_guard lk(s->mu);
      ++s->paths[path];
    }
    // Counted before the wait, so a request whose client gives up early still shows in the totals.
    co_await Sleep(s->delay);
    --s->now;
    static constexpr std::string_view reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    (void)co_await c->Write(std::as_bytes(std::span(reply.data(), reply.size())));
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

}  // namespace korvel::testing
