// The stream copier and the two-way relay between a routed inbound connection and its outbound.
#pragma once

#include <functional>

#include "korvel/common/net/conn.h"

namespace korvel::net {

// Copies src to dst until src ends (success, with the byte count) or a read or write fails. Bytes that
// wrappers hold (ReadCached) are written first; replaceable wrappers are then bypassed, so the copy runs
// between the innermost connections. One pooled block serves every chunk. When both innermost ends are
// sockets and every wrapper between only counts (a tracker), the bytes go by splice(2) through a pipe and
// the counters are told of each chunk.
Task<Result<int64_t>> Copy(ConnPtr dst, ConnPtr src);

// Bytes that copies have moved by splice(2) since the process started.
int64_t SplicedBytes();

// Copies both ways, on the caller's strand, until both directions have ended, then closes both connections. A
// direction whose source ends cleanly half-closes its destination; one that fails closes it; a fault
// (exception) in either direction closes both; one in the left-to-right direction leaves Relay once both are
// closed, one in the other is reported as a panic.
Task<void> Relay(ConnPtr left, ConnPtr right);
// As Relay; rightFailedFirst is told of the error when reading right fails, or right ends (ErrEOF), before any
// byte came from it, and whether the relay had read any byte from left by then; not when a failure of left, or a
// Close, ended it. A clean end is told once what left had sent on its way into right has arrived, as the failure
// of that write when it failed.
Task<void> Relay(ConnPtr left, ConnPtr right, std::function<void(const Error&, bool leftSent)> rightFailedFirst);

// Half-closes through the first CloseWrite along c's Upstream chain; closes c when none can. Errors ignored.
void closeWrite(const ConnPtr& c);

// c with working read deadlines: c itself when it (or the reader it unwraps to) is a pipe end or already a
// read-deadline wrapper, else a read-deadline wrapper around it.
ConnPtr NewDeadlineConn(ConnPtr c);

}  // namespace korvel::net
