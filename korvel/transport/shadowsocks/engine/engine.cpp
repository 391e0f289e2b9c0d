/*
 * Turns a method name and password into a client or server object that frames Shadowsocks traffic.
 * The name is checked against Methods(), then goes to the ss2022 code when it starts with "2022-"
 * and otherwise through classicCipher to the classic classes. On a stream the SOCKS-form
 * destination is the first plaintext: the client classes put it in front, the server classes read
 * it off and check it. Datagrams carry an address in front of each payload, the destination on the
 * way out and the source on the way back.
 */
#include "korvel/transport/shadowsocks/engine/engine.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "korvel/common/convert/cipher.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/transport/shadowsocks/core/cipher.h"
#include "korvel/transport/shadowsocks/engine/ciphers/ciphers.h"
#include "korvel/transport/shadowsocks/engine/ss2022.h"
#include "korvel/transport/shadowsocks/shadowaead/conn.h"
#include "korvel/transport/uot/uot.h"

namespace korvel::shadowsocks::engine {
namespace {


// The stream: the request goes out with the first write, or alone before a read that comes first (none when
// it already went out). A half-close is kept from the node: the stream has no end marker of its own and a node
// ends the whole connection on the TCP end, so the write side stays open until the reply is over.
class requestConn final : public net::Conn {
 public:
  // An empty request counts as already sent, which is how DialConn hands over a stream whose
  // request it wrote itself. With refused set, Read and Write fail before sent_ is looked at.
  requestConn(net::ConnPtr framed, std::vector<uint8_t> request, Error refused = {})
      : c_(std::move(framed)), request_(std::move(request)), sent_(request_.empty()), refused_(std::move(refused)) {}

  net::Task<Error> SendRequest() {
    co_await lock_.Lock();
    Error e;
    // Checked again under the lock: a Write may have sent the request while this call waited for
    // it.
    if (!sent_) {
      e = co_await net::WriteFull(*c_, std::span<const uint8_t>(request_));
      // Set only after the whole request is written, so a failed write does not pass for a sent
      // request.
      if (!e) sent_ = true;
    }
    lock_.Unlock();
    co_return e;
  }

  // net::Conn
  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (refused_) co_return Fail(refused_);
    // A reader that comes first must send the request itself, or the node would not know where to
    // connect and no reply would come.
    if (!sent_) {
      if (auto e = co_await SendRequest()) co_return Fail(e);
    }
    co_return co_await c_->Read(buf);
  }
  net::Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (refused_) co_return Fail(refused_);
    if (sent_) co_return co_await c_->Write(buf);
    co_await lock_.Lock();
    // The result counts the caller's bytes alone; the request in front of them is not included.
    Result<size_t> r = buf.size();
    // A read may have sent the request while this write waited for the lock. The data then goes
    // out on its own, as a second request would reach the destination as payload.
    if (sent_) {
      r = co_await c_->Write(buf);
    } else {
      // Request and data are joined so that they leave in one write, and the cipher can frame them
      // together.
      std::vector<uint8_t> first(request_);
      auto* p = reinterpret_cast<const uint8_t*>(buf.data());
      first.insert(first.end(), p, p + buf.size());
      if (auto e = co_await net::WriteFull(*c_, std::span<const uint8_t>(first))) r = Fail(e);
      else sent_ = true;
    }
    lock_.Unlock();
    co_return r;
  }
  Error Close() override { return c_->Close(); }
  // No frame carries a half-close: the TCP write side is shut, as the protocol's own clients do.
  Error CloseWrite() override { return c_->CloseWrite(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return c_.get(); }

 private:
  net::ConnPtr c_;
  std::vector<uint8_t> request_;
  bool sent_;
  Error refused_;  // a destination the request cannot carry: nothing is ever sent
  // Held while the request is sent, so a concurrent first read and first write cannot both send
  // it.
  net::packet::AsyncMutex lock_;
};

// Datagrams whose plaintext starts with the SOCKS address of the destination (or, read, of the source).
class addrPacketConn final : public net::PacketConn {
 public:
  addrPacketConn(net::PacketConnPtr framed, HostPort server) : pc_(std::move(framed)), server_(std::move(server)) {}

  // The real destination travels inside the plaintext, while the datagram itself goes to server_
  // whatever `to` says.
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override {
    auto plain = SocksAddr(to);
    if (!plain) co_return Fail(plain.error());
    auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    plain->insert(plain->end(), p, p + buf.size());
    // The copy holds the inner connection until the await is over.
    auto pc = pc_;
    auto w = co_await pc->WriteTo(std::as_bytes(std::span(*plain)), server_);
    if (!w) co_return Fail(w.error());
    // Reports the payload size without the address, since that is what the caller asked to send.
    co_return buf.size();
  }
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override {
    auto pc = pc_;
    auto r = co_await pc->ReadFrom(buf);
    if (!r) co_return Fail(r.error());
    auto plain = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), r->first);
    auto addr = uot::ParseAddr(plain, uot::SocksForm);
    if (!addr) co_return Fail(addr.error());
    // addr->second is the length of the address form. An IPv4 source takes 1 + 4 + 2 = 7 bytes, so
    // a 100-byte plaintext leaves a payload of 93.
    const size_t n = plain.size() - addr->second;
    // Moves the payload over the address to the start of buf. The two ranges can overlap, hence
    // memmove. The caller's buffer needs room for the address as well as the payload.
    std::memmove(buf.data(), buf.data() + addr->second, n);
    co_return std::make_pair(n, addr->first);
  }
  Error Close() override { return pc_->Close(); }
  HostPort LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return pc_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return pc_.get(); }

 private:
  net::PacketConnPtr pc_;
  HostPort server_;
};

