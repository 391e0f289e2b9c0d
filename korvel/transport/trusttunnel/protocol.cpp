/*
 * Turns credentials, addresses and frame headers into bytes and back, with no I/O. Numbers are
 * big-endian and an address takes 16 bytes, so the offsets are fixed and each encoder has to agree
 * with its decoder on them. The frame header writers reject a host that is not an IP before they
 * write. The frame parsers check the length field before subtracting from it, and leave it to the
 * reader to compare the payload size with its buffer.
 */
#include "korvel/transport/trusttunnel/protocol.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "korvel/common/base/base64.h"
#include "korvel/constant/version.h"

namespace korvel::trusttunnel {
namespace {

// High byte first: 443 (0x01BB) is stored as 01 BB.
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// The bytes are widened before the shift, as a top byte of 0x80 or more would not fit a signed int
// once shifted by 24.
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

IP ipAt(const uint8_t* p) { return parse16BytesIP(std::span<const uint8_t, 16>(p, 16)); }
void putIP(uint8_t* p, const IP& ip) {
  auto b = buildPaddingIP(ip);
  std::memcpy(p, b.data(), b.size());
}

}  // namespace

std::string TCPUserAgent() { return "windows " + std::string(constant::Name) + "/" + std::string(ClientVersion); }

std::string BasicAuthValue(std::string_view user, std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(":").append(password);
  return "Basic " + EncodeBase64(plain, Base64::Std);
}

std::optional<BasicAuth> parseBasicAuth(std::string_view header) {
  constexpr std::string_view prefix = "Basic ";
  if (header.size() <= prefix.size()) return std::nullopt;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(header[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return std::nullopt;
  auto d = DecodeBase64(header.substr(prefix.size()), Base64::Std, Base64Check::Exact);
  if (!d.ok) return std::nullopt;
  // The first colon splits, so a password may hold colons but a user name may not: "a:b:c" gives
  // user a and password b:c.
  auto colon = d.bytes.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicAuth{d.bytes.substr(0, colon), d.bytes.substr(colon + 1)};
}

bool PasswordEqual(std::string_view a, std::string_view b) {
  // The length is not hidden; the bytes are compared in full either way.
  const size_t n = std::max(a.size(), b.size());
  // Zero padding brings both copies to the longer length, so the comparison covers n bytes
  // whatever the input. Padding can also make different values match, such as "a" and "a" plus a
  // zero byte, which is why the lengths are compared at the end.
  std::string x(n, '\0'), y(n, '\0');
  std::memcpy(x.data(), a.data(), a.size());
  std::memcpy(y.data(), b.data(), b.size());
  const bool same = n == 0 || CRYPTO_memcmp(x.data(), y.data(), n) == 0;
  return same && a.size() == b.size();
}

std::array<uint8_t, 16> buildPaddingIP(const IP& ip) {
  std::array<uint8_t, 16> out{};
  if (ip.Is4()) {
    auto v4 = ip.As4();
    std::memcpy(out.data() + 12, v4.data(), 4);
  } else if (ip.Is6()) {
    out = ip.As16();
  }
  return out;
}

IP parse16BytesIP(std::span<const uint8_t, 16> b) {
  static constexpr uint8_t zeros[12] = {};
  static constexpr uint8_t one[4] = {0, 0, 0, 1};
  if (std::memcmp(b.data(), zeros, 12) == 0 && std::memcmp(b.data() + 12, one, 4) != 0)
    return IP::V4(b[12], b[13], b[14], b[15]);
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), b.data(), 16);
  return IP::V6(a);
}

const Error& ErrOnlySupportIP() {
  // Allocated and not freed, so the reference stays valid while other statics are destroyed at
  // exit.
  static const Error* e = new Error("only support IP");
  return *e;
}

Error ErrInvalidUDPLength(uint32_t length) { return Error("invalid udp length: " + std::to_string(length)); }

Error putClientFrameHeader(std::span<uint8_t> out, const HostPort& destination, std::string_view name, size_t n) {
  if (!destination.IsIP()) return ErrOnlySupportIP();
  // Cut first, so that the size check, the length field and the one-byte name length all use the
  // same value.
  if (name.size() > 255) name = name.substr(0, 255);
  if (out.size() < ClientFrameHeader(name.size())) return Error("short buffer");
  uint8_t* p = out.data();
  // 37 is 18 source bytes, 18 destination bytes and the name length byte: a 6-byte name and 100
  // payload bytes give 143.
  put32(p, uint32_t(37 + name.size() + n));
  std::memset(p + 4, 0, 18);
  putIP(p + 22, destination.Addr());
  put16(p + 38, destination.Port());
  p[40] = uint8_t(name.size());
  if (!name.empty()) std::memcpy(p + 41, name.data(), name.size());
  return {};
}

Error putServerFrameHeader(std::span<uint8_t, ServerFrameHeader> out, const HostPort& source, size_t n) {
  if (!source.IsIP()) return ErrOnlySupportIP();
  uint8_t* p = out.data();
  put32(p, uint32_t(36 + n));
  putIP(p + 4, source.Addr());
  put16(p + 20, source.Port());
  std::memset(p + 22, 0, 18);
  return {};
}

Result<FrameHead> parseServerFrameHeader(std::span<const uint8_t, ServerFrameHeader> b) {
  uint32_t length = get32(b.data());
  // Without this check a length of 35 would wrap round to a huge payload size; 136 gives 136 - 36
  // = 100.
  if (length < 36) return Fail(ErrInvalidUDPLength(length));
  FrameHead h;
  h.Addr = HostPort(ipAt(b.data() + 4), get16(b.data() + 20));
  h.PayloadLen = length - 36;
  return h;
}

Result<FrameHead> parseClientFrameHeader(std::span<const uint8_t, ClientFrameHeaderBase> b) {
  uint32_t length = get32(b.data());
  size_t nameLen = b[40];
  // Guards the subtraction below: a length of 143 with a 6-byte name leaves 143 - 6 - 37 = 100
  // payload bytes.
  if (uint64_t(length) < nameLen + 37) return Fail(ErrInvalidUDPLength(length));
  FrameHead h;
  h.Addr = HostPort(ipAt(b.data() + 22), get16(b.data() + 38));
  h.NameLen = nameLen;
  h.PayloadLen = length - nameLen - 37;
  return h;
}

std::array<uint8_t, IcmpRequestSize> encodeIcmpRequest(const IcmpRequest& r) {
  std::array<uint8_t, IcmpRequestSize> b{};
  put16(b.data(), r.Identifier);
  putIP(b.data() + 2, r.Destination);
  put16(b.data() + 18, r.Sequence);
  b[20] = r.TTL;
  put16(b.data() + 21, r.DataSize);
  return b;
}

IcmpRequest decodeIcmpRequest(std::span<const uint8_t, IcmpRequestSize> b) {
  // Filled by position, so this order has to follow the member order of IcmpRequest.
  return {get16(b.data()), ipAt(b.data() + 2), get16(b.data() + 18), b[20], get16(b.data() + 21)};
}

std::array<uint8_t, IcmpReplySize> encodeIcmpReply(const IcmpReply& r) {
  std::array<uint8_t, IcmpReplySize> b{};
  put16(b.data(), r.Identifier);
  putIP(b.data() + 2, r.Source);
  b[18] = r.Type;
  b[19] = r.Code;
  put16(b.data() + 20, r.Sequence);
  return b;
}

IcmpReply decodeIcmpReply(std::span<const uint8_t, IcmpReplySize> b) {
  return {get16(b.data()), ipAt(b.data() + 2), b[18], b[19], get16(b.data() + 20)};
}

}  // namespace korvel::trusttunnel
