// The in-memory pair that carries one tunnel session on the server: no buffer of its own (a write ends when the
// peer's reads took all of it), half close per direction and deadlines per direction.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "korvel/common/base/chan.h"
#include "korvel/common/net/conn.h"
#include "korvel/common/net/deadline/signal.h"

namespace korvel::sudoku::httpmask {

class halfPipeConn final : public net::Conn {
 public:
  using View = std::span<const std::byte>;
  using SignalPtr = net::deadline::SignalPtr;

  halfPipeConn(Chan<View> rdRx, Chan<size_t> rdTx, Chan<View> wrTx, Chan<size_t> wrRx, SignalPtr localReadDone,
               SignalPtr localWriteDone, SignalPtr remoteReadDone, SignalPtr remoteWriteDone);

  net::Task<Result<size_t>> Read(std::span<std::byte> b) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  // None of these ever fails.
  Error CloseRead();
  Error CloseWrite() override;
  Error Close() override;
  // An address record holds IPs and ports only: both ends report the empty address.
  HostPort LocalAddr() const override { return {}; }
  HostPort RemoteAddr() const override { return {}; }
  Error SetReadDeadline(net::Deadline t) override;
  Error SetWriteDeadline(net::Deadline t) override;
  Error SetDeadline(net::Deadline t) override;
  // Runs once, at the first Close (set before the end is handed out).
  void setOnClose(std::function<void()> f) { onClose_ = std::move(f); }

 private:
  net::Task<Result<size_t>> takeCount(SignalPtr deadline, bool* failed, Error* why);

  Chan<int> wrMu_{1};  // one token while a Write runs, so the writes of one end never interleave
  Chan<View> rdRx_;
  Chan<size_t> rdTx_;
  Chan<View> wrTx_;
  Chan<size_t> wrRx_;
  SignalPtr localReadDone_, localWriteDone_, remoteReadDone_, remoteWriteDone_;
  net::deadline::PipeDeadline readDeadline_, writeDeadline_;
  std::function<void()> onClose_;
  std::atomic<bool> closed_{false};
};
using halfPipePtr = std::shared_ptr<halfPipeConn>;

// The first end goes to the Sudoku server, the second stays in the session table.
std::pair<halfPipePtr, halfPipePtr> newHalfPipe();

}  // namespace korvel::sudoku::httpmask
