/*
 * Normalises and checks OpenVPN client settings, and turns a server's push message into prefixes,
 * routes and flags. ClientConfig::Prepare first rewrites the text fields to canonical spellings,
 * then validates them by exact comparison, and last decodes the tls-crypt key. ParsePushReply is
 * independent of the config: it splits the message at commas and each option at whitespace, then
 * acts on the first word. The helpers that return string_view give views into their input, so that
 * text must outlive them.
 */
#include "korvel/transport/openvpn/config.h"

#include <algorithm>
#include <cctype>

#include "korvel/common/base/format.h"
#include "korvel/transport/openvpn/tls_crypt.h"

namespace korvel::openvpn {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string r(trim(s));
  // The cast matters: std::tolower is undefined for negative values other than EOF, which a plain
  // char can hold.
  for (char& c : r) c = char(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string upper(std::string_view s) {
  std::string r(trim(s));
  for (char& c : r) c = char(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

bool blank(std::string_view s) { return trim(s).empty(); }

// Looks only for a BEGIN marker with an END marker after it; the labels need not match and the
// content between them is not decoded.
bool hasPEM(std::string_view s) {
  size_t b = s.find("-----BEGIN ");
  if (b == std::string_view::npos) return false;
  size_t e = s.find("-----END ", b);
  return e != std::string_view::npos;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !isSpace(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string_view trimZeros(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

Error parseFailure(std::string_view what) { return Error("invalid IP address " + Quote(what)); }

constexpr std::string_view kCiphers[] = {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM",      "AES-128-CBC",
                                         "AES-192-CBC", "AES-256-CBC", "CHACHA20-POLY1305"};
constexpr std::string_view kAuths[] = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512"};

// The address and the mask as two IPv4 addresses, with the texts of the caller's messages.
Result<std::pair<IP, IP>> parseV4Pair(std::string_view addr, std::string_view mask, std::string_view addrMsg,
                                      std::string_view maskMsg, std::string_view familyMsg) {
  auto a = IP::Parse(addr);
  if (!a) return Fail(Errorf(std::string(addrMsg) + " %q: %w", addr, parseFailure(addr)));
  auto m = IP::Parse(mask);
  if (!m) return Fail(Errorf(std::string(maskMsg) + " %q: %w", mask, parseFailure(mask)));
  if (!a->Is4() || !m->Is4()) return Fail(std::string(familyMsg));
  return std::pair{*a, *m};
}

Result<Prefix> parseIPv4Ifconfig(std::string_view addr, std::string_view mask) {
  auto p = parseV4Pair(addr, mask, "parse pushed ipv4 address", "parse pushed ipv4 mask",
                       "openvpn ifconfig requires ipv4 address and mask");
  if (!p) return Fail(p.error());
  int bits = ipv4MaskSize(p->second);
  return Prefix(p->first, bits < 0 ? 32 : bits);
}

Result<Prefix> parseIPv4Route(std::string_view net, std::string_view mask) {
  auto p = parseV4Pair(net, mask, "parse route network", "parse route mask",
                       "openvpn route requires ipv4 address and mask");
  if (!p) return Fail(p.error());
  int bits = ipv4MaskSize(p->second);
  // There is no /32 fallback for a route; ParsePushReply drops just the route that fails here.
  if (bits < 0) return Fail("invalid route mask " + Quote(mask));
  return Prefix(p->first, bits);
}

std::vector<std::string_view> splitPushOptions(std::string_view text) {
  text = trimZeros(text);
  std::vector<std::string_view> out;
  bool first = true;
  while (true) {
    size_t c = text.find(',');
    std::string_view part = text.substr(0, c);
    // Only the first piece can be the message name. "PUSH_REPLY,redirect-gateway,,peer-id 5"
    // yields two options, since the empty piece is skipped; no returned option is blank, so
    // ParsePushReply can read a first word from each.
    if (!(first && part == "PUSH_REPLY")) {
      part = trim(part);
      if (!part.empty()) out.push_back(part);
    }
    first = false;
    if (c == std::string_view::npos) break;
    text.remove_prefix(c + 1);
  }
  return out;
}

}  // namespace

std::string normalizeProto(std::string_view s) {
  std::string p = lower(s);
  if (p.empty() || p == "udp" || p == "udp4") return "udp";
  if (p == "tcp" || p == "tcp4" || p == "tcp-client" || p == "tcp4-client") return "tcp";
  // Unknown names are returned rather than rejected, so that validation can quote them in its
  // error.
  return p;
}

std::string normalizeCipher(std::string_view s) {
  std::string c = upper(s);
  if (c.empty()) return "AES-128-GCM";
  if (c == "AES-CBC") return "AES-128-CBC";
  return c;
}

std::string normalizeAuth(std::string_view s) {
  std::string a = upper(s);
  if (a.empty()) return "SHA256";
  if (a == "SHA-1") return "SHA1";
  return a;
}

std::string normalizeCompLZO(std::string_view s) {
  std::string v = lower(s);
  if (v == "yes" || v == "adaptive") return "yes";
  return v;
}

int ipv4MaskSize(const IP& mask) {
  auto b = mask.As4();
  uint32_t v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  int ones = 0;
  bool zero = false;
  for (int i = 31; i >= 0; --i) {
    if (v >> i & 1) {
      if (zero) return -1;
      ++ones;
    } else {
      zero = true;
    }
  }
  return ones;
}

// Works in place and can be repeated, because normalised values map to themselves. After an error
// the fields keep their normalised forms.
Error ClientConfig::Prepare() {
  RemoteHost = std::string(trim(RemoteHost));
  Proto = normalizeProto(Proto);
  if (Dev.empty()) Dev = "tun";
  Dev = lower(Dev);
  Cipher = normalizeCipher(Cipher);
  Auth = normalizeAuth(Auth);
  CompLZO = normalizeCompLZO(CompLZO);
  // Has to follow the normalisation: "aes-256-gcm" passes only because it is uppercase by now.
  if (auto e = ValidateInstallScriptSubset()) return e;
  // Clearing first means that a blank TLSCrypt, or one that fails to decode, leaves no key from an
  // earlier run.
  TLSCryptKey.clear();
  if (!blank(TLSCrypt)) {
    auto k = DecodeStaticKey(std::span(reinterpret_cast<const uint8_t*>(TLSCrypt.data()), TLSCrypt.size()));
    if (!k) return Errorf("parse tls-crypt key: %w", k.error());
    TLSCryptKey = std::move(*k);
  }
  return {};
}

Error ClientConfig::ValidateInstallScriptSubset() const {
  if (RemoteHost.empty() || RemotePort == 0) return Error("openvpn config requires remote host and port");
  if (Dev != "tun") return Errorf("unsupported openvpn dev %q: only dev tun is supported", Dev);
  if (Proto != "udp" && Proto != "tcp")
    return Errorf("unsupported openvpn proto %q: only udp and tcp are supported", Proto);
  if (std::find(std::begin(kCiphers), std::end(kCiphers), Cipher) == std::end(kCiphers))
    return Errorf("unsupported openvpn cipher %q: only %s, %s, %s, %s, %s, %s and %s are supported", Cipher,
                  kCiphers[0], kCiphers[1], kCiphers[2], kCiphers[3], kCiphers[4], kCiphers[5], kCiphers[6]);
  if (std::find(std::begin(kAuths), std::end(kAuths), Auth) == std::end(kAuths))
    return Errorf("unsupported openvpn auth %q: only %s, %s, %s, %s and %s are supported", Auth, kAuths[0],
                  kAuths[1], kAuths[2], kAuths[3], kAuths[4]);
  if (blank(CA)) return Errorf("openvpn config requires inline <%s> block", "ca");
  if (!hasPEM(CA)) return Error("inline <ca> block is not PEM");
  // Setting either half of the certificate pair commits to certificate authentication, so a lone
  // cert is an error even when a username is present. With both halves blank, a username is
  // required.
  if (!blank(Cert) || !blank(Key)) {
    if (blank(Cert) || blank(Key))
      return Error("openvpn cert and key must both be set when using client certificate auth");
    if (!hasPEM(Cert)) return Error("inline <cert> block is not PEM");
    if (!hasPEM(Key)) return Error("inline <key> block is not PEM");
  } else if (blank(Username)) {
    return Error("openvpn requires either cert+key or username (auth-user-pass)");
  }
  if (PingInterval.count() < 0) return Error("openvpn ping interval must be positive");
  if (PingRestart.count() < 0) return Error("openvpn ping restart must be positive");
  return {};
}

std::string ClientConfig::RemoteAddress() const {
  // A colon marks an IPv6 literal, which needs brackets to keep its colons apart from the port:
  // ::1 with port 1194 gives [::1]:1194.
  std::string h = RemoteHost.find(':') != std::string::npos ? "[" + RemoteHost + "]" : RemoteHost;
  return h + ":" + std::to_string(RemotePort);
}

// Compares canonical names, so call it after Prepare; a name that is not matched falls through to
// 16, the AES-128 key length.
size_t ClientConfig::DataCipherKeyLength() const {
  if (Cipher == "AES-256-CBC" || Cipher == "AES-256-GCM" || Cipher == "CHACHA20-POLY1305") return 32;
  if (Cipher == "AES-192-CBC" || Cipher == "AES-192-GCM") return 24;
  return 16;
}

// A malformed tunnel address or peer id aborts the parse, whereas a bad route or DNS entry is
// skipped and the rest is kept. Unknown options, and known ones with too few fields, are ignored.
// At least one ifconfig or ifconfig-ipv6 must yield a prefix.
Result<PushReply> ParsePushReply(std::string_view raw) {
  std::string_view text = trimZeros(raw);
  if (!text.starts_with("PUSH_REPLY")) return Fail(Errorf("unexpected openvpn push message %q", text));
  PushReply r;
  r.Raw = std::string(text);
  for (std::string_view opt : splitPushOptions(text)) {
    auto w = fields(opt);
    std::string_view k = w[0];
    if (k == "route" && w.size() >= 3) {
      if (auto p = parseIPv4Route(w[1], w[2])) r.Routes.push_back(*p);
    } else if (k == "route-ipv6" && w.size() >= 2) {
      if (auto p = Prefix::Parse(w[1])) r.Routes.push_back(*p);
    } else if (k == "ifconfig" && w.size() >= 3) {
      auto p = parseIPv4Ifconfig(w[1], w[2]);
      if (!p) return Fail(p.error());
      r.Prefixes.push_back(*p);
    } else if (k == "ifconfig-ipv6" && w.size() >= 2) {
      auto p = Prefix::Parse(w[1]);
      if (!p) {
        Error cause("invalid prefix " + Quote(w[1]));
        return Fail(Errorf("parse pushed ipv6 address %q: %w", w[1], cause));
      }
      r.Prefixes.push_back(*p);
    } else if (k == "dhcp-option" && w.size() >= 3 && w[1] == "DNS") {
      if (auto ip = IP::Parse(w[2])) r.DNS.push_back(*ip);
    } else if (k == "peer-id" && w.size() >= 2) {
      uint64_t v = 0;
      // Ten digits at most keep v below 10^10, so the 64-bit sum cannot overflow before the 24-bit
      // limit is applied. 16777215 passes, 16777216 is out of range and "12a" is an invalid
      // number.
      bool ok = !w[1].empty() && w[1].size() <= 10;
      for (char c : w[1]) {
        if (c < '0' || c > '9') ok = false;
        if (ok) v = v * 10 + uint64_t(c - '0');
      }
      if (!ok || v > 0xFFFFFF) {
        Error cause(ok ? "value out of range" : "invalid number");
        return Fail(Errorf("parse pushed peer-id %q: %w", w[1], cause));
      }
      r.PeerID = uint32_t(v);
    } else if (k == "redirect-gateway") {
      r.Redirect = true;
    } else if (k == "block-ipv6") {
      r.BlockIPv6 = true;
    }
  }
  if (r.Prefixes.empty()) return Fail("openvpn push reply missing ifconfig address");
  return r;
}

}  // namespace korvel::openvpn
