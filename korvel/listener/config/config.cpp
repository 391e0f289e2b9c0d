// g++ 12 inlines the coroutine frame's sized delete and reports it against the frame's new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "korvel/listener/config/config.h"

#include "korvel/adapter/inbound/listen.h"
#include "korvel/component/ca/ca.h"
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
  bool certificate = !cfg.Certificate.empty() && !cfg.PrivateKey.empty();
  if (certificate) {
    auto loader = ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
    if (!loader) return fail(loader.error());
    tls.Certificate = std::move(*loader);
  }
  tls.NextProtos = cfg.ALPN;
  if (auto e = SetClientAuth(tls, cfg.ClientAuthType, cfg.ClientAuthCert)) return fail(e);

  if (!cfg.RealityConfig.PrivateKey.empty()) {
    if (certificate) return fail(Error("certificate is unavailable in reality"));
    if (tls.ClientAuth != ClientAuthPolicy::None) return fail(Error("client-auth is unavailable in reality"));
    return fail(Error("reality: not supported yet"));
  }
  if (!certificate) return l;
  if (!cfg.EchKey.empty()) return fail(Error("ech: not supported yet"));
  auto t = NewTLSListener(*l, std::move(tls));
  if (!t) return fail(t.error());
  return t;
}

}  // namespace korvel::listener
