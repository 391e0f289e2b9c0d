/*
 * Carries datagrams between the engine and a dialer-made UDP socket that is opened lazily. Send
 * and Receive both obtain the socket through open(), which hands out cur_ or dials a new one, and
 * both drop it on an I/O error so that the next call dials again. mu_ guards cur_, closed_, the
 * connect address and the reserved map, and is never held across a co_await, so state read before
 * a suspension has to be checked again after it.
 */
#include "korvel/transport/wireguard/bind.h"

#include <cstring>
#include <vector>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"

namespace korvel::wireguard {

using namespace std::chrono_literals;

struct ClientBind::socket {
  net::ConnPtr conn;      // connected mode
  net::PacketConnPtr pc;  // unconnected mode
  AddrPort remote;
  // Set before a deliberate close, so that a Receive woken by that close doesn't report its read
  // error.
  std::atomic<bool> retired{false};
  void close() {
    if (conn) conn->Close();
    if (pc) pc->Close();
  }
};

ClientBind::ClientBind(ClientBindOptions o) : o_(std::move(o)) {
  if (!o_.ctx) o_.ctx = Context::Background();
}

ClientBind::~ClientBind() { Close(); }

// Only unhooks s if it is still current; a replacement opened meanwhile by another task stays in
// place.
void ClientBind::retire(const std::shared_ptr<socket>& s) {
  std::lock_guard lk(mu_);
  if (cur_ == s) cur_.reset();
}

Task<std::shared_ptr<ClientBind::socket>> ClientBind::open() {
  std::optional<AddrPort> to;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return nullptr;
    if (cur_) co_return cur_;
    to = o_.connectAddr;
  }
  auto s = std::make_shared<socket>();
  Error err;
  if (o_.connect) {
    if (!to) co_return nullptr;
    auto c = co_await o_.dialer->DialContext(o_.ctx, "udp", HostPort(*to));
    if (c) s->conn = *c, s->remote = *to;
    else err = c.error();
  } else {
    auto pc = co_await o_.dialer->ListenPacket(o_.ctx, HostPort(IP::V4(0, 0, 0, 0), 0));
    if (pc) s->pc = *pc;
    else err = pc.error();
  }
  if (err) {
    if (o_.errorHandler) o_.errorHandler(o_.ctx, Errorf("connect to server: %w", err));
    co_return nullptr;
  }
  std::lock_guard lk(mu_);
  // The lock was released while dialing. If the address moved from A to B in that time, this
  // socket still points at A and must not become current.
  if (closed_ || (o_.connect && o_.connectAddr != to)) {
    s->close();
    co_return closed_ ? nullptr : cur_;
  }
  // Send and Receive can dial at the same moment; the first to get here wins and the other closes
  // its own socket.
  if (cur_) {
    s->close();
    co_return cur_;
  }
  cur_ = s;
  co_return s;
}

Task<Error> ClientBind::Send(std::span<const uint8_t> data, const AddrPort& to) {
  auto s = co_await open();
  if (!s) co_return Error("wireguard bind: no socket");
  std::vector<std::byte> out(data.size());
  std::memcpy(out.data(), data.data(), data.size());
  // Bytes 1 to 3 exist only from four bytes up. With reserved {7, 8, 9}, a packet starting 1 0 0 0
  // leaves as 1 7 8 9. An entry for the destination overrides the default.
  if (o_.rewriteReserved && out.size() > 3) {
    Reserved r = o_.reserved;
    {
      std::lock_guard lk(mu_);
      if (auto it = reservedMap_.find(to); it != reservedMap_.end()) r = it->second;
    }
    std::memcpy(&out[1], r.data(), 3);
  }
  Result<size_t> n = Fail("wireguard bind: no socket");
  if (s->conn) {
    n = co_await s->conn->Write(out);
  } else {
    const HostPort dst(to);
    n = co_await s->pc->WriteTo(out, dst);
  }
  if (!n) {
    retire(s);
    s->close();
    co_return n.error();
  }
  co_return Error();
}

Task<Result<std::pair<size_t, AddrPort>>> ClientBind::Receive(std::span<uint8_t> buf) {
  auto bytes = std::span(reinterpret_cast<std::byte*>(buf.data()), buf.size());
  while (true) {
    auto s = co_await open();
    if (!s) {
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return Fail(ErrNetClosing());
      }
      // Without this pause, a missing address or a failing dial would make the loop spin. A
      // finished context ends the wait and the receive.
      auto r = co_await FirstOf(Sleep(100ms), o_.ctx->Wait());
      if (r.index() != 0) co_return Fail(ErrNetClosing());
      continue;
    }
    size_t n = 0;
    AddrPort from;
    Error err;
    if (s->conn) {
      auto r = co_await s->conn->Read(bytes);
      if (r) n = *r, from = s->remote;
      else err = r.error();
    } else {
      auto r = co_await s->pc->ReadFrom(bytes);
      // Unmap turns an IPv4-mapped IPv6 sender into plain IPv4.
      if (r) n = r->first, from = AddrPort(r->second.Addr().Unmap(), r->second.Port());
      else err = r.error();
    }
    if (err) {
      retire(s);
      s->close();
      bool closed;
      {
        std::lock_guard lk(mu_);
        closed = closed_;
      }
      if (closed) co_return Fail(ErrNetClosing());
      if (!s->retired && o_.errorHandler) o_.errorHandler(o_.ctx, Errorf("read packet: %w", err));
      continue;
    }
    if (o_.rewriteReserved && n > 3) std::memset(buf.data() + 1, 0, 3);
    co_return std::make_pair(n, from);
  }
}

Error ClientBind::Close() {
  std::shared_ptr<socket> s;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    s = std::move(cur_);
  }
  if (s) s->retired = true, s->close();
  return {};
}

void ClientBind::SetConnectAddr(const AddrPort& a) {
  std::shared_ptr<socket> old;
  {
    std::lock_guard lk(mu_);
    if (o_.connectAddr == a) return;
    o_.connectAddr = a;
    // An unconnected socket isn't tied to one peer, so it stays open.
    if (o_.connect && cur_ && cur_->remote != a) old = std::move(cur_);
  }
  if (old) old->retired = true, old->close();
}

void ClientBind::SetReservedForEndpoint(const AddrPort& ep, const Reserved& r) {
  std::lock_guard lk(mu_);
  reservedMap_[ep] = r;
}

void ClientBind::ResetReservedForEndpoint() {
  std::lock_guard lk(mu_);
  reservedMap_.clear();
}

}  // namespace korvel::wireguard