// The AEAD and stream methods, and "none": the kernel's framing of the picked cipher.
class classicMethod final : public Method {
 public:
  explicit classicMethod(core::CipherPtr c) : cipher_(std::move(c)) {}
  net::Task<Result<net::ConnPtr>> DialConn(net::ConnPtr c, HostPort destination) override {
    auto req = SocksAddr(destination);
    if (!req) co_return Fail(req.error());
    auto framed = cipher_->StreamConn(std::move(c));
    // The request goes through the cipher's framing, so it is encrypted like the data that
    // follows.
    if (auto e = co_await net::WriteFull(*framed, std::span<const uint8_t>(*req))) co_return Fail(e);
    // The empty request tells requestConn that nothing is left to send.
    co_return std::make_shared<requestConn>(std::move(framed), std::vector<uint8_t>{});
  }
  net::ConnPtr DialEarlyConn(net::ConnPtr c, HostPort destination) override {
    auto req = SocksAddr(destination);
    // This call has no way to return an error, so a destination that does not fit is kept in the
    // connection, whose Read and Write then return it.
    if (!req) return std::make_shared<requestConn>(cipher_->StreamConn(std::move(c)), std::vector<uint8_t>{}, req.error());
    return std::make_shared<requestConn>(cipher_->StreamConn(std::move(c)), std::move(*req));
  }
  net::PacketConnPtr DialPacketConn(net::PacketConnPtr pc, HostPort server) override {
    return std::make_shared<addrPacketConn>(cipher_->PacketConn(std::move(pc)), std::move(server));
  }

 private:
  core::CipherPtr cipher_;
};

// The server side of the classic methods: the stream is the cipher's framing, the request its first bytes.
class classicServerPacketConn final : public ServerPacketConn {
 public:
  explicit classicServerPacketConn(net::PacketConnPtr framed) : pc_(std::move(framed)) {}
  net::Task<Result<ServerDatagram>> ReadPacket(std::span<std::byte> buf) override {
    auto pc = pc_;
    // Goes on until a datagram is usable or the socket fails; one bad datagram must not end the
    // service for the other clients.
    for (;;) {
      auto r = co_await pc->ReadFrom(buf);
      if (!r) {
        // A datagram that does not open is dropped; the socket's own failures end the read.
        if (r.error().Is(shadowaead::ErrOpen()) || r.error().Is(shadowaead::ErrShortPacket())) continue;
        co_return Fail(r.error());
      }
      auto plain = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), r->first);
      auto addr = uot::ParseAddr(plain, uot::SocksForm);
      // A datagram with a broken or empty destination is skipped like one that does not open.
      if (!addr || CheckTarget(addr->first)) continue;
      ServerDatagram d;
      // The payload is a view into buf behind the address, not a copy, so it holds only until the
      // caller uses the buffer again.
      d.Payload = buf.subspan(addr->second, r->first - addr->second);
      d.Destination = std::move(addr->first);
      // Key and State stay empty: these methods have no session ID, so the client's address alone
      // identifies the flow and is where WriteBack sends.
      d.Session.Source = r->second;
      co_return d;
    }
  }
  net::Task<Result<size_t>> WriteBack(const ServerSession& s, std::span<const std::byte> payload,
                                      const HostPort& from) override {
    // `from` goes in front of the payload so the client can tell which remote host answered.
    auto plain = SocksAddr(from);
    if (!plain) co_return Fail(plain.error());
    auto* p = reinterpret_cast<const uint8_t*>(payload.data());
    plain->insert(plain->end(), p, p + payload.size());
    auto pc = pc_;
    auto w = co_await pc->WriteTo(std::as_bytes(std::span(*plain)), s.Source);
    if (!w) co_return Fail(w.error());
    co_return payload.size();
  }
  Error Close() override { return pc_->Close(); }
  HostPort LocalAddr() const override { return pc_->LocalAddr(); }

 private:
  net::PacketConnPtr pc_;
};

