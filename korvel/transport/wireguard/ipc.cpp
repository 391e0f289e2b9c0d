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

// The whole of s must be a decimal from 0 to max. from_chars skips no leading blanks and the test
// of p refuses trailing text, so an empty value, "12x", and "70000" with a max of 65535 give
// nullopt.
std::optional<int> parseInt(std::string_view s, int max) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0 || v > max) return std::nullopt;
  return v;
}

// Nothing of the text is echoed, names included: a line that fails to parse may hold a key, and errors reach the log.
Error bad(std::string_view key) { return Error("ipc: invalid value for " + std::string(key)); }

// The largest datagram the obfuscation may make: what passes a 1280-byte path.
constexpr int kMaxObfuscated = 1280;

// An AmneziaWG device key into o; false when key is none of them. Its newer keys (s3, s4, i1 to i5, j1 to j3,
// itime) change the wire in ways this engine does not make, and are refused rather than left out.
Result<bool> amneziaKey(std::string_view key, std::string_view value, Obfuscation& o) {
  for (auto k : {"s3", "s4", "i1", "i2", "i3", "i4", "i5", "j1", "j2", "j3", "itime"}) {
    if (key == k) return Fail("ipc: amnezia-wg: " + std::string(key) + " is not supported");
  }
  auto num = [&](int max) -> Result<int> {
    auto v = parseInt(value, max);
    if (!v) return Fail(bad(key));
    return *v;
  };
  if (key == "jc" || key == "jmin" || key == "jmax" || key == "s1" || key == "s2") {
    auto v = num(kMaxObfuscated);
    if (!v) return Fail(v.error());
    if (key == "jc") o.jc = *v;
    else if (key == "jmin") o.jmin = *v;
    else if (key == "jmax") o.jmax = *v;
    else if (key == "s1") o.s1 = size_t(*v);
    else o.s2 = size_t(*v);
    return true;
  }
  if (key == "h1" || key == "h2" || key == "h3" || key == "h4") {
    // Read as unsigned, since parseInt stops at the range of int: 4294967295 is accepted, while
    // 4294967296 or a minus sign is refused.
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || p != value.data() + value.size()) return Fail(bad(key));
    (key == "h1" ? o.h1 : key == "h2" ? o.h2 : key == "h3" ? o.h3 : o.h4) = v;
    return true;
  }
  return false;
}

// The limits that keep the four kinds of message apart and within a datagram.
Error checkObfuscation(const Obfuscation& o) {
  if (o.jmin > o.jmax) return Error("ipc: amnezia-wg: jmin is above jmax");
  if (o.jc > 0 && o.jmax == 0) return Error("ipc: amnezia-wg: junk packets need jmax");
  // 148 and 92 are kInitiationSize and kResponseSize of the engine, so s1 may reach 1132 and s2
  // 1188.
  if (o.s1 + 148 > size_t(kMaxObfuscated)) return Error("ipc: amnezia-wg: s1 is too large");
  if (o.s2 + 92 > size_t(kMaxObfuscated)) return Error("ipc: amnezia-wg: s2 is too large");
  // An initiation and a response are told apart by their sizes.
  if (o.s1 + 148 == o.s2 + 92) return Error("ipc: amnezia-wg: s1 + 56 equals s2");
  // Values the text left out take part with their defaults: a text that sets just h1=2 is refused,
  // because h2 is still 2.
  const uint32_t h[] = {o.h1, o.h2, o.h3, o.h4};
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j)
      if (h[i] == h[j]) return Error("ipc: amnezia-wg: h1 to h4 are not all different");
  return {};
}

}  // namespace

std::optional<Key> ParseHexKey(std::string_view s) {
  if (s.size() != 64) return std::nullopt;
  Key k{};
  for (size_t i = 0; i < 32; ++i) {
    // Both digits are tested before the shift, as hexDigit gives -1 for a bad one. "a5" becomes 10
    // << 4 | 5, which is 165.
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
    // The last line needs no newline: find then gives npos, the line is the whole rest, and the
    // emptied text ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Fail("ipc: line without '='");
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "public_key") {
      auto k = ParseHexKey(value);
      if (!k) return Fail(bad(key));
      // emplace_back may move the earlier peers, so the pointer is taken anew here and no older
      // one is kept. A public key given twice makes two entries, in the order of the text.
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
        // Checked but not kept: IpcConfig has no field for the port, nor for the fwmark below,
        // which may also be empty.
        if (!parseInt(value, 65535)) return Fail(bad(key));
      } else if (key == "fwmark") {
        if (!value.empty() && !parseInt(value, 0x7fffffff)) return Fail(bad(key));
      } else {
        // Works on a copy that starts from the keys already read, and stores it once the key is
        // known, so an unknown key does not set cfg.Amnezia.
        Obfuscation o = cfg.Amnezia.value_or(Obfuscation{});
        auto known = amneziaKey(key, value, o);
        if (!known) return Fail(known.error());
        if (!*known) return Fail("ipc: invalid device key");
        cfg.Amnezia = o;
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
      // An address with a zone is refused, and an IPv4 address in its IPv6-mapped form is stored
      // as plain IPv4.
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
      // Masking clears the host bits, so different spellings of one network are stored alike.
      peer->AllowedIPs.push_back(p->Masked());
    } else if (key == "protocol_version") {
      if (value != "1") return Fail(bad(key));
    } else {
      return Fail("ipc: invalid peer key");
    }
  }
  if (cfg.Amnezia) {
    if (auto e = checkObfuscation(*cfg.Amnezia)) return Fail(e);
  }
  return cfg;
}

}  // namespace korvel::wireguard
