// Listening sockets of the kernel's inbounds on Linux: TCP with Fast Open and MPTCP, UDP, and the local stream
// socket that stands in for a named pipe (created 0600 in a directory only its owner can enter).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"

namespace platform::listen {

struct TCPOptions {
  bool fastOpen = false;
  bool mptcp = false;
  // For an IPv6 wildcard: none leaves the system's dual-stack default.
  std::optional<bool> v6only;
};

// The queue length of pending Fast Open connections set on a listening socket.
inline constexpr int kFastOpenQueue = 256;

// A bound, listening TCP socket; the caller owns the descriptor. MPTCP falls back to plain TCP where the
// system has none.
korvel::Result<int> TCPSocket(const korvel::AddrPort& addr, const TCPOptions& o);
// A bound UDP socket; the caller owns the descriptor.
korvel::Result<int> UDPSocket(const korvel::AddrPort& addr, std::optional<bool> v6only);
// Whether a listening socket has Fast Open on (its queue length is above 0).
bool FastOpenEnabled(int fd);
// Whether a socket speaks MPTCP.
bool IsMPTCP(int fd);

// The directory of local sockets: "$XDG_RUNTIME_DIR/tarvolen", or "<tmp>/tarvolen-<uid>"; created 0700, or an
// existing one checked to be a directory of this user and reset to 0700.
korvel::Result<std::string> EnsureSocketDirectory();
// Where a pipe name lives: the directory, the first 20 hex digits of the name's SHA-256 and ".sock".
std::string SocketPathForPipe(std::string_view pipeName);
// A listening Unix stream socket at path, mode 0600; a stale socket file there is replaced.
korvel::Result<int> UnixSocket(const std::string& path);

// Checks a security-descriptor text (owner, group, DACL and SACL with their access entries); the error names
// what is wrong.
korvel::Error ParseSecurityDescriptor(std::string_view sddl);

}  // namespace platform::listen
