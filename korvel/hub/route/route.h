// The REST and WebSocket control interface of the kernel: up to four servers (TCP, TLS, Unix socket, pipe) over
// one router with CORS, secret authentication, the streams, the route groups, the dashboard and DoH.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "korvel/component/http/server.h"

namespace korvel::hub::route {

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

struct Config {
  std::string Addr;
  std::string TLSAddr;
  std::string UnixAddr;
  std::string PipeAddr;
  std::string Secret;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string DohServer;
  bool IsDebug = false;
  route::Cors Cors;
};

// Re-creates the four servers from cfg in tasks of their own and returns at once. Re-creations of one kind run
// one after the other and the last one's server is the one that remains. Without a secret the TCP and TLS
// servers listen only on loopback addresses.
void ReCreateServer(const Config& cfg);
// The dashboard directory, resolved against the home directory; read by routers built afterwards.
void SetUIPath(const std::string& path);

// A user besides this process's own and root whose peers the Unix socket and pipe servers admit (the
// application's, seen on the core's pipe).
void AllowPeerUID(uid_t uid);

// How the router of a server checks its requests.
struct RouterOptions {
  bool IsDebug = false;
  std::string Secret;
  std::string DohServer;
  route::Cors Cors;
  // Without a secret: only loopback or "localhost" Host headers and loopback origins (TCP and TLS servers).
  bool LoopbackOnly = false;
};
// The router's handler, for a server and for tests.
http::Handler NewRouter(const RouterOptions& opt);

}  // namespace korvel::hub::route
