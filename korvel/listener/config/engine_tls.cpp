/*
 * Turns a TLSServerConfig into options for the own TLS engine and wraps a listener so that this
 * engine does the handshakes. EngineServerOptions copies the settings and loads the ECH keys last.
 * NewEngineTLSListener calls it first, so a key that fails to load fails the set-up before any
 * handshake can start. The finished options then sit in one constant object that the handshake
 * callback shares.
 */
#include "korvel/listener/config/engine_tls.h"

#include "korvel/common/net/listener.h"
#include "korvel/component/ech/key.h"
#include "korvel/component/tls/server_conn.h"
#include "korvel/log/log.h"

namespace korvel::listener {
namespace {

tls::ClientAuthType authType(ClientAuthPolicy p) {
  switch (p) {
    case ClientAuthPolicy::Request: return tls::ClientAuthType::RequestClientCert;
    case ClientAuthPolicy::RequireAny: return tls::ClientAuthType::RequireAnyClientCert;
    case ClientAuthPolicy::VerifyIfGiven: return tls::ClientAuthType::VerifyClientCertIfGiven;
    case ClientAuthPolicy::RequireAndVerify: return tls::ClientAuthType::RequireAndVerifyClientCert;
    case ClientAuthPolicy::None: break;
  }
  // None leaves the switch by its break and lands here, as would a value outside the enum.
  return tls::ClientAuthType::NoClientCert;
}

}  // namespace

Result<tls::ServerOptions> EngineServerOptions(const TLSServerConfig& cfg, std::string_view echKey) {
  tls::ServerOptions opt;
  // The callback can outlive cfg, so it owns a copy of the loader. With an empty loader the set-up
  // still succeeds, and the error comes when a handshake asks for a pair.
  auto loader = cfg.Certificate;
  opt.getCertificate = [loader](const tls::ClientHello&) -> Result<ca::KeyPairPtr> {
    if (!loader) return Fail(Error("tls: no certificate configured"));
    return loader();
  };
  opt.alpn = cfg.NextProtos;
  opt.clientAuth = authType(cfg.ClientAuth);
  opt.clientCAs = cfg.ClientCAs;
  opt.time = cfg.Time;
  if (auto e = ech::LoadECHKey(echKey, opt)) return Fail(e);
  return opt;
}

Result<net::ListenerPtr> NewEngineTLSListener(net::ListenerPtr inner, TLSServerConfig cfg, std::string_view echKey) {
  auto opt = EngineServerOptions(cfg, echKey);
  if (!opt) return Fail(opt.error());
  auto shared = std::make_shared<const tls::ServerOptions>(std::move(*opt));
  net::HandshakeFn handshake = [shared](ContextPtr, net::ConnPtr c) -> net::Task<Result<net::ConnPtr>> {
    auto conn = tls::Server(c, *shared);
    if (auto e = co_await conn->Handshake()) co_return Fail(e);
    co_return net::ConnPtr(conn);
  };
  return net::NewHandleContextListener(Context::Background(), std::move(inner), std::move(handshake),
                                       [](const std::string& fault) { log::Errorln("tls server panic: %s", fault); });
}

}  // namespace korvel::listener
