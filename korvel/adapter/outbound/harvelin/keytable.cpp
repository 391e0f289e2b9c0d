/*
 * Finds a node's public key text in a JSON object keyed by endpoint. The wanted server and port
 * and the object's keys go through the same normalisation, so different spellings of one endpoint
 * meet in one map entry. The whole object is checked before the lookup, so one bad entry fails the
 * call even when the wanted endpoint is listed correctly.
 */
#include "korvel/adapter/outbound/harvelin/keytable.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <map>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/format.h"

namespace korvel::outbound {
namespace {

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string msg(std::string_view fmt) { return Errorf(fmt, NaiveKeyTableName).Text(); }

// A decimal port 1..65535; leading zeros allowed.
bool parsePort(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so v cannot pass 655359 and a long digit string cannot overflow
    // it.
    if (v > 65535) return false;
  }
  if (v == 0) return false;
  out = v;
  return true;
}

}  // namespace

std::string naiveKeyEndpoint(std::string_view host, uint64_t port) {
  host = trimSpace(host);
  std::string h;
  if (auto ip = IP::Parse(host)) {
    h = ip->String();
  } else {
    h.assign(host);
    // Only one dot goes: "Example.COM." becomes "example.com", while "a.." keeps a dot.
    if (!h.empty() && h.back() == '.') h.pop_back();
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  }
  return JoinHostPort(h, std::to_string(port));
}

Result<std::string> lookupNaiveKeyTable(std::string_view json, std::string_view server, int64_t port) {
  std::string notObject = msg("naive: %s must be a JSON object of endpoint/public-key pairs");
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return Fail(notObject);
  for (auto& [k, val] : v.as_object())
    if (!val.is_string()) return Fail(notObject);

  std::string wanted = naiveKeyEndpoint(server, static_cast<uint64_t>(port));
  std::map<std::string, std::string> table;
  for (auto& [k, val] : v.as_object()) {
    auto split = SplitHostPort(std::string_view(k.data(), k.size()));
    if (!split || trimSpace(split->first).empty()) return Fail(msg("naive: invalid endpoint in %s"));
    uint64_t p = 0;
    if (!parsePort(split->second, p)) return Fail(msg("naive: invalid port in %s"));
    auto ep = naiveKeyEndpoint(split->first, p);
    // Compared after normalisation, so "Example.com:443" and "example.com.:0443" count as
    // duplicates.
    if (table.contains(ep)) return Fail(msg("naive: duplicate endpoint in %s"));
    table.emplace(std::move(ep), std::string(val.as_string()));
  }
  auto it = table.find(wanted);
  // An endpoint listed with an empty key text is treated like one that is not listed.
  if (it == table.end() || it->second.empty()) return Fail(msg("naive: no matching server-public-key in %s"));
  return it->second;
}

}  // namespace korvel::outbound
