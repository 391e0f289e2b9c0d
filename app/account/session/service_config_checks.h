// The built-in service configuration and the checks that every text of a service configuration passes. Pure
// functions, shared by the configuration reader and the panel client.
#pragma once

#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "app/account/panel_records.h"

namespace tarvolen::account {

inline constexpr std::size_t kMaxConfigString = 2048;
inline constexpr std::size_t kMaxBuiltInHosts = 16;
// Names a panel at start in place of the empty built-in API base (tests point the application at a stand-in).
inline constexpr const char* kPanelApiBaseVariable = "TARVOLEN_PANEL_API_BASE";

// Built anew on each call.
ServiceConfig defaultServiceConfig();

// A text, trimmed, when it has at most `maxLength` characters; else "".
std::string readConfigString(const boost::json::value& value, std::size_t maxLength = kMaxConfigString);
// An https URL with a host, trailing "/" removed; else "". `addScheme` puts "https://" in front of a text
// without "://".
std::string normalizeHttpsUrl(const std::string& text, bool addScheme = false);
// Trimmed, every trailing "/" removed.
std::string trimTrailingSlashes(const std::string& text);
// The first 16 entries of a list, each a normalised https URL, empty ones and repeats dropped.
std::vector<std::string> parseHostList(const boost::json::value& value);
// Trimmed; "" unless 1 to 512 characters without CR, LF or NUL.
std::string sanitizeHeaderText(const std::string& text);
std::string defaultDnsTxtDomain();
// The API base URL is an http(s) address with a host.
bool hasValidApiBaseUrl(const ServiceConfig& config);

// The built-in API base as given (the variable's value read at first use): kept only when it is https, or http to
// a loopback host, since the password and the auth value travel on it.
std::string acceptedBuiltInApiBase(const std::string& text);
// The host list text of the build split at ",".
boost::json::value builtInHostList(const std::string& text);

}  // namespace tarvolen::account
