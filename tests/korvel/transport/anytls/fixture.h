// Session tests' tools: a connection that records every physical write, and a scripted peer that speaks raw
// frames on the other end of a loopback TCP connection.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "korvel/common/net/wrappers.h"
#include "korvel/transport/anytls/session/frame.h"
#include "tests/korvel/common/net/sync.h"
// The kernel's threads are joined once the tests end: no receive loop or Finish writer still runs while the
// program's statics are destroyed.
#include "tests/korvel/transport/vmess/pool_shutdown.h"

namespace korvel::anytls::testing {

using korvel::testing::Bytes;
using korvel::testing::Str;
using korvel::testing::Sync;
using namespace std::chrono_literals;

class recordingConn final : public net::ForwardConn {
 public:
  using ForwardConn::ForwardConn;
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    {
      std::lock_guard lk(mu_);
      writes_.push_back(Str(b));
    }
    auto inner = inner_;
    co_return co_await inner->Write(b);
  }
  std::vector<std::string> Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
};

struct Frame {
  uint8_t cmd = 0;
  uint32_t id = 0;
  std::string payload;
};

inline std::string EncodeFrame(uint8_t cmd, uint32_t id, std::string_view payload = {}) {
  std::string f(session::HeaderSize, '\0');
  session::putHeader(reinterpret_cast<std::byte*>(f.data()), cmd, id, static_cast<uint16_t>(payload.size()));
  f += payload;
  return f;
}

// Frames parsed from bytes; trailing bytes that form no whole frame are left in `rest`.
inline std::vector<Frame> ParseFrames(std::string_view b, std::string* rest = nullptr) {
  std::vector<Frame> out;
  while (b.size() >= session::HeaderSize) {
    session::rawHeader h;
    std::memcpy(h.b.data(), b.data(), session::HeaderSize);
    if (b.size() < session::HeaderSize + h.Length()) break;
    out.push_back({h.Cmd(), h.StreamID(), std::string(b.substr(session::HeaderSize, h.Length()))});
    b.remove_prefix(session::HeaderSize + h.Length());
  }
  if (rest) *rest = std::string(b);
  return out;
}

// The far end of a session, reading and writing whole frames.
class Peer {
 public:
  explicit Peer(net::ConnPtr c) : c_(std::move(c)) {}
  void Send(std::string_view bytes) { ASSERT_TRUE(Sync(c_->Write(Bytes(bytes)))); }
  void SendFrame(uint8_t cmd, uint32_t id, std::string_view payload = {}) { Send(EncodeFrame(cmd, id, payload)); }
  // The next frame, Pad frames skipped; an error when the connection ends or nothing comes within 10 s.
  Result<Frame> Next() {
    for (;;) {
      auto head = read(session::HeaderSize);
      if (!head) return Fail(head.error());
      session::rawHeader h;
      std::memcpy(h.b.data(), head->data(), session::HeaderSize);
      auto body = read(h.Length());
      if (!body) return Fail(body.error());
      if (h.Cmd() == session::Pad) continue;
      return Frame{h.Cmd(), h.StreamID(), *body};
    }
  }
  const net::ConnPtr& Conn() const { return c_; }

 private:
  Result<std::string> read(size_t n) {
    c_->SetReadDeadline(net::Clock::now() + 10s);
    auto [got, err] = Sync(korvel::testing::ReadN(c_, n));
    if (err) return Fail(err);
    return got;
  }
  net::ConnPtr c_;
};

}  // namespace korvel::anytls::testing
