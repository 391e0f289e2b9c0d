// A VMess body over a stream, client or server side: writes go out as chunks after a one-time head (the request
// header of an early client, the response header of a server), reads open chunks after the peer's head was read.
// In packet form every chunk is one datagram.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "korvel/common/base/async_lock.h"
#include "korvel/common/base/chan.h"
#include "korvel/common/net/conn.h"
#include "korvel/common/net/wrappers.h"
#include "korvel/transport/vmess/engine/codec.h"

namespace korvel::vmess::engine {

class BodyConn final : public net::Conn, public net::HandshakeTester {
 public:
  // Reads what the peer sends before its body and gives the opener of the body.
  using HeadReader = std::function<net::Task<Result<std::unique_ptr<BodyOpener>>>(net::Conn& inner)>;

  struct Setup {
    std::unique_ptr<BodySealer> Sealer;
    // Sent in front of the first chunk; empty when it went out already.
    Bytes Head;
    // The opener when the peer's head is already read (server), else ReadHead runs at the first read.
    std::unique_ptr<BodyOpener> Opener;
    HeadReader ReadHead;
    // A read before the first write sends the head first (a client's early request).
    bool HeadBeforeRead = false;
    bool Packet = false;
  };
  BodyConn(net::ConnPtr inner, Setup s);

  // Stream form: the bytes of as many chunks as fit. Packet form: one chunk, which must fit.
  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  // Stream form: any number of chunks. Packet form: one chunk (too long a datagram fails).
  net::Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override { return inner_->Close(); }
  // Half-closes the stream below: the peer reads the end of the body there. (The end chunk would need a write
  // on another task than the connection's own.)
  Error CloseWrite() override { return inner_->CloseWrite(); }
  HostPort LocalAddr() const override { return inner_->LocalAddr(); }
  HostPort RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return inner_.get(); }

  // net::HandshakeTester
  bool NeedHandshake() const override { return !headSent_.load(std::memory_order_acquire); }

  const net::ConnPtr& Inner() const { return inner_; }

 private:
  net::Task<Error> writeSealed(std::span<const uint8_t> plain);
  net::Task<Error> fill();

  net::ConnPtr inner_;
  std::unique_ptr<BodySealer> sealer_;
  Bytes head_;
  std::atomic<bool> headSent_;
  AsyncLock headLock_;
  std::unique_ptr<BodyOpener> opener_;
  HeadReader readHead_;
  bool headBeforeRead_;
  bool packet_;
  // Opened bytes not yet read (stream form).
  Bytes plain_;
  size_t plainOff_ = 0;
  Error deferred_;
  std::vector<std::byte> rbuf_;
};
using BodyConnPtr = std::shared_ptr<BodyConn>;

// Datagrams over a packet-form body conn to one destination: every read reports it as the sender.
class PacketConn final : public net::PacketConn {
 public:
  PacketConn(std::shared_ptr<net::Conn> body, HostPort destination)
      : body_(std::move(body)), destination_(std::move(destination)) {}
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override;
  // The datagram goes to the request's destination whatever `to` says.
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override;
  Error Close() override { return body_->Close(); }
  HostPort LocalAddr() const override { return body_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return body_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return body_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return body_.get(); }

 private:
  std::shared_ptr<net::Conn> body_;
  HostPort destination_;
};

// Packet addressing over a packet-form body conn: every datagram leads with its own address.
class PacketAddrConn final : public net::PacketConn {
 public:
  explicit PacketAddrConn(std::shared_ptr<net::Conn> body) : body_(std::move(body)) {}
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override;
  // A name cannot be written in this form: refused before anything goes out.
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override;
  Error Close() override { return body_->Close(); }
  HostPort LocalAddr() const override { return body_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return body_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return body_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return body_.get(); }

 private:
  std::shared_ptr<net::Conn> body_;
};

}  // namespace korvel::vmess::engine
