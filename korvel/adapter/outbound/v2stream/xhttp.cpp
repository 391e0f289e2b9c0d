/*
 * Prepares the XHTTP client that a V2Stream uses for network "xhttp". BuildXHTTP copies the
 * options into one shared xhttp::Config, describes the upload side's address and TLS settings as a
 * sideTLS and, when download settings exist, derives a second config and side from the first.
 * makerOf turns each side into a factory of transports whose callbacks dial TCP, wrap it in TLS or
 * dial QUIC, all through the outbound's dialer. The client takes both factories and the config
 * together, and xhttp_ is replaced only once that client has been built without error.
 */
#include "korvel/adapter/outbound/v2stream/stream.h"
#include "korvel/common/base/format.h"
#include "korvel/transport/quic/quic.h"
#include "korvel/transport/tls/tls.h"
#include "korvel/transport/tuic/common/quic.h"
#include "korvel/transport/xhttp/xhttp.h"

namespace korvel::outbound {
namespace {

// The values are positional, so their order has to follow the members of xhttp::ReuseConfig.
// HKeepAlivePeriod is absent because it travels separately, as the keepAlive argument of makerOf.
xhttp::ReuseConfig reuseOf(const XHTTPReuseSettings& r) {
  return {r.MaxConcurrency, r.MaxConnections, r.CMaxReuseTimes, r.HMaxRequestTimes, r.HMaxReusableSecs};
}

// The settings one side's transports dial and wrap with.
struct sideTLS {
  std::string Address;
  std::string Server;
  // When false, the TLS wrap hands the connection back untouched and the QUIC dial refuses.
  bool TLS = false;
  // Offered only on TLS over TCP that is not asked for HTTP/2; the h2 and h3 dials name their own
  // protocol.
  std::vector<std::string> ALPN;
  tls::TLSConfig Base;  // Host, checks, pin, client certificate, fingerprint, ECH, REALITY
};

// The callbacks outlive this call, so the side moves into a shared constant that they hold
// together. They are coroutine lambdas: captures live in the function object, not in the coroutine
// frame, so that object must stay alive until the task it started ends.
xhttp::TransportMaker makerOf(sideTLS side, constant::DialerPtr dialer, std::chrono::seconds keepAlive) {
  auto s = std::make_shared<const sideTLS>(std::move(side));
  xhttp::DialRawFunc raw = [s, dialer](ContextPtr ctx) -> net::Task<Result<net::ConnPtr>> {
    co_return co_await dialer->DialContext(std::move(ctx), "tcp", s->Address);
  };
  xhttp::WrapTLSFunc wrap = [s](ContextPtr ctx, net::ConnPtr c, bool h2) -> net::Task<Result<net::ConnPtr>> {
    if (!s->TLS) co_return c;
    // Base is shared and constant, so each dial sets NextProtos on its own copy.
    tls::TLSConfig t = s->Base;
    t.NextProtos = h2 ? std::vector<std::string>{"h2"} : s->ALPN;
    co_return co_await tls::StreamTLSConn(std::move(ctx), std::move(c), t);
  };
  // One session store per side: a redial resumes and sends its first request in 0-RTT.
  auto sessions = std::make_shared<quic::SessionStore>(1);
  xhttp::DialQUICFunc quic = [s, dialer, sessions](ContextPtr ctx,
                                                   xhttp::QUICSettings qs) -> net::Task<Result<quic::QuicConnPtr>> {
    // QUIC has TLS built into its handshake, so a side without TLS cannot speak HTTP/3.
    if (!s->TLS) co_return Fail(Error("xhttp HTTP/3 requires TLS"));
    if (s->Base.Reality) co_return Fail(Error("xhttp HTTP/3 does not support reality"));
    tls::TLSConfig t = s->Base;
    t.NextProtos = {"h3"};
    auto cfg = t.ToStdConfig();
    if (!cfg) co_return Fail(cfg.error());
    quic::Config qc;
    qc.keepAlivePeriod = qs.KeepAlivePeriod;
    qc.maxIdleTimeout = qs.IdleTimeout;
    // A negative value keeps the default of quic::Config, while zero is passed on: -1 changes
    // nothing, 0 sets 0.
    if (qs.MaxIncomingStreams >= 0) qc.maxIncomingStreams = uint64_t(qs.MaxIncomingStreams);
    qc.sessions = sessions;
    auto op = tuic::common::DialQuic(std::move(ctx), s->Address, {}, dialer, *cfg, std::move(qc), true);
    auto r = co_await std::move(op);
    if (!r) co_return Fail(r.error());
    co_return r->conn;
  };
  // Every transport from this factory captures the same session store, so a ticket won by one can
  // serve the next.
  return [raw, wrap, quic, alpn = s->ALPN, keepAlive] { return xhttp::NewTransport(raw, wrap, quic, alpn, keepAlive); };
}

}  // namespace

Error V2Stream::BuildXHTTP() {
  const auto& o = cfg_.XHTTPOpts;
  auto cfg = std::make_shared<xhttp::Config>();
  // The first non-empty of host, server name and server address wins.
  cfg->Host = !o.Host.empty() ? o.Host : !cfg_.ServerName.empty() ? cfg_.ServerName : cfg_.Server;
  cfg->Path = o.Path;
  cfg->Mode = o.Mode;
  cfg->Headers = o.Headers;
  cfg->NoGRPCHeader = o.NoGRPCHeader;
  cfg->XPaddingBytes = o.XPaddingBytes;
  cfg->XPaddingObfsMode = o.XPaddingObfsMode;
  cfg->XPaddingKey = o.XPaddingKey;
  cfg->XPaddingHeader = o.XPaddingHeader;
  cfg->XPaddingPlacement = o.XPaddingPlacement;
  cfg->XPaddingMethod = o.XPaddingMethod;
  cfg->UplinkHTTPMethod = o.UplinkHTTPMethod;
  cfg->SessionPlacement = o.SessionPlacement;
  cfg->SessionKey = o.SessionKey;
  cfg->SeqPlacement = o.SeqPlacement;
  cfg->SeqKey = o.SeqKey;
  cfg->UplinkDataPlacement = o.UplinkDataPlacement;
  cfg->UplinkDataKey = o.UplinkDataKey;
  cfg->UplinkChunkSize = o.UplinkChunkSize;
  cfg->ScMaxEachPostBytes = o.ScMaxEachPostBytes;
  cfg->ScMinPostsIntervalMs = o.ScMinPostsIntervalMs;
  if (o.ReuseSettings) cfg->ReuseConfig = reuseOf(*o.ReuseSettings);
  // The keep-alive period lives in the reuse settings, so without them it is zero.
  const std::chrono::seconds keepAlive(o.ReuseSettings ? o.ReuseSettings->HKeepAlivePeriod : 0);

  sideTLS up;
  up.Address = Addr();
  up.Server = cfg_.Server;
  up.TLS = cfg_.TLS;
  up.ALPN = cfg_.ALPN;
  up.Base.Host = cfg_.ServerName.empty() ? cfg_.Server : cfg_.ServerName;
  up.Base.SkipCertVerify = cfg_.SkipCertVerify;
  up.Base.FingerPrint = cfg_.Fingerprint;
  up.Base.Certificate = cfg_.Certificate;
  up.Base.PrivateKey = cfg_.PrivateKey;
  up.Base.ClientFingerprint = cfg_.ClientFingerprint;
  up.Base.ECH = cfg_.ECH;
  up.Base.Reality = cfg_.Reality;

  xhttp::ClientOptions co;
  co.Upload = makerOf(up, dialer_, keepAlive);
  co.Reality = cfg_.Reality != nullptr;
  if (const auto& d = o.DownloadSettings) {
    // In this mode a single request carries both directions, which leaves nothing for a separate
    // download side to do.
    if (o.Mode == "stream-one") return Error("xhttp mode \"stream-one\" cannot be used with download-settings");
    sideTLS down;
    // value_or inherits only what is unset. A value that is set but empty still overrides: an
    // empty ServerName here does not bring back the main one, and the TLS host below becomes this
    // side's server.
    const std::string server = d->Server.value_or(cfg_.Server);
    const int64_t port = d->Port.value_or(cfg_.Port);
    down.Address = JoinHostPort(server, std::to_string(port));
    down.Server = server;
    down.TLS = d->TLS.value_or(cfg_.TLS);
    down.ALPN = d->ALPN.value_or(cfg_.ALPN);
    const std::string serverName = d->ServerName.value_or(cfg_.ServerName);
    down.Base.Host = serverName.empty() ? server : serverName;
    down.Base.SkipCertVerify = d->SkipCertVerify.value_or(cfg_.SkipCertVerify);
    down.Base.FingerPrint = d->Fingerprint.value_or(cfg_.Fingerprint);
    down.Base.Certificate = d->Certificate.value_or(cfg_.Certificate);
    down.Base.PrivateKey = d->PrivateKey.value_or(cfg_.PrivateKey);
    down.Base.ClientFingerprint = d->ClientFingerprint.value_or(cfg_.ClientFingerprint);
    down.Base.ECH = cfg_.ECH;
    down.Base.Reality = cfg_.Reality;
    // Options that are present but parse to nothing clear the inherited ECH instead of keeping it;
    // the REALITY block below works the same way.
    if (d->ECHOpts) {
      auto e = d->ECHOpts->Parse();
      if (!e) return e.error();
      down.Base.ECH = *e ? std::make_shared<const tls::ECHConfig>(tls::ECHConfig{**e}) : nullptr;
    }
    if (d->RealityOpts) {
      auto r = d->RealityOpts->Parse();
      if (!r) return r.error();
      down.Base.Reality = *r ? std::make_shared<const tls::RealityConfig>(**r) : nullptr;
    }
    // Copied before DownloadConfig is set on cfg, so the download config does not nest another;
    // fields not overridden below, the reuse limits included, keep the upload's values.
    auto dc = std::make_shared<xhttp::Config>(*cfg);
    std::string host = d->Host.value_or(o.Host);
    if (host.empty()) host = !serverName.empty() ? serverName : server;
    dc->Host = host;
    dc->Path = d->Path.value_or(o.Path);
    dc->Headers = d->Headers.value_or(o.Headers);
    std::chrono::seconds downKeepAlive = keepAlive;
    if (d->ReuseSettings) {
      dc->ReuseConfig = reuseOf(*d->ReuseSettings);
      downKeepAlive = std::chrono::seconds(d->ReuseSettings->HKeepAlivePeriod);
    }
    cfg->DownloadConfig = dc;
    co.Download = makerOf(down, dialer_, downKeepAlive);
  }
  co.Cfg = cfg;
  auto c = xhttp::Client::New(std::move(co));
  if (!c) return c.error();
  xhttp_ = std::move(*c);
  return {};
}

}  // namespace korvel::outbound
