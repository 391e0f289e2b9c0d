// The accepted subset of OpenVPN client settings, their normalisation and validation, and the pushed options.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"

namespace korvel::openvpn {

struct ClientConfig {
  std::string RemoteHost;
  uint16_t RemotePort = 0;
  std::string Proto;
  std::string Dev;
  std::string Cipher;
  std::string Auth;
  std::string CompLZO;
  std::string CA;
  std::string Cert;
  std::string Key;
  std::string TLSCrypt;
  std::string Username;
  std::string Password;
  std::chrono::nanoseconds PingInterval{0};
  std::chrono::nanoseconds PingRestart{0};
  // The client's own renegotiation period; 0 leaves renegotiation to the server.
  std::chrono::nanoseconds RenegSec{0};
  std::vector<uint8_t> TLSCryptKey;

  Error Prepare();
  Error ValidateInstallScriptSubset() const;
  std::string RemoteAddress() const;
  size_t DataCipherKeyLength() const;
};

struct PushReply {
  std::string Raw;
  std::vector<Prefix> Prefixes;
  std::vector<Prefix> Routes;
  std::vector<IP> DNS;
  uint32_t PeerID = 0xFFFFFF;
  bool Redirect = false;
  bool BlockIPv6 = false;
};

Result<PushReply> ParsePushReply(std::string_view text);

std::string normalizeProto(std::string_view s);
std::string normalizeCipher(std::string_view s);
std::string normalizeAuth(std::string_view s);
std::string normalizeCompLZO(std::string_view s);
// The bit count of a contiguous IPv4 netmask; -1 for any other value.
int ipv4MaskSize(const IP& mask);

}  // namespace korvel::openvpn
