// A connection whose reads yield a script a few bytes at a time: for parsers that must take input however the
// reads split it (tests and fuzz targets).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "korvel/common/net/conn.h"

namespace testsupport {

// Reads yield `in` at most `piece` bytes at a time, then the end; with `keep` writes are kept in `out`. Once
// closed, both fail.
class ScriptedConn : public korvel::net::Conn {
 public:
  explicit ScriptedConn(std::string in, size_t piece = 13, bool keep = true)
      : in_(std::move(in)), piece_(piece ? piece : 1), keep_(keep) {}
  korvel::net::Task<korvel::Result<size_t>> Read(std::span<std::byte> b) override {
    if (closed_) co_return korvel::Fail(korvel::ErrNetClosing());
    if (off_ >= in_.size()) co_return korvel::Fail(korvel::ErrEOF());
    size_t n = std::min({b.size(), in_.size() - off_, piece_});
    std::memcpy(b.data(), in_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  korvel::net::Task<korvel::Result<size_t>> Write(std::span<const std::byte> b) override {
    if (closed_) co_return korvel::Fail(korvel::ErrNetClosing());
    if (keep_) out.append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return b.size();
  }
  korvel::Error Close() override {
    closed_ = true;
    return {};
  }
  korvel::HostPort LocalAddr() const override { return korvel::HostPort(korvel::IP::V4(127, 0, 0, 1), 1); }
  korvel::HostPort RemoteAddr() const override { return korvel::HostPort(korvel::IP::V4(127, 0, 0, 1), 2); }
  korvel::Error SetReadDeadline(korvel::net::Deadline) override { return {}; }
  korvel::Error SetWriteDeadline(korvel::net::Deadline) override { return {}; }
  // More for the reads to yield, for a reply made from what was written.
  void Feed(const std::string& more) { in_ += more; }
  std::string out;

 private:
  std::string in_;
  size_t off_ = 0, piece_;
  bool keep_;
  std::atomic<bool> closed_{false};
};

}  // namespace testsupport
