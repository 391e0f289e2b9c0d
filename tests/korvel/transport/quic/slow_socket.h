// A packet connection that reads its first datagrams 50 ms late each: a first flight slow enough that what a
// client writes right after an early dial goes out before the handshake completes.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "korvel/common/net/conn.h"

namespace korvel::quic {

class SlowSocket final : public net::PacketConn {
 public:
  explicit SlowSocket(net::PacketConnPtr pc) : pc_(std::move(pc)) {}
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override {
    auto r = co_await pc_->ReadFrom(buf);
    if (r && late_ > 0) {
      --late_;
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return r;
  }
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override {
    return pc_->WriteTo(buf, to);
  }
  Error Close() override { return pc_->Close(); }
  HostPort LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return pc_->SetWriteDeadline(t); }
  // The next n datagrams come late too.
  void DelayNext(int n) { late_ = n; }

 private:
  net::PacketConnPtr pc_;
  std::atomic<int> late_{3};
};

}  // namespace korvel::quic
