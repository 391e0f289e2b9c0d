// The splice(2) side of a TCP connection, for the stream copier.
#pragma once

#include "korvel/common/net/conn.h"

namespace korvel::net {

// A TCP connection that a copier may move bytes through with splice(2), from socket to pipe to socket without
// a copy into the process. The moves never wait: wouldBlock tells that the socket is not ready, and WaitSplice
// waits until it is. All three honour the direction's deadline and Close as Read and Write do.
class SpliceConn {
 public:
  virtual ~SpliceConn() = default;
  // Moves up to max bytes from the socket into the pipe's write end (which must have room): the count, or
  // ErrEOF once the peer has ended its stream.
  virtual Result<size_t> SpliceOut(int pipeIn, size_t max, bool& wouldBlock) = 0;
  // Moves up to n of the bytes waiting in the pipe's read end into the socket: the count, at least one.
  virtual Result<size_t> SpliceIn(int pipeOut, size_t n, bool& wouldBlock) = 0;
  // Waits until the socket is readable (write false) or writable.
  virtual Task<Error> WaitSplice(bool write) = 0;
};

}  // namespace korvel::net
