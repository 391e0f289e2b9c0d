/*
 * Runs both ends of the HTTP tunnel that can carry a Sudoku connection. The client path checks the
 * configured mode, prepares an early handshake when the caller supplies an upgrade, and hands both
 * to the tunnel dial. The server path builds a tunnel server from the configuration, and WrapConn
 * then turns an accepted connection into a connection plus the configuration for its handshake, or
 * reports it as handled.
 */
#include "korvel/transport/sudoku/httpmask_tunnel.h"

#include <algorithm>

#include "korvel/common/base/format.h"
#include "korvel/transport/sudoku/handshake.h"

namespace korvel::sudoku {

namespace {

std::string tunnelModeWord(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  std::string out(s);
  // std::tolower is undefined for negative values, hence the unsigned char parameter. With the
  // trimming above, " Poll\n" becomes "poll".
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

}  // namespace

bool httpTunnelModeEnabled(std::string_view mode) {
  auto m = tunnelModeWord(mode);
  return m == "stream" || m == "poll" || m == "auto" || m == "ws";
}

Result<httpmask::ClientEarlyHandshake> newClientHTTPMaskEarlyHandshake(const ProtocolConfig& cfg) {
  auto pick = pickClientTable(cfg);
  if (!pick) return Fail(pick.error());
  auto codec = newHTTPMaskEarlyCodecConfig(cfg, ClientAEADSeed(cfg.Key));
  return NewHTTPMaskClientEarlyHandshake(codec, pick->table, pick->hint, pick->hasHint, kipUserHashFromKey(cfg.Key),
                                         kipSupportedFeatures);
}

net::Task<Result<net::ConnPtr>> DialHTTPMaskTunnel(ContextPtr ctx, std::string serverAddress, const ProtocolConfig* cfg,
                                                   httpmask::TunnelDialFunc dial, UpgradeFunc upgrade) {
  if (!cfg) co_return Fail("config is required");
  if (cfg->DisableHTTPMask) co_return Fail("http mask is disabled");
  if (!httpTunnelModeEnabled(cfg->HTTPMaskMode)) {
    co_return Fail(Errorf("http-mask-mode=%q does not use http tunnel", cfg->HTTPMaskMode));
  }
  httpmask::TunnelDialOptions opts;
  // The test must come before upgrade is moved into opts below. Without an upgrade no early
  // handshake is prepared either, and the tunnel is dialed with neither.
  if (upgrade) {
    auto early = newClientHTTPMaskEarlyHandshake(*cfg);
    if (!early) co_return Fail(early.error());
    opts.EarlyHandshake = std::make_shared<httpmask::ClientEarlyHandshake>(std::move(*early));
  }
  opts.Mode = cfg->HTTPMaskMode;
  opts.TLSEnabled = cfg->HTTPMaskTLSEnabled;
  opts.HostOverride = cfg->HTTPMaskHost;
  opts.PathRoot = cfg->HTTPMaskPathRoot;
  opts.AuthKey = ClientAEADSeed(cfg->Key);
  opts.Upgrade = std::move(upgrade);
  opts.Multiplex = cfg->HTTPMaskMultiplex;
  opts.DialContext = std::move(dial);
  co_return co_await httpmask::DialTunnel(std::move(ctx), std::move(serverAddress), std::move(opts));
}

// The result is non-null even without a usable tunnel: with no configuration, a disabled mask or a
// non-tunnel mode, ts stays empty and WrapConn hands connections back unchanged.
HTTPMaskTunnelServerPtr newHTTPMaskTunnelServer(ProtocolConfigPtr cfg, bool passThroughOnReject) {
  auto s = std::make_shared<HTTPMaskTunnelServer>();
  if (!cfg) return s;
  s->cfg = cfg;
  if (!cfg->DisableHTTPMask && httpTunnelModeEnabled(cfg->HTTPMaskMode)) {
    auto seed = ServerAEADSeed(cfg->Key);
    auto codec = newHTTPMaskEarlyCodecConfig(*cfg, seed);
    auto early = std::make_shared<const httpmask::TunnelServerEarlyHandshake>(
        NewHTTPMaskServerEarlyHandshake(codec, tableCandidates(*cfg), handshakeReplayAllow()));
    s->ts = httpmask::NewTunnelServer(tunnelModeWord(cfg->HTTPMaskMode), cfg->HTTPMaskPathRoot, seed,
                                      std::chrono::seconds(0), passThroughOnReject, std::chrono::nanoseconds(0),
                                      std::chrono::nanoseconds(0), std::move(early));
  }
  return s;
}

net::Task<HTTPMaskTunnelServer::Wrapped> HTTPMaskTunnelServer::WrapConn(net::ConnPtr c) {
  if (!c) co_return Wrapped{nullptr, nullptr, true, Error("nil conn")};
  if (!ts) co_return Wrapped{std::move(c), cfg, false, {}};
  // The local copy keeps the tunnel server alive across the suspension, even if ts is replaced
  // meanwhile.
  auto server = ts;
  auto out = co_await server->HandleConn(std::move(c));
  if (out.err) co_return Wrapped{nullptr, nullptr, true, out.err};
  switch (out.result) {
    case httpmask::HandlePassThrough:
      co_return Wrapped{std::move(out.conn), cfg, false, {}};
    case httpmask::HandleStartTunnel: {
      // The configuration is shared and const, so the changes go into a copy made for this
      // connection. The mask is turned off in it because the tunnel has already dealt with the
      // HTTP layer.
      auto tunneled = std::make_shared<ProtocolConfig>(*cfg);
      tunneled->DisableHTTPMask = true;
      // Raises a short timeout and keeps a longer one: 5 becomes 15, 30 stays 30.
      tunneled->HandshakeTimeoutSeconds = std::max<int64_t>(tunneled->HandshakeTimeoutSeconds, 15);
      co_return Wrapped{std::move(out.conn), std::move(tunneled), false, {}};
    }
    // The tunnel server has dealt with the connection itself, so the caller gets neither a
    // connection nor an error and must stop here.
    default:
      co_return Wrapped{nullptr, nullptr, true, {}};
  }
}

}  // namespace korvel::sudoku