class classicServerMethod final : public ServerMethod {
 public:
  explicit classicServerMethod(core::CipherPtr c) : cipher_(std::move(c)) {}
  net::Task<Result<std::pair<net::ConnPtr, HostPort>>> Accept(net::ConnPtr c) override {
    // The address is read through the framed connection, so what remains on it after ReadAddr is
    // the client's payload, and the same object is handed on.
    auto framed = cipher_->StreamConn(std::move(c));
    auto addr = co_await uot::ReadAddr(*framed, uot::SocksForm);
    if (!addr) co_return Fail(addr.error());
    // An address can parse and still be no valid target, so this check follows the parser's own.
    if (auto e = CheckTarget(*addr)) co_return Fail(e);
    co_return std::make_pair(std::move(framed), std::move(*addr));
  }
  ServerPacketConnPtr PacketConn(net::PacketConnPtr socket) override {
    return std::make_shared<classicServerPacketConn>(cipher_->PacketConn(std::move(socket)));
  }

 private:
  core::CipherPtr cipher_;
};

// The cipher of a method before 2022: one of the AEADs built here, or the core's ("none" is its "dummy").
Result<core::CipherPtr> classicCipher(std::string_view name, std::string_view password) {
  // The engine's own table is searched first, so a name found there never reaches the core's
  // picker.
  if (const auto* own = ciphers::FindMethod(name)) {
    // A null make marks a name that is recognised but has no implementation.
    if (!own->make) return Fail(Error("not supported yet"));
    // The password is stretched to the key size of the table, for instance 24 bytes for
    // lea-192-gcm.
    auto key = core::Kdf(password, own->keySize);
    auto aead = shadowaead::Subkey(key, own->make);
    if (!aead) return Fail(aead.error());
    auto c = std::make_shared<core::AeadCipher>();
    c->Aead = std::move(*aead);
    c->Key = std::move(key);
    return core::CipherPtr(std::move(c));
  }
  std::string_view pick = name == "none" ? "dummy" : name;
  auto c = core::PickCipher(pick, {}, password);
  if (!c) {
    // The core's own error is replaced so that both sources of ciphers report an unsupported
    // method in the same words.
    if (c.error().Is(core::ErrCipherNotSupported())) return Fail(Error("not supported yet"));
    return Fail(c.error());
  }
  return c;
}

}  // namespace

// Takes a ready cipher and checks nothing about it, unlike NewServerMethod, which refuses stream
// ciphers.
ServerMethodPtr NewClassicServerMethod(core::CipherPtr cipher) {
  return std::make_shared<classicServerMethod>(std::move(cipher));
}

Result<ServerMethodPtr> NewServerMethod(std::string_view name, std::string_view password, Clock now) {
  // Names must match exactly; the span is searched before the password is touched.
  if (const auto methods = Methods(); std::find(methods.begin(), methods.end(), name) == methods.end())
    return Fail(Error("unknown method: " + std::string(name)));
  if (name.starts_with("2022-")) {
    bool known = false;
    auto m = ss2022::NewServerMethod(name, password, std::move(now), &known);
    // known separates two outcomes: true means the name is implemented and m holds the method or
    // the password's error, false means the name is listed but has no implementation.
    if (known) return m;
    return Fail(Error("not supported yet"));
  }
  auto c = classicCipher(name, password);
  if (!c) return Fail(c.error());
  // Stream ciphers come out of classicCipher too; they are told apart by not being an AeadCipher.
  // "none" is allowed by name, ahead of that test.
  if (name != "none" && !dynamic_cast<const core::AeadCipher*>(c->get()))
    return Fail(Error("not a server method: " + std::string(name)));
  return std::make_shared<classicServerMethod>(std::move(*c));
}

const Error& ErrAddressNotSupported() {
  static const Error e("address type not supported");
  return e;
}

const Error& ErrAddressInvalid() {
  static const Error e("address is invalid");
  return e;
}

Error CheckTarget(const HostPort& a) { return a.IsValid() ? Error() : ErrAddressInvalid(); }

Result<std::vector<uint8_t>> SocksAddr(const HostPort& a) {
  // In the SOCKS form a name is preceded by one length byte: 255 characters still fit, 256 do not.
  if (a.IsFqdn() && a.Fqdn().size() > 255) return Fail(ErrAddressNotSupported());
  std::vector<uint8_t> out;
  if (auto e = uot::AppendAddr(out, a, uot::SocksForm)) return Fail(e);
  return out;
}

std::span<const std::string_view> Methods() { return convert::ShadowsocksMethods(); }

Result<MethodPtr> NewMethod(std::string_view name, std::string_view password, Clock now) {
  if (const auto methods = Methods(); std::find(methods.begin(), methods.end(), name) == methods.end())
    return Fail(Error("unknown method: " + std::string(name)));
  if (name.starts_with("2022-")) {
    bool known = false;
    auto m = ss2022::NewMethod(name, password, now, &known);
    // Returned as it is, so an error about the key reaches the user instead of "not supported
    // yet".
    if (known) return m;
    return Fail(Error("not supported yet"));
  }
  auto c = classicCipher(name, password);
  if (!c) return Fail(c.error());
  return std::make_shared<classicMethod>(std::move(*c));
}

}  // namespace korvel::shadowsocks::engine
