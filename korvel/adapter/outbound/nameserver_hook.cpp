/*
 * Holds one process-wide parser slot, created empty on the first call.
 */
#include "korvel/adapter/outbound/nameserver_hook.h"

namespace korvel::outbound {

NameServerParser& NameServerParseHook() {
  static NameServerParser hook;
  return hook;
}

}  // namespace korvel::outbound
