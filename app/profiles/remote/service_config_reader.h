// The remote service configuration document: its envelopes undone, its keys read into a ServiceConfig over the
// built-in one, and the cached copy of the last accepted document.
#pragma once

#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/account/panel_records.h"

namespace tarvolen::state {
class PreferenceStore;
}

namespace tarvolen::profiles {

inline constexpr const char* kRemoteConfigCacheKey = "xboard_remote_config_v1";
inline constexpr std::size_t kConfigPayloadMaxChars = 1048576;
inline constexpr int kConfigPayloadMaxDepth = 4;

struct ResolvedServiceConfig {
  account::ServiceConfig config;
  boost::json::object payload;
  std::string sourceLabel;
};

// A bool, a number (not 0), "1"/"0" or "true"/"false" in any case; anything else gives `fallback`.
bool parseConfigFlag(const boost::json::value* value, bool fallback);
// The document over `fallback`: the sources (URL, TXT domain), currency and locale are always the fallback's.
account::ServiceConfig serviceConfigFromJson(const boost::json::object& object, const account::ServiceConfig& fallback);
// The document's object inside at most four wrappings ({"data": ...}, a JSON string, Base64).
std::optional<boost::json::object> decodeConfigPayload(const std::optional<std::string>& text, int depth = 0);
// A configuration only when its API base URL is usable.
std::optional<ResolvedServiceConfig> parseServiceConfigText(const std::optional<std::string>& text,
                                                            const account::ServiceConfig& fallback,
                                                            std::string sourceLabel);
// The cached document over `fallback`, or `fallback`; validity is the caller's to test.
account::ServiceConfig loadCachedServiceConfig(const state::PreferenceStore& store,
                                               const account::ServiceConfig& fallback);

}  // namespace tarvolen::profiles
