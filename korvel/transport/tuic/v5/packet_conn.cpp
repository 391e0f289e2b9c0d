/*
 * Presents one UDP association as a packet connection and reads commands off a byte stream.
 * WriteTo wraps a payload in a Packet and sends it as datagrams or on a stream of its own,
 * depending on the relay mode. WaitReadFrom pulls Packets from the input pipe that the client
 * fills and passes them through defrag_ until one is whole. Close runs once, cuts off the input,
 * tells the peer and then calls back into the client.
 */
#include <random>

#include "korvel/common/base/thread_rng.h"
#include "korvel/transport/quic/connection.h"
#include "korvel/transport/tuic/v5/v5.h"

namespace korvel::tuic::v5 {

namespace {

uint16_t randomId() {
  auto& rng = ThreadEngine<std::mt19937>();
  return uint16_t(rng());
}

}  // namespace

net::Task<Result<Connect>> ReadConnectFrom(net::Conn& c) {
  Bytes b;
  if (auto e = co_await readAppend(c, b, 2)) co_return Fail(e);
  BufferedReader hr(b);
  // Cannot fail, as both bytes it needs were just read into b.
  auto head = ReadCommandHead(hr);
  // A wrong type is refused after the head alone.
  if (head->TYPE != ConnectType) co_return Fail(ErrCommandType(head->TYPE));
  if (auto e = co_await readAddressBytes(c, b, true)) co_return Fail(e);
  BufferedReader r(b);
  co_return ReadConnect(r);
}

net::Task<Result<Packet>> ReadPacketFrom(net::Conn& c) {
  Bytes b;
  if (auto e = co_await readAppend(c, b, 2)) co_return Fail(e);
  if (b[1] != PacketType) co_return Fail(ErrCommandType(b[1]));
  if (auto e = co_await readAppend(c, b, 8)) co_return Fail(e);
  // After the 2-byte head and 8 fixed bytes, SIZE sits at b[8] and b[9]: 0x04 0x92 means 1170
  // payload bytes. The address has to be read before them, since it lies between SIZE and the
  // data.
  size_t size = size_t(b[8]) << 8 | b[9];
  if (auto e = co_await readAddressBytes(c, b, true)) co_return Fail(e);
  if (auto e = co_await readAppend(c, b, size)) co_return Fail(e);
  BufferedReader r(b);
  co_return ReadPacket(r);
}

quicStreamPacketConn::quicStreamPacketConn(Options o) : o_(std::move(o)) {}

// A connection dropped without Close still gives up its association id and its count through the
// callbacks.
quicStreamPacketConn::~quicStreamPacketConn() { Close(); }

HostPort quicStreamPacketConn::LocalAddr() const { return o_.quicConn->LocalAddr(); }

// After Close there is no input left, and the call succeeds without effect.
Error quicStreamPacketConn::SetReadDeadline(net::Deadline t) {
  std::lock_guard lk(mu_);
  if (o_.inputConn) return o_.inputConn->SetReadDeadline(t);
  return {};
}

net::Task<Result<size_t>> quicStreamPacketConn::WriteTo(std::span<const std::byte> buf, const HostPort& to) {
  // SIZE has 16 bits, so a longer payload could not be described in the header.
  if (buf.size() > 65535) co_return Fail(Error::Wrap("quic: DATAGRAM frame too large (maximum 65535)", {quic::ErrDatagramTooLarge()}));
  if (closed_.load()) co_return Fail(ErrNetClosing());
  if (o_.writeClosed && o_.writeClosed->load()) {
    Close();
    co_return Fail(ErrNetClosing());
  }
  Error err;
  // Captures err by reference and so reports its value at the time of the call, an empty one after
  // a successful write included.
  auto done = [&] {
    if (o_.deferQuicConnFn) o_.deferQuicConnFn(err);
  };
  auto addr = NewAddressNetAddr(to);
  if (!addr) {
    err = addr.error();
    done();
    co_return Fail(err);
  }
  Packet p;
  p.ASSOC_ID = o_.connId;
  p.PKT_ID = randomId();
  p.SIZE = uint16_t(buf.size());
  p.ADDR = std::move(*addr);
  auto* d = reinterpret_cast<const uint8_t*>(buf.data());
  p.DATA.assign(d, d + buf.size());
  Bytes scratch;
  if (o_.udpRelayMode == UdpRelayModeNative) {
    auto qc = o_.quicConn;
    err = writeNative([&](std::span<const uint8_t> dg) { return qc->SendDatagram(dg); },
                      [&] { return qc->MaxDatagramPayload(); }, scratch, o_.maxUdpRelayPacketSize, p);
  } else {
    p.WriteTo(scratch);
    // In this mode each packet gets its own stream and is never fragmented, whatever its size.
    auto s = o_.quicConn->OpenUniStream();
    if (!s) {
      err = s.error();
    } else {
      auto w = co_await (*s)->Write(std::as_bytes(std::span(scratch)));
      (*s)->Close();
      if (!w) err = w.error();
    }
  }
  done();
  if (err) co_return Fail(err);
  co_return buf.size();
}

net::Task<Result<std::pair<Bytes, HostPort>>> quicStreamPacketConn::WaitReadFrom() {
  net::BufferedConnPtr in;
  {
    // The copy keeps the input alive for this read while a concurrent Close takes it out of o_. mu
    // is released before the first co_await.
    std::lock_guard lk(mu_);
    in = o_.inputConn;
  }
  if (!in) co_return Fail(ErrNetClosing());
  for (;;) {
    auto p = co_await ReadPacketFrom(*in);
    if (!p) co_return Fail(p.error());
    // An incomplete fragment set yields nothing, and the loop reads on.
    if (auto whole = defrag_.Feed(std::move(*p))) {
      HostPort from = whole->ADDR.UDPAddr();
      co_return std::pair{std::move(whole->DATA), from};
    }
  }
}

net::Task<Result<std::pair<size_t, HostPort>>> quicStreamPacketConn::ReadFrom(std::span<std::byte> buf) {
  auto r = co_await WaitReadFrom();
  if (!r) co_return Fail(r.error());
  // A buffer shorter than the payload gets its beginning; the rest is lost, as with a UDP socket.
  size_t n = std::min(buf.size(), r->first.size());
  std::memcpy(buf.data(), r->first.data(), n);
  co_return std::pair{n, r->second};
}

Error quicStreamPacketConn::Close() {
  // Later and concurrent callers wait for the first run and return the same closeErr_.
  std::call_once(closeOnce_, [this] {
    closed_.store(true);
    net::BufferedConnPtr in;
    {
      std::lock_guard lk(mu_);
      in = std::exchange(o_.inputConn, nullptr);
    }
    if (in) {
      in->Close();
      Bytes b;
      Dissociate{{VER, DissociateType}, o_.connId}.WriteTo(b);
      auto s = o_.quicConn->OpenUniStream();
      if (!s) {
        closeErr_ = s.error();
      } else {
        // The command goes out with the stream's end; the write is queued, not awaited.
        auto st = *s;
        runtime::Spawn([](net::ConnPtr st, Bytes b) -> net::Task<void> {
          co_await st->Write(std::as_bytes(std::span(b)));
          st->Close();
        }(st, std::move(b)));
      }
    }
    if (o_.deferQuicConnFn) o_.deferQuicConnFn(closeErr_);
    // Comes last because it removes the association and starts the release of its count, after
    // which the client may close the connection that the Dissociate above is sent on.
    if (o_.closeDeferFn) o_.closeDeferFn();
  });
  return closeErr_;
}

}  // namespace korvel::tuic::v5
