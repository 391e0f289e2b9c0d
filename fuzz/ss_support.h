// What the Shadowsocks fuzz targets share: a stream that yields scripted bytes a few at a time and keeps what is
// written, a datagram socket that yields scripted packets, and a way to run a task to its end.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "fuzz/stream_support.h"
#include "korvel/common/net/conn.h"

namespace korvel::ssfuzz {

using fuzzsupport::check;
using fuzzsupport::run;

using Bytes = std::vector<uint8_t>;

// Reads yield `in` at most `piece` bytes at a time, then the end; `fill`, when set, makes `in` on the first read
// from what was written so far (a reply that must echo the request).
class ScriptedConn final : public net::Conn {
 public:
  ScriptedConn(Bytes in, size_t piece) : in_(std::move(in)), piece_(piece ? piece : 1) {}
  std::function<Bytes(const Bytes& written)> fill;
  Bytes written;

  net::Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (fill) {
      in_ = fill(written);
      fill = nullptr;
    }
    if (off_ >= in_.size()) co_return Fail(ErrEOF());
    size_t n = std::min({b.size(), in_.size() - off_, piece_});
    if (n > 0) std::memcpy(b.data(), in_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    auto p = reinterpret_cast<const uint8_t*>(b.data());
    written.insert(written.end(), p, p + b.size());
    co_return b.size();
  }
  Error Close() override { return {}; }
  HostPort LocalAddr() const override { return HostPort(IP::V4(127, 0, 0, 1), 40000); }
  HostPort RemoteAddr() const override { return HostPort(IP::V4(127, 0, 0, 1), 8388); }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  Bytes in_;
  size_t off_ = 0, piece_;
};

// Reads yield the queued packets in turn (from the node's address), then an end; writes are kept.
class ScriptedPacketConn final : public net::PacketConn {
 public:
  std::deque<Bytes> in;
  std::vector<Bytes> written;

  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override {
    if (in.empty()) co_return Fail(ErrEOF());
    Bytes p = std::move(in.front());
    in.pop_front();
    if (p.size() > buf.size()) co_return Fail(Error("short buffer"));
    if (!p.empty()) std::memcpy(buf.data(), p.data(), p.size());
    co_return std::make_pair(p.size(), HostPort(IP::V4(127, 0, 0, 1), 8388));
  }
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort&) override {
    auto p = reinterpret_cast<const uint8_t*>(buf.data());
    written.emplace_back(p, p + buf.size());
    co_return buf.size();
  }
  Error Close() override { return {}; }
  HostPort LocalAddr() const override { return HostPort(IP::V4(127, 0, 0, 1), 40000); }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
};

// Takes bytes off the front of the fuzzer's input; past the end it yields zeros and empty spans.
class Input {
 public:
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  uint8_t u8() {
    if (n_ == 0) return 0;
    --n_;
    return *d_++;
  }
  uint16_t u16() {
    const uint8_t hi = u8();
    return static_cast<uint16_t>(hi << 8 | u8());
  }
  std::span<const uint8_t> take(size_t n) {
    n = std::min(n, n_);
    std::span<const uint8_t> s(d_, n);
    d_ += n;
    n_ -= n;
    return s;
  }

 private:
  const uint8_t* d_;
  size_t n_;
};

}  // namespace korvel::ssfuzz
