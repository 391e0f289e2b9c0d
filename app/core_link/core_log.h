// The core link's lines in the application log.
#pragma once

#include <QString>

#include "app/models/enums.h"

namespace tarvolen::corelink {

void logCore(const QString& message, models::LogLevel level = models::LogLevel::info);

}  // namespace tarvolen::corelink
