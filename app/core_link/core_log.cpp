/*
 * Passes the message and its level on to the application's shared logger.
 */
#include "app/core_link/core_log.h"

#include "app/state/logger/app_logger.h"

namespace tarvolen::corelink {

void logCore(const QString& message, models::LogLevel level) {
  state::AppLogger::instance().logAppMessage(message, level);
}

}  // namespace tarvolen::corelink
