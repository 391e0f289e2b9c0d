/*
 * Wraps connections so that a function runs at one moment of their life, while all other
 * operations go straight to the wrapped connection. The stream wrappers share a forwarding base
 * and override just the operations they watch; the packet wrapper forwards by itself, as it
 * implements a different interface. The first-write wrapper reports after the inner write ends,
 * whereas the close wrappers call their function before the inner close. Each wrapper shares
 * ownership of the connection it wraps.
 */
#include "korvel/common/callback/callback.h"

#include "korvel/common/once/once.h"

namespace korvel::callback {
namespace {

using constant::Chain;
using net::Deadline;
template <class T>
using Task = net::Task<T>;

// Forwards every operation of a stream connection to the wrapped one.
class forwardConn : public constant::Conn {
 public:
  explicit forwardConn(constant::ConnPtr c) : conn_(std::move(c)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return conn_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return conn_->Write(b); }
  Task<Error> ReadBuffer(buf::Buffer& b) override { return conn_->ReadBuffer(b); }
  Task<Error> WriteBuffer(buf::Buffer b) override { return conn_->WriteBuffer(std::move(b)); }
  Error Close() override { return conn_->Close(); }
  Error CloseWrite() override { return conn_->CloseWrite(); }
  HostPort LocalAddr() const override { return conn_->LocalAddr(); }
  HostPort RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
  Error SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
  void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
  Chain Chains() const override { return conn_->Chains(); }
  Chain ProviderChains() const override { return conn_->ProviderChains(); }
  // The returned pointer is not owning: it stays valid only as long as someone, such as this
  // wrapper, holds the connection.
  net::Wrapper* Upstream() const override { return conn_.get(); }
  bool ReaderReplaceable() const override { return true; }
  // Plain forwarding adds nothing to a write, so the wrapper may be bypassed. A subclass that must
  // see writes has to override this, as firstWriteCallBackConn does.
  bool WriterReplaceable() const override { return true; }

 protected:
  constant::ConnPtr conn_;
};

// Both write paths end in report, so whichever finishes first uses up the single callback.
class firstWriteCallBackConn final : public forwardConn {
 public:
  firstWriteCallBackConn(constant::ConnPtr c, std::function<void(Error)> cb)
      : forwardConn(std::move(c)), callback_(std::move(cb)) {}

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // The local copy keeps the wrapped connection alive while the coroutine is suspended. The
    // wrapper itself must also live until the write ends, because report uses its members.
    auto conn = conn_;
    Result<size_t> r;
    try {
      // The call sits inside the try because it may throw before there is anything to await.
      auto op = conn->Write(b);
      r = co_await std::move(op);
    } catch (...) {
      // A write that throws also counts as the first one; the exception then goes on to the
      // caller.
      report({});
      throw;
    }
    report(r ? Error() : r.error());
    co_return r;
  }
  Task<Error> WriteBuffer(buf::Buffer b) override {
    auto conn = conn_;
    Error e;
    try {
      auto op = conn->WriteBuffer(std::move(b));
      e = co_await std::move(op);
    } catch (...) {
      report({});
      throw;
    }
    report(e);
    co_return e;
  }
  // Until the first write has been reported, writers must keep going through this wrapper, or the
  // callback would be missed. Afterwards it has nothing left to watch and may be bypassed.
  bool WriterReplaceable() const override { return written_; }

 private:
  // Writes come from one task at a time, so written_ needs no lock.
  void report(const Error& e) {
    if (written_) return;
    // Set before the callback runs, so a write started from inside the callback is not reported
    // again.
    written_ = true;
    if (callback_) callback_(e);
  }
  std::function<void(Error)> callback_;
  bool written_ = false;
};

class closeCallbackConn final : public forwardConn {
 public:
  closeCallbackConn(constant::ConnPtr c, std::function<void()> f) : forwardConn(std::move(c)), closeFunc_(std::move(f)) {}
  Error Close() override {
    // The function runs while the wrapped connection is still open, and a repeated Close skips it.
    closeOnce_.Do([this] {
      if (closeFunc_) closeFunc_();
    });
    // Kept outside the once, so every Close reaches the wrapped connection and returns that call's
    // own error.
    return conn_->Close();
  }

 private:
  std::function<void()> closeFunc_;
  once::Once closeOnce_;
};

class closeCallbackPacketConn final : public constant::PacketConn {
 public:
  closeCallbackPacketConn(constant::PacketConnPtr c, std::function<void()> f)
      : conn_(std::move(c)), closeFunc_(std::move(f)) {}
  Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> b) override { return conn_->ReadFrom(b); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort& to) override {
    return conn_->WriteTo(b, to);
  }
  Task<net::PacketRead> WaitReadFrom() override { return conn_->WaitReadFrom(); }
  Task<Error> ResolveUDP(ContextPtr ctx, constant::MetadataPtr m) override {
    return conn_->ResolveUDP(std::move(ctx), std::move(m));
  }
  Error Close() override {
    // Same order as in closeCallbackConn: the function first and once, then the inner close on
    // every call.
    closeOnce_.Do([this] {
      if (closeFunc_) closeFunc_();
    });
    return conn_->Close();
  }
  HostPort LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
  Error SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
  void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
  Chain Chains() const override { return conn_->Chains(); }
  Chain ProviderChains() const override { return conn_->ProviderChains(); }
  net::Wrapper* Upstream() const override { return conn_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  constant::PacketConnPtr conn_;
  std::function<void()> closeFunc_;
  once::Once closeOnce_;
};

}  // namespace

constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr conn, std::function<void(Error)> callback) {
  return std::make_shared<firstWriteCallBackConn>(std::move(conn), std::move(callback));
}

constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr conn, std::function<void()> callback) {
  return std::make_shared<closeCallbackConn>(std::move(conn), std::move(callback));
}

constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr conn, std::function<void()> callback) {
  return std::make_shared<closeCallbackPacketConn>(std::move(conn), std::move(callback));
}

}  // namespace korvel::callback
