#include "korvel/hub/hub.h"

#include <string_view>
#include <utility>

#include "korvel/hub/executor/executor.h"
#include "korvel/log/log.h"

namespace korvel::hub {
namespace {

void applyRoute(const config::Config& cfg) {
  const auto& c = cfg.Controller;
  const std::pair<std::string_view, const std::string*> served[] = {
      {"external-controller", &c.ExternalController},
      {"external-controller-tls", &c.ExternalControllerTLS},
      {"external-controller-unix", &c.ExternalControllerUnix},
      {"external-controller-pipe", &c.ExternalControllerPipe},
      {"external-doh-server", &c.ExternalDohServer},
      {"external-ui", &c.ExternalUI},
  };
  for (const auto& [key, value] : served) {
    if (!value->empty()) log::Errorln("REST control is not supported yet: %s not served", key);
  }
}

}  // namespace

void ApplyConfig(const config::ConfigPtr& cfg) {
  if (!cfg) return;
  applyRoute(*cfg);
  executor::ApplyConfig(cfg, true);
}

}  // namespace korvel::hub
