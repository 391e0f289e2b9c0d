#include "korvel/transport/wireguard/ipc.h"

#include <charconv>
#include <string>


namespace korvel::wireguard {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<int> parseInt(std::string_view s, int max) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0 || v > max) return std::nullopt;
  return v;
}

// Nothing of the text is echoed, names included: a line that fails to parse may hold a key, and errors reach the log.
Error bad(std::string_view key) { return Error("ipc: invalid value for " + std::string(key)); }

}  // namespace

std::optional<Key> ParseHexKey(std::string_view s) {
  if (s.size() != 64) return std::nullopt;
  Key k{};
  for (size_t i = 0; i < 32; ++i) {
    int hi = hexDigit(s[2 * i]), lo = hexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    k[i] = uint8_t(hi << 4 | lo);
  }
  return k;
}

Result<IpcConfig> ParseIpcSet(std::string_view text) {
  IpcConfig cfg;
  IpcPeer* peer = nullptr;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Fail("ipc: line without '='");
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "public_key") {
      auto k = ParseHexKey(value);
      if (!k) return Fail(bad(key));
      peer = &cfg.Peers.emplace_back();
      peer->PublicKey = *k;
      continue;
    }
    if (!peer) {
      if (key == "private_key") {
        auto k = ParseHexKey(value);
        if (!k) return Fail(bad(key));
        cfg.PrivateKey = *k;
      } else if (key == "replace_peers") {
        if (value != "true") return Fail(bad(key));
        cfg.ReplacePeers = true;
      } else if (key == "listen_port") {
        if (!parseInt(value, 65535)) return Fail(bad(key));
      } else if (key == "fwmark") {
        if (!value.empty() && !parseInt(value, 0x7fffffff)) return Fail(bad(key));
      } else {
        return Fail("ipc: invalid device key");
      }
      continue;
    }
    if (key == "update_only") {
      if (value != "true") return Fail(bad(key));
      peer->UpdateOnly = true;
    } else if (key == "remove") {
      if (value != "true") return Fail(bad(key));
      peer->Remove = true;
    } else if (key == "preshared_key") {
      auto k = ParseHexKey(value);
      if (!k) return Fail(bad(key));
      peer->PresharedKey = *k;
    } else if (key == "endpoint") {
      auto ap = AddrPort::Parse(value);
      if (!ap || !ap->Addr().Zone().empty()) return Fail(bad(key));
      peer->Endpoint = AddrPort(ap->Addr().Unmap(), ap->Port());
    } else if (key == "persistent_keepalive_interval") {
      auto v = parseInt(value, 65535);
      if (!v) return Fail(bad(key));
      peer->PersistentKeepalive = *v;
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return Fail(bad(key));
      peer->ReplaceAllowedIPs = true;
    } else if (key == "allowed_ip") {
      auto p = Prefix::Parse(value);
      if (!p || !p->IsValid()) return Fail(bad(key));
      peer->AllowedIPs.push_back(p->Masked());
    } else if (key == "protocol_version") {
      if (value != "1") return Fail(bad(key));
    } else {
      return Fail("ipc: invalid peer key");
    }
  }
  return cfg;
}

}  // namespace korvel::wireguard
