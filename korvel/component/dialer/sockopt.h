// Per-socket settings of the dialer: keep-alive, the lazy Fast Open connection and the routing mark.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "korvel/common/base/chan.h"
#include "korvel/common/net/wrappers.h"
#include "korvel/component/dialer/netdialer.h"

namespace korvel::dialer {

// Keep-alive off when disabled; otherwise on with the process-wide idle and interval.
void SetNetDialer(SystemNetDialer& d);
bool SupportTCPKeepAliveCount();

// Marks the dialer's sockets; a mark the system refuses only warns, once per process.
void bindMarkToDialer(uint32_t mark, SystemNetDialer& d);
void bindMarkToListenConfig(uint32_t mark, ListenConfig& lc);
void printMarkWarn();

// Address reuse on the listen's socket; a refusal aborts the listen.
void addrReuseToListenConfig(ListenConfig& lc);

// A stream connection whose connect waits for the first write, which rides on the connection request.
class tfoConn final : public net::Conn, public net::HandshakeTester {
 public:
  using DialFn = std::function<Task<Result<net::ConnPtr>>(ContextPtr, std::span<const std::byte>)>;
  explicit tfoConn(DialFn dial);
  ~tfoConn() override;

  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override;
  HostPort LocalAddr() const override;
  HostPort RemoteAddr() const override;
  Error SetReadDeadline(net::Deadline t) override;
  Error SetWriteDeadline(net::Deadline t) override;
  Error SetDeadline(net::Deadline t) override;
  net::Wrapper* Upstream() const override;
  bool ReaderReplaceable() const override { return connected(); }
  bool WriterReplaceable() const override { return connected(); }
  // Until connected, the first write still performs the connect.
  bool NeedHandshake() const override { return !connected(); }
  bool NeedAdditionalReadDeadline() const { return !connected(); }

 private:
  net::ConnPtr conn() const;
  bool connected() const { return conn() != nullptr; }

  mutable std::mutex mu_;
  net::ConnPtr conn_;
  std::atomic<bool> closed_{false};
  Chan<bool> dialed_{1};
  ContextPtr ctx_;
  CancelFunc cancel_;
  DialFn dialFn_;
};

// A lazy Fast Open connection to address with d's settings; the 5 s connect window starts now.
net::ConnPtr dialTFO(const std::string& network, const std::string& address, const SystemNetDialer& d);

}  // namespace korvel::dialer
