/*
 * Looks up two fixed hosts in a key table made of arbitrary bytes.
 */
#include <string_view>

#include "korvel/adapter/outbound/harvelin/keytable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view json(reinterpret_cast<const char*>(data), size);
  auto r = korvel::outbound::lookupNaiveKeyTable(json, "localhost", 443);
  // A lookup may fail, but success with an empty result traps.
  if (r && r->empty()) __builtin_trap();
  (void)korvel::outbound::lookupNaiveKeyTable(json, "2001:db8::1", 8443);
  return 0;
}
