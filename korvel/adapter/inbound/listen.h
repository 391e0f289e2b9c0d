// The one way inbound sockets are opened: the process-wide listen configuration (TCP Fast Open, MPTCP and the
// keep-alive settings of accepted connections) and listen addresses that never wait on a name lookup.
#pragma once

#include <string>
#include <string_view>

#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"

namespace korvel::inbound {

void SetTfo(bool open);
bool Tfo();
void SetMPTCP(bool open);
// Whether MPTCP is in effect (the platform's default until SetMPTCP runs).
bool MPTCP();

// network "tcp", "tcp4" or "tcp6"; address "host:port" where the host is an IP literal, empty or "localhost".
Result<net::ListenerPtr> ListenContext(ContextPtr ctx, std::string_view network, std::string_view address);
Result<net::ListenerPtr> Listen(std::string_view network, std::string_view address);
// network "udp", "udp4" or "udp6".
Result<net::EnhancePacketConnPtr> ListenPacketContext(ContextPtr ctx, std::string_view network,
                                                      std::string_view address);
Result<net::EnhancePacketConnPtr> ListenPacket(std::string_view network, std::string_view address);

// The environment variable with the pipe's security descriptor, and its default.
inline constexpr const char* kNamedPipeSDDLEnv = "LISTEN_NAMEDPIPE_SDDL";
inline constexpr const char* kDefaultNamedPipeSDDL = "D:PAI(A;OICI;GWGR;;;IU)(A;OICI;GWGR;;;SY)";
// A stream listener on a named pipe: here a local stream socket that only its owner may open.
Result<net::ListenerPtr> ListenNamedPipe(std::string_view path);
// A listener on a Unix stream socket at path, mode 0600: a socket file already there is replaced, any other
// file makes the listen fail. Accepted connections give their descriptor through net::RawConn.
Result<net::ListenerPtr> ListenUnix(const std::string& path);
// Where ListenNamedPipe puts the socket of a pipe path.
std::string NamedPipeSocketPath(std::string_view path);

// Host "localhost" becomes the loopback address of the network; another host that is no IP literal fails with
// "invalid network address: <address>".
Result<std::string> preResolve(std::string_view network, std::string_view address);

}  // namespace korvel::inbound
