// Tunnel request tokens (a signing time and a truncated HMAC bound to mode, method and path) and the early
// handshake's carriage: the "ed" query parameter, the authorize response body and the wrapped tunnel stream.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"

namespace korvel::http {
struct Request;
}

namespace korvel::sudoku::httpmask {

using Bytes = std::vector<uint8_t>;
using SysTime = std::chrono::system_clock::time_point;

struct tunnelAuth {
  std::array<uint8_t, 32> key{};
  std::chrono::seconds skew{60};

  std::array<uint8_t, 16> sign(std::string_view mode, std::string_view method, std::string_view path,
                               int64_t t) const;
  std::string token(std::string_view mode, std::string_view method, std::string_view path, SysTime now) const;
  bool verifyValue(std::string_view value, std::string_view mode, std::string_view method, std::string_view path,
                   SysTime now) const;
};
using tunnelAuthPtr = std::shared_ptr<const tunnelAuth>;

// None when the key is blank; a skew of zero or less is 60 s.
tunnelAuthPtr newTunnelAuth(std::string_view key, std::chrono::seconds skew);
// An absent auth accepts everything.
bool verifyValue(const tunnelAuthPtr& a, std::string_view value, std::string_view mode, std::string_view method,
                 std::string_view path, SysTime now);
// Puts a fresh token into the "Authorization" header and the "auth" query parameter.
void applyTunnelAuth(http::Request* req, const tunnelAuthPtr& auth, std::string_view mode, std::string_view method,
                     std::string_view path, SysTime now);

// For a query value: unreserved bytes stay, a blank is "+", every other byte %XX.
std::string queryEscape(std::string_view s);

std::string encodeBase64URL(std::span<const uint8_t> b);  // unpadded
Result<Bytes> decodeBase64URL(std::string_view s);         // unpadded

Result<std::string> setEarlyDataQuery(std::string_view url, std::span<const uint8_t> payload);
// From a request target ("/path?query"); none when absent or blank.
Result<Bytes> parseEarlyDataQuery(std::string_view target);

struct authorizeResponse {
  std::string token;
  Bytes earlyPayload;
};
Result<authorizeResponse> parseAuthorizeResponse(std::string_view body);
std::string findAuthorizeField(std::string_view body, std::string_view prefix);
bool isTunnelTokenByte(char c);
// The whole authorize response.
std::string tokenHTTPResponseWithEarlyData(std::string_view token, std::span<const uint8_t> early);

using ConnWrapFunc = std::function<Result<net::ConnPtr>(net::ConnPtr)>;

struct ClientEarlyHandshake {
  Bytes RequestPayload;
  std::function<Error(std::span<const uint8_t>)> HandleResponse;
  std::function<bool()> Ready;  // may be absent
  ConnWrapFunc WrapConn;        // may be absent
};

struct PreparedServerEarlyHandshake {
  Bytes ResponsePayload;
  ConnWrapFunc WrapConn;
  std::string UserHash;
};

struct TunnelServerEarlyHandshake {
  std::function<Result<PreparedServerEarlyHandshake>(std::span<const uint8_t>)> Prepare;
};

// Where the tunnel reads the time and waits: the system clock and a timer unless a test brings its own.
struct TunnelClock {
  std::function<SysTime()> Now;
  // True once d has passed; false when ctx ended first.
  std::function<net::Task<bool>(ContextPtr ctx, std::chrono::nanoseconds d)> Wait;
};
TunnelClock systemTunnelClock();
// c itself when it has both parts, else the system clock.
TunnelClock tunnelClockOr(const TunnelClock& c);

// Opens a network connection: (context, network, address). The same type as the HTTP transport's dial function.
using TunnelDialFunc =
    std::function<net::Task<Result<net::ConnPtr>>(ContextPtr ctx, std::string network, std::string address)>;

struct TunnelDialOptions {
  std::string Mode;  // normalised on use
  bool TLSEnabled = false;
  // A host, optionally with a port, for URLs, the Host header and the TLS server name instead of the server's.
  std::string HostOverride;
  std::string PathRoot;
  std::string AuthKey;
  std::shared_ptr<ClientEarlyHandshake> EarlyHandshake;
  // The in-band handshake over the tunnel stream.
  std::function<net::Task<Result<net::ConnPtr>>(net::ConnPtr)> Upgrade;
  std::string Multiplex;  // the outbound's; passed through
  TunnelDialFunc DialContext;  // required
  TunnelClock Clock;           // the client's waits and timers; none: the system clock
};

net::Task<Result<net::ConnPtr>> applyEarlyHandshakeOrUpgrade(net::ConnPtr c, const TunnelDialOptions& opts);

// A tunnel stream whose Sudoku handshake already happened; it names the client's user hash.
class earlyHandshakeConn final : public net::Conn {
 public:
  earlyHandshakeConn(net::ConnPtr c, std::string userHash) : c_(std::move(c)), hash_(std::move(userHash)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override { return c_->Write(b); }
  Error Close() override { return c_->Close(); }
  Error CloseWrite() override { return c_->CloseWrite(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  Error SetDeadline(net::Deadline t) override { return c_->SetDeadline(t); }
  Wrapper* Upstream() const override { return c_.get(); }
  const std::string& HTTPMaskEarlyHandshakeUserHash() const { return hash_; }

 private:
  net::ConnPtr c_;
  std::string hash_;
};
net::ConnPtr wrapEarlyHandshakeConn(net::ConnPtr c, std::string userHash);
std::pair<std::string, bool> EarlyHandshakeUserHash(const net::ConnPtr& c);

}  // namespace korvel::sudoku::httpmask
