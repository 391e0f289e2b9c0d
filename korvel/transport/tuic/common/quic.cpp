/*
 * Turns an address into a live QUIC connection and picks congestion controllers by name. DialQuic
 * appends the function made by NewQuicSocketDialer to the dial options; the kernel dialer calls it
 * with an address, and it opens the socket, runs the handshake and wraps both in a quicNetConn.
 * DialQuic then unpacks that carrier into a DialResult. SetCongestionController stands apart from
 * the dial and works on a connection the caller already holds.
 */
#include "korvel/transport/tuic/common/quic.h"

#include <cstdio>
#include <cstdlib>

#include "korvel/common/base/first_of.h"
#include "korvel/log/log.h"
#include "korvel/transport/tuic/congestion/bbr_sender.h"
#include "korvel/transport/tuic/congestion/cubic_sender.h"
#include "korvel/transport/tuic/congestion_v2/bbr_sender.h"

namespace korvel::tuic::common {
namespace {

[[noreturn]] void misuse(const char* op) {
  std::string msg = std::string("should not call ") + op + " on quicNetConn";
  runtime::ReportPanic(msg);
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::abort();
}

}  // namespace

// These bodies hold no co_await or co_return, so they are plain functions: the abort comes at the
// call itself, not when the task is awaited.
Task<Result<size_t>> quicNetConn::Read(std::span<std::byte>) { misuse("Read"); }
Task<Result<size_t>> quicNetConn::Write(std::span<const std::byte>) { misuse("Write"); }
Error quicNetConn::SetDeadline(net::Deadline) { misuse("SetDeadline"); }
Error quicNetConn::SetReadDeadline(net::Deadline) { misuse("SetReadDeadline"); }
Error quicNetConn::SetWriteDeadline(net::Deadline) { misuse("SetWriteDeadline"); }

// The QUIC close goes first, while its socket is still open; the result of the socket's own close
// is dropped.
Error quicNetConn::Close() {
  Error first = conn_->CloseWithError(0, "");
  pc_->Close();
  return first;
}

dialer::NetDialerPtr NewQuicSocketDialer(PacketDialerPtr packetDialer, ca::TLSConfigPtr tlsConfig,
                                         quic::Config quicConfig, bool disableSNI) {
  // The captures live in the function object, not in the coroutine's frame, so that object has to
  // outlive a running dial.
  return std::make_shared<dialer::NetDialerFunc>(
      [packetDialer, tlsConfig, quicConfig, disableSNI](ContextPtr c, std::string, std::string addr) -> Task<Result<net::ConnPtr>> {
        auto ap = AddrPort::Parse(addr);
        if (!ap) co_return Fail("ParseAddrPort(\"" + addr + "\"): not a literal IP address and port");
        auto pc = co_await packetDialer->ListenPacket(c, "udp", "", *ap);
        if (!pc) co_return Fail(pc.error());
        quic::ClientTLS t;
        t.config = tlsConfig;
        t.disableSNI = disableSNI;
        Result<quic::QuicConnPtr> conn = Fail("not dialed");
        if (quicConfig.early) conn = co_await WithContext(quic::QuicConn::DialEarly(*pc, HostPort(*ap), t, quicConfig), c);
        else conn = co_await WithContext(quic::QuicConn::Dial(*pc, HostPort(*ap), t, quicConfig), c);
        // No quicNetConn owns the socket yet, so a failed handshake has to close it here.
        if (!conn) {
          (*pc)->Close();
          co_return Fail(conn.error());
        }
        co_return std::make_shared<quicNetConn>(*conn, *pc);
      });
}

Task<Result<DialResult>> DialQuic(ContextPtr ctx, std::string address, std::vector<dialer::Option> dialOptions,
                                  PacketDialerPtr packetDialer, ca::TLSConfigPtr tlsConfig, quic::Config quicConfig,
                                  bool early, bool disableSNI) {
  quicConfig.early = early;  // 0-RTT when quicConfig's session store holds a session that allows it
  // The dialer copies quicConfig here, so early has to be set before this line.
  dialOptions.push_back(dialer::WithNetDialer(NewQuicSocketDialer(packetDialer, tlsConfig, quicConfig, disableSNI)));
  auto d = dialer::NewDialer(std::move(dialOptions));
  auto c = co_await d.DialContext(ctx, "udp", address);
  if (!c) co_return Fail(c.error());
  auto* q = dynamic_cast<quicNetConn*>(c->get());
  if (!q) {
    runtime::ReportPanic("DialQuic: the dialer returned a connection other than quicNetConn");
    std::abort();
  }
  // Both handles are copied out, and the carrier closes nothing when it is destroyed.
  co_return DialResult{q->Socket(), q->Connection()};
}

quic::CongestionControlPtr NewCongestionController(const std::string& name, int cwnd, const std::string& profile,
                                                  uint16_t packetSize) {
  int64_t p = packetSize;
  // A cwnd of 0 means 32 packets: with a packetSize of 1200 the v2 sender gets 38400 bytes, while
  // bbr_kalvo_v1 counts 1280 bytes a packet and gets 40960. The cubic and new_reno branches ignore
  // cwnd.
  int64_t packets = cwnd == 0 ? 32 : cwnd;
  if (name == "bbr" || name == "bbr_kalvo_v2")
    return congestion_v2::NewBbrSender(p, packets * p, 20000 * p, profile);
  if (name == "bbr_kalvo_v1") return congestion::NewBbrSender(p, packets * 1280, 12800000);
  if (name == "cubic") return congestion::NewCubicSender(false, p);
  if (name == "new_reno") return congestion::NewCubicSender(true, p);
  if (!name.empty()) log::Warnln("unknown congestion controller %s, keeping the default", name);
  return nullptr;
}

void SetCongestionController(const quic::QuicConnPtr& conn, const std::string& name, int cwnd,
                             const std::string& profile) {
  if (auto cc = NewCongestionController(name, cwnd, profile, conn->InitialPacketSize()))
    conn->SetCongestionController(std::move(cc));
}

}  // namespace korvel::tuic::common
