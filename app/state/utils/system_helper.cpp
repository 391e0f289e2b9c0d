#include "app/state/utils/system_helper.h"

namespace tarvolen {

SystemHelper& SystemHelper::instance() {
  static SystemHelper helper;
  return helper;
}

}  // namespace tarvolen
