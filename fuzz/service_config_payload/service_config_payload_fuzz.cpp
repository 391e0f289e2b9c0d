// Any text as a cached value, TXT record or HTTPS body: the payload decoder ends within its depth, and the record
// it gives keeps the fallback's sources, at most eight https hosts with the base first, and a header-safe label.
#include <cstdint>
#include <string>

#include "app/account/session/service_config_checks.h"
#include "app/profiles/remote/service_config_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvolen;
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const account::ServiceConfig fallback = account::defaultServiceConfig();
  auto object = profiles::decodeConfigPayload(text);
  if (!object) return 0;
  const account::ServiceConfig c = profiles::serviceConfigFromJson(*object, fallback);
  if (c.remoteConfigUrl != fallback.remoteConfigUrl || c.dnsTxtDomain != fallback.dnsTxtDomain) __builtin_trap();
  if (c.apiHosts.size() > 8) __builtin_trap();
  if (!c.apiHosts.empty() && c.apiBaseUrl != c.apiHosts.front()) __builtin_trap();
  for (const auto& h : c.apiHosts)
    if (h.rfind("https://", 0) != 0) __builtin_trap();
  if (c.userAgent.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) __builtin_trap();
  return 0;
}
