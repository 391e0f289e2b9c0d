// DNS over TLS and DNS over HTTPS upstream clients; transform builds them for the "tls" and "https" schemes.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "korvel/dns/client.h"

namespace korvel::quic {
class TokenStore;
}

namespace korvel::dns {

// Whether params turns the flag key on: only the exact text "true" does.
inline bool flagParam(const std::map<std::string, std::string>& params, const char* key) {
  auto it = params.find(key);
  return it != params.end() && it->second == "true";
}

// DNS over TLS to addr ("host:port"), reusing up to 8 idle connections, newest first. Parameters read:
// "skip-cert-verify" and "disable-reuse" (each on only when exactly "true").
dnsClientPtr newDoTClient(const std::string& addr, ResolverPtr r, const std::map<std::string, std::string>& params,
                          ProxyAdapterPtr adapter, const std::string& proxyName);

// DNS over HTTPS (RFC 8484 GET) to url, "https://..." or plain "http://...". Parameters read:
// "skip-cert-verify" and "h3".
dnsClientPtr newDoHClient(const std::string& url, ResolverPtr r, bool preferH3,
                          const std::map<std::string, std::string>& params, ProxyAdapterPtr adapter,
                          const std::string& proxyName);

// The address-validation token store a DoH client's next QUIC dial uses; none for any other client. For tests.
std::shared_ptr<quic::TokenStore> DoHTokenStore(const dnsClientPtr& c);

// DNS over QUIC (RFC 9250) to addr ("host:port"): one shared QUIC connection, a stream per query. Parameter read:
// "skip-cert-verify".
dnsClientPtr newDoQ(const std::string& addr, ResolverPtr r, const std::map<std::string, std::string>& params,
                    ProxyAdapterPtr adapter, const std::string& proxyName);

// Whether a failure on a QUIC connection is worth a retry on a new one: a close with code 0 (application or
// transport), an idle time-out, a stateless reset, or "0-RTT rejected".
bool isQUICRetryError(const Error& e);

}  // namespace korvel::dns
