// The VMess client of one user: the AEAD request header (alter id count 0) or the legacy one (a positive count),
// the body security, and the request forms a stream can carry: TCP, UDP to one destination, UDP as XUDP.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "korvel/common/net/conn.h"
#include "korvel/transport/muxcool/muxcool.h"
#include "korvel/transport/vmess/engine/codec.h"

namespace korvel::vmess::engine {

using ClockFn = std::function<std::chrono::system_clock::time_point()>;

struct ClientOptions {
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
  // Stamps the requests; the kernel passes its NTP-corrected time.
  ClockFn Clock;
};

const Error& ErrUnsupportedSecurityType();  // "vmess: unsupported security type"

class Client {
 public:
  // security: "auto" (AES-128-GCM), "aes-128-gcm", "chacha20-poly1305", "aes-128-cfb", "none", "zero";
  // anything else fails with ErrUnsupportedSecurityType and the value. A user id that is no UUID is the name-based
  // UUID of the text.
  static Result<std::unique_ptr<Client>> New(std::string_view userID, std::string_view security, int alterID,
                                             ClientOptions options);

  // A TCP request to destination over c. Early: the header goes out with the first write (or before the first
  // read), and this cannot fail; otherwise it is written before the call returns.
  net::Task<Result<net::ConnPtr>> DialConn(net::ConnPtr c, HostPort destination, bool early);
  // A UDP request: each read and write is one datagram of the destination.
  net::Task<Result<net::ConnPtr>> DialPacketConn(net::ConnPtr c, HostPort destination, bool early);
  // A multiplexed UDP request carrying XUDP: datagrams to any destination, the session marked with id.
  net::Task<Result<net::PacketConnPtr>> DialXUDPPacketConn(net::ConnPtr c, HostPort destination,
                                                            muxcool::GlobalID id, bool early);

  uint8_t Security() const { return security_; }
  uint8_t Option(bool packet) const;
  bool Legacy() const { return !alterIDs_.empty(); }

 private:
  Client() = default;
  net::Task<Result<net::ConnPtr>> dial(net::ConnPtr c, uint8_t command, HostPort destination, bool early);
  Bytes sealHeader(const Bytes& plain, std::chrono::system_clock::time_point now);

  Key16 id_{};
  Key16 cmdKey_{};
  std::vector<Key16> alterIDs_;
  uint8_t security_ = 0;
  bool zero_ = false;
  ClientOptions options_;
};

}  // namespace korvel::vmess::engine
