// Read deadlines for connections that have none of their own. While a deadline is set, a read runs in a
// background task and the caller waits for its result or the deadline; a result that arrives after the caller
// gave up is kept and handed to the next read, so no data is lost.
#pragma once

#include <variant>

#include "korvel/common/net/conn.h"
#include "korvel/common/net/deadline/signal.h"

namespace korvel::net::deadline {

// Bytes a background read got (Block bytes [off, len)), or the error it met.
struct connReadResult {
  pool::Block data;
  size_t off = 0;
  size_t len = 0;
  Error err;
};

class Conn final : public net::Conn {
 public:
  explicit Conn(ConnPtr inner);

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Error> ReadBuffer(buf::Buffer& b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return inner_->Write(b); }
  Task<Error> WriteBuffer(buf::Buffer b) override { return inner_->WriteBuffer(std::move(b)); }
  Error Close() override { return inner_->Close(); }
  HostPort LocalAddr() const override { return inner_->LocalAddr(); }
  HostPort RemoteAddr() const override { return inner_->RemoteAddr(); }
  // Not emulated: both deadlines go to the wrapped connection.
  Error SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  Error SetReadDeadline(Deadline t) override;

  bool ReaderReplaceable() const override;
  bool WriterReplaceable() const override { return true; }
  Wrapper* Upstream() const override { return inner_.get(); }
  // Pass-through mode: on once a deadline arrived while a direct read was waiting.
  bool PassThrough() const { return disablePipe_.load(); }

 private:
  using Item = std::variant<std::monostate, connReadResult>;
  // A read of up to n bytes: either a pending record's bytes or a direct read, into dst via copy/direct.
  template <class Direct>
  Task<Result<size_t>> read(std::span<std::byte> dst, Direct direct);
  bool deadlineStored() const { return deadline_.load() != 0; }

  ConnPtr inner_;
  std::atomic<int64_t> deadline_{0};  // steady-clock ticks; 0 = none
  PipeDeadline pipeDeadline_;
  std::atomic<bool> disablePipe_{false};
  std::atomic<bool> inRead_{false};
  std::shared_ptr<Slot<Item>> slot_;
};

// Always wraps; whether to wrap at all is NewDeadlineConn's decision.
ConnPtr NewConn(ConnPtr c);

}  // namespace korvel::net::deadline
