// The AnyTLS client: authenticated TLS connections to one server, pooled as sessions, and a proxied stream per
// destination.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel/common/base/context.h"
#include "korvel/component/ech/config.h"
#include "korvel/transport/anytls/session/client.h"

namespace korvel::anytls {

// The largest padding the authentication packet carries: it is built in a 16384-byte buffer.
inline constexpr size_t MaxAuthPadding = 16350;

// The TLS client settings (kept apart from the TLS package's record so that callers need not include it).
struct TLSOptions {
  std::string ServerName;
  bool SkipCertVerify = false;
  std::string FingerPrint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
  std::vector<std::string> NextProtos;
  std::optional<ech::Config> ECH;  // Encrypted Client Hello: where the server's ECHConfigList comes from
};

struct ClientConfig {
  using DialFn = std::function<net::Task<Result<net::ConnPtr>>(ContextPtr, HostPort)>;
  std::string Password;
  std::chrono::steady_clock::duration IdleSessionCheckInterval{};
  std::chrono::steady_clock::duration IdleSessionTimeout{};
  int64_t MinIdleSession = 0;
  HostPort Server;
  DialFn Dialer;
  TLSOptions TLS;
};

// The authentication packet: the password digest, padding length P (from packet 0 of the scheme, capped at
// MaxAuthPadding) and P zero bytes.
std::vector<std::byte> AuthPacket(std::span<const uint8_t, 32> passwordSha256, const padding::PaddingFactory& f);
std::array<uint8_t, 32> PasswordSha256(std::string_view password);
// The destination as a stream's first bytes (SOCKS5 address form).
Result<std::vector<uint8_t>> EncodeDestination(const HostPort& destination);

class Client : public std::enable_shared_from_this<Client> {
 public:
  struct Private {};
  Client(Private, ClientConfig cfg);

  static std::shared_ptr<Client> NewClient(ContextPtr ctx, ClientConfig cfg);

  net::Task<Result<net::ConnPtr>> CreateProxy(ContextPtr ctx, HostPort destination);
  Error Close();

  const session::ClientPtr& Pool() const { return sessionClient_; }
  const padding::HolderPtr& Padding() const { return padding_; }

 private:
  net::Task<Result<net::ConnPtr>> createOutboundTLSConnection(ContextPtr ctx);
  net::Task<Result<net::ConnPtr>> dialOutboundTLSConnection(ContextPtr ctx);

  std::array<uint8_t, 32> passwordSha256_;
  ClientConfig cfg_;
  padding::HolderPtr padding_;
  session::ClientPtr sessionClient_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace korvel::anytls
