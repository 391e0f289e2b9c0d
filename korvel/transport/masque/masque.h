// One connect-ip tunnel (RFC 9484) to a MASQUE proxy, over HTTP/3 (packets as HTTP datagrams with context ID 0)
// or HTTP/2 (packets as DATAGRAM capsules in the streamed bodies), and the TLS settings both carriers share: a
// client certificate made from the configured key at each handshake, and a server accepted only by its pinned
// public key.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"
#include "korvel/component/ca/config.h"
#include "korvel/component/http/h2.h"
#include "korvel/transport/http3/http3.h"
#include "korvel/transport/masque/packets.h"
#include "korvel/transport/quic/quic.h"

namespace korvel::masque {

template <class T>
using Task = net::Task<T>;

using KeyPtr = std::shared_ptr<EVP_PKEY>;

// Base64 (standard) of a SEC 1 DER EC private key, and of a DER SubjectPublicKeyInfo holding an ECDSA key.
Result<KeyPtr> ParsePrivateKey(std::string_view base64);
Result<KeyPtr> ParsePublicKey(std::string_view base64);

// The packet side of a tunnel. One task reads and one writes.
class IpConn {
 public:
  virtual ~IpConn() = default;
  virtual Task<Result<Bytes>> ReadPacket() = 0;
  // The packet may be changed in place; the result is a packet for the local stack (an ICMP message), usually
  // empty.
  virtual Task<Result<Bytes>> WritePacket(std::span<uint8_t> packet) = 0;
  virtual Error Close() = 0;
};
using IpConnPtr = std::shared_ptr<IpConn>;

// Self-signed, serial 0, empty names, no extensions, valid for 24 hours from now.
Result<ca::KeyPairPtr> GenerateCert(const KeyPtr& key, std::chrono::system_clock::time_point now);

// ALPN "h3". The certificate is made again at every handshake from clock's time (none: the system clock), so a
// tunnel set up after a day still logs in. insecure drops the pin check too.
Result<ca::TLSConfigPtr> PrepareTlsConfig(const KeyPtr& privateKey, const KeyPtr& publicKey, std::string serverName,
                                          bool insecure, ca::TimeSource clock = {});

// The server's refusal of our certificate: QUIC's CRYPTO_ERROR for TLS alert 49 (access_denied), or that alert
// on TLS.
bool IsLoginRefused(const quic::CloseInfo& info);
bool IsLoginRefused(const Error& dialErr);
const Error& ErrLoginFailed();

struct TunnelH3 {
  http3::ClientPtr transport;  // closed by the caller when the tunnel ends
  IpConnPtr conn;
};
// ctx bounds the set-up only. trace, when set, sees the HTTP/3 client's events.
Task<Result<TunnelH3>> ConnectTunnel(ContextPtr ctx, quic::QuicConnPtr conn, std::string uriTemplate,
                                     http3::TraceFunc trace = nullptr);

// Makes the HTTP/2 connection of a tunnel: TCP and TLS to the server, whatever address it is given.
using H2Dial = std::function<Task<Result<net::ConnPtr>>(ContextPtr)>;
struct H2Transport {
  H2Dial dial;
  std::chrono::steady_clock::duration readIdleTimeout = std::chrono::seconds(30);
};
struct TunnelH2 {
  std::shared_ptr<http::h2Conn> transport;  // closed by the caller when the tunnel ends
  IpConnPtr conn;
};
Task<Result<TunnelH2>> ConnectTunnelH2(ContextPtr ctx, const H2Transport& transport, std::string uriTemplate);

// Reads capsules off a stream: DATAGRAM capsules up to kMaxDatagramCapsule (a longer one fails), the RFC 9484
// ones up to the same bound; everything else is read away in bounded pieces.
class CapsuleReader {
 public:
  explicit CapsuleReader(std::shared_ptr<http::Reader> r) : r_(std::move(r)) {}
  struct Capsule {
    uint64_t type = 0;
    Bytes value;
  };
  // wantOnlyDatagrams: every other type is skipped.
  Task<Result<Capsule>> Next(bool wantOnlyDatagrams);

 private:
  Task<Result<uint8_t>> byte();
  Task<Result<uint64_t>> varint();
  Task<Error> fill(uint8_t* out, size_t n);
  Task<Error> skip(uint64_t n);
  std::shared_ptr<http::Reader> r_;
  std::vector<std::byte> buf_ = std::vector<std::byte>(16384);
  size_t off_ = 0, end_ = 0;
};

}  // namespace korvel::masque
