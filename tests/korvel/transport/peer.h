// A scripted SOCKS peer over a loopback TCP pair: the test writes and reads raw bytes on one end while the
// handshake under test runs on the other.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "korvel/common/base/runtime.h"
#include "tests/support/await.h"
#include "korvel/common/net/socket.h"

namespace korvel::socktest {

using testsupport::await;
using testsupport::start;

inline std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

inline void send(const net::ConnPtr& c, const std::string& s) {
  auto r = await(c->Write(std::as_bytes(std::span(s.data(), s.size()))));
  if (!r) throw std::runtime_error(r.error().Text());
}

// Everything until the peer closes (or 5 s pass).
inline std::string readAll(const net::ConnPtr& c) {
  c->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
  std::string out;
  std::vector<std::byte> b(4096);
  for (;;) {
    auto r = await(c->Read(b));
    if (!r) break;
    out.append(reinterpret_cast<const char*>(b.data()), *r);
  }
  return out;
}

// Exactly n bytes.
inline std::string readN(const net::ConnPtr& c, size_t n) {
  c->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
  std::string out;
  std::vector<std::byte> b(n);
  while (out.size() < n) {
    auto r = await(c->Read(std::span(b).first(n - out.size())));
    if (!r) break;
    out.append(reinterpret_cast<const char*>(b.data()), *r);
  }
  return out;
}

inline std::pair<net::ConnPtr, net::ConnPtr> pair() { return *await(net::LoopbackPair()); }

}  // namespace korvel::socktest
