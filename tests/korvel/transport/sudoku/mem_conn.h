// A scripted stream for the Sudoku tests: reads hand out preset bytes (at most `chunk` per read) and then the end
// of stream; writes are collected, one entry per call.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "korvel/common/net/conn.h"
#include "tests/support/await.h"

namespace sudokutest {

using Bytes = std::vector<uint8_t>;
using testsupport::await;

class memConn final : public korvel::net::Conn {
 public:
  explicit memConn(Bytes in = {}, size_t chunk = SIZE_MAX) : in_(std::move(in)), chunk_(chunk) {}

  korvel::net::Task<korvel::Result<size_t>> Read(std::span<std::byte> b) override {
    ++reads;
    if (off_ >= in_.size()) co_return korvel::Fail(korvel::ErrEOF());
    size_t n = std::min({b.size(), chunk_, in_.size() - off_});
    std::memcpy(b.data(), in_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  korvel::net::Task<korvel::Result<size_t>> Write(std::span<const std::byte> b) override {
    auto p = reinterpret_cast<const uint8_t*>(b.data());
    writes.emplace_back(p, p + b.size());
    co_return b.size();
  }
  korvel::Error Close() override { return {}; }
  korvel::HostPort LocalAddr() const override { return {}; }
  korvel::HostPort RemoteAddr() const override { return {}; }
  korvel::Error SetReadDeadline(korvel::net::Deadline) override { return {}; }
  korvel::Error SetWriteDeadline(korvel::net::Deadline) override { return {}; }

  // Everything written so far, joined.
  Bytes written() const {
    Bytes out;
    for (const auto& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }

  std::vector<Bytes> writes;
  int reads = 0;

 private:
  Bytes in_;
  size_t off_ = 0;
  size_t chunk_;
};

inline std::span<const std::byte> bytesOf(const Bytes& b) { return std::as_bytes(std::span(b)); }
inline std::span<const std::byte> bytesOf(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

inline Bytes randomBytes(size_t n, uint32_t seed) {
  Bytes out(n);
  for (auto& b : out) {
    seed = seed * 1664525u + 1013904223u;
    b = uint8_t(seed >> 24);
  }
  return out;
}

// Reads until the end of stream (or another error) with a caller buffer of `bufSize`; the bytes and the error.
template <class C>
std::pair<Bytes, korvel::Error> readAll(C& c, size_t bufSize) {
  return await([&]() -> korvel::net::Task<std::pair<Bytes, korvel::Error>> {
    Bytes out;
    std::vector<std::byte> buf(bufSize);
    for (;;) {
      auto r = co_await c.Read(buf);
      if (!r) co_return std::pair{out, r.error()};
      auto p = reinterpret_cast<const uint8_t*>(buf.data());
      out.insert(out.end(), p, p + *r);
    }
  }());
}

}  // namespace sudokutest
