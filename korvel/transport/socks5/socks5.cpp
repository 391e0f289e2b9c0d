/*
 * Runs both ends of the SOCKS5 negotiation over a connection and converts addresses between wire
 * bytes, text and host/port values. Each handshake goes in fixed order through method choice,
 * optional login, request and reply, reusing one stack buffer, so whatever must survive is copied
 * out before the next read. Stream input is parsed by ReadAddr or ReadAddr0, while addresses
 * already in memory go through wellFormed, which bounds them before a port or host is taken out.
 * Failures travel as shared error sentinels, with one per reply code.
 */
#include "korvel/transport/socks5/socks5.h"

#include <array>
#include <charconv>
#include <mutex>

#include "korvel/common/base/format.h"
#include "korvel/common/net/deadline/pipe.h"
#include "korvel/common/net/wrappers.h"
#include "korvel/component/auth/auth.h"

namespace korvel::socks5 {
namespace {

std::span<const std::byte> bytes(std::span<const uint8_t> b) { return std::as_bytes(b); }

net::Task<Error> writeAll(net::Conn& w, std::span<const uint8_t> b) {
  auto r = co_await w.Write(bytes(b));
  if (!r) co_return r.error();
  co_return Error();
}

const Error& errVersion() {
  static const Error& e = *new Error("SOCKS version error");
  return e;
}
const Error& errNeedAuth() {
  static const Error& e = *new Error("SOCKS need auth");
  return e;
}
const Error& errRejected() {
  static const Error& e = *new Error("rejected username/password");
  return e;
}

// High byte first: 443 is appended as 0x01, 0xBB.
void putPort(Addr& a, uint16_t port) {
  a.push_back(static_cast<uint8_t>(port >> 8));
  a.push_back(static_cast<uint8_t>(port));
}

// The address length a type byte and (for names) a length byte announce; 0 for an unknown type.
size_t addrLen(uint8_t atyp, uint8_t nameLen) {
  // Each sum is type byte, address and 2-byte port; a name adds its own length byte, so an 11-byte
  // name takes 1 + 1 + 11 + 2 = 15.
  switch (atyp) {
    case AtypIPv4: return 1 + 4 + 2;
    case AtypIPv6: return 1 + 16 + 2;
    case AtypDomainName: return 1 + 1 + size_t(nameLen) + 2;
    default: return 0;
  }
}

// Takes the port from the last two bytes, so the view must end exactly where the address does.
// Callers pass it through wellFormed first; trailing bytes would otherwise be read as the port.
uint16_t portOf(AddrView a) { return static_cast<uint16_t>(a[a.size() - 2] << 8 | a[a.size() - 1]); }

// The well-formed prefix of a; none when a is cut short or of unknown type.
std::optional<AddrView> wellFormed(AddrView a) {
  if (a.empty()) return std::nullopt;
  // With only the type byte present, 0 stands in for the name length. A lone name type then needs
  // 4 bytes and is refused as cut short.
  size_t n = addrLen(a[0], a.size() > 1 ? a[1] : 0);
  if (n == 0 || a.size() < n || (a[0] == AtypDomainName && a.size() < 2)) return std::nullopt;
  return a.first(n);
}

}  // namespace

const Error& ReplyError(uint8_t code) {
  // Built once on first use and never freed, so the returned references stay valid until the
  // process ends. With 256 entries, a uint8_t index is always in range.
  static std::array<Error, 256>* errs = [] {
    auto* a = new std::array<Error, 256>();
    for (int i = 0; i < 256; ++i) (*a)[i] = Error(Sprintf("SOCKS error: %d", i));
    return a;
  }();
  return (*errs)[code];
}

// Tries the 256 sentinels in turn and gives none for an error that matches no reply code.
std::optional<uint8_t> ReplyCode(const Error& e) {
  for (int i = 0; i < 256; ++i) {
    if (e.Is(ReplyError(static_cast<uint8_t>(i)))) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

const Error& ErrAuth() {
  static const Error& e = *new Error("auth failed");
  return e;
}

net::Task<Result<uint8_t>> ReadByte(net::Conn& r) {
  // The cast alone is not enough: a buffered connection without a reader takes the one-byte
  // ReadFull below.
  if (auto* bc = dynamic_cast<net::BufferedConn*>(&r); bc && bc->Reader()) co_return co_await bc->ReadByte();
  uint8_t b = 0;
  if (auto e = co_await ReadFull(r, std::span(&b, 1))) co_return Fail(e);
  co_return b;
}

net::Task<Result<std::span<uint8_t>>> ReadAddr(net::Conn& r, std::span<uint8_t> buf) {
  // Checked up front so that the longest name, 1 + 1 + 255 + 2 = 259 bytes, fits without further
  // bounds checks.
  if (buf.size() < MaxAddrLen) co_return Fail(net::deadline::ErrShortBuffer());
  // The address is read in pieces because its length is known only after the type byte, and for a
  // name after the length byte. Reading more at once could swallow data that follows the address.
  if (auto e = co_await ReadFull(r, buf.first(1))) co_return Fail(e);
  size_t n = 0;
  switch (buf[0]) {
    case AtypIPv4:
      n = 1 + 6;
      if (auto e = co_await ReadFull(r, buf.subspan(1, 6))) co_return Fail(e);
      break;
    case AtypIPv6:
      n = 1 + 18;
      if (auto e = co_await ReadFull(r, buf.subspan(1, 18))) co_return Fail(e);
      break;
    case AtypDomainName: {
      if (auto e = co_await ReadFull(r, buf.subspan(1, 1))) co_return Fail(e);
      size_t l = buf[1];
      n = 2 + l + 2;
      // Name and port come in one read; with l = 0 it still reads the two port bytes.
      if (auto e = co_await ReadFull(r, buf.subspan(2, l + 2))) co_return Fail(e);
      break;
    }
    default: co_return Fail(ReplyError(ErrAddressNotSupported));
  }
  // The result is a view into buf and holds only until the caller overwrites or releases that
  // buffer.
  co_return buf.first(n);
}

// Parses the same layout as ReadAddr but sizes a vector to fit, so the caller needs no 259-byte
// buffer and the result owns its bytes.
net::Task<Result<Addr>> ReadAddr0(net::Conn& r) {
  auto t = co_await ReadByte(r);
  if (!t) co_return Fail(t.error());
  Addr a{*t};
  switch (*t) {
    // 7 is type, 4 address bytes and port; 19 is the same with 16 address bytes. Both kinds share
    // the read after the switch, which skips the type byte already in place.
    case AtypIPv4: a.resize(7); break;
    case AtypIPv6: a.resize(19); break;
    case AtypDomainName: {
      auto l = co_await ReadByte(r);
      if (!l) co_return Fail(l.error());
      a.push_back(*l);
      a.resize(2 + size_t(*l) + 2);
      if (auto e = co_await ReadFull(r, std::span(a).subspan(2))) co_return Fail(e);
      co_return a;
    }
    default: co_return Fail(ReplyError(ErrAddressNotSupported));
  }
  if (auto e = co_await ReadFull(r, std::span(a).subspan(1))) co_return Fail(e);
  co_return a;
}

net::Task<Result<ServerResult>> ServerHandshake(net::Conn& rw,
                                                std::shared_ptr<const auth::Authenticator> authenticator,
                                                std::function<void(const ServerResult&)> beforeReply) {
  std::array<uint8_t, MaxAddrLen> buf{};
  if (auto e = co_await ReadFull(rw, std::span(buf).first(2))) co_return Fail(e);
  size_t nmethods = buf[1];
  // The method list overwrites the count just read. At most 255 bytes arrive, which fits the
  // 259-byte buffer.
  if (auto e = co_await ReadFull(rw, std::span(buf).first(nmethods))) co_return Fail(e);
  // Replaces only the local pointer, so such a client takes the same login path below as with a
  // real authenticator.
  if (!authenticator && nmethods == 1 && buf[0] == 2) authenticator = auth::AlwaysValid();

  ServerResult out;
  if (authenticator) {
    static constexpr uint8_t kUserPass[] = {5, 2};
    static constexpr uint8_t kFailed[] = {1, 1};
    static constexpr uint8_t kOK[] = {1, 0};
    if (auto e = co_await writeAll(rw, kUserPass)) co_return Fail(e);
    if (auto e = co_await ReadFull(rw, std::span(buf).first(2))) co_return Fail(e);
    size_t ulen = buf[1];
    // An empty name gets the failure reply before the error is returned. The write's own result is
    // dropped, because ErrAuth is what the caller gets either way.
    if (ulen == 0) {
      (void)co_await writeAll(rw, kFailed);
      co_return Fail(ErrAuth());
    }
    // Reads the name together with the password length behind it: for a 4-byte name, 5 bytes
    // arrive and the length sits at buf[4].
    if (auto e = co_await ReadFull(rw, std::span(buf).first(ulen + 1))) co_return Fail(e);
    // Copied out now, since the password read below lands on the same bytes.
    std::string user(reinterpret_cast<const char*>(buf.data()), ulen);
    size_t plen = buf[ulen];
    if (plen == 0) {
      (void)co_await writeAll(rw, kFailed);
      co_return Fail(ErrAuth());
    }
    if (auto e = co_await ReadFull(rw, std::span(buf).first(plen))) co_return Fail(e);
    std::string pass(reinterpret_cast<const char*>(buf.data()), plen);
    if (!authenticator->Verify(user, pass)) {
      (void)co_await writeAll(rw, kFailed);
      co_return Fail(ErrAuth());
    }
    if (auto e = co_await writeAll(rw, kOK)) co_return Fail(e);
    out.User = std::move(user);
  } else {
    static constexpr uint8_t kNoAuth[] = {5, 0};
    if (auto e = co_await writeAll(rw, kNoAuth)) co_return Fail(e);
  }

  if (auto e = co_await ReadFull(rw, std::span(buf).first(3))) co_return Fail(e);
  // Must be saved before ReadAddr, which writes the address from the start of the same buffer.
  out.Command = buf[1];
  auto target = co_await ReadAddr(rw, buf);
  if (!target) co_return Fail(target.error());
  // target only views buf, so the bytes are copied into the result, which outlives this call.
  out.Target.assign(target->begin(), target->end());

  if (out.Command != CmdConnect && out.Command != CmdUDPAssociate) co_return Fail(ReplyError(ErrCommandNotSupported));
  auto local = ParseAddrToSocksAddr(rw.LocalAddr());
  if (!local) co_return Fail(ReplyError(ErrAddressNotSupported));
  // The vector starts zeroed, which leaves byte 1, the reply code, at 0 for success and byte 2,
  // reserved, at 0. An IPv4 local address makes the reply 3 + 7 = 10 bytes.
  Addr reply(3 + local->size());
  reply[0] = 5;
  std::copy(local->begin(), local->end(), reply.begin() + 3);
  if (beforeReply) beforeReply(out);
  if (auto e = co_await writeAll(rw, reply)) co_return Fail(e);
  co_return out;
}

net::Task<Result<Addr>> ClientHandshake(net::Conn& rw, AddrView target, uint8_t command, const User* user) {
  // Each length travels in a single byte, so a longer value would be cut by the casts below.
  // Refusing here happens before anything is sent.
  if (user && (user->Username.size() > 255 || user->Password.size() > 255))
    co_return Fail(Error("socks5: user name or password longer than 255 bytes"));
  // Offers exactly one method: 2 for login when a user is given, 0 for none otherwise.
  const uint8_t hello[] = {5, 1, uint8_t(user ? 2 : 0)};
  if (auto e = co_await writeAll(rw, hello)) co_return Fail(e);
  std::array<uint8_t, MaxAddrLen> buf{};
  if (auto e = co_await ReadFull(rw, std::span(buf).first(2))) co_return Fail(e);
  if (buf[0] != 5) co_return Fail(errVersion());
  if (buf[1] == 2) {
    // The server asked for a login although none was offered, and there are no credentials to
    // send.
    if (!user) co_return Fail(ErrAuth());
    const auto& u = user->Username;
    const auto& pw = user->Password;
    // Layout is version, name length, name, password length, password. For "ab" and "xyz" that is
    // 8 bytes, with the password length at index 4 and the password from index 5.
    std::vector<uint8_t> login(3 + u.size() + pw.size());
    login[0] = 1;
    login[1] = uint8_t(u.size());
    std::copy(u.begin(), u.end(), login.begin() + 2);
    login[2 + u.size()] = uint8_t(pw.size());
    std::copy(pw.begin(), pw.end(), login.begin() + 3 + long(u.size()));
    if (auto e = co_await writeAll(rw, login)) co_return Fail(e);
    if (auto e = co_await ReadFull(rw, std::span(buf).first(2))) co_return Fail(e);
    if (buf[1] != 0) co_return Fail(errRejected());
  } else if (buf[1] != 0) {
    co_return Fail(errNeedAuth());
  }
  // Zeroed on creation, so the reserved byte at index 2 needs no assignment.
  std::vector<uint8_t> req(3 + target.size());
  req[0] = 5;
  req[1] = command;
  std::copy(target.begin(), target.end(), req.begin() + 3);
  if (auto e = co_await writeAll(rw, req)) co_return Fail(e);
  if (auto e = co_await ReadFull(rw, std::span(buf).first(3))) co_return Fail(e);
  // A refusal returns before the bound address is read, so the rest of the reply stays unread on
  // the connection.
  if (buf[1] != 0) co_return Fail(ReplyError(buf[1]));
  auto bound = co_await ReadAddr(rw, buf);
  if (!bound) co_return Fail(bound.error());
  // Copied because bound points into buf, which ends with this coroutine.
  co_return Addr(bound->begin(), bound->end());
}

std::optional<Addr> ParseAddr(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return std::nullopt;
  const auto& [host, portText] = *hp;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole text must be a number: "443x" stops early and fails the end check, while "70000"
  // parses but exceeds the port range.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535)
    return std::nullopt;
  Addr a;
  if (auto ip = IP::Parse(host)) {
    return AddrFromStdAddrPort(AddrPort(ip->Unmap(), static_cast<uint16_t>(port)));
  }
  // The wire form has one byte for the name length, so 255 is the longest that can be encoded.
  if (host.size() > 255) return std::nullopt;
  a.push_back(AtypDomainName);
  a.push_back(static_cast<uint8_t>(host.size()));
  a.insert(a.end(), host.begin(), host.end());
  putPort(a, static_cast<uint16_t>(port));
  return a;
}

// Encodes an IP directly and sends a valid name through its text form to ParseAddr, which applies
// the name length limit.
std::optional<Addr> ParseAddrToSocksAddr(const HostPort& a) {
  if (a.IsIP()) return AddrFromStdAddrPort(AddrPort(a.Addr().Unmap(), a.Port()));
  if (!a.IsValid()) return std::nullopt;
  return ParseAddr(a.String());
}

// Encodes the address as given; ParseAddr and ParseAddrToSocksAddr unmap it before calling.
Addr AddrFromStdAddrPort(const AddrPort& ap) {
  Addr a;
  const IP& ip = ap.Addr();
  if (ip.Is4()) {
    a.push_back(AtypIPv4);
    auto b = ip.As4();
    a.insert(a.end(), b.begin(), b.end());
  } else {
    a.push_back(AtypIPv6);
    // An address that is neither IPv4 nor IPv6 keeps these zeros and is encoded as the IPv6
    // address ::.
    std::array<uint8_t, 16> b{};
    if (ip.Is6()) b = ip.As16();
    a.insert(a.end(), b.begin(), b.end());
  }
  putPort(a, ap.Port());
  return a;
}

std::string String(AddrView a) {
  auto ok = wellFormed(a);
  if (!ok) return ":";
  // Narrowed to the address proper so that portOf finds the port at the end even when the input
  // carried more bytes.
  a = *ok;
  std::string host;
  switch (a[0]) {
    case AtypIPv4: host = IP::FromBytes(a.data() + 1, 4).String(); break;
    // Shown unmapped, so an IPv4-mapped address prints in dotted form; UDPAddr leaves the same
    // bytes as IPv6.
    case AtypIPv6: host = IP::FromBytes(a.data() + 1, 16).Unmap().String(); break;
    default: host.assign(reinterpret_cast<const char*>(a.data() + 2), a[1]); break;
  }
  return JoinHostPort(host, std::to_string(portOf(a)));
}

std::optional<HostPort> UDPAddr(AddrView a) {
  auto ok = wellFormed(a);
  if (!ok) return std::nullopt;
  a = *ok;
  if (a[0] == AtypIPv4) return HostPort(IP::FromBytes(a.data() + 1, 4), portOf(a));
  if (a[0] == AtypIPv6) return HostPort(IP::FromBytes(a.data() + 1, 16), portOf(a));
  return std::nullopt;
}

// Handles names itself and leaves both IP types to UDPAddr, which would answer none for a name.
std::optional<HostPort> ToHostPort(AddrView a) {
  auto ok = wellFormed(a);
  if (!ok) return std::nullopt;
  a = *ok;
  if (a[0] == AtypDomainName) {
    return HostPort(std::string(reinterpret_cast<const char*>(a.data() + 2), a[1]), portOf(a));
  }
  return UDPAddr(a);
}

Result<UDPPacketView> DecodeUDPPacket(std::span<const uint8_t> packet) {
  // Three header bytes plus at least a type byte and one more, so the header checks and the
  // address type can be read without going out of range.
  if (packet.size() < 5) return Fail("insufficient length of packet");
  if (packet[0] != 0 || packet[1] != 0) return Fail("reserved fields should be zero");
  // The third byte is the fragment number; fragments are not reassembled, so only 0, a complete
  // datagram, is accepted.
  if (packet[2] != 0) return Fail("discarding fragmented payload");
  auto addr = wellFormed(packet.subspan(3));
  if (!addr) return Fail("failed to read UDP header");
  // The payload starts right after the address: at offset 3 + 7 = 10 for IPv4. A datagram that
  // ends there yields an empty payload.
  return UDPPacketView{*addr, packet.subspan(3 + addr->size())};
}

Result<std::vector<uint8_t>> EncodeUDPPacket(AddrView target, std::span<const uint8_t> payload) {
  if (target.empty()) return Fail("address is invalid");
  // The first three bytes stay zero, matching the reserved and fragment fields that
  // DecodeUDPPacket requires. target is copied unchanged, so it must already be in wire form.
  std::vector<uint8_t> out(3 + target.size() + payload.size());
  std::copy(target.begin(), target.end(), out.begin() + 3);
  std::copy(payload.begin(), payload.end(), out.begin() + 3 + long(target.size()));
  return out;
}

}  // namespace korvel::socks5
