// The stream copier and the two-way relay between a routed inbound connection and its outbound.
#pragma once

#include "korvel/common/net/conn.h"

namespace korvel::net {

// Copies src to dst until src ends (success, with the byte count) or a read or write fails. Bytes that
// wrappers hold (ReadCached) are written first; replaceable wrappers are then bypassed, so the copy runs
// between the innermost connections. One pooled block serves every chunk.
Task<Result<int64_t>> Copy(ConnPtr dst, ConnPtr src);

// Copies both ways until both directions have ended, then closes both connections. A direction whose
// source ends cleanly half-closes its destination; one that fails closes it; a fault (exception) in either
// direction closes both, and one in the calling direction leaves Relay once both are closed.
Task<void> Relay(ConnPtr left, ConnPtr right);

// Half-closes through the first CloseWrite along c's Upstream chain; closes c when none can. Errors ignored.
void closeWrite(const ConnPtr& c);

// c with working read deadlines: c itself when it (or the reader it unwraps to) is a pipe end or already a
// read-deadline wrapper, else a read-deadline wrapper around it.
ConnPtr NewDeadlineConn(ConnPtr c);

}  // namespace korvel::net
