// DNS TXT records read over DNS-over-HTTPS (RFC 8484 POST of an RFC 1035 message): the query and response codec,
// the lookup over the resolvers of the build, and the pick of the JSON document a record set carries.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <span>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

class QNetworkAccessManager;

namespace tarvolen::profiles {

inline constexpr std::size_t kTxtConfigMaxBytes = 524288;
inline constexpr std::size_t kDohBodyLimit = 65535;

// The lower-cased name without one trailing dot; "" when it is not an acceptable host name.
std::string normalizeDnsName(const std::string& text);
// The TXT/IN query for `name` with `id` (no compression, no EDNS).
std::expected<std::vector<std::uint8_t>, std::string> buildTxtQuery(const std::string& name, std::int64_t id);
// The texts of the answer's IN TXT records, in order, each its character-strings joined.
std::expected<std::vector<std::string>, std::string> parseTxtResponse(std::span<const std::uint8_t> bytes,
                                                                      std::uint16_t id);
// The text of the JSON object among the records (one record, or all of them joined), directly or as Base64.
std::expected<std::string, std::string> selectTxtConfigText(const std::vector<std::string>& records,
                                                            std::size_t maxBytes = kTxtConfigMaxBytes);
// Base64 of either alphabet, blanks removed and missing padding completed; nothing when it is not Base64.
std::optional<std::string> decodeLooseBase64(const std::string& text);
// Strict UTF-8: no malformed or overlong sequence, no surrogate.
bool isStrictUtf8(std::string_view bytes);

// The DNS-over-HTTPS resolvers of the build (HTTPS URLs ending in "/dns-query"), in their fixed order.
const std::vector<std::string>& dohEndpoints();

// The TXT records of `name`, asked of `endpoints` one after the other with a fresh random id each; the first
// that gives records wins. Fails with "Unable to resolve DNS TXT config: " and the last error. A status outside
// 200-299 (outside 200 with `only200`) fails an endpoint.
QCoro::Task<std::expected<std::vector<std::string>, std::string>> dohTxtLookup(
    QNetworkAccessManager& client, std::string name, std::vector<std::string> endpoints = dohEndpoints(),
    bool only200 = false);

}  // namespace tarvolen::profiles
