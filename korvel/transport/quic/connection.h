// One QUIC v1 connection without I/O of its own (RFC 9000, 9001, 9002, 9221): the driver hands it received
// datagrams and the time, asks it for datagrams to send and for its next timer, and calls its stream and datagram
// operations. It is not thread-safe; the driver serialises every call.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel/common/base/error.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/tls/client.h"
#include "korvel/component/tls/server.h"
#include "korvel/transport/quic/congestion.h"
#include "korvel/transport/quic/protection.h"
#include "korvel/transport/quic/recovery.h"
#include "korvel/transport/quic/token.h"
#include "korvel/transport/quic/wire.h"

namespace korvel::quic {

struct Config {
  uint16_t initialPacketSize = 1252;  // the datagram size sent (at least 1200)
  Duration handshakeIdleTimeout = std::chrono::seconds(5);
  Duration maxIdleTimeout = std::chrono::seconds(30);
  Duration keepAlivePeriod{};  // zero: no keep-alive
  uint64_t initialStreamReceiveWindow = 512 * 1024, maxStreamReceiveWindow = 6 * 1024 * 1024;
  uint64_t initialConnectionReceiveWindow = 768 * 1024, maxConnectionReceiveWindow = 15 * 1024 * 1024;
  uint64_t maxIncomingStreams = 100, maxIncomingUniStreams = 100;
  bool enableDatagrams = false;
  // The largest DATAGRAM frame announced to the peer (RFC 9221 max_datagram_frame_size); 0: 65535.
  uint64_t maxDatagramFrameSize = 0;
  uint64_t streamSendBuffer = 1024 * 1024;  // bytes a stream holds unsent before writes wait
  // Server: a Retry first, validating the client's address before any work (RFC 9000 §8.1.2).
  bool requireAddressValidation = false;
  // Server endpoint: the static key that seals its tokens and makes its stateless reset tokens; empty: a random
  // one, so that a restarted server cannot reset what its predecessor had.
  std::string endpointKey;
  // Client: NEW_TOKEN tokens by server name, one spent on each dial; none: not kept.
  TokenStorePtr tokenStore;
  // Client: tickets and the server's transport parameters by server name, for resuming; none: no resumption.
  SessionStorePtr sessions;
  // Client: send in 0-RTT when the stored session allows it (an early dial).
  bool early = false;
  // Server: take 0-RTT data on resumptions (an early listener; tickets are issued either way when the TLS options
  // hold ticket keys).
  bool acceptEarly = false;
  // 1-RTT packets sent under one key before a key update starts; 0: half the AEAD's confidentiality limit
  // (RFC 9001 §6.6).
  uint64_t keyUpdateInterval = 0;
  // 1-RTT packets that may fail to open before the connection closes with AEAD_LIMIT_REACHED; 0: the AEAD's own.
  uint64_t integrityLimit = 0;
  // Path MTU discovery (RFC 8899): datagrams grow from initialPacketSize by acknowledged probes up to this size
  // (and the peer's limit); never when disabled.
  uint16_t maxPacketSize = 1452;
  bool disablePathMTUDiscovery = false;
  // The endpoint sets it when its socket marks and reads ECN codepoints (RFC 9000 §13.4).
  bool ecn = false;
};

// ECN codepoints of the IP header's two low TOS bits.
enum class ECN : uint8_t { NotECT = 0, ECT1 = 1, ECT0 = 2, CE = 3 };

// What the server endpoint learnt from a client's first Initial before making its connection.
struct ServerStart {
  bool addressValidated = false;           // a valid token came with it
  std::optional<ConnectionID> odcid;       // after our Retry: the client's first destination ID
  std::optional<ConnectionID> retryScid;   // after our Retry: the source ID the Retry carried
  EndpointKeysPtr keys;                    // reset tokens of our IDs, NEW_TOKEN tokens
  std::string clientIP;                    // what NEW_TOKEN tokens are bound to
};

// The TLS side of a client: the engine's hello shape, the server name and ALPN.
struct ClientTLS {
  ca::TLSConfigPtr config;
  std::string serverName;
  std::vector<std::string> alpn;
  std::string fingerprint = "chrome";
  // No server_name goes out; the certificate is still checked against serverName.
  bool disableSNI = false;
};

// The sentinels that stream and connection operations fail with; ConnectionState says more.
const Error& ErrApplicationClose();  // closed by an application (either side) with a code
const Error& ErrTransportClose();    // closed with a transport error code
const Error& ErrIdleTimeout();       // no network activity within the idle time-out (a time-out)
const Error& ErrHandshakeTimeout();  // no handshake within its time-out (a time-out)
const Error& ErrVersionNegotiation();  // the server speaks no version of ours
const Error& ErrStreamLimit();       // the peer's stream limit is reached: temporary, wait or retry
const Error& ErrDatagramTooLarge();  // the text carries the current maximum
const Error& ErrDatagramsDisabled();
const Error& ErrStreamReset();       // the peer reset the stream (its code in the text)
const Error& ErrStreamStopped();     // the peer asked us to stop sending (its code in the text)
const Error& ErrStatelessReset();    // "stateless reset": the peer no longer knows the connection
const Error& Err0RTTRejected();      // "0-RTT rejected": what went out early is lost, the caller sends it again

struct CloseInfo {
  enum class Kind { None, Application, Transport, IdleTimeout, HandshakeTimeout, VersionNegotiation, Reset, ZeroRTTRejected };
  Kind kind = Kind::None;
  bool remote = false;
  uint64_t code = 0;
  std::string reason;
  Error err;  // what operations fail with
};

class Connection {
 public:
  enum class Role { Client, Server };

