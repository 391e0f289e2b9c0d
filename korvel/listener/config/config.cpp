/*
 * Opens the TCP socket for an inbound and picks one of four outcomes: REALITY when its private key
 * is set, the bare socket without a key pair, the own engine's TLS when an ECH key is given as
 * well, and the OpenSSL listener otherwise. The TLS settings are filled in first because the
 * REALITY branch checks them for conflicts.
 */
#include "korvel/listener/config/config.h"

#include <charconv>

#include "korvel/adapter/inbound/listen.h"
#include "korvel/common/base/format.h"
#include "korvel/component/ca/ca.h"
#include "korvel/listener/config/engine_tls.h"
#include "korvel/listener/reality/reality.h"
#include "korvel/listener/config/tls_server.h"
#include "korvel/ntp/time.h"

namespace korvel::listener {
Result<net::ListenerPtr> ListenAuthServer(const AuthServer& cfg) {
  auto l = inbound::ListenContext(Context::Background(), "tcp", cfg.Listen);
  if (!l) return Fail(l.error());
  // Every later failure closes the socket opened above.
  auto fail = [&l](Error e) -> Result<net::ListenerPtr> {
    (*l)->Close();
    return Fail(std::move(e));
  };

  TLSServerConfig tls;
  tls.Time = [] { return ntp::Now(); };
  // Both halves are needed; a certificate without its key counts as none.
  bool certificate = !cfg.Certificate.empty() && !cfg.PrivateKey.empty();
  if (certificate) {
    auto loader = ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
    if (!loader) return fail(loader.error());
    tls.Certificate = std::move(*loader);
  }
  tls.NextProtos = cfg.ALPN;
  // Runs whether or not there is a certificate, so an error here fails even a port that would end
  // up as plain TCP.
  if (auto e = SetClientAuth(tls, cfg.ClientAuthType, cfg.ClientAuthCert)) return fail(e);

  // This branch returns before tls is put to use, so ALPN and EchKey have no effect on a REALITY
  // port.
  if (!cfg.RealityConfig.PrivateKey.empty()) {
    if (certificate) return fail(Error("certificate is unavailable in reality"));
    if (tls.ClientAuth != ClientAuthPolicy::None) return fail(Error("client-auth is unavailable in reality"));
    const RealityOptions& ro = cfg.RealityConfig;
    reality::Config rc;
    rc.Dest = ro.Dest;
    rc.PrivateKey = ro.PrivateKey;
    rc.ShortID = ro.ShortID;
    rc.ServerNames = ro.ServerNames;
    if (!ro.MaxTimeDifference.empty()) {
      const char* end = ro.MaxTimeDifference.data() + ro.MaxTimeDifference.size();
      // The whole string must be a number: 60 is accepted, while 60s stops at the s and is
      // refused. An empty setting skips this and keeps the default in rc.
      auto [p, ec] = std::from_chars(ro.MaxTimeDifference.data(), end, rc.MaxTimeDifference);
      if (ec != std::errc() || p != end)
        return fail(Errorf("reality: invalid MaxTimeDifference %q", ro.MaxTimeDifference));
    }
    rc.Proxy = ro.Proxy;
    auto limit = [](const RealityLimitFallback& l) {
      return reality::LimitFallback{l.AfterBytes, l.BytesPerSec, l.BurstBytesPerSec};
    };
    rc.LimitFallbackUpload = limit(ro.LimitFallbackUpload);
    rc.LimitFallbackDownload = limit(ro.LimitFallbackDownload);
    auto b = rc.Build(nullptr);
    if (!b) return fail(b.error());
    return (*b)->NewListener(*l);
  }
  if (!certificate) return l;
  if (!cfg.EchKey.empty()) {
    // OpenSSL's server has no ECH: the own engine serves these.
    auto t = NewEngineTLSListener(*l, std::move(tls), cfg.EchKey);
    if (!t) return fail(t.error());
    return t;
  }
  auto t = NewTLSListener(*l, std::move(tls));
  if (!t) return fail(t.error());
  return t;
}

}  // namespace korvel::listener
