// The nameserver schemes by URL scheme: one row reads a nameserver URL into the record's net and address and
// builds the client for a record of that net. Each scheme's file ends with one Registrar<Scheme> line.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/common/registry/registry.h"
#include "korvel/dns/client.h"

namespace korvel::dns {

// The pieces of a nameserver URL a scheme reads; the fragment is already cut off.
struct SchemeURL {
  std::string full;      // the whole text, fragment included
  std::string hostPort;  // as encoded
  std::string host;      // as encoded
  std::optional<std::string> userinfo;
  std::string path;      // as encoded
};

struct SchemeServer {
  std::string net, addr;
};

struct Scheme {
  std::function<Result<SchemeServer>(const SchemeURL& url)> Parse;
  // For a record whose Net this row's parse gives.
  std::function<dnsClientPtr(const NameServer& ns, const ResolverPtr& r)> Build;
};

// The row that builds a record's client: its Net is the scheme's key ("" is "udp").
inline const Scheme* FindSchemeOfNet(const SchemeRegistry& schemes, std::string_view net) {
  return schemes.Find(net.empty() ? std::string_view("udp") : net);
}

// "host:port" with port added when the text has none; IPv6 hosts bracketed.
Result<std::string> hostWithDefaultPort(std::string_view host, std::string_view port);

}  // namespace korvel::dns
