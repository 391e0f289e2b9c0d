// Connection wrappers that run a function exactly once in a connection's life: after its first write (with
// that write's error) or at its first close.
#pragma once

#include <functional>

#include "korvel/constant/iface/adapters.h"

namespace korvel::callback {

// Calls callback once, after the first Write or WriteBuffer, with its error (none on success).
constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr conn, std::function<void(Error)> callback);
// Runs callback once, at the first Close; every Close closes the wrapped connection.
constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr conn, std::function<void()> callback);
constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr conn, std::function<void()> callback);

}  // namespace korvel::callback
