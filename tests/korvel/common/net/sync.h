// Runs a coroutine on the kernel's pool and waits for its result (tests only).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/conn.h"
#include "korvel/common/net/socket.h"

namespace korvel::testing {

template <class T>
T Sync(boost::asio::awaitable<T> t) {
  return boost::asio::co_spawn(runtime::Executor(), std::move(t), boost::asio::use_future).get();
}

inline std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }
inline std::string Str(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Both ends of a fresh loopback TCP connection.
inline std::pair<net::ConnPtr, net::ConnPtr> ConnectedPair() { return Sync(net::LoopbackPair()).value(); }

inline net::Deadline After(std::chrono::milliseconds d) { return net::Clock::now() + d; }

// Reads until n bytes or the end; the bytes and the error that ended it.
inline boost::asio::awaitable<std::pair<std::string, Error>> ReadN(net::ConnPtr c, size_t n) {
  std::string out;
  std::byte b[4096];
  while (out.size() < n) {
    auto r = co_await c->Read(std::span(b, std::min(sizeof b, n - out.size())));
    if (!r) co_return std::pair{out, r.error()};
    out.append(reinterpret_cast<char*>(b), *r);
  }
  co_return std::pair{out, Error()};
}

}  // namespace korvel::testing
