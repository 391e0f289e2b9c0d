// The WebSocket settings that the Shadowsocks WebSocket plugins (v2ray-plugin, gost-plugin) read from their options
// alike: headers in canonical form, host, port, path, whether ECH is asked, and with `tls` the TLS configuration
// (ALPN http/1.1, the server name from a Host header when one is set).
#pragma once

#include "korvel/component/ca/ca.h"
#include "korvel/component/http/message.h"
#include "korvel/transport/vmess/websocket.h"

namespace korvel::vmess {

template <class Option>
Result<WebsocketConfig> PluginWebsocketConfig(const Option& option) {
  WebsocketConfig w;
  for (const auto& [k, v] : option.Headers) w.Headers.Set(http::CanonicalHeaderKey(k), v);
  w.Host = option.Host;
  w.Port = option.Port;
  w.Path = option.Path;
  w.ECH = option.ECHConfig;
  if (option.TLS) {
    auto tc = std::make_shared<ca::TLSConfig>();
    tc->ServerName = option.Host;
    tc->InsecureSkipVerify = option.SkipCertVerify;
    tc->NextProtos = {"http/1.1"};
    ca::Option o;
    o.TLSConfig = tc;
    o.Fingerprint = option.Fingerprint;
    o.Certificate = option.Certificate;
    o.PrivateKey = option.PrivateKey;
    auto done = ca::GetTLSConfig(std::move(o));
    if (!done) return Fail(done.error());
    if (const auto host = w.Headers.Get("Host"); !host.empty()) (*done)->ServerName = host;
    w.TLS = true;
    w.TLSConfig = *done;
  }
  return w;
}

}  // namespace korvel::vmess
