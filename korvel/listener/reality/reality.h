// A listener behind REALITY: the server's X25519 key opens the session id a REALITY client sealed; a client
// with an accepted short id, server name and clock gets TLS 1.3 with a fresh Ed25519 certificate that proves
// the key, and every other connection is forwarded, its hello included, to the real site at Dest.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korvel/common/net/conn.h"
#include "korvel/constant/iface/tunnel.h"

namespace korvel::listener::reality {

// After AfterBytes, the forwarded stream is held to BytesPerSec with bursts of BurstBytesPerSec (BytesPerSec
// when 0); BytesPerSec 0 is no limit.
struct LimitFallback {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
};

struct Config {
  std::string Dest;                      // "host:port" of the real site
  std::string PrivateKey;                // URL-safe base64 without padding, 32 bytes
  std::vector<std::string> ShortID;      // 0 to 16 hexadecimal digits each
  std::vector<std::string> ServerNames;
  int64_t MaxTimeDifference = 0;         // microseconds; 0: any clock
  std::string Proxy;                     // outbound of the forwarding connections; empty: the rules
  LimitFallback LimitFallbackUpload;     // client to site
  LimitFallback LimitFallbackDownload;   // site to client

  struct Builder;
  // The server configuration; option errors as "decode private key: ...", "invalid private key",
  // "invalid short_id[N]: ..." and "decode short_id[N] '...': ...".
  Result<std::shared_ptr<const Builder>> Build(constant::TunnelPtr tunnel) const;
};

// How long a raw connection may take to send its whole ClientHello (30 s; tests shorten it).
std::chrono::nanoseconds HelloTimeout();
void SetHelloTimeout(std::chrono::nanoseconds d);

struct Config::Builder {
  struct Impl;
  std::shared_ptr<const Impl> impl;
  // l's connections once they passed the REALITY handshake; the others are forwarded and closed.
  net::ListenerPtr NewListener(net::ListenerPtr l) const;
};
using Builder = Config::Builder;

}  // namespace korvel::listener::reality
