/*
 * Answers a client's request on a connection by reading a fixed 8-byte head, then one or two
 * NUL-ended strings, and sending an 8-byte reply. ServerHandshake drives it all and takes the
 * strings through readUntilNull, which pulls single bytes so that nothing after the NUL is
 * consumed. The user id must be read before the host name, since that is their order on the wire.
 * No state outlives a call apart from the error sentinels.
 */
#include "korvel/transport/socks4/socks4.h"

#include <array>

#include "korvel/common/base/addr.h"
#include "korvel/component/auth/auth.h"
#include "korvel/transport/socks5/socks5.h"

namespace korvel::socks4 {
namespace {

// 0.0.0.1 to 0.0.0.255: a host name follows the user id.
bool isReservedIP(const std::array<uint8_t, 4>& ip) { return ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0; }

net::Task<Result<std::string>> readUntilNull(net::Conn& r) {
  std::string out;
  for (;;) {
    auto b = co_await socks5::ReadByte(r);
    if (!b) co_return Fail(b.error());
    if (*b == 0) co_return out;
    // Tested after the NUL check, so a field of exactly 256 bytes still passes if the next byte is
    // NUL; a 257th data byte fails.
    if (out.size() >= MaxFieldLen) co_return Fail(ErrDataTooLong());
    out.push_back(static_cast<char>(*b));
  }
}

}  // namespace

const Error& ErrVersionMismatched() {
  static const Error& e = *new Error("version code mismatched");
  return e;
}
const Error& ErrCommandNotSupported() {
  static const Error& e = *new Error("command not supported");
  return e;
}
const Error& ErrRequestIdentdMismatched() {
  static const Error& e = *new Error("request rejected because the client program and identd report different user-ids");
  return e;
}
const Error& ErrDataTooLong() {
  static const Error& e = *new Error("readUntilNull: data too long");
  return e;
}

net::Task<Result<ServerResult>> ServerHandshake(net::Conn& rw, std::shared_ptr<const auth::Authenticator> authenticator,
                                                uint8_t* command) {
  std::array<uint8_t, 8> req{};
  if (auto e = co_await socks5::ReadFull(rw, req)) co_return Fail(e);
  // Stored before the checks below, so the caller learns the command even when the request is
  // refused.
  if (command) *command = req[1];
  if (req[0] != 4) co_return Fail(ErrVersionMismatched());
  if (req[1] != CmdConnect) co_return Fail(ErrCommandNotSupported());
  auto user = co_await readUntilNull(rw);
  if (!user) co_return Fail(user.error());
  std::array<uint8_t, 4> ip{req[4], req[5], req[6], req[7]};
  // Big-endian: bytes 0x01 and 0xBB give 0x01BB, port 443.
  uint16_t port = static_cast<uint16_t>(req[2] << 8 | req[3]);
  std::string host;
  if (isReservedIP(ip)) {
    auto h = co_await readUntilNull(rw);
    if (!h) co_return Fail(h.error());
    host = std::move(*h);
  }
  ServerResult out;
  // An empty host name falls back to the dotted address, for example 0.0.0.1.
  out.Addr = JoinHostPort(host.empty() ? IP::V4(ip).String() : host, std::to_string(port));
  out.Command = req[1];
  out.User = std::move(*user);

  uint8_t code = (!authenticator || authenticator->Verify(out.User, "")) ? RequestGranted : RequestIdentdMismatched;
  std::array<uint8_t, 8> reply{0, code, req[2], req[3], req[4], req[5], req[6], req[7]};
  auto w = co_await rw.Write(std::as_bytes(std::span(reply)));
  // The refusal is reported ahead of a failed write, so the caller sees the mismatch even if the
  // reply never got out.
  if (code == RequestIdentdMismatched) co_return Fail(ErrRequestIdentdMismatched());
  if (!w) co_return Fail(w.error());
  co_return out;
}

}  // namespace korvel::socks4
