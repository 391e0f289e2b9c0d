// Pure pieces of a subscription download: the two response headers that carry a quota and a file name, the
// alternative URLs on the service's API hosts, the User-Agent, and URLs cut down for logs. No I/O here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvolen::models {
struct SubscriptionInfo;
}  // namespace tarvolen::models

namespace tarvolen::profiles {

// "subscription-userinfo": upload, download, total and expire; absent or unreadable values are 0.
models::SubscriptionInfo parseSubscriptionUserInfo(const std::optional<std::string>& headerValue);

// "content-disposition": the RFC 5987 "filename*" name when it has a "''", else "filename", else none. A
// malformed value or a bad percent-encoding fails with a text.
std::expected<std::optional<std::string>, std::string> contentDispositionFileName(
    const std::optional<std::string>& headerValue);

// The text a repeated header fails with.
std::string repeatedHeaderMessage(std::string_view name);

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Candidate builders (in the order the fetch tries them).
std::string tokenQueryValue(std::string_view url);
std::optional<std::string> decodeEmbeddedSubscriptionAddress(std::string_view text);
std::optional<QueryParams> extractSubscriptionQuery(std::string_view url);
bool isValidSubscriptionToken(std::string_view token);
// One URL per valid host at its subscribe endpoint with the token query, then the URL itself.
std::vector<std::string> buildHostCandidates(const std::vector<std::string>& hosts, std::string_view url);
// Hosts trimmed, without trailing "/", empty ones and repeats dropped.
std::vector<std::string> normaliseHosts(const std::vector<std::string>& hosts);
// The URL parses with a scheme and a non-empty host.
bool hasSchemeAndHost(std::string_view url);

// Scheme "http", "https" or "ftp" and a non-empty host.
bool isRemoteUrl(std::string_view text);

// "scheme://host[:port]" of a URL, "invalid-uri" when it does not parse: what a log line may name of it.
std::string urlTargetLabel(std::string_view url);
// Every URL in `text` cut to its scheme, host and port, so no user name, path token or query reaches a log,
// notice or dialog.
std::string stripUrlSecrets(std::string_view text);

// The version counts when it is at most 64 characters and a dotted three-part version.
std::optional<std::string> clientVersionOf(const std::optional<std::string>& appVersion);
struct PlatformText {
  std::string os;
  std::string arch;
};
// label[/version| Dravo/version][ (os; arch)], at most 512 characters.
std::string buildUserAgentText(const std::optional<std::string>& label, const std::optional<std::string>& appVersion,
                               const std::optional<PlatformText>& platform);

}  // namespace tarvolen::profiles