  // A client connection; its first Initial is ready to send.
  static Result<std::unique_ptr<Connection>> Client(const Config& cfg, const ClientTLS& tls, Time now);
  // A server connection for a client's first Initial (the datagram is then given to Receive).
  static Result<std::unique_ptr<Connection>> Server(const Config& cfg, tls::ServerOptions tls, const Header& first,
                                                    Time now, ServerStart start = {});
  ~Connection();

  Role GetRole() const { return role_; }
  // The connection IDs packets to this side carry.
  const ConnectionID& LocalCID() const { return scid_; }
  const ConnectionID& OriginalDCID() const { return odcid_; }

  // A datagram as received (it is changed in place while opening). path names the address it came from (the
  // driver's numbering); a server follows a client to a new one after validating it.
  // ecn: the codepoint the datagram arrived with.
  void Receive(std::span<uint8_t> datagram, Time now, uint64_t path = 0, ECN ecn = ECN::NotECT);
  // The next datagram to send now into buf (which holds at least the packet size); 0 when there is none. path
  // gets the address to send it to, ecn the codepoint to mark it with.
  size_t Send(std::span<uint8_t> buf, Time now, uint64_t* path = nullptr, ECN* ecn = nullptr);
  // Connection IDs of ours issued since the last call, for the endpoint to route by.
  std::vector<ConnectionID> TakeNewLocalCIDs();
  // When OnTimeout should run next; the zero time when there is nothing to wait for.
  Time NextTimeout() const;
  void OnTimeout(Time now);
  // Whether ack-eliciting packets have waited three probe time-outs with nothing acknowledged meanwhile: a peer
  // that is gone, or that forgot the connection without a reset this side can read.
  bool Stalled(Time now) const;

  bool HandshakeComplete() const { return handshakeComplete_; }
  // Client: 0-RTT keys are set and streams may be written before the handshake completes.
  bool CanSendEarly() const;
  // Server: the client's 0-RTT data is being taken.
  bool TakesEarlyData() const;
  bool HandshakeConfirmed() const { return confirmed_; }
  // Closed: no more datagrams will be sent or taken; the driver may drop the connection.
  bool Closed() const { return state_ == State::Closed; }
  bool Closing() const { return state_ != State::Open; }
  const CloseInfo& Close() const { return close_; }
  // Starts closing with CONNECTION_CLOSE (an application code, or a transport one when application is false).
  void CloseWith(uint64_t code, std::string reason, bool application = true);

  // Ends the connection as soon as its CONNECTION_CLOSE (if one is due) is sent, without the closing period.
  void Abandon();

  // Frames as if opened from a 1-RTT packet, so a fuzz target can drive ACK processing against a real sent
  // history without sealing packets itself. Not used by the transport.
  void ReceiveAppFrames(View frames, Time now);

  // A change streams or datagrams waiting on should look at: bumped on every change.
  uint64_t Generation() const { return generation_; }

