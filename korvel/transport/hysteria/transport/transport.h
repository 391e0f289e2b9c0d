// The packet socket under a Hysteria client's QUIC connection (plain, obfuscated, WeChat-video or hopping) and
// the QUIC dial over it.
#pragma once

#include "korvel/component/ca/config.h"
#include "korvel/transport/hysteria/conns/udp/hop.h"
#include "korvel/transport/hysteria/obfs/obfs.h"
#include "korvel/transport/hysteria/utils/utils.h"
#include "korvel/transport/quic/quic.h"

namespace korvel::hysteria::transport {

struct ClientTransport {
  struct Settings {
    std::string protocol;  // "" or "udp", "wechat-video"; "faketcp" and the rest fail
    std::string serverAddr;
    std::string serverPorts;  // empty: no hopping
    ca::TLSConfigPtr tlsConfig;
    quic::Config quicConfig;
    obfs::ObfuscatorPtr obfuscator;
    udp::HopInterval hopInterval;
    udp::Ticker hopTicker;  // none: the clock
  };
  // The connection owns the socket; a failed dial closes it.
  net::Task<Result<quic::QuicConnPtr>> QUICDial(const Settings& s, utils::PacketDialerPtr dialer) const;
  net::Task<Result<net::PacketConnPtr>> quicPacketConn(const Settings& s, AddrPort server,
                                                       utils::PacketDialerPtr dialer) const;
};

}  // namespace korvel::hysteria::transport
