// The mieru client and server: sessions multiplexed over TCP connections or UDP flows ("underlays"), each session
// carrying one SOCKS5-style request; over UDP the sessions run their own sequence numbers, ACKs and
// retransmission. Times on the wire come from the kernel's NTP clock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/chan.h"
#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"
#include "korvel/transport/mieru/protocol.h"
#include "korvel/transport/socks5/socks5.h"

namespace korvel::mieru {

enum class TransportProtocol { Unknown = 0, UDP = 1, TCP = 2 };

// Multiplexing levels and handshake modes by their configuration numbers.
inline constexpr int MultiplexingDefault = 0, MultiplexingOff = 1, MultiplexingLow = 2, MultiplexingMiddle = 3,
                     MultiplexingHigh = 4;
inline constexpr int HandshakeDefault = 0, HandshakeStandard = 1, HandshakeNoWait = 2;

using StreamDialer = std::function<net::Task<Result<net::ConnPtr>>(ContextPtr, std::string network, std::string addr)>;
using PacketDialer = std::function<net::Task<Result<net::PacketConnPtr>>(ContextPtr, std::string network,
                                                                         std::string laddr, std::string raddr)>;
using DNSResolver = std::function<net::Task<Result<std::vector<IP>>>(ContextPtr, std::string network, std::string host)>;
using StreamListen = std::function<Result<net::ListenerPtr>(std::string network, std::string addr)>;
using PacketListen = std::function<Result<net::PacketConnPtr>(std::string network, std::string addr)>;

// A single port or a range "begin-end", with its transport.
struct PortBinding {
  int Port = 0;
  std::string PortRange;
  TransportProtocol Protocol = TransportProtocol::Unknown;
  bool operator==(const PortBinding&) const = default;
};
// The ports of a binding, in order; empty when it names none.
std::vector<uint16_t> PortsOf(const PortBinding& b);

struct ClientConfig {
  std::string ProfileName;
  std::string User, Password;
  std::string ServerIP, ServerDomain;  // one of the two
  std::vector<PortBinding> Ports;
  std::optional<int> Multiplexing;
  std::optional<int> HandshakeMode;
  std::optional<TrafficPattern> Pattern;
  bool ResolveWithResolver = false;
  int MTU = static_cast<int>(DefaultMTU);
  StreamDialer Dialer;
  PacketDialer PacketDial;
  DNSResolver Resolver;
};

struct ServerUser {
  std::string Name, Password;
};
struct ServerConfig {
  std::vector<PortBinding> Ports;
  std::vector<ServerUser> Users;
  std::optional<TrafficPattern> Pattern;
  bool UserHintIsMandatory = false;
  // The host every port binding listens on ("" for all).
  std::string ListenHost;
  StreamListen ListenStream;
  PacketListen ListenPacket;
};

// One accepted session: the stream after the request, the request's command and destination, the user.
struct Accepted {
  net::ConnPtr Conn;
  uint8_t Command = 0;
  socks5::Addr Target;
  std::string User;
};

// A session's request that the server left unanswered: what a mita-style server does to a wrong user or password,
// since it says nothing to a client it cannot authenticate.
const Error& ErrNoReply();

class Client {
 public:
  Client();
  ~Client();
  Error Store(ClientConfig c);
  Result<ClientConfig> Load() const;
  Error Start();
  Error Stop();
  bool IsRunning() const;
  // A session whose request (CONNECT for "tcp", UDP ASSOCIATE for "udp") for target went out; in the standard
  // handshake mode the server's reply has been read too.
  net::Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, socks5::Addr target);

  struct state;

 private:
  std::shared_ptr<state> s_;
};

class Server {
 public:
  Server();
  ~Server();
  Error Store(ServerConfig c);
  Result<ServerConfig> Load() const;
  Error Start();
  Error Stop();
  bool IsRunning() const;
  // The next accepted session; an error once the server stopped.
  net::Task<Result<Accepted>> Accept();
  // Where the sockets listen.
  std::vector<HostPort> Addrs() const;
  // Serves one connection accepted elsewhere as a TCP underlay until it ends; without a running server its
  // sessions are closed once their request is read.
  net::Task<void> ServeConn(net::ConnPtr c);

  struct state;

 private:
  std::shared_ptr<state> s_;
};

// The SOCKS5 reply a server writes before relaying: 05 REP 00 then the bound address.
std::vector<uint8_t> Socks5Reply(uint8_t rep, const socks5::Addr& bound);
// One framed datagram of a UDP association's stream, unframed (a SOCKS5 UDP datagram, not yet decoded).
net::Task<Result<std::vector<uint8_t>>> ReadUDPFrame(net::Conn& stream);
// A UDP association's stream as packets: each datagram a framed SOCKS5 UDP datagram; the first frame that is no
// SOCKS5 UDP datagram fails the read, which ends the association.
net::PacketConnPtr NewPacketOverStream(net::ConnPtr stream);

}  // namespace korvel::mieru
