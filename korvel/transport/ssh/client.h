// An SSH client connection on any kernel stream: the handshake (version, key exchange, host key, user
// authentication) and "direct-tcpip" channels as streams. The protocol is libssh2's, driven without blocking:
// its bytes go through the stream, and every libssh2 call of one connection runs on that connection's strand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvel/common/base/error.h"
#include "korvel/common/net/conn.h"
#include "korvel/transport/ssh/keys.h"

namespace korvel::ssh {

struct ClientConfig {
  std::string User;
  std::string PrivateKey;  // the key's text; empty: no public-key authentication
  std::string Passphrase;
  std::string Password;  // empty: no password authentication
  // Host-key algorithms to offer, in order; empty: the library's list.
  std::vector<std::string> HostKeyAlgorithms;
  std::string ClientVersion;  // "SSH-2.0-..."
  // Judges the server's host key; an error fails the handshake with its text. Unset: any key is accepted.
  std::function<Error(const PublicKey&)> HostKeyCallback;
};

class Client {
 public:
  virtual ~Client() = default;
  // A "direct-tcpip" channel to host:port.
  virtual net::Task<Result<net::ConnPtr>> Dial(std::string host, uint16_t port) = 0;
  // Completes when the connection has ended (closed, failed, or ended by the server).
  virtual net::Task<void> Wait() = 0;
  // Ends the connection and its channels; later calls do nothing.
  virtual Error Close() = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// Runs the handshake on conn, which the client then owns (and closes on failure).
net::Task<Result<ClientPtr>> Handshake(net::ConnPtr conn, ClientConfig config);

}  // namespace korvel::ssh
