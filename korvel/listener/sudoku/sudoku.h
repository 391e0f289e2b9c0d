// The Sudoku server on one listen address: each accepted connection may first pass the HTTP mask tunnel server,
// then runs the server handshake and reads its session message (one TCP stream, a UDP-over-TCP session or a
// multiplex session). What is no Sudoku client can be relayed to a fallback address.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/common/net/conn.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/listener/config/server_records.h"
#include "korvel/listener/sing/handler.h"
#include "korvel/transport/sudoku/handshake.h"
#include "korvel/transport/sudoku/httpmask_tunnel.h"

namespace korvel::listener::sudoku {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  struct Private {};
  explicit Listener(Private) {}
  ~Listener();

  // The bound address, "" without a socket.
  std::string Address() const;
  std::string RawAddress() const { return addr_; }
  // Marks the listener closed, then closes its socket.
  Error Close();

  // Serves one accepted connection until it ends.
  net::Task<void> handleConn(net::ConnPtr conn, inbound::Additions additions);

 private:
  friend Result<std::shared_ptr<Listener>> New(const config::SudokuServer&, constant::TunnelPtr, inbound::Additions);
  net::Task<void> acceptLoop(inbound::Additions additions);
  net::Task<void> handleUoTSession(net::ConnPtr conn, inbound::Additions additions);
  net::Task<void> handleMultiplex(net::ConnPtr conn, inbound::Additions additions);

  net::ListenerPtr listener_;
  std::string addr_;
  std::atomic<bool> closed_{false};
  korvel::sudoku::ProtocolConfigPtr protoConf_;
  korvel::sudoku::HTTPMaskTunnelServerPtr tunnelSrv_;
  std::string fallback_;
  sing::ListenerHandlerPtr handler_;
  constant::TunnelPtr tunnel_;
};
using ListenerPtr = std::shared_ptr<Listener>;

// Without additions the connections are named "DEFAULT-SUDOKU". Errors of the table type and of the table build
// close the socket again.
Result<ListenerPtr> New(const config::SudokuServer& cfg, constant::TunnelPtr tunnel, inbound::Additions additions = {});

// Writes the bytes recorded during a failed handshake to the fallback (3 s limit), then relays raw and fallback.
net::Task<void> relayToFallback(std::shared_ptr<korvel::sudoku::recordingSource> rec, net::ConnPtr raw,
                                net::ConnPtr fallback);

}  // namespace korvel::listener::sudoku
