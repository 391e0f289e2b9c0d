// The record-layer connection: every byte written goes out in records sealed with the write state, every byte
// read comes from records opened with the read state. The first failure is final and closes the stream.
#pragma once

#include <atomic>
#include <mutex>

#include "korvel/common/net/conn.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/transport/harvelin/secure/record.h"

namespace korvel::harvelin::secure {

// Reads exactly buf.size() bytes: ErrEOF when the stream ends before the first, ErrUnexpectedEOF after it.
net::Task<Error> readFull(net::Conn& c, std::span<uint8_t> buf);
// Writes everything; a write that reports too few bytes without an error is ErrShortWrite.
net::Task<Error> writeAll(net::Conn& c, std::span<const uint8_t> buf);
// One record opened from the stream; the raw record is appended to raw when given.
net::Task<Result<std::span<const uint8_t>>> readRecord(net::Conn& c, recordState& st, std::span<const uint8_t> ad,
                                                        Bytes& scratch, Bytes& plain, Bytes* raw = nullptr);

class Conn final : public net::Conn {
 public:
  Conn(net::ConnPtr underlying, recordState reader, recordState writer, PaddingOptions padding);
  ~Conn() override;

  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override;
  HostPort LocalAddr() const override { return underlying_->LocalAddr(); }
  HostPort RemoteAddr() const override { return underlying_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return underlying_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return underlying_->SetWriteDeadline(t); }
  Error SetDeadline(net::Deadline t) override { return underlying_->SetDeadline(t); }
  Wrapper* Upstream() const override { return underlying_.get(); }

  // The padding handed out so far (for tests and figures).
  uint64_t paddingUsed() const { return paddingUsed_.load(std::memory_order_relaxed); }

 private:
  Error fail(Error err);
  Error failure() const;

  net::ConnPtr underlying_;
  net::packet::AsyncMutex readMu_, writeMu_;
  mutable std::mutex stateMu_;
  Error terminal_;
  std::once_flag closeOnce_;
  Error closeErr_;
  recordState reader_, writer_;
  paddingBudget padding_;
  std::atomic<uint64_t> paddingUsed_{0};
  Bytes buffer_;  // opened record: payload at [bufOff_, bufEnd_)
  size_t bufOff_ = 0, bufEnd_ = 0;
  Bytes rscratch_, wbuf_;
};

}  // namespace korvel::harvelin::secure
