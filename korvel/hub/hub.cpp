/*
 * Applies a configuration in two steps: the control server is set up from the controller and TLS
 * blocks, then the executor changes the running state. Both steps are skipped for a null
 * configuration.
 */
#include "korvel/hub/hub.h"

#include "korvel/hub/executor/executor.h"
#include "korvel/hub/route/route.h"

namespace korvel::hub {
namespace {

void applyRoute(const config::Config& cfg) {
  const auto& c = cfg.Controller;
  // Set before ReCreateServer below. With an empty ExternalUI the call is left out and an earlier
  // path stays.
  if (!c.ExternalUI.empty()) route::SetUIPath(c.ExternalUI);
  route::Config rc;
  rc.Addr = c.ExternalController;
  rc.TLSAddr = c.ExternalControllerTLS;
  rc.UnixAddr = c.ExternalControllerUnix;
  rc.PipeAddr = c.ExternalControllerPipe;
  rc.Secret = c.Secret;
  rc.Certificate = cfg.TLS.Certificate;
  rc.PrivateKey = cfg.TLS.PrivateKey;
  rc.ClientAuthType = cfg.TLS.ClientAuthType;
  rc.ClientAuthCert = cfg.TLS.ClientAuthCert;
  rc.EchKey = cfg.TLS.EchKey;
  rc.DohServer = c.ExternalDohServer;
  rc.IsDebug = cfg.General.LogLevel == log::LogLevel::Debug;
  rc.Cors.AllowOrigins = c.Cors.AllowOrigins;
  rc.Cors.AllowPrivateNetwork = c.Cors.AllowPrivateNetwork;
  route::ReCreateServer(rc);
}

}  // namespace

void ApplyConfig(const config::ConfigPtr& cfg) {
  if (!cfg) return;
  applyRoute(*cfg);
  executor::ApplyConfig(cfg, true);
}

}  // namespace korvel::hub
