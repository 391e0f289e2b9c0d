/*
 * Translates enumeration values into the texts, keys and codes used outside the program, and reads
 * some texts and numbers back. The functions are independent and keep no changing state. The views
 * and spans they return point into compile-time tables, so they stay valid for the whole run.
 * Several tables are indexed by the enumerator's number, which ties their order to the
 * declarations in enums.h. The readers refuse unknown input, with an unexpected ReadError or, for
 * ResultType, through failRead.
 */
#include "app/models/enums.h"

#include <array>
#include <string>

namespace tarvolen::models {

ResultType ValueOps<ResultType>::fromJson(const json::value& v, const JsonContext& ctx) {
  std::int64_t n = ValueOps<std::int64_t>::fromJson(v, ctx);
  // The number cannot simply be cast: error is enumerator 1 but travels as -1, so an incoming 1 is
  // refused.
  if (n == 0) return ResultType::success;
  if (n == -1) return ResultType::error;
  detail::failRead(ReadError::Kind::invalidArgument,
                   detail::unsupportedValueMessage(std::to_string(n), kEnumTexts<ResultType>));
}

Expected<GroupType> parseGroupType(std::string_view text) {
  std::string lower(text);
  // Folds ASCII letters only, independent of the C locale: "URLTest" becomes "urltest" and matches
  // the second spelling in the table. White space is not trimmed.
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  static constexpr std::pair<std::string_view, GroupType> kTexts[] = {
      {"select", GroupType::Selector},          {"selector", GroupType::Selector},
      {"url-test", GroupType::URLTest},         {"urltest", GroupType::URLTest},
      {"fallback", GroupType::Fallback},        {"load-balance", GroupType::LoadBalance},
      {"loadbalance", GroupType::LoadBalance},  {"relay", GroupType::Relay},
  };
  for (const auto& [t, v] : kTexts)
    if (t == lower) return v;
  // The message quotes the text as it was given and lists just the five JSON texts, not the extra
  // spellings.
  return std::unexpected(
      ReadError{ReadError::Kind::invalidArgument, detail::unsupportedValueMessage(text, kEnumTexts<GroupType>), {}});
}

std::string ruleKeyword(RuleAction a) {
  std::string out(valueName(a));
  // Renaming an enumerator changes the keyword the kernel sees, as the text is built from the name
  // itself.
  for (char& c : out) c = c == '_' ? '-' : c;
  return out;
}

Expected<GeoResource> parseGeoResource(std::string_view text) {
  if (text == "mmdb") return GeoResource::MMDB;
  if (text == "asn") return GeoResource::ASN;
  if (text == "geo-ip" || text == "geoip") return GeoResource::GEOIP;
  if (text == "geo-site" || text == "geosite") return GeoResource::GEOSITE;
  // The message does not contain the refused text; readGeoXUrl adds the key as the error's path.
  return std::unexpected(ReadError{ReadError::Kind::invalidArgument, "Invalid geo resource", {}});
}

std::string_view coreFailureMessageKey(CoreFailureStage s) {
  // One key per stage, in declaration order. A surplus key fails to compile, but a missing one
  // leaves an empty view at the end, and a swapped pair goes unnoticed, so edit this together with
  // the enum.
  static constexpr std::array<std::string_view, kEnumCount<CoreFailureStage>> kKeys = {
      "coreErrorHelperUnavailable",   "coreErrorHelperStart",     "coreErrorElevationCancelled",
      "coreErrorElevationDenied",     "coreErrorElevationFailed", "coreErrorElevationUnverified",
      "coreErrorMissing",             "coreErrorStart",           "coreErrorExited",
      "coreErrorIpcStart",            "coreErrorIpcTimeout",      "coreErrorStop",
      "coreErrorListenerStart",       "coreErrorConfigApply",     "coreErrorTunNotActive",
      "coreErrorTunCreate",           "coreErrorTunStillActive",  "coreErrorTunStatus",
      "coreErrorQuickConnection",
  };
  auto i = static_cast<std::size_t>(s);
  return i < kKeys.size() ? kKeys[i] : std::string_view();
}

std::span<const std::int64_t> keyboardModifierKeys(KeyboardModifier m) {
  static constexpr std::int64_t kAlt[] = {0x700e2, 0x700e6};
  static constexpr std::int64_t kCapsLock[] = {0x70039};
  static constexpr std::int64_t kControl[] = {0x700e0, 0x700e4};
  static constexpr std::int64_t kFn[] = {0x12};
  static constexpr std::int64_t kMeta[] = {0x700e3, 0x700e7};
  static constexpr std::int64_t kShift[] = {0x700e1, 0x700e5};
  // Stops the build when a modifier is added, as a reminder to extend the switch below.
  static_assert(kEnumCount<KeyboardModifier> == 6);
  switch (m) {
    case KeyboardModifier::alt: return kAlt;
    case KeyboardModifier::capsLock: return kCapsLock;
    case KeyboardModifier::control: return kControl;
    case KeyboardModifier::fn: return kFn;
    case KeyboardModifier::meta: return kMeta;
    case KeyboardModifier::shift: return kShift;
  }
  // Reached just for a number outside the declared values; the span is then empty, so check before
  // taking the first key.
  return {};
}

std::span<const SupportPlatform> dashboardWidgetPlatforms(DashboardWidget w) {
  using P = SupportPlatform;
  static constexpr P kAll[] = {P::Windows, P::MacOS, P::Linux, P::Android};
  static constexpr P kDesktop[] = {P::Windows, P::MacOS, P::Linux};
  static constexpr P kAndroid[] = {P::Android};
  switch (w) {
    case DashboardWidget::tunButton:
    case DashboardWidget::systemProxyButton: return kDesktop;
    case DashboardWidget::vpnButton: return kAndroid;
    // A newly added widget lands here and is offered on all four platforms unless it gets its own
    // case.
    default: return kAll;
  }
}

std::string_view proxyEnvironmentDisplayName(ProxyEnvironmentType t) {
  static constexpr std::array<std::string_view, kEnumCount<ProxyEnvironmentType>> kNames = {
      "Bash", "Fish", "Nushell", "CMD", "PowerShell"};
  auto i = static_cast<std::size_t>(t);
  return i < kNames.size() ? kNames[i] : std::string_view();
}

std::string_view panelApiFailureCode(PanelApiFailureType t) {
  // Indexed like the table in coreFailureMessageKey, so the order must follow PanelApiFailureType.
  static constexpr std::array<std::string_view, kEnumCount<PanelApiFailureType>> kCodes = {
      "NET_CONNECT_TIMEOUT", "NET_SEND_TIMEOUT",   "NET_RECEIVE_TIMEOUT",  "NET_CERTIFICATE",    "NET_TLS_HANDSHAKE",
      "NET_CONNECTION",      "REQUEST_CANCELLED",  "API_INVALID_RESPONSE", "API_NOT_CONFIGURED", "API_UNKNOWN"};
  auto i = static_cast<std::size_t>(t);
  return i < kCodes.size() ? kCodes[i] : std::string_view();
}

}  // namespace tarvolen::models
