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

// AmneziaWG's changes to WireGuard's wire: jc junk datagrams of jmin to jmax random bytes before each initiation,
// s1 (s2) random bytes before an initiation (a response), and h1 to h4 in place of the four message types. The
// defaults are WireGuard's own.
struct Obfuscation {
  int jc = 0, jmin = 0, jmax = 0;
  size_t s1 = 0, s2 = 0;
  uint32_t h1 = 1, h2 = 2, h3 = 3, h4 = 4;
};

struct IpcConfig {
  std::optional<Key> PrivateKey;
  std::optional<Obfuscation> Amnezia;  // set by any of its device keys
  bool ReplacePeers = false;
  std::vector<IpcPeer> Peers;
};

Result<IpcConfig> ParseIpcSet(std::string_view text);
// 64 hexadecimal digits.
std::optional<Key> ParseHexKey(std::string_view s);

}  // namespace korvel::wireguard
