// The core calls the application's state makes, as an interface owned by the state: the core link implements it,
// tests fake it.
#pragma once

#include <QCoro/QCoroTask>

#include <string>

#include "app/models/core_data.h"
#include "app/models/enums.h"
#include "app/models/read_error.h"

namespace tarvolen::state {

class CoreApi {
 public:
  virtual ~CoreApi() = default;

  // The core's proxy listing. No data from the core (not connected, no reply in time, an empty reply) gives the
  // empty listing; it fails only when the reply cannot be read as a listing.
  virtual QCoro::Task<models::Expected<models::ProxiesData>> getProxies() = 0;
  // Starts the kernel's download of one geodata file; the core answers at once, progress comes as geoUpdate events.
  virtual QCoro::Task<std::string> updateGeoData(models::GeoResource resource) = 0;
};

}  // namespace tarvolen::state
