// Generic stream wrappers of the kernel's connection stacks: a buffered reader with peeking, bytes to return
// before the inner stream, a response awaited before the first read, and a wrapper that keeps an owner alive.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "korvel/common/base/chan.h"
#include "korvel/common/net/bufio.h"
#include "korvel/common/net/conn.h"

namespace korvel::net {

// Forwards every operation to the inner connection; the base of the wrappers below.
class ForwardConn : public Conn {
 public:
  explicit ForwardConn(ConnPtr inner) : inner_(std::move(inner)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return inner_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return inner_->Write(b); }
  Task<Error> ReadBuffer(buf::Buffer& b) override { return inner_->ReadBuffer(b); }
  Task<Error> WriteBuffer(buf::Buffer b) override { return inner_->WriteBuffer(std::move(b)); }
  Error Close() override { return inner_->Close(); }
  HostPort LocalAddr() const override { return inner_->LocalAddr(); }
  HostPort RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  Error SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Wrapper* Upstream() const override { return inner_.get(); }
  const ConnPtr& Inner() const { return inner_; }

 protected:
  ConnPtr inner_;
};

class BufferedConn final : public ForwardConn {
 public:
  BufferedConn(ConnPtr inner, std::unique_ptr<BufReader> r, bool peeked)
      : ForwardConn(std::move(inner)), r_(std::move(r)), peeked_(peeked) {}

  // Null once ReadCached has released it.
  BufReader* Reader() const { return r_.get(); }
  Task<PeekResult> Peek(size_t n);
  bool Peeked() const { return peeked_; }
  void ResetPeeked() { peeked_ = false; }
  Task<std::pair<size_t, Error>> Discard(size_t n);
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<uint8_t>> ReadByte();
  Error UnreadByte();
  size_t Buffered() const { return r_ ? r_->Buffered() : 0; }
  Task<Error> ReadBuffer(buf::Buffer& b) override;
  std::optional<buf::Buffer> ReadCached() override;
  // Puts bytes behind the buffered ones; false when they do not fit (nothing changed).
  bool AppendData(std::span<const std::byte> b) { return r_ && r_->Append(b); }
  bool ReaderReplaceable() const override { return !r_ || r_->Buffered() == 0; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::unique_ptr<BufReader> r_;
  bool peeked_;
};
using BufferedConnPtr = std::shared_ptr<BufferedConn>;

// The same object when c already is a BufferedConn; else a new one with a 4096-byte buffer.
BufferedConnPtr NewBufferedConn(ConnPtr c);
// Adopts a reader that already read from c (an HTTP server's), so that bytes it holds are not lost. Returns c
// itself when the reader holds nothing or c already uses it. The reader must read from c.
ConnPtr WarpConnWithBioReader(ConnPtr c, std::unique_ptr<BufReader> r);

class CachedConn final : public ForwardConn {
 public:
  CachedConn(ConnPtr inner, std::vector<std::byte> data) : ForwardConn(std::move(inner)), data_(std::move(data)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Error> ReadBuffer(buf::Buffer& b) override;
  std::optional<buf::Buffer> ReadCached() override;
  bool ReaderReplaceable() const override { return off_ == data_.size(); }
  bool WriterReplaceable() const override { return true; }

 private:
  std::vector<std::byte> data_;
  size_t off_ = 0;
  std::vector<std::byte> handed_;  // storage of the last ReadCached result
};
ConnPtr NewCachedConn(ConnPtr c, std::vector<std::byte> data);

// Whether a connection still needs its handshake (offered by connections that send lazily).
class HandshakeTester {
 public:
  virtual ~HandshakeTester() = default;
  virtual bool NeedHandshake() const = 0;
};
// What the first HandshakeTester along w's Upstream chain says; false when there is none.
bool NeedHandshake(const Wrapper* w);

// A connection whose peer response is read before the first read; writes go through at once.
class earlyConn final : public ForwardConn {
 public:
  using ResponseFn = std::function<Task<Error>()>;
  earlyConn(ConnPtr inner, ResponseFn fn) : ForwardConn(std::move(inner)), resFunc_(std::move(fn)) {}

  // Runs the response function once for the life of the wrapper; every call returns its result.
  Task<Error> Response();
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Error> ReadBuffer(buf::Buffer& b) override;
  bool Success() const;
  bool ReaderReplaceable() const override { return Success(); }
  bool ReaderPossiblyReplaceable() const override { return !Success(); }
  bool WriterReplaceable() const override { return true; }

 private:
  ResponseFn resFunc_;
  std::mutex mu_;
  bool started_ = false;
  std::atomic<bool> done_{false};
  Error resErr_;
  Chan<int> finished_{0};
};
std::shared_ptr<earlyConn> NewEarlyConn(ConnPtr c, earlyConn::ResponseFn fn);

// Keeps an owner (an outbound, a multiplexed client) alive for as long as the wrapper exists and during
// every forwarded call.
class refConn final : public ForwardConn {
 public:
  refConn(ConnPtr inner, std::shared_ptr<const void> ref) : ForwardConn(std::move(inner)), ref_(std::move(ref)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Error> ReadBuffer(buf::Buffer& b) override;
  Task<Error> WriteBuffer(buf::Buffer b) override;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::shared_ptr<const void> ref_;
};
ConnPtr NewRefConn(ConnPtr c, std::shared_ptr<const void> ref);

}  // namespace korvel::net
