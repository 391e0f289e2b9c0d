// The HTTP outbound's reading of a proxy's answer to CONNECT: status line and headers only, as a pure function
// over the bytes received so far, so the reader knows where the head ends and what follows it belongs to the
// tunnel.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "korvel/common/base/error.h"

namespace korvel::outbound {

// The proxy's answer head.
struct connectReply {
  size_t headLen = 0;      // bytes of status line, headers and the empty line
  unsigned status = 0;
  std::string statusText;  // the status line after the protocol version: "502 Bad Gateway"
};

// The head when data holds all of it, none when more bytes are needed, or the parse error (a malformed head,
// or one longer than the parser's header limit).
Result<std::optional<connectReply>> parseConnectReply(std::span<const std::byte> data);

// What the status means to the dial: none for 200; "HTTP need auth" (407), "CONNECT method not allowed by proxy"
// (405), "can not connect remote err code: <code>" below 500, the status text from 500 on.
Error connectReplyError(const connectReply& r);

}  // namespace korvel::outbound
