// Clients of gost servers: the relay protocol (version 1: a request with typed features, a status reply, then the
// raw stream or length-prefixed datagrams), optionally inside TLS and a one-stream smux session; and the
// WebSocket transport of the Shadowsocks "gost-plugin".
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvel/common/base/async_lock.h"
#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"
#include "korvel/common/structure/record.h"
#include "korvel/component/ech/config.h"
#include "korvel/constant/iface/adapters.h"
#include "korvel/transport/mux/session.h"

namespace korvel::gost {

inline constexpr uint8_t kVersion = 1;
inline constexpr uint8_t kCmdConnect = 0x01, kFlagUDP = 0x80;
inline constexpr uint8_t kFeatureUserAuth = 0x01, kFeatureAddr = 0x02, kFeatureNetwork = 0x04;

// The relay fields of a "gost-relay" entry.
struct RelayOption {
  std::string Server;
  int64_t Port = 0;
  bool Forward = false;
  bool TLS = false;
  bool Mux = false;
  std::string SNI;
  std::string Username;
  std::string Password;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
};

// The request: header, then each feature (user auth when credentials are set, the target unless empty, the
// network). Fails before anything is sent on over-long credentials, features or a target that does not parse.
Result<std::vector<std::vector<uint8_t>>> EncodeRelayRequest(bool udp, const std::string& target,
                                                              const std::string& username,
                                                              const std::string& password);
// Writes the request, each piece in one write.
net::Task<Error> writeRelayRequest(net::Conn& c, bool udp, const std::string& target, const RelayOption& o);
// Reads the reply; on success its feature bytes are read and dropped.
net::Task<Error> readRelayConnectResponse(net::Conn& c);
// The name of a reply status ("unknown" for one not listed).
std::string_view StatusName(uint8_t status);

// The multiplexer settings of the relay client and of the plugin: version 1, keep-alive off, 32 KiB frames,
// 4 MiB of session buffer, 64 KiB per stream.
mux::SmuxConfig SmuxSettings();

// The one stream of a session of its own: closing it ends both.
class muxConn final : public net::Conn {
 public:
  muxConn(net::ConnPtr stream, mux::SessionPtr session) : c_(std::move(stream)), session_(std::move(session)) {}
  ~muxConn() override { Close(); }
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override { return c_->Write(b); }
  Error Close() override {
    auto e = c_->Close();
    session_->Close();
    return e;
  }
  Error CloseWrite() override { return c_->CloseWrite(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return c_.get(); }

 private:
  net::ConnPtr c_;
  mux::SessionPtr session_;
};

// A client smux session over c with one stream open on it.
net::Task<Result<net::ConnPtr>> OpenMuxStream(net::ConnPtr c);

// A UDP association over one relay stream: every datagram a 2-byte length and the payload, all for raddr.
class relayPacketConn final : public net::PacketConn {
 public:
  relayPacketConn(net::ConnPtr c, HostPort raddr) : conn_(std::move(c)), raddr_(std::move(raddr)) {}
  // A datagram longer than buf is read whole and cut to buf's length.
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override;
  // "gost relay udp packet too large: %d"; "gost relay udp association is bound to %s, got %s".
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override;
  // Writers still waiting for their turn fail at once.
  Error Close() override {
    wmu_.Close(ErrNetClosing());
    return conn_->Close();
  }
  HostPort LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return conn_.get(); }

 private:
  net::ConnPtr conn_;
  HostPort raddr_;
  AsyncLock wmu_;
};

// `relayDialer`: a kernel dialer that reaches its targets through the relay server.
class relayDialer final : public constant::Dialer {
 public:
  relayDialer(constant::DialerPtr dialer, RelayOption option)
      : dialer_(std::move(dialer)), option_(std::move(option)) {}
  // "gost relay only supports tcp dial, got %s".
  net::Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override;
  // "gost relay only supports udp packet dial, got %s"; "gost relay udp target address is required".
  net::Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                     AddrPort rAddrPort) override;

 private:
  net::Task<Result<net::ConnPtr>> dialRelayServer(ContextPtr ctx);
  net::Task<Result<net::ConnPtr>> relay(ContextPtr ctx, bool udp, const std::string& target);
  constant::DialerPtr dialer_;
  RelayOption option_;
};

// The "gost-plugin" settings.
struct Option {
  std::string Host;
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  std::optional<ech::Config> ECHConfig;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool Mux = false;
};

// The plugin over a dialled stream to the Shadowsocks server; on failure the caller closes it.
net::Task<Result<net::ConnPtr>> NewGostWebsocket(ContextPtr ctx, net::ConnPtr c, const Option& option);

}  // namespace korvel::gost
