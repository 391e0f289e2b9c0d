// Packet connections over sockets they manage themselves (a hopping one opens a new socket per hop): the
// buffer sizes are kept and given to every socket, present and future.
#pragma once

#include "korvel/common/base/error.h"

namespace korvel::net {

class SocketBuffers {
 public:
  virtual ~SocketBuffers() = default;
  virtual Error SetReadBuffer(int size) = 0;
  virtual Error SetWriteBuffer(int size) = 0;
};

}  // namespace korvel::net
