// The configuration protocol's "set" text: key=value lines, device keys first, then one block per peer opened by
// "public_key". Parsing is separate from applying so that a bad text changes nothing.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"
#include "korvel/transport/wireguard/crypto.h"

namespace korvel::wireguard {

struct IpcPeer {
  Key PublicKey{};
  bool Remove = false;
  bool UpdateOnly = false;
  bool ReplaceAllowedIPs = false;
  std::optional<Key> PresharedKey;
  std::optional<AddrPort> Endpoint;
  std::optional<int> PersistentKeepalive;  // seconds
  std::vector<Prefix> AllowedIPs;
};

struct IpcConfig {
  std::optional<Key> PrivateKey;
  bool ReplacePeers = false;
  std::vector<IpcPeer> Peers;
};

Result<IpcConfig> ParseIpcSet(std::string_view text);
// 64 hexadecimal digits.
std::optional<Key> ParseHexKey(std::string_view s);

}  // namespace korvel::wireguard
