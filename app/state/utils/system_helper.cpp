/*
 * Holds the one SystemHelper, built on the first instance() call.
 */
#include "app/state/utils/system_helper.h"

namespace tarvolen::state {

SystemHelper& SystemHelper::instance() {
  static SystemHelper helper;
  return helper;
}

}  // namespace tarvolen::state