  // Streams. Ids follow RFC 9000 §2.1.
  Result<uint64_t> OpenStream(bool bidi);
  std::optional<uint64_t> AcceptStream(bool bidi);
  // Bytes read (0 with fin at the end); an error once reset or closed.
  struct ReadResult {
    size_t n = 0;
    bool fin = false;
  };
  Result<ReadResult> StreamRead(uint64_t id, std::span<uint8_t> out);
  // Bytes taken into the send buffer (may be fewer than given; 0 when it is full).
  Result<size_t> StreamWrite(uint64_t id, View data);
  Error StreamFinish(uint64_t id);
  void StreamReset(uint64_t id, uint64_t code);
  void StreamStopSending(uint64_t id, uint64_t code);
  // The application is done with the stream (both directions): its state can go once finished.
  void StreamRelease(uint64_t id);
  bool StreamExists(uint64_t id) const;
  // Whether a read or write on the stream would now get further than the last one (data, its end, an error),
  // so that a waiting caller is woken only then.
  bool StreamReadable(uint64_t id) const;
  // Whether a write would take min(want, a quarter of the send buffer) bytes at once, or fail at once; a writer
  // that waits for more than a byte is woken once per chunk rather than for every packet sent.
  bool StreamWritable(uint64_t id, size_t want = 1) const;
  bool Acceptable(bool bidi) const;
  bool CanOpen(bool bidi) const;
  bool DatagramWaiting() const;
  // The receive window the stream's flow control currently grants (auto-tuned between its limits).
  uint64_t StreamReceiveWindow(uint64_t id) const;

  // Datagrams (RFC 9221).
  Error SendDatagram(View data);
  std::optional<Bytes> ReceiveDatagram();
  // The largest payload SendDatagram takes now; 0 when the peer takes none.
  size_t MaxDatagramPayload() const;

  // Replaces the congestion controller: the new one gets the RTT statistics first; the old one is not called again.
  void SetCongestionController(CongestionControlPtr cc);
  CongestionControl& Congestion() { return *cc_; }
  const RTTStats& RTT() const { return rtt_; }
  uint16_t PacketSize() const { return cfg_.initialPacketSize; }
  // The datagram size sent now: the initial one, raised by path MTU discovery.
  size_t MaxDatagramSize() const;
  uint64_t BytesInFlight() const { return bytesInFlight_; }

  Result<std::string> ExportKeyingMaterial(std::string_view label, std::string_view context, size_t len) const;
  const TransportParameters& PeerParameters() const { return peerParams_; }
  std::string NegotiatedALPN() const;
  ca::ConnectionState ConnState() const;

  struct Stats {
    uint64_t bytesSent = 0, bytesReceived = 0, packetsSent = 0, packetsLost = 0, ptoCount = 0;
    uint64_t keyUpdates = 0;       // 1-RTT key phases after the first, started by either side
    uint64_t keyUpdatesStarted = 0;  // of them, the ones this side started
    uint64_t openFailures = 0;     // 1-RTT packets that failed to open
    uint64_t pathsValidated = 0;   // new client addresses validated (server)
    bool retried = false;          // client: the server sent a Retry first
    bool resumed = false;          // the TLS handshake resumed a session
    bool earlyAccepted = false;    // 0-RTT data was accepted
    uint64_t zeroRTTSent = 0, zeroRTTReceived = 0;  // 0-RTT packets
    bool usedToken = false;        // client: the first Initial carried a NEW_TOKEN token
    // Path MTU discovery: probes sent, acknowledged and lost, and every size the datagrams rose to in turn.
    uint64_t mtuProbesSent = 0, mtuProbesAcked = 0, mtuProbesLost = 0;
    std::vector<uint16_t> datagramSizes;
    bool mtuSearchDone = false;
    // ECN: packets sent marked ECT(0); whether the path was found to carry marks, or found not to; CE marks the
    // peer reported (each growth of its count went to the controller); CE-marked packets received.
    uint64_t ecnMarked = 0, ecnCEReported = 0, ecnCEReceived = 0;
    bool ecnValidated = false, ecnFailed = false;
  };
  const Stats& GetStats() const { return stats_; }

  struct Impl;

 private:
  enum class State { Open, Closing, Draining, Closed };
  Connection(Role role, const Config& cfg);
  friend struct Impl;

  Role role_;
  Config cfg_;
  State state_ = State::Open;
  CloseInfo close_;
  ConnectionID scid_, dcid_, odcid_;
  bool handshakeComplete_ = false, confirmed_ = false;
  uint64_t generation_ = 0;
  TransportParameters peerParams_;
  RTTStats rtt_;
  CongestionControlPtr cc_;
  uint64_t bytesInFlight_ = 0;
  Stats stats_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::quic
