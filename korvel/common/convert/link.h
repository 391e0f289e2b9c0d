// A share link read as a URL: the parts the converters use, decoded the way link producers write them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::convert {

using Query = std::vector<std::pair<std::string, std::string>>;

struct Link {
  std::string scheme;
  bool hasUser = false;
  std::string user;  // percent-decoded
  bool hasPassword = false;
  std::string password;      // percent-decoded
  std::string userinfo;      // as the link carries it (percent-encoded)
  std::string hostText;      // host and port as written, decoded; an IPv6 literal keeps its brackets
  std::string path;          // percent-encoded
  Query query;               // in order
  std::string fragment;      // percent-decoded

  // The host without port and brackets; the digits after the last colon (empty when none).
  std::string Hostname() const;
  std::string Port() const;
  // The first value of a query key, or "".
  std::string Get(std::string_view key) const;
  std::vector<std::string> All(std::string_view key) const;
};

// Reads an absolute link; none when it is no URL.
std::optional<Link> ParseLink(std::string_view text);
// Reads a relative reference such as a path with a query.
std::optional<Link> ParseReference(std::string_view text);

// Percent-decodes in into out, with "+" as a space when plusSpace; false on a malformed escape.
bool Unescape(std::string_view in, bool plusSpace, std::string& out);
// "a=1&b=2" in order, "+" read as a space; a pair with a bad escape is left out and reported.
Query ParseQuery(std::string_view raw, bool* bad = nullptr);
// Keys sorted, each value escaped as a query component ("a=1&b=2").
std::string EncodeQuery(const Query& q);

}  // namespace korvel::convert
