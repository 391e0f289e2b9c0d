// The server side of the controller's WebSocket streams: the handshake over a taken-over HTTP/1.1 connection
// and unmasked final frames. The streams never read what the client sends.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "korvel/common/net/bufio.h"
#include "korvel/component/http/server.h"

namespace korvel::hub::route {

using net::Task;

struct Upgraded {
  net::ConnPtr Conn;
  std::unique_ptr<net::BufReader> Reader;
};

// Checks the request, takes the connection over and answers 101. On failure the answer (405, 505, 400, 426 or
// 500 with the message as plain text) has been written and its message is the error.
Task<Result<Upgraded>> wsUpgrade(http::ServerRequest& r, http::ResponseWriter& w);
// One unmasked final frame: header, then payload, in two writes.
Task<Error> wsWriteServerMessage(net::Conn& c, uint8_t opcode, std::span<const std::byte> payload);
inline Task<Error> wsWriteServerText(net::Conn& c, std::span<const std::byte> payload) {
  return wsWriteServerMessage(c, 1, payload);
}

}  // namespace korvel::hub::route
