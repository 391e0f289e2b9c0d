// What the stream fuzz targets share: a connection that yields the fuzzer's bytes a few at a time and keeps what
// is written, a tunnel that stands in for the real one, and a way to run a task to its end.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/conn.h"
#include "korvel/constant/iface/tunnel.h"

namespace korvel::fuzzsupport {

// OpenSSL's state is made on the main thread: made first on an io thread it would show as a leak.
[[maybe_unused]] inline const bool kCrypto = (OPENSSL_init_crypto(0, nullptr), RAND_status(), true);

inline void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
T run(net::Task<T> t) {
  return boost::asio::co_spawn(runtime::Strand(), std::move(t), boost::asio::use_future).get();
}

// Reads yield `in` at most `piece` bytes at a time, then the end; with `keep` writes are kept in `out`. Once
// closed, both fail.
class ScriptedConn : public net::Conn {
 public:
  explicit ScriptedConn(std::string in, size_t piece = 13, bool keep = true)
      : in_(std::move(in)), piece_(piece ? piece : 1), keep_(keep) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (closed_) co_return Fail(ErrNetClosing());
    if (off_ >= in_.size()) co_return Fail(ErrEOF());
    size_t n = std::min({b.size(), in_.size() - off_, piece_});
    std::memcpy(b.data(), in_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (closed_) co_return Fail(ErrNetClosing());
    if (keep_) out.append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return b.size();
  }
  Error Close() override {
    closed_ = true;
    return {};
  }
  HostPort LocalAddr() const override { return HostPort(IP::V4(127, 0, 0, 1), 1); }
  HostPort RemoteAddr() const override { return HostPort(IP::V4(127, 0, 0, 1), 2); }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  // More for the reads to yield, for a reply made from what was written.
  void Feed(const std::string& more) { in_ += more; }
  std::string out;

 private:
  std::string in_;
  size_t off_ = 0, piece_;
  bool keep_;
  std::atomic<bool> closed_{false};
};

// A tunnel with no proxies and no NAT table; the target says what becomes of streams and packets.
class StandInTunnel : public constant::Tunnel {
 public:
  constant::NatTablePtr NatTable() const override { return nullptr; }
  std::map<std::string, constant::ProxyPtr> Proxies() const override { return {}; }
};

}  // namespace korvel::fuzzsupport
