/*
 * Serves one accepted QUIC connection: checks its credentials, then hands relayed streams to
 * HandleTcp and reassembled UDP payloads to HandleUdp. Streams and packets that arrive early wait
 * in waitAuth until an Authenticate, the timeout or the end of the connection settles the outcome,
 * whichever comes first. Packets reach parsePacket from datagrams or unidirectional streams and
 * meet in a per-association entry that holds the fragments and a flag shared with the reply path.
 * mu_ guards the association map and the authenticated UUID text, and is not held across an await.
 */
#include <openssl/crypto.h>

#include "korvel/common/base/runtime.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/transport/tuic/v5/v5.h"

namespace korvel::tuic::v5 {

namespace {

// A received payload as the tunnel's UDP packet; replies go back over the association.
class serverUDPPacket final : public constant::UDPPacket,
                              public constant::UDPPacketInAddr,
                              public constant::UDPPacketSourceName {
 public:
  serverUDPPacket(std::shared_ptr<quicStreamPacketConn> pc, Packet p, UDPSource rAddr, HostPort inAddr)
      : pc_(std::move(pc)), p_(std::move(p)), rAddr_(std::move(rAddr)), inAddr_(std::move(inAddr)) {}
  std::span<const std::byte> Data() const override { return std::as_bytes(std::span(p_.DATA)); }
  void Drop() override { p_.DATA = {}; }
  HostPort LocalAddr() const override { return rAddr_.Addr; }
  std::string SourceNetwork() const override { return rAddr_.Network; }
  std::string SourceName() const override { return rAddr_.Name; }
  HostPort InAddr() const override { return inAddr_; }
  net::Task<Result<size_t>> WriteBack(std::span<const std::byte> b, HostPort addr) override {
    co_return co_await pc_->WriteTo(b, addr);
  }

 private:
  std::shared_ptr<quicStreamPacketConn> pc_;
  Packet p_;
  UDPSource rAddr_;
  HostPort inAddr_;
};

}  // namespace

serverHandler::serverHandler(std::shared_ptr<const ServerOption> opt, QuicSessionPtr conn, utils::UUID uuid)
    : opt_(std::move(opt)), conn_(std::move(conn)), uuid_(uuid) {}

std::string serverHandler::AuthUUID() const {
  std::lock_guard lk(mu_);
  return authUUID_;
}

// Settles the outcome once; a later Authenticate, timeout or connection end finds authOnce_ spent
// and changes nothing. Both authOk_ and authUUID_ are set before authCh_ closes, because a woken
// handler reads them at once.
void serverHandler::decide(bool ok, const utils::UUID& uuid) {
  std::call_once(authOnce_, [&] {
    if (!ok) conn_->CloseWithError(kAuthenticationFailed, "AuthenticationFailed");
    authOk_.store(ok);
    {
      std::lock_guard lk(mu_);
      authUUID_ = ok ? uuid.String() : utils::UUID{}.String();
    }
    authCh_.Close();
  });
}

void serverHandler::HandleTimeout() {
  std::call_once(authOnce_, [&] {
    conn_->CloseWithError(0xFFFFFFF2, "AuthenticationTimeout");
    authOk_.store(false);
    authCh_.Close();
  });
}

void serverHandler::HandleConnectionEnd() {
  std::call_once(authOnce_, [&] {
    authOk_.store(false);
    authCh_.Close();
  });
}

net::Task<bool> serverHandler::waitAuth() {
  // No value is sent on this channel: its closing is the signal, so one decision releases all
  // waiters.
  co_await authCh_.Recv();
  co_return authOk_.load();
}

net::Task<Error> serverHandler::HandleUniStream(Bytes data) {
  BufferedReader r(data);
  auto head = ReadCommandHead(r);
  if (!head) co_return head.error();
  switch (head->TYPE) {
    case AuthenticateType: {
      auto a = ReadAuthenticateWithHead(*head, r);
      if (!a) co_return a.error();
      utils::UUID u{a->UUID};
      bool ok = false;
      // An unknown UUID leaves ok false and takes the same refusal as a wrong token. The errors
      // returned before decide leave the outcome open for another Authenticate, the timeout or the
      // connection end.
      if (auto it = opt_->Users.find(a->UUID); it != opt_->Users.end()) {
        auto want = GenToken(*conn_, u, it->second);
        if (!want) co_return want.error();
        // The comparison takes the same time wherever the tokens differ, so timing does not reveal
        // a partly right token.
        ok = CRYPTO_memcmp(want->data(), a->TOKEN.data(), want->size()) == 0;
      }
      decide(ok, u);
      co_return Error();
    }
    case PacketType: {
      auto p = ReadPacketWithHead(*head, r);
      if (!p) co_return p.error();
      co_return co_await parsePacket(std::move(*p), UdpRelayModeQuic);
    }
    case DissociateType: {
      auto d = ReadDissociateWithHead(*head, r);
      if (!d) co_return d.error();
      std::lock_guard lk(mu_);
      if (auto it = udpInputs_.find(d->ASSOC_ID); it != udpInputs_.end()) {
        // Packet connections made for this association hold the same flag, so they see the closure
        // after the entry is gone. A later packet with this ASSOC_ID gets a new entry with a fresh
        // flag and no old fragments.
        it->second->writeClosed->store(true);
        udpInputs_.erase(it);
      }
      co_return Error();
    }
    default: co_return Error();
  }
}

net::Task<Error> serverHandler::HandleMessage(Bytes datagram) {
  BufferedReader r(datagram);
  auto head = ReadCommandHead(r);
  if (!head) co_return head.error();
  if (head->TYPE == PacketType) {
    auto p = ReadPacketWithHead(*head, r);
    if (!p) co_return p.error();
    co_return co_await parsePacket(std::move(*p), UdpRelayModeNative);
  }
  co_return Error();
}

net::Task<Error> serverHandler::HandleStream(net::ConnPtr conn) {
  auto c = co_await ReadConnectFrom(*conn);
  if (!c) co_return c.error();
  if (!co_await waitAuth()) co_return conn->Close();
  if (auto e = co_await opt_->HandleTcp(conn, c->ADDR.SocksAddr(), AuthUUID())) {
    conn->Close();
    co_return e;
  }
  co_return Error();
}

net::Task<Error> serverHandler::parsePacket(Packet p, UdpRelayMode mode) {
  if (!co_await waitAuth()) co_return Error();
  std::shared_ptr<udpInput> in;
  {
    std::lock_guard lk(mu_);
    auto& slot = udpInputs_[p.ASSOC_ID];
    if (!slot) slot = std::make_shared<udpInput>();
    in = slot;
  }
  // The local pointer keeps the entry alive outside the lock if a Dissociate erases it meanwhile;
  // the flag then tells that this packet came too late.
  if (in->writeClosed->load()) co_return Error();
  auto whole = in->defrag.Feed(std::move(p));
  if (!whole) co_return Error();
  quicStreamPacketConn::Options o;
  o.connId = whole->ASSOC_ID;
  o.quicConn = conn_;
  o.udpRelayMode = mode;
  o.maxUdpRelayPacketSize = opt_->MaxUdpRelayPacketSize;
  o.writeClosed = in->writeClosed;
  auto pc = std::make_shared<quicStreamPacketConn>(std::move(o));
  UDPSource source = AssociationSource(uuid_.String(), whole->ASSOC_ID, conn_->RemoteAddr());
  // The address is taken out before the next line moves the packet away.
  Bytes dst = whole->ADDR.SocksAddr();
  auto pkt = std::make_shared<serverUDPPacket>(pc, std::move(*whole), source, conn_->LocalAddr());
  co_return co_await opt_->HandleUdp(std::move(dst), std::move(pkt), source, AuthUUID());
}

}  // namespace korvel::tuic::v5
