// What the VMess and VLESS outbounds build alike from their options: the base options and the V2Ray stream
// settings (TLS, REALITY, ECH and the transport blocks).
#pragma once

#include <memory>
#include <string>

#include "korvel/adapter/outbound/base.h"
#include "korvel/adapter/outbound/v2stream/stream.h"
#include "korvel/transport/tls/tls.h"

namespace korvel::outbound {

template <class Option>
BaseOption v2rayBaseOption(const Option& option, constant::AdapterType type, const BuildContext& ctx) {
  auto b = NodeBaseOption(type, option.Name, JoinHostPort(option.Server, std::to_string(option.Port)), option.UDP,
                          option.Basic, ctx);
  b.XUDP = option.XUDP;
  return b;
}

// The stream settings; fails when the REALITY or ECH block does not parse.
template <class Option>
Result<V2StreamConfig> v2rayStreamConfig(const Option& option) {
  auto reality = option.RealityOpts.Parse();
  if (!reality) return Fail(reality.error());
  auto ech = option.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());
  V2StreamConfig sc;
  sc.Network = option.Network;
  sc.Server = option.Server;
  sc.Port = static_cast<uint16_t>(option.Port);
  sc.TLS = option.TLS;
  sc.ALPN = option.ALPN;
  sc.SkipCertVerify = option.SkipCertVerify;
  sc.Fingerprint = option.Fingerprint;
  sc.Certificate = option.Certificate;
  sc.PrivateKey = option.PrivateKey;
  sc.ServerName = option.ServerName;
  sc.ClientFingerprint = option.ClientFingerprint;
  if (*reality) sc.Reality = std::make_shared<const tls::RealityConfig>(**reality);
  if (*ech) sc.ECH = std::make_shared<const tls::ECHConfig>(tls::ECHConfig{**ech});
  sc.HTTPOpts = option.HTTPOpts;
  sc.HTTP2Opts = option.HTTP2Opts;
  sc.GrpcOpts = option.GrpcOpts;
  sc.WSOpts = option.WSOpts;
  return sc;
}

}  // namespace korvel::outbound
