// The pieces the transport tests share: an own HTTP server on loopback that runs a handler per request, raw
// loopback pairs for scripted peers, and helpers to push bytes through and compare them.
#pragma once

#include <atomic>
#include <future>
#include <boost/asio/co_spawn.hpp>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/common/net/wrappers.h"
#include "korvel/component/http/server.h"
#include "tests/support/await.h"

namespace korvel::transporttest {

using testsupport::await;
using testsupport::start;

inline std::span<const std::byte> bytesOf(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

inline std::string randomBytes(size_t n, unsigned seed = 7) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

inline void sendAll(const net::ConnPtr& c, const std::string& s) {
  if (auto e = await(net::WriteFull(*c, bytesOf(s)))) throw std::runtime_error(e.Text());
}

// Exactly n bytes (fewer when the stream ends or the limit passes).
inline std::string readN(const net::ConnPtr& c, size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
  c->SetReadDeadline(net::Clock::now() + limit);
  std::string out;
  std::vector<std::byte> b(std::min<size_t>(n, 65536));
  while (out.size() < n) {
    auto r = await(c->Read(std::span(b).first(std::min(b.size(), n - out.size()))));
    if (!r) break;
    out.append(reinterpret_cast<const char*>(b.data()), *r);
  }
  c->SetReadDeadline({});
  return out;
}

// Bytes up to and including the blank line of an HTTP head.
inline std::string readHead(const net::ConnPtr& c) {
  std::string out;
  while (out.find("\r\n\r\n") == std::string::npos) {
    auto b = readN(c, 1);
    if (b.empty()) break;
    out += b;
  }
  return out;
}

// Writes data from one task while this one reads the same count back; the bytes read.
inline std::string echoThrough(const net::ConnPtr& c, const std::string& data, size_t chunk = 32768,
                               std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto writer = start([](net::ConnPtr c, const std::string* d, size_t chunk) -> net::Task<Error> {
    for (size_t off = 0; off < d->size(); off += chunk) {
      auto r = co_await c->Write(bytesOf(*d).subspan(off, std::min(chunk, d->size() - off)));
      if (!r) co_return r.error();
    }
    co_return Error();
  }(c, &data, chunk));
  auto got = readN(c, data.size(), limit);
  if (auto e = writer.get()) throw std::runtime_error("write: " + e.Text());
  return got;
}

// Reads and writes back until the stream ends.
inline net::Task<void> echoLoop(net::ConnPtr c) {
  std::vector<std::byte> b(65536);
  for (;;) {
    auto n = co_await c->Read(b);
    if (!n) break;
    auto w = co_await c->Write(std::span(b).first(*n));
    if (!w) break;
  }
  c->Close();
}

// The own HTTP server on 127.0.0.1 with a handler; records every request head it served.
class OwnServer {
 public:
  explicit OwnServer(http::Handler h) : h_(std::move(h)) {
    l_ = *net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
    loop_ = start(acceptLoop(l_, h_, accepts_));
  }
  // The accept loop is over before the server is gone, so that no task of it outlives the test.
  ~OwnServer() {
    l_->Close();
    loop_.wait();
  }
  uint16_t Port() const { return l_->Addr().Port(); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(Port()); }
  int Accepts() const { return accepts_->load(); }

 private:
  static net::Task<void> acceptLoop(net::ListenerPtr l, http::Handler h, std::shared_ptr<std::atomic<int>> n) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      ++*n;
      runtime::Spawn(http::ServeConn(*c, h));
    }
  }
  http::Handler h_;
  net::ListenerPtr l_;
  std::future<void> loop_;
  std::shared_ptr<std::atomic<int>> accepts_ = std::make_shared<std::atomic<int>>(0);
};

inline net::ConnPtr dialTCP(const std::string& addr) {
  auto c = await(net::DialTCP(*HostPort::Parse(addr)));
  if (!c) throw std::runtime_error(c.error().Text());
  return *c;
}

inline std::pair<net::ConnPtr, net::ConnPtr> loopPair() { return *await(net::LoopbackPair()); }

}  // namespace korvel::transporttest
