// The connection the stream and poll clients hand out: writes go into a queue for the upload task, reads come
// from a queue the download task fills, and closing (or ending the write side) wakes whoever waits.
#pragma once

#include <mutex>

#include "korvel/common/base/chan.h"
#include "korvel/common/net/conn.h"

namespace korvel::sudoku::httpmask {

class queuedConn : public net::Conn {
 public:
  using Payload = std::vector<std::byte>;

  // Never partial: the whole write is queued, or nothing.
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  // One reader at a time.
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Error CloseWrite() override;
  Error Close() override {
    closeWithError({});
    return {};
  }
  HostPort LocalAddr() const override { return {}; }
  HostPort RemoteAddr() const override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  Error SetDeadline(net::Deadline) override { return {}; }

  // The first error stays; none means the closed-pipe error. False when the conn had closed already.
  bool closeWithError(Error err);
  Error closedErr();
  bool isClosed() const { return closed_.Closed(); }
  bool isWriteClosed() const { return writeClosed_.Closed(); }

  // For the download and upload tasks.
  Chan<Payload> rxc{64};
  Chan<Payload> writeCh{64};
  // Closed once each: the conn closed; the write side ended; either (what a blocked write waits for).
  Chan<int> closed_{0}, writeClosed_{0}, writeStop_{0};

 private:
  std::mutex mu_;
  Error closeErr_;
  Payload readBuf_;
  size_t readOff_ = 0;
};

}  // namespace korvel::sudoku::httpmask
