/*
 * Runs one QUIC connection, client or server, as a state machine that owns no socket, thread or
 * clock: the caller passes in datagrams, asks for datagrams to send and reports passed deadlines.
 * Received packets are opened and their frames routed to TLS, streams or control state, which
 * leave flags and byte ranges pending. Sending turns those into packets and records what each
 * carried, so that an ACK releases it and a loss makes it pending again. now_ holds the latest
 * time passed in and serves calls that take none. Nothing here locks, so calls must not overlap.
 */
#include "korvel/transport/quic/connection.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "korvel/component/tls/fingerprint.h"

namespace korvel::quic {

const Error& ErrApplicationClose() {
  static const Error e("quic: application error");
  return e;
}
const Error& ErrTransportClose() {
  static const Error e("quic: transport error");
  return e;
}
const Error& ErrIdleTimeout() {
  static const Error e = Error::NewTimeout("timeout: no recent network activity");
  return e;
}
const Error& ErrHandshakeTimeout() {
  static const Error e = Error::NewTimeout("timeout: handshake did not complete in time");
  return e;
}
const Error& ErrVersionNegotiation() {
  static const Error e("quic: no compatible QUIC version");
  return e;
}
const Error& ErrStreamLimit() {
  static const Error e("quic: too many open streams");
  return e;
}
const Error& ErrDatagramTooLarge() {
  static const Error e("quic: DATAGRAM frame too large");
  return e;
}
const Error& ErrDatagramsDisabled() {
  static const Error e("quic: datagram support disabled");
  return e;
}
const Error& ErrStreamReset() {
  static const Error e("quic: stream reset by peer");
  return e;
}
const Error& ErrStreamStopped() {
  static const Error e("quic: stream stopped by peer");
  return e;
}
const Error& ErrStatelessReset() {
  static const Error e("stateless reset");
  return e;
}
const Error& Err0RTTRejected() {
  static const Error e("0-RTT rejected");
  return e;
}

namespace {

// These index spaces[], and sending walks them in this order, so a combined datagram holds Initial
// before Handshake before application packets.
enum SpaceId { kInitial = 0, kHandshake = 1, kApp = 2 };

std::string hexCode(uint64_t v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // The body runs at least once, so zero becomes "0x0" and not a bare prefix.
  do s.insert(s.begin(), d[v & 15]), v >>= 4;
  while (v);
  return "0x" + s;
}

// What a packet carried, kept as a description and not as bytes. After a loss the frame is built
// anew, so limits go out with their current values. For Ack, offset holds the largest number
// reported and len the smallest.
struct SentItem {
  enum Kind : uint8_t {
    Crypto, StreamData, ResetStream, StopSending, MaxData, MaxStreamData, MaxStreamsBidi, MaxStreamsUni,
    HandshakeDone, RetireCID, Ack, NewToken, NewCID, PathChallenge
  };
  Kind kind;
  bool fin = false;
  uint64_t id = 0, offset = 0, len = 0;
};

// Kept per sent packet until it is acknowledged, declared lost or its space is discarded. The size
// counts toward bytes in flight only when inFlight is set, and has to be taken off again on each
// of those ways out.
struct SentPacket {
  Time sent{};
  uint32_t size = 0;
  bool ackEliciting = false, inFlight = false;
  bool ect0 = false;      // marked ECT(0)
  bool mtuProbe = false;  // a path MTU probe: its loss says nothing of congestion
  std::vector<SentItem> items;
};

// Nothing is removed from data, so a lost range can be read again by its stream offset. sent is
// the offset of the first byte that has not gone out yet.
struct CryptoOut {
  std::string data;  // everything queued at this level, from offset 0
  uint64_t sent = 0;
  RangeSet lost;
};

// State of one packet number space: its keys, the packets in flight, the numbers received and the
// two directions of its CRYPTO stream. Numbers are not reused: nextPn keeps counting even after a
// Retry.
struct Space {
  std::optional<PacketKey> read, write;
  uint64_t nextPn = 0;
  int64_t largestAcked = -1;
  std::map<uint64_t, SentPacket> sent;
  RangeSet unkept;  // numbers of packets not kept (ACK frames alone), so runs of losses see across them
  RangeSet received;
  // Numbers below this are treated as already received, which lets the range set forget them.
  uint64_t ignoreBelow = 0;
  int64_t largestRecv = -1;
  Time largestRecvTime{};
  bool ackNeeded = false;
  int unackedEliciting = 0;
  Time ackAlarm{};
  CryptoOut cout;
  // Everything below cinOffset has gone to TLS; cinPending holds pieces beyond it by their start
  // offset.
  uint64_t cinOffset = 0;
  std::map<uint64_t, std::string> cinPending;
  // When the earliest packet still waiting would count as lost by time; the zero time when none is
  // waiting.
  Time lossTime{};
  Time lastElicitingSent{};
  int elicitingInFlight = 0;
  // Packets that may still leave despite a full congestion window. Timeouts and keep-alives set
  // it, and each ack-eliciting packet built takes one off.
  int probes = 0;
  bool discarded = false;
  // ECN: codepoints of the packets received (ECT(0), ECT(1), CE), packets sent marked ECT(0), and the peer's
  // counts in its last ACK frame that acknowledged something new.
  uint64_t ecnRecv[3] = {0, 0, 0};
  bool ecnSeen = false;
  uint64_t ecnSent = 0;
  uint64_t peerEcn[3] = {0, 0, 0};
};

// ECN validation (RFC 9000 §13.4.2): the first packets go out marked; marking stops until an acknowledgement
// shows the marks arrived, and ends for good when they did not.
enum class EcnState { Off, Testing, Unknown, Capable, Failed };
// After this many marked datagrams marking pauses until an ACK settles the matter; as many marked
// packets lost during the test make it fail.
constexpr uint64_t kEcnTestPackets = 10;
// Path MTU probes (RFC 8899): a size is given up after this many lost probes; the search ends within kMtuStep.
constexpr int kMtuProbeTries = 3;
// The search stops when the upper bound is at most this many bytes above the size in use.
constexpr size_t kMtuStep = 16;

// Bytes taken at the back and given up at the front, kept contiguous so that copies are single memcpys; the
// front is reclaimed once it outweighs what is held.
class ByteQueue {
 public:
  size_t size() const { return buf_.size() - head_; }
  bool empty() const { return size() == 0; }
  void clear() {
    buf_.clear();
    head_ = 0;
  }
  // The pointer is good only until the next append, popFront or clear, which may move or drop the
  // storage.
  const uint8_t* at(size_t i) const { return buf_.data() + head_ + i; }
  void append(View d) { buf_.insert(buf_.end(), d.begin(), d.end()); }
  // Taking bytes just moves head_. The rest is shifted down only once at least 64 KiB were taken
  // and no more than that is left, so a shift never moves more bytes than were consumed. Asking
  // for too many empties the queue.
  void popFront(size_t n) {
    head_ += std::min(n, size());
    if (head_ == buf_.size()) {
      clear();
    } else if (head_ >= 64 * 1024 && head_ >= size()) {
      buf_.erase(buf_.begin(), buf_.begin() + ptrdiff_t(head_));
      head_ = 0;
    }
  }

 private:
  Bytes buf_;
  size_t head_ = 0;
};

// Both directions of one stream, with positions as absolute stream offsets. Sent bytes stay in
// sbuf until everything before them is acknowledged; received bytes go to rready once contiguous
// and wait in rpending until then.
struct StreamState {
  uint64_t id = 0;
  bool hasSend = true, hasRecv = true;
  // Send side: sbuf holds [sbase, sbase + sbuf.size()); sent is the next new offset.
  ByteQueue sbuf;
  // sbase is the lowest offset not yet released, sent the next new one, and sendMax the peer's
  // limit, so normally sbase <= sent <= sendMax.
  uint64_t sbase = 0, sent = 0, sendMax = 0;
  // slost holds ranges to send again, sacked those acknowledged, possibly out of order ahead of
  // sbase.
  RangeSet slost, sacked;
  bool finQueued = false, finSent = false, finAcked = false, finLost = false;
  bool resetQueued = false, resetSent = false, resetAcked = false;
  uint64_t resetCode = 0, finalSizeSent = 0;
  bool stopped = false;
  uint64_t stopCode = 0;
  // Receive side: rready holds [rread, rread + rready.size()).
  ByteQueue rready;
  // rhighest is the highest end offset seen, gaps included. Flow control is charged by it, not by
  // the bytes that have arrived.
  uint64_t rread = 0, rhighest = 0;
  std::map<uint64_t, Bytes> rpending;
  std::optional<uint64_t> finalSize;
  bool finRead = false;
  uint64_t rmax = 0, rwindow = 0;
  Time rwindowTime{};
  bool sendMaxStreamData = false;
  bool recvReset = false;
  uint64_t recvResetCode = 0;
  bool stopQueued = false, stopSent = false;
  uint64_t stopSendCode = 0;
  // Set when the application has let go of its handle; the entry stays until then, even with both
  // directions finished.
  bool released = false;

  uint64_t writeEnd() const { return sbase + sbuf.size(); }
  // Written but not sent yet: what the send buffer's limit counts. Bytes in flight stay until acknowledged but are
  // bounded by the peer's flow control, and counting them would cap a stream at one buffer per round trip.
  uint64_t unsent() const { return writeEnd() > sent ? writeEnd() - sent : 0; }
  // Says only that there is something to send. Credit is not looked at, so callers have to check
  // stream and connection limits themselves. A FIN without data counts too.
  bool hasSendable() const {
    return hasSend && !resetQueued && !resetSent &&
           (!slost.Empty() || sent < writeEnd() || (finQueued && (!finSent || finLost)));
  }
  // FIN and every byte before it acknowledged, or the reset acknowledged.
  bool sendDone() const { return !hasSend || (finAcked && sbuf.empty()) || resetAcked; }
  // Asking the peer to stop counts as done, since later data on the stream is dropped.
  bool recvDone() const { return !hasRecv || finRead || recvReset || stopQueued || stopSent; }
};

// The two low bits of an ID give its kind: bit 0 is set for server-initiated, bit 1 for
// unidirectional streams. The rest is a counter, so 0, 4 and 8 are the client's first three
// bidirectional streams.
bool isBidi(uint64_t id) { return (id & 2) == 0; }
bool isClientStream(uint64_t id) { return (id & 1) == 0; }

}  // namespace

// The protocol state behind the public class. It holds a reference back to its Connection and
// reads and writes the state, IDs and statistics there, so the Connection must stay at one
// address.
struct Connection::Impl {
  Connection& c;
  explicit Impl(Connection& conn) : c(conn) {}

  Space spaces[3];
  std::unique_ptr<tls::ClientCore> client;
  std::unique_ptr<tls::ServerCore> server;
  // Points to whichever of the two TLS cores above exists, for the steps that do not depend on the
  // role.
  tls::HandshakeCore* core = nullptr;
  bool peerParamsSet = false;
  TransportParameters localParams;
  // Repeated in the header of each Initial packet.
  Bytes token;  // client: from a Retry, or a NEW_TOKEN one from the store
  std::optional<ConnectionID> retryScid;
  std::string tokenKey;  // client: the server name its NEW_TOKEN tokens are kept under
  ConnectionID clientDcid;  // server: the destination ID of the client's Initials
  ServerStart start;        // server
  Bytes newToken;           // server: the NEW_TOKEN token, sent once after the handshake
  bool newTokenPending = false;
  // 0-RTT: the client's write keys (while the server has not refused them), the server's read keys; the client
  // offered early data from a stored session, whose transport parameters its early sending keeps to.
  std::optional<PacketKey> earlyWrite, earlyRead;
  // earlyParams says the peer limits in use are remembered ones; it lets streams get send credit
  // before the handshake delivers the real ones.
  bool earlyOffered = false, earlyParams = false;
  // Server: 0-RTT packets that came before the ClientHello was whole, opened once its keys are set.
  std::vector<Bytes> earlyPending;
  bool gotPacket = false;
  // The peer's transport parameters must repeat this ID, which ties the unprotected header to the
  // handshake.
  ConnectionID initialDcid;  // the server's first source ID (client) / the client's (server)
  bool addressValidated = false;
  // While the server's peer is unvalidated, it may send at most three times what it has received.
  uint64_t recvBytes = 0, sentBytes = 0;  // before validation (the amplification limit)
  bool handshakeDonePending = false;
  int ptoCount = 0;
  Time lastActivity{}, lastSent{};
  Time lastAcked{};  // the latest ACK that acknowledged anything new
  Time closeDeadline{};
  // Set on entering the closing state and again when more packets arrive there; building the close
  // packet clears it.
  bool closeFramePending = false;
  bool closeRenewed = false;
  bool abandoned = false;
  ConnError closeErr;
  // Key phases of 1-RTT.
  bool keyPhase = false;
  // The next phase's read key is derived ahead of time, so a peer's update can be opened as soon
  // as it shows up.
  std::optional<PacketKey> nextRead;
  std::optional<PacketKey> prevRead;
  Time prevReadUntil{};
  // The lowest number known to belong to the current phase; an older number with the other phase
  // bit is opened with the previous keys.
  uint64_t keyPhaseStartPn = 0;
  // Our own updates: packets sealed under the current write key, the first of them, whether one of them was
  // acknowledged (a further update waits for that), and whether the peer has yet to answer ours.
  uint64_t packetsUnderKey = 0, phaseFirstPn = 0;
  bool phaseAcked = false, awaitingPeerPhase = false;
  // Flow control.
  uint64_t connRecvMax = 0, connRecvWindow = 0, connRecvHighest = 0, connRead = 0;
  Time connWindowTime{};
  bool sendMaxData = false;
  uint64_t peerMaxData = 0, connSent = 0;
  bool dataBlockedSent = false;
  // Streams.
  std::map<uint64_t, StreamState> streams;
  // Index 0 is bidirectional and 1 unidirectional, here and in the arrays below.
  uint64_t nextLocal[2] = {0, 0};   // count opened, [bidi, uni]
  uint64_t nextRemote[2] = {0, 0};  // count opened by the peer
  uint64_t peerMaxStreams[2] = {0, 0};
  uint64_t localMaxStreams[2] = {0, 0};
  uint64_t remoteClosed[2] = {0, 0};
  bool sendMaxStreams[2] = {false, false};
  bool streamsBlockedPending[2] = {false, false};
  std::deque<uint64_t> acceptQueue[2];
  // The ID just after the stream served last, where the next packet begins its round.
  uint64_t rrCursor = 0;
  // Datagrams.
  std::deque<Bytes> dgramOut, dgramIn;
  // Connection IDs of the peer beyond the first.
  struct PeerCID {
    ConnectionID cid;
    std::array<uint8_t, 16> token;
  };
  std::map<uint64_t, PeerCID> peerCIDs;
  // Sequence number of the peer's ID now in use; 0 is the one from the handshake.
  uint64_t dcidSeq = 0;
  std::deque<uint64_t> retirePending;
  std::optional<std::array<uint8_t, 16>> peerResetToken;
  std::deque<std::array<uint8_t, 8>> pathResponses;
  // Our connection IDs beyond the first (server), by sequence number.
  struct LocalCID {
    ConnectionID cid;
    std::array<uint8_t, 16> token;
  };
  std::map<uint64_t, LocalCID> localCIDs;
  // Sequence number 0 is the ID in scid_, so the extra ones count from 1.
  uint64_t nextCIDSeq = 1;
  std::deque<uint64_t> newCIDPending;
  std::vector<ConnectionID> cidsToRoute;
  // Paths (server): the client's current address, whether it is validated, and the bytes of the amplification
  // limit on it until then.
  uint64_t curPath = 0, rxPath = 0;
  // Which of our IDs the client's newest packet on the current path was sent to.
  ConnectionID pathDcid;
  // True at first, so that only a later change of path brings its own sending limit.
  bool pathValidated = true;
  uint64_t pathRecv = 0, pathSent = 0;
  std::optional<std::array<uint8_t, 8>> challenge;
  bool challengePending = false;
  bool lastNonProbing = false;
  bool zeroRTTFrames = false;  // the frames at hand came in a 0-RTT packet
  ECN rxEcn = ECN::NotECT;     // the codepoint of the datagram at hand
  EcnState ecn = EcnState::Off;
  uint64_t ecnTestSent = 0, ecnTestLost = 0;
  // Path MTU: the size in use (acknowledged), the search's upper end, and the probe in flight.
  size_t curSize = 0, mtuHigh = 0;
  // Only one size probe is in flight at a time; its packet number tells its outcome apart from
  // that of older probes.
  std::optional<uint64_t> mtuProbePn;
  size_t mtuProbeSize = 0;
  int mtuProbeFails = 0;
  bool sealingEct0 = false;  // the datagram being built goes out marked ECT(0)

  // ---- helpers ----
  void bump() { ++c.generation_; }

  // The shorter of both sides' limits, where a peer value of 0 leaves the local one in force. It
  // is held at three probe timeouts at least, so on a slow path lost packets can be repeated
  // before the connection is given up.
  Duration idleTimeout() const {
    if (!c.handshakeComplete_) return c.cfg_.handshakeIdleTimeout;
    Duration local = c.cfg_.maxIdleTimeout;
    Duration peer = std::chrono::milliseconds(c.peerParams_.maxIdleTimeout);
    Duration t = local;
    if (peer > Duration{} && (t == Duration{} || peer < t)) t = peer;
    return std::max(t, 3 * pto(false));
  }

  // Ack-eliciting packets outstanding for three probe time-outs with nothing acknowledged meanwhile.
  bool stalled(Time now) const {
    std::optional<Time> oldest;
    for (const Space& sp : spaces)
      for (auto& [pn, p] : sp.sent)
        if (p.ackEliciting && p.inFlight) {
          if (!oldest || p.sent < *oldest) oldest = p.sent;
          break;  // by packet number, so the first is the oldest of its space
        }
    if (!oldest) return false;
    // Counted from the later of the oldest send and the last useful ACK, so a connection making
    // slow progress is not called stalled.
    return now - std::max(*oldest, lastAcked) >= 3 * pto(true);
  }

  // The peer's ACK delay is added only for the application space after the handshake; earlier
  // packets are acknowledged without a deliberate delay.
  Duration pto(bool app) const {
    Duration d = c.rtt_.PTOBase();
    if (app && c.handshakeComplete_) d += std::chrono::milliseconds(c.peerParams_.maxAckDelay);
    return d;
  }

  // Held at 1200, the smallest datagram every QUIC path has to carry, and otherwise at the size
  // found by probing or the peer's stated maximum, whichever is lower.
  size_t maxPacket() const {
    size_t m = curSize;
    if (peerParamsSet) m = std::min<size_t>(m, c.peerParams_.maxUdpPayloadSize);
    return std::max<size_t>(m, 1200);
  }

  void fail(uint64_t code, std::string reason, uint64_t frameType = 0) {
    // Only the first failure counts. Later ones, for instance while the same datagram is unwound,
    // must not replace the code being sent.
    if (c.state_ != State::Open) return;
    closeErr = {code, false, frameType, reason};
    setClose(CloseInfo::Kind::Transport, false, code, reason);
    enterClosing(Time{});
  }

  void setClose(CloseInfo::Kind kind, bool remote, uint64_t code, std::string reason) {
    // The first cause is kept. The message names the side and code, and the wrapped error lets
    // callers recognise the kind without parsing text.
    if (c.close_.kind != CloseInfo::Kind::None) return;
    c.close_.kind = kind;
    c.close_.remote = remote;
    c.close_.code = code;
    c.close_.reason = reason;
    std::string who = remote ? " (remote)" : " (local)";
    switch (kind) {
      case CloseInfo::Kind::Application:
        c.close_.err = Error::Wrap("Application error " + hexCode(code) + who + (reason.empty() ? "" : ": " + reason),
                                   {ErrApplicationClose()});
        break;
      case CloseInfo::Kind::Transport:
        c.close_.err = Error::Wrap(
            "Transport error " + hexCode(code) + who + (reason.empty() ? "" : ": " + reason), {ErrTransportClose()});
        break;
      case CloseInfo::Kind::IdleTimeout: c.close_.err = ErrIdleTimeout(); break;
      case CloseInfo::Kind::HandshakeTimeout: c.close_.err = ErrHandshakeTimeout(); break;
      case CloseInfo::Kind::VersionNegotiation: c.close_.err = ErrVersionNegotiation(); break;
      case CloseInfo::Kind::Reset: c.close_.err = ErrStatelessReset(); break;
      case CloseInfo::Kind::ZeroRTTRejected: c.close_.err = Err0RTTRejected(); break;
      case CloseInfo::Kind::None: break;
    }
    bump();
  }

  Time now_{};
  void enterClosing(Time now) {
    if (now == Time{}) now = now_;
    c.state_ = State::Closing;
    closeFramePending = true;
    // Three probe timeouts give late packets of the peer time to arrive and be answered with the
    // close again.
    closeDeadline = now + 3 * pto(false);
    bump();
  }

  // The peer has closed, so nothing more is sent; the state is held until the deadline just to
  // absorb late packets.
  void enterDraining(Time now) {
    c.state_ = State::Draining;
    closeDeadline = now + 3 * pto(false);
    bump();
  }

  void closeNow() {
    c.state_ = State::Closed;
    bump();
  }

  // ---- TLS ----
  void drainCore(Time now) {
    if (!core) return;
    for (auto& o : core->TakeOutputs()) {
      switch (o.kind) {
        case tls::CoreOutput::Kind::Handshake: {
          int s = o.level == tls::Level::Initial ? kInitial : o.level == tls::Level::Handshake ? kHandshake : kApp;
          // Bytes for a discarded level are dropped, as there are no keys left to send them with.
          if (!spaces[s].discarded) spaces[s].cout.data += o.data;
          break;
        }
        case tls::CoreOutput::Kind::Secret: {
          auto& e = o.secret;
          int s = e.level == tls::Level::Handshake ? kHandshake : kApp;
          auto key = PacketKey::FromSecret(e.suite, e.secret);
          if (!key) {
            fail(code::kInternalError, "unsupported cipher suite");
            return;
          }
          // Early keys are kept apart from the 1-RTT keys, though both protect packets of the
          // application space.
          if (e.level == tls::Level::Early) {
            (e.direction == tls::Direction::Write ? earlyWrite : earlyRead) = *key;
            bump();
            break;
          }
          if (e.direction == tls::Direction::Read) {
            spaces[s].read = *key;
            if (s == kApp) nextRead = key->Next();
          } else {
            spaces[s].write = *key;
          }
          break;
        }
        case tls::CoreOutput::Kind::Alert:
          fail(code::kCryptoError + o.alert, "tls alert");
          return;
        case tls::CoreOutput::Kind::ChangeCipherSpec: break;
      }
    }
    if (!peerParamsSet) {
      // They stay empty until TLS has read the peer's message, so this is tried on each pass and
      // happens once.
      const std::string& tp = c.role_ == Role::Client ? client->PeerTransportParameters() : server->PeerTransportParameters();
      if (!tp.empty() && !applyPeerParams(View(reinterpret_cast<const uint8_t*>(tp.data()), tp.size()))) return;
    }
    if (!c.handshakeComplete_ && core->Done()) {
      if (!peerParamsSet) {
        fail(code::kTransportParameterError, "missing transport parameters");
        return;
      }
      c.handshakeComplete_ = true;
      const tls::Negotiated& neg = c.role_ == Role::Client ? client->State() : server->State();
      c.stats_.resumed = neg.resumed;
      c.stats_.earlyAccepted = neg.earlyData;
      // From here on the application space is sent under its 1-RTT key.
      earlyWrite.reset();
      if (c.role_ == Role::Client && earlyOffered && !neg.earlyData) {
        // Whatever went out early is lost: the connection ends so that callers send it again, never silently.
        closeErr = {0, true, 0, ""};
        setClose(CloseInfo::Kind::ZeroRTTRejected, false, 0, "");
        enterClosing(now);
        return;
      }
      if (c.role_ == Role::Server) {
        // A server counts the handshake as confirmed on completion and tells the client with
        // HANDSHAKE_DONE; Handshake keys are then of no more use.
        c.confirmed_ = true;
        handshakeDonePending = true;
        discard(kHandshake);
        if (start.keys) {
          newToken = start.keys->SealNewToken(start.clientIP, std::chrono::system_clock::now());
          newTokenPending = true;
        }
        // Spare IDs, so that a client can move (our limit on the peer's is 4 as well).
        size_t spare = std::min<uint64_t>(c.peerParams_.activeConnectionIdLimit, 4) - 1;
        for (size_t i = 0; i < spare; ++i) issueCID();
      }
      lastActivity = now;
      bump();
    }
  }

  // Checks that the connection IDs named inside the handshake match those seen in packet headers
  // before it takes over any limit. Returns false after closing the connection.
  bool applyPeerParams(View b) {
    ConnError err;
    auto p = DecodeTransportParameters(b, c.role_ == Role::Client, err);
    if (!p) {
      fail(err.code, err.reason, ft::kCrypto);
      return false;
    }
    if (c.role_ == Role::Client) {
      if (!p->originalDcid || !(*p->originalDcid == c.odcid_)) {
        fail(code::kTransportParameterError, "original_destination_connection_id mismatch");
        return false;
      }
      // Both must be present or both absent: a server that sent a Retry has to own up to it, and
      // one that did not must not claim one.
      if (retryScid.has_value() != p->retryScid.has_value() || (retryScid && !(*retryScid == *p->retryScid))) {
        fail(code::kTransportParameterError, "retry_source_connection_id mismatch");
        return false;
      }
      if (p->statelessResetToken) peerResetToken = p->statelessResetToken;
    }
    if (!p->initialScid || !(*p->initialScid == initialDcid)) {
      fail(code::kTransportParameterError, "initial_source_connection_id mismatch");
      return false;
    }
    c.peerParams_ = *p;
    peerParamsSet = true;
    // The search never goes above what the peer accepts, nor is its bound set below the size
    // already in use.
    mtuHigh = std::min<size_t>(mtuHigh, std::max<size_t>(p->maxUdpPayloadSize, curSize));
    peerMaxData = p->initialMaxData;
    peerMaxStreams[0] = p->initialMaxStreamsBidi;
    peerMaxStreams[1] = p->initialMaxStreamsUni;
    // Streams opened before these arrived start with no credit or a remembered one; taking the
    // larger never lowers a limit.
    for (auto& [id, s] : streams) s.sendMax = std::max(s.sendMax, initialSendMax(id));
    bump();
    return true;
  }

  // The peer names its limits from its own side: a bidirectional stream opened here is "remote" to
  // it, one it opened is "local".
  uint64_t initialSendMax(uint64_t id) const {
    bool local = isClientStream(id) == (c.role_ == Role::Client);
    if (!isBidi(id)) return c.peerParams_.initialMaxStreamDataUni;
    return local ? c.peerParams_.initialMaxStreamDataBidiRemote : c.peerParams_.initialMaxStreamDataBidiLocal;
  }

  // Forgets a number space when its keys are dropped. Its packets leave bytes in flight without
  // being reported as lost or acknowledged, and its timers are cleared, so it can neither hold
  // back sending nor trigger probes. A second call does nothing.
  void discard(int s) {
    Space& sp = spaces[s];
    if (sp.discarded) return;
    for (auto& [pn, p] : sp.sent)
      if (p.inFlight) c.bytesInFlight_ -= p.size;
    sp.sent.clear();
    sp.read.reset();
    sp.write.reset();
    sp.discarded = true;
    sp.lossTime = Time{};
    sp.elicitingInFlight = 0;
    sp.ackNeeded = false;
    sp.probes = 0;
    // Progress in the handshake starts the timeout backoff over.
    ptoCount = 0;
  }

  // ---- receiving ----
  void receive(std::span<uint8_t> d, Time now, uint64_t path, ECN ecnMark) {
    now_ = now;
    rxEcn = ecnMark;
    // Only a server follows its peer to another path; a client treats each arrival as coming from
    // the current one.
    rxPath = c.role_ == Role::Server ? path : curPath;
    if (c.state_ == State::Closed || c.state_ == State::Draining) return;
    if (!addressValidated) recvBytes += d.size();
    c.stats_.bytesReceived += d.size();
    size_t off = 0;
    bool any = false;
    // One datagram may hold several packets. Each long header gives its packet's end; the walk
    // stops at a header that cannot be parsed or after a short header packet.
    while (off < d.size()) {
      std::span<uint8_t> rest = d.subspan(off);
      // A short header does not state the length of its destination ID, so the parser is told the
      // length of ours.
      auto h = ParseHeader(rest, c.scid_.len);
      if (!h) break;
      size_t end = h->end;
      bool ok = packet(*h, rest.first(end), now);
      any |= ok;
      if (!h->first || !(h->first & 0x80)) {
        // A packet that could not be opened may be a stateless reset, which is made to look like a
        // short header packet.
        if (!ok) checkReset(rest, now);
        break;  // a short header packet runs to the datagram's end
      }
      off += end;
      if (c.state_ == State::Closed || c.state_ == State::Draining) return;
    }
    // Each datagram with a valid packet that arrives while closing asks for the close frame once
    // more, in case the peer missed it.
    if (any && c.state_ == State::Closing) closeFramePending = true;
    if (rxPath == curPath && !pathValidated) pathRecv += d.size();
    if (earlyRead && !earlyPending.empty()) {
      // The list is emptied before the replay, so a packet that still cannot be opened is not
      // queued and tried without end.
      for (auto& b : std::exchange(earlyPending, {})) {
        auto h = ParseHeader(b, c.scid_.len);
        if (h && h->end == b.size()) packet(*h, b, now);
      }
    }
  }

  bool isLocalCID(const ConnectionID& id) const {
    if (id == c.scid_) return true;
    for (auto& [seq, l] : localCIDs)
      if (l.cid == id) return true;
    return false;
  }

  // RFC 9000 §9.3: the client's newest non-probing packet came from elsewhere: send there from now on, limited to
  // three times what arrives there until it answers our PATH_CHALLENGE. The controller and RTT stay (the kernel's
  // clients only change ports, behind the same NAT). newCID: the packet went to another ID of ours than before,
  // so the client moved on purpose; with the same ID a NAT rebound it unawares.
  void migrate(uint64_t path, bool newCID) {
    // Later sends are reported for this path. The byte counts start at zero, so sending here stays
    // within three times what arrives until the challenge is answered.
    curPath = path;
    // Marks are validated per path (RFC 9000 §13.4.2).
    if (ecn != EcnState::Off) ecn = EcnState::Testing, ecnTestSent = ecnTestLost = 0;
    pathValidated = false;
    pathRecv = 0;
    pathSent = 0;
    std::array<uint8_t, 8> ch;
    RAND_bytes(ch.data(), 8);
    challenge = ch;
    challengePending = true;
    // A client that moved on purpose gets a new ID of its own as well, when it gave us another, so that no ID
    // links its two addresses (§9.5). After a rebinding it still expects the one it had: a client that never saw
    // its address change may not be ready for another.
    if (newCID && !peerCIDs.empty()) {
      // The ID used so far is retired and the spare with the lowest sequence number takes its
      // place, together with its reset token.
      retirePending.push_back(dcidSeq);
      auto n = peerCIDs.begin();
      dcidSeq = n->first;
      c.dcid_ = n->second.cid;
      peerResetToken = n->second.token;
      peerCIDs.erase(n);
    }
    bump();
  }

  void issueCID() {
    LocalCID l;
    l.cid = ConnectionID::Random(8);
    // With shared keys the token can be computed again from the ID alone; otherwise it is random
    // and known only to this connection.
    if (start.keys) l.token = start.keys->ResetToken(l.cid);
    else RAND_bytes(l.token.data(), 16);
    uint64_t seq = nextCIDSeq++;
    localCIDs[seq] = l;
    // Queued twice: for the peer in a NEW_CONNECTION_ID frame, and for the caller, who must route
    // datagrams with this ID here.
    newCIDPending.push_back(seq);
    cidsToRoute.push_back(l.cid);
  }

  void checkReset(std::span<uint8_t> pkt, Time now) {
    // 21 bytes is the smallest stateless reset: five bytes that look like a header and the 16-byte
    // token at the end.
    if (!peerResetToken || pkt.size() < 21) return;
    if (std::memcmp(pkt.data() + pkt.size() - 16, peerResetToken->data(), 16) != 0) return;
    setClose(CloseInfo::Kind::Reset, true, 0, "");
    enterDraining(now);
  }

  // Opens one packet and applies its frames. The result says whether it was authenticated, not
  // whether it was useful: duplicates and packets whose content closes the connection also give
  // true. False leaves the connection as it was, apart from failure counts, stored early packets
  // and version negotiation.
  bool packet(const Header& h, std::span<uint8_t> p, Time now) {
    if (h.type == PacketType::VersionNegotiation) {
      if (c.role_ != Role::Client || gotPacket) return false;
      // An offer that lists the version already in use is ignored, as is one that comes after a
      // real packet.
      if (std::find(h.versions.begin(), h.versions.end(), kVersion1) != h.versions.end()) return false;
      if (!(h.dcid == c.scid_)) return false;
      setClose(CloseInfo::Kind::VersionNegotiation, true, 0, "");
      closeNow();
      return false;
    }
    if (h.first & 0x80) {
      if (h.version != kVersion1) return false;
    }
    if (h.type == PacketType::Retry) return retry(h, p);
    int s = h.type == PacketType::Initial ? kInitial : h.type == PacketType::Handshake ? kHandshake : kApp;
    bool zeroRTT = h.type == PacketType::ZeroRTT;
    if (zeroRTT && c.role_ == Role::Server && !earlyRead && !c.handshakeComplete_ && earlyPending.size() < 16 &&
        c.cfg_.acceptEarly) {
      // Up to 16 packets are copied, since the caller's buffer is gone by the time the keys exist.
      earlyPending.emplace_back(p.begin(), p.end());
      return false;
    }
    if (zeroRTT && (c.role_ != Role::Server || !earlyRead || c.handshakeComplete_)) return false;
    Space& sp = spaces[s];
    if (!sp.read && !zeroRTT) return false;
    // Until the client has learned the server's ID, its Initial and 0-RTT packets carry the one it
    // made up, so a server accepts that as well.
    if (!isLocalCID(h.dcid) && !(c.role_ == Role::Server && (s == kInitial || zeroRTT) && h.dcid == clientDcid))
      return false;
    const PacketKey* key = zeroRTT ? &*earlyRead : &*sp.read;
    // Header protection comes off in place: first byte and packet number are readable in p from
    // here on.
    auto pnLen = key->Unmask(p.data(), h.pnOffset, p.size());
    if (!pnLen) return false;
    uint64_t trunc = 0;
    for (size_t i = 0; i < *pnLen; ++i) trunc = trunc << 8 | p[h.pnOffset + i];
    uint64_t pn = DecodePacketNumber(uint64_t(sp.largestRecv < 0 ? -1 : sp.largestRecv), trunc, *pnLen * 8);
    if (sp.largestRecv < 0) pn = DecodePacketNumber(~uint64_t{0}, trunc, *pnLen * 8);
    size_t payloadOff = h.pnOffset + *pnLen;
    bool phaseFlip = false;
    // The phase bit picks the key: the current one if it matches, else the previous one for late
    // packets or the next one when the peer begins an update.
    if (s == kApp && !zeroRTT) {
      bool phase = p[0] & 0x04;
      if (phase != keyPhase) {
        // Until the peer answers our update, the old phase is its; after, only its late packets are.
        if (prevRead && (awaitingPeerPhase || pn < keyPhaseStartPn)) key = &*prevRead;
        else if (nextRead) key = &*nextRead, phaseFlip = true;
        else return false;
      }
    }
    // Reserved bits must be zero once the packet opened (RFC 9000 §17.2, §17.3.1).
    auto n = key->Open(p.data(), payloadOff, p.size(), pn);
    if (!n) {
      if (s == kApp) openFailed();
      return false;
    }
    if (zeroRTT) ++c.stats_.zeroRTTReceived;
    if (phaseFlip) {
      // Only after the packet opened under the next key; a flipped bit alone must not change the
      // keys.
      rollKeys(pn, now);
    } else if (s == kApp && awaitingPeerPhase && bool(p[0] & 0x04) == keyPhase) {
      awaitingPeerPhase = false;
      // The peer's first packet under the updated keys marks the start of the phase, and older
      // numbers now mean the previous one.
      keyPhaseStartPn = pn;
    }
    uint8_t reserved = (p[0] & 0x80) ? 0x0c : 0x18;
    if (p[0] & reserved) {
      fail(code::kProtocolViolation, "reserved bits set");
      return true;
    }
    // A repeated packet is not processed again, though it did authenticate. It comes before the
    // counters below, so its congestion mark is not counted twice.
    if (pn < sp.ignoreBelow || sp.received.Contains(pn)) return true;
    if (rxEcn != ECN::NotECT) {
      sp.ecnSeen = true;
      ++sp.ecnRecv[rxEcn == ECN::ECT0 ? 0 : rxEcn == ECN::ECT1 ? 1 : 2];
      if (rxEcn == ECN::CE) ++c.stats_.ecnCEReceived;
    }
    if (c.role_ == Role::Client && !gotPacket && s == kInitial) {
      // The server picks its own ID in its first Initial, and the client addresses it by that from
      // now on.
      c.dcid_ = h.scid;
      initialDcid = h.scid;
    }
    gotPacket = true;
    if (c.role_ == Role::Server && s == kHandshake && !addressValidated) {
      // A Handshake packet can only come from someone who received the server's Initial, which
      // proves the address. The Initial keys are then done with.
      addressValidated = true;
      discard(kInitial);
    }
    lastActivity = now;
    View payload(p.data() + payloadOff, *n);
    bool eliciting = false;
    zeroRTTFrames = zeroRTT;
    if (!frames(s, payload, now, eliciting)) return true;
    // A frame such as HANDSHAKE_DONE can discard a space; recording the number there would start
    // it up again.
    if (spaces[s].discarded) return true;
    if (c.role_ == Role::Server && s == kApp && rxPath != curPath && c.handshakeComplete_ && lastNonProbing &&
        int64_t(pn) > sp.largestRecv)
      migrate(rxPath, !(h.dcid == pathDcid));
    if (s == kApp && rxPath == curPath && int64_t(pn) > sp.largestRecv) pathDcid = h.dcid;
    // Recorded only after the frames were applied, and dropped from the bottom beyond 64 ranges,
    // which bounds memory and the work of building an ACK.
    sp.received.Add(pn, pn + 1);
    while (sp.received.Size() > 64) sp.received.PopFront(sp.received.Front().second);
    // True for a gap and for a late packet. After 7, number 9 is out of order and so is 6; 8 is
    // not.
    bool outOfOrder = sp.largestRecv >= 0 && pn != uint64_t(sp.largestRecv) + 1;
    if (int64_t(pn) > sp.largestRecv) {
      sp.largestRecv = int64_t(pn);
      sp.largestRecvTime = now;
    }
    // Application packets are acknowledged on every second one or after the ACK delay we
    // announced; handshake packets, reordering and congestion marks are answered right away.
    if (eliciting) {
      ++sp.unackedEliciting;
      // A congestion mark is reported at once (RFC 9000 §13.2.1).
      if (s != kApp || outOfOrder || sp.unackedEliciting >= 2 || rxEcn == ECN::CE) {
        sp.ackNeeded = true;
      } else if (sp.ackAlarm == Time{}) {
        sp.ackAlarm = now + std::chrono::milliseconds(localParams.maxAckDelay);
      }
    }
    return true;
  }

  // The peer started a key update (its packet pn opened under the next keys): ours follow.
  void rollKeys(uint64_t pn, Time now) {
    nextPhase(now);
    keyPhaseStartPn = pn;
  }

  void nextPhase(Time now) {
    // The old read key is kept for three probe timeouts for packets that were still on their way,
    // and then removed by the timer.
    prevRead = spaces[kApp].read;
    prevReadUntil = now + 3 * pto(true);
    spaces[kApp].read = *nextRead;
    nextRead = spaces[kApp].read->Next();
    // Reading and writing move together, so that our replies show the peer the new phase.
    spaces[kApp].write = spaces[kApp].write->Next();
    keyPhase = !keyPhase;
    packetsUnderKey = 0;
    // The number the next packet will get; an ACK at or above it shows the peer could open the new
    // keys.
    phaseFirstPn = spaces[kApp].nextPn;
    phaseAcked = false;
    ++c.stats_.keyUpdates;
    bump();
  }

  // RFC 9001 §6.6: AES-GCM keys protect at most 2^23 packets, ChaCha20-Poly1305 ones far more; an update starts
  // at half the limit, and only once confirmed, with the current phase acknowledged and no previous keys kept.
  uint64_t keyUpdateInterval() const {
    // A configured value replaces both defaults: 2^22 packets for AES-GCM, half its limit, and
    // 2^61 for ChaCha20-Poly1305.
    if (c.cfg_.keyUpdateInterval) return c.cfg_.keyUpdateInterval;
    bool chacha = spaces[kApp].write && spaces[kApp].write->Suite() == 0x1303;
    return chacha ? (uint64_t(1) << 61) : (uint64_t(1) << 22);
  }

  void maybeUpdateKeys(Time now) {
    // Starting again before the last change has settled would leave two phases that a single bit
    // cannot tell apart.
    if (!c.confirmed_ || !spaces[kApp].write || !nextRead || !phaseAcked || prevRead) return;
    if (packetsUnderKey < keyUpdateInterval()) return;
    nextPhase(now);
    awaitingPeerPhase = true;
    ++c.stats_.keyUpdatesStarted;
  }

  // RFC 9001 §6.6: forged packets count against the AEAD's integrity limit, across all 1-RTT keys.
  void openFailed() {
    ++c.stats_.openFailures;
    uint64_t limit = c.cfg_.integrityLimit;
    if (!limit) {
      bool chacha = spaces[kApp].read && spaces[kApp].read->Suite() == 0x1303;
      limit = chacha ? (uint64_t(1) << 36) : (uint64_t(1) << 52);
    }
    if (c.stats_.openFailures >= limit) fail(code::kAeadLimitReached, "AEAD integrity limit reached");
  }

  bool retry(const Header& h, std::span<uint8_t> p) {
    // At most one Retry is taken, and only before any packet was opened.
    if (c.role_ != Role::Client || gotPacket || retryScid || h.token.empty()) return false;
    // The tag is keyed to the ID of our first Initial, so it shows that the sender saw that
    // packet.
    auto tag = RetryIntegrityTag(c.odcid_, View(p.data(), p.size() - 16));
    if (std::memcmp(tag.data(), p.data() + p.size() - 16, 16) != 0) return false;
    token.assign(h.token.begin(), h.token.end());
    retryScid = h.scid;
    c.stats_.retried = true;
    c.dcid_ = h.scid;
    initialDcid = h.scid;
    Space& sp = spaces[kInitial];
    // Packets sent before the Retry get no acknowledgement, so their bytes are released without
    // reporting a loss to the controller.
    for (auto& [pn, pk] : sp.sent)
      if (pk.inFlight) c.bytesInFlight_ -= pk.size;
    sp.sent.clear();
    sp.elicitingInFlight = 0;
    // Initial keys depend on the destination ID, which has just become the one from the Retry.
    sp.read = PacketKey::Initial(kVersion1, c.dcid_, false);
    sp.write = PacketKey::Initial(kVersion1, c.dcid_, true);
    // The whole ClientHello sent so far is queued again, now to travel with the token.
    sp.cout.lost.Add(0, sp.cout.sent);
    return true;
  }

  // Applies the frames in order and stops at the first that is malformed, not allowed here or ends
  // the connection; those before it have taken effect. eliciting becomes true if any frame calls
  // for an ACK.
  bool frames(int s, View payload, Time now, bool& eliciting) {
    size_t off = 0;
    lastNonProbing = false;
    if (payload.empty()) {
      fail(code::kProtocolViolation, "packet without frames");
      return false;
    }
    while (off < payload.size()) {
      ConnError err;
      auto f = ParseFrame(payload, off, err);
      if (!f) {
        fail(err.code, err.reason, err.frameType);
        return false;
      }
      if (s != kApp && !AllowedInHandshakeSpace(*f)) {
        fail(code::kProtocolViolation, "frame not allowed at this level", FrameType(*f));
        return false;
      }
      // RFC 9000 §12.4: what a client may not send in 0-RTT.
      if (zeroRTTFrames && (std::holds_alternative<AckFrame>(*f) || std::holds_alternative<CryptoFrame>(*f) ||
                            std::holds_alternative<HandshakeDoneFrame>(*f) || std::holds_alternative<NewTokenFrame>(*f) ||
                            std::holds_alternative<PathResponseFrame>(*f) ||
                            std::holds_alternative<RetireConnectionIDFrame>(*f))) {
        fail(code::kProtocolViolation, "frame not allowed in 0-RTT", FrameType(*f));
        return false;
      }
      if (AckEliciting(*f)) eliciting = true;
      // Frames that merely test a path do not count; one other frame is enough to show that the
      // peer really uses it.
      if (!std::holds_alternative<PathChallengeFrame>(*f) && !std::holds_alternative<PathResponseFrame>(*f) &&
          !std::holds_alternative<NewConnectionIDFrame>(*f) && !std::holds_alternative<PaddingFrame>(*f))
        lastNonProbing = true;
      if (!frame(s, *f, now)) return false;
      if (c.state_ == State::Closed || c.state_ == State::Draining) return false;
    }
    return true;
  }

  // forSend: the frame is about this side's sending (MAX_STREAM_DATA, STOP_SENDING), not its receiving.
  StreamState* streamFor(uint64_t id, bool forSend, uint64_t frameType, bool& ok) {
    ok = true;
    bool local = isClientStream(id) == (c.role_ == Role::Client);
    int t = isBidi(id) ? 0 : 1;
    uint64_t idx = id >> 2;
    if (!isBidi(id)) {
      // A unidirectional stream has only the initiator's send side.
      if (local && !forSend) {
        fail(code::kStreamStateError, "receive on a send-only stream", frameType);
        ok = false;
        return nullptr;
      }
      if (!local && forSend) {
        fail(code::kStreamStateError, "send-side frame for a receive-only stream", frameType);
        ok = false;
        return nullptr;
      }
    }
    auto it = streams.find(id);
    if (it != streams.end()) return &it->second;
    if (local) {
      if (idx >= nextLocal[t]) {
        fail(code::kStreamStateError, "frame for a stream not yet opened", frameType);
        ok = false;
      }
      return nullptr;  // already gone
    }
    // Below the count but not in the map: it was opened, finished and removed.
    if (idx < nextRemote[t]) return nullptr;
    if (idx >= localMaxStreams[t]) {
      fail(code::kStreamLimitError, "stream limit exceeded", frameType);
      ok = false;
      return nullptr;
    }
    // A frame for one stream opens the lower ones of its kind too. If a client first hears of
    // server stream 9 (index 2), it creates 1, 5 and 9 and queues each for accepting.
    for (uint64_t i = nextRemote[t]; i <= idx; ++i) {
      uint64_t sid = i << 2 | uint64_t(t) << 1 | (c.role_ == Role::Client ? 1 : 0);
      newStream(sid);
      acceptQueue[t].push_back(sid);
    }
    nextRemote[t] = idx + 1;
    bump();
    return &streams[id];
  }

  StreamState& newStream(uint64_t id) {
    StreamState& s = streams[id];
    s.id = id;
    bool local = isClientStream(id) == (c.role_ == Role::Client);
    if (!isBidi(id)) {
      s.hasSend = local;
      s.hasRecv = !local;
    }
    // Without known or remembered limits nothing may be sent yet; the credit is raised when the
    // parameters arrive.
    s.sendMax = peerParamsSet || earlyParams ? initialSendMax(id) : 0;
    s.rwindow = c.cfg_.initialStreamReceiveWindow;
    s.rmax = s.rwindow;
    return s;
  }

  // Handles one frame; false tells the caller to stop with this packet because the connection was
  // closed.
  bool frame(int s, const Frame& f, Time now) {
    if (auto* a = std::get_if<AckFrame>(&f)) return onAck(s, *a, now);
    if (auto* cr = std::get_if<CryptoFrame>(&f)) return onCrypto(s, *cr, now);
    if (auto* sf = std::get_if<StreamFrame>(&f)) return onStream(*sf);
    if (auto* cc = std::get_if<ConnectionCloseFrame>(&f)) {
      std::string reason(cc->reason.begin(), cc->reason.end());
      setClose(cc->application ? CloseInfo::Kind::Application : CloseInfo::Kind::Transport, true, cc->code, reason);
      // After the peer's close no frame is sent back; the state just waits out its deadline.
      enterDraining(now);
      return false;
    }
    if (std::holds_alternative<HandshakeDoneFrame>(f)) {
      if (c.role_ == Role::Server) {
        fail(code::kProtocolViolation, "HANDSHAKE_DONE from a client", ft::kHandshakeDone);
        return false;
      }
      if (!c.confirmed_) {
        // A client may treat the handshake as confirmed only now. That allows key updates and size
        // probes, and arms the probe timeout for application packets.
        c.confirmed_ = true;
        discard(kHandshake);
        bump();
      }
      return true;
    }
    if (auto* m = std::get_if<MaxDataFrame>(&f)) {
      // Limits only grow, so a smaller value is an old frame that came late. A raised limit also
      // permits a new DATA_BLOCKED report.
      if (m->max > peerMaxData) peerMaxData = m->max, dataBlockedSent = false, bump();
      return true;
    }
    if (auto* m = std::get_if<MaxStreamDataFrame>(&f)) {
      bool ok;
      StreamState* st = streamFor(m->id, true, ft::kMaxStreamData, ok);
      if (!ok) return false;
      if (st && !st->hasSend) {
        fail(code::kStreamStateError, "MAX_STREAM_DATA for a receive-only stream", ft::kMaxStreamData);
        return false;
      }
      if (st && m->max > st->sendMax) st->sendMax = m->max, bump();
      return true;
    }
    if (auto* m = std::get_if<MaxStreamsFrame>(&f)) {
      int t = m->bidi ? 0 : 1;
      if (m->max > peerMaxStreams[t]) peerMaxStreams[t] = m->max, bump();
      return true;
    }
    if (auto* r = std::get_if<ResetStreamFrame>(&f)) {
      bool ok;
      StreamState* st = streamFor(r->id, false, ft::kResetStream, ok);
      if (!ok) return false;
      if (!st) return true;
      if (!st->hasRecv) {
        fail(code::kStreamStateError, "RESET_STREAM for a send-only stream", ft::kResetStream);
        return false;
      }
      // The final size is fixed once known and cannot lie below data already received.
      if ((st->finalSize && *st->finalSize != r->finalSize) || r->finalSize < st->rhighest) {
        fail(code::kFinalSizeError, "final size changed", ft::kResetStream);
        return false;
      }
      // Bytes the peer sent but which never arrived are charged as well, so that both sides agree
      // on the connection total.
      if (!flowGrow(*st, r->finalSize)) return false;
      st->finalSize = r->finalSize;
      st->recvReset = true;
      st->recvResetCode = r->code;
      // Data not read yet is thrown away; the next read reports the reset.
      st->rready.clear();
      st->rpending.clear();
      maybeRemove(st->id);
      bump();
      return true;
    }
    if (auto* ss = std::get_if<StopSendingFrame>(&f)) {
      bool ok;
      StreamState* st = streamFor(ss->id, true, ft::kStopSending, ok);
      if (!ok) return false;
      if (!st) return true;
      if (!st->hasSend) {
        fail(code::kStreamStateError, "STOP_SENDING for a receive-only stream", ft::kStopSending);
        return false;
      }
      st->stopped = true;
      st->stopCode = ss->code;
      // A peer that no longer wants the data gets a reset with its own code, unless the stream is
      // already fully delivered or a reset has gone out.
      if (!st->finAcked && !st->resetSent) resetStream(*st, ss->code);
      bump();
      return true;
    }
    if (auto* sdb = std::get_if<StreamDataBlockedFrame>(&f)) {
      bool ok;
      streamFor(sdb->id, false, ft::kStreamDataBlocked, ok);
      return ok;
    }
    if (auto* n = std::get_if<NewConnectionIDFrame>(&f)) {
      if (c.dcid_.len == 0) {
        fail(code::kProtocolViolation, "NEW_CONNECTION_ID with a zero-length connection ID", ft::kNewConnectionID);
        return false;
      }
      // It was replaced before it arrived; retiring it lets the peer release it.
      if (n->seq < dcidSeq) {
        retirePending.push_back(n->seq);
        return true;
      }
      peerCIDs[n->seq] = {n->cid, n->resetToken};
      // The peer wants all IDs below this number gone. Stored ones are dropped and every number
      // from the one in use up to the bound is retired once, even those not received, before the
      // lowest remaining ID takes over.
      if (n->retirePriorTo > dcidSeq) {
        for (auto it = peerCIDs.begin(); it != peerCIDs.end() && it->first < n->retirePriorTo;) {
          retirePending.push_back(it->first);
          it = peerCIDs.erase(it);
        }
        for (uint64_t q = dcidSeq; q < n->retirePriorTo; ++q)
          if (std::find(retirePending.begin(), retirePending.end(), q) == retirePending.end())
            retirePending.push_back(q);
        auto next = peerCIDs.begin();
        if (next == peerCIDs.end()) {
          fail(code::kProtocolViolation, "all connection IDs retired", ft::kNewConnectionID);
          return false;
        }
        dcidSeq = next->first;
        c.dcid_ = next->second.cid;
        peerResetToken = next->second.token;
        peerCIDs.erase(next);
      }
      // Checked after the retirements, since one frame may hand out an ID and withdraw others. The
      // one in use counts as well.
      if (peerCIDs.size() + 1 > localParams.activeConnectionIdLimit) {
        fail(code::kConnectionIdLimitError, "too many connection IDs", ft::kNewConnectionID);
        return false;
      }
      return true;
    }
    if (auto* r = std::get_if<RetireConnectionIDFrame>(&f)) {
      if (r->seq >= nextCIDSeq) {
        fail(code::kProtocolViolation, "RETIRE_CONNECTION_ID of an ID never issued", ft::kRetireConnectionID);
        return false;
      }
      // One retired, one new in its place (the endpoint keeps routing the old until the connection ends).
      if (localCIDs.erase(r->seq)) issueCID();
      return true;
    }
    if (auto* pr = std::get_if<PathResponseFrame>(&f)) {
      // Only an answer to the latest challenge counts. It lifts the sending limit of the new path.
      if (challenge && pr->data == *challenge) {
        challenge.reset();
        challengePending = false;
        if (!pathValidated) {
          pathValidated = true;
          ++c.stats_.pathsValidated;
        }
        bump();
      }
      return true;
    }
    if (auto* pc = std::get_if<PathChallengeFrame>(&f)) {
      pathResponses.push_back(pc->data);
      return true;
    }
    if (auto* d = std::get_if<DatagramFrame>(&f)) {
      if (!c.cfg_.enableDatagrams || d->data.size() > localParams.maxDatagramFrameSize) {
        fail(code::kProtocolViolation, "unexpected DATAGRAM frame", ft::kDatagram);
        return false;
      }
      // Datagrams are unreliable, so when the application falls behind the oldest of 256 is
      // dropped.
      if (dgramIn.size() >= 256) dgramIn.pop_front();
      dgramIn.emplace_back(d->data.begin(), d->data.end());
      bump();
      return true;
    }
    if (auto* nt = std::get_if<NewTokenFrame>(&f)) {
      if (c.role_ == Role::Server) {
        fail(code::kProtocolViolation, "NEW_TOKEN from a client", ft::kNewToken);
        return false;
      }
      if (c.cfg_.tokenStore && !nt->token.empty()) c.cfg_.tokenStore->Put(tokenKey, Bytes(nt->token.begin(), nt->token.end()));
      return true;
    }
    return true;  // PADDING, PING, NEW_TOKEN, *_BLOCKED, PATH_RESPONSE
  }

  // Puts CRYPTO bytes in order, whatever way they were split or repeated, and gives TLS each
  // contiguous run once.
  bool onCrypto(int s, const CryptoFrame& cf, Time now) {
    Space& sp = spaces[s];
    uint64_t end = cf.offset + cf.data.size();
    if (end <= sp.cinOffset) return true;
    // Caps the memory held for data beyond a gap: with 1000 bytes consumed, a frame may end at
    // 66536 at most.
    if (end > sp.cinOffset + 64 * 1024) {
      fail(code::kCryptoBufferExceeded, "too much buffered CRYPTO data", ft::kCrypto);
      return false;
    }
    std::string chunk(cf.data.begin(), cf.data.end());
    uint64_t o = cf.offset;
    // Cuts off what TLS already has: with 100 consumed, bytes 80-130 shrink to 100-130.
    if (o < sp.cinOffset) {
      chunk.erase(0, sp.cinOffset - o);
      o = sp.cinOffset;
    }
    auto& slot = sp.cinPending[o];
    // Of two pieces with the same start the longer is kept, and it contains the shorter one.
    if (chunk.size() > slot.size()) slot = std::move(chunk);
    std::string ready;
    for (auto it = sp.cinPending.begin(); it != sp.cinPending.end() && it->first <= sp.cinOffset;) {
      uint64_t e = it->first + it->second.size();
      // Pieces may overlap, so only the part past the consumed offset is added; one that is wholly
      // covered is just removed.
      if (e > sp.cinOffset) {
        ready += it->second.substr(sp.cinOffset - it->first);
        sp.cinOffset = e;
      }
      it = sp.cinPending.erase(it);
    }
    if (ready.empty()) return true;
    if (!core) return true;
    tls::Level lv = s == kInitial ? tls::Level::Initial : s == kHandshake ? tls::Level::Handshake
                                                                          : tls::Level::Application;
    Error e = core->Provide(lv, ready);
    // Must come before the error check: TLS may have queued an alert, whose code should go out
    // instead of the general one below.
    drainCore(now);
    if (e && c.state_ == State::Open) {
      fail(code::kCryptoError + 80, e.Text());  // internal_error when no alert came out
      return false;
    }
    return c.state_ == State::Open;
  }

  // Charges a stream's growth to both limits. Only the part above its highest offset counts: after
  // 100, a frame ending at 150 adds 50 and its repetition adds nothing.
  bool flowGrow(StreamState& st, uint64_t end) {
    if (end > st.rmax) {
      fail(code::kFlowControlError, "stream flow control exceeded", ft::kStream);
      return false;
    }
    if (end > st.rhighest) {
      connRecvHighest += end - st.rhighest;
      st.rhighest = end;
      if (connRecvHighest > connRecvMax) {
        fail(code::kFlowControlError, "connection flow control exceeded", ft::kStream);
        return false;
      }
    }
    return true;
  }

  bool onStream(const StreamFrame& sf) {
    bool ok;
    StreamState* st = streamFor(sf.id, false, ft::kStream, ok);
    if (!ok) return false;
    if (!st) return true;
    uint64_t end = sf.offset + sf.data.size();
    // With the end known, data beyond it or a FIN elsewhere is an error; repeated data below it is
    // fine.
    if (st->finalSize && (end > *st->finalSize || (sf.fin && end != *st->finalSize))) {
      fail(code::kFinalSizeError, "data beyond the final size", ft::kStream);
      return false;
    }
    if (sf.fin && end < st->rhighest) {
      fail(code::kFinalSizeError, "final size below received data", ft::kStream);
      return false;
    }
    if (!flowGrow(*st, end)) return false;
    if (sf.fin) st->finalSize = end;
    // After a reset or a stop the bytes are dropped, but only after the size and flow checks
    // above, which hold for the stream all the same.
    if (st->recvReset || st->stopQueued || st->stopSent) return true;
    uint64_t readyEnd = st->rread + st->rready.size();
    if (end > readyEnd) {
      uint64_t o = sf.offset;
      View d = sf.data;
      // Drops the overlap with what is already in order, so that each byte is appended once.
      if (o < readyEnd) {
        d = d.subspan(readyEnd - o);
        o = readyEnd;
      }
      if (o == readyEnd) {
        st->rready.append(d);
        readyEnd = end;
        // Filling a gap may join pieces that waited behind it: with 0-99 ready and 200-299
        // pending, 100-199 makes everything up to 299 readable.
        for (auto it = st->rpending.begin(); it != st->rpending.end() && it->first <= readyEnd;) {
          uint64_t e = it->first + it->second.size();
          if (e > readyEnd) {
            st->rready.append(View(it->second).subspan(readyEnd - it->first));
            readyEnd = e;
          }
          it = st->rpending.erase(it);
        }
      } else {
        auto& slot = st->rpending[o];
        if (d.size() > slot.size()) slot.assign(d.begin(), d.end());
      }
    }
    bump();
    return true;
  }

  bool onAck(int s, const AckFrame& a, Time now) {
    Space& sp = spaces[s];
    // Numbers from nextPn on were not used yet, so the peer acknowledges something it cannot have
    // seen.
    if (a.Largest() >= sp.nextPn) {
      fail(code::kProtocolViolation, "ACK of a packet never sent", ft::kAck);
      return false;
    }
    std::vector<std::pair<uint64_t, SentPacket>> acked;
    // Ranges come largest first; walking them backwards leaves acked in ascending order, so its
    // last entry is the newest packet.
    for (auto r = a.ranges.rbegin(); r != a.ranges.rend(); ++r) {
      for (auto it = sp.sent.lower_bound(r->first); it != sp.sent.end() && it->first <= r->second;) {
        acked.emplace_back(it->first, std::move(it->second));
        it = sp.sent.erase(it);
      }
    }
    // Everything here was acknowledged before, so timers and the controller stay untouched.
    if (acked.empty()) return true;
    lastAcked = now;
    int64_t prior = int64_t(c.bytesInFlight_);
    // RTT and ECN are judged only if the largest number is new. Otherwise the ACK is late or
    // repeated and its times and counts are stale.
    bool largestNew = acked.back().first == a.Largest();
    if (largestNew) {
      bool anyEliciting = false;
      for (auto& [pn, p] : acked) anyEliciting |= p.ackEliciting;
      if (anyEliciting) {
        Duration latest = now - acked.back().second.sent;
        Duration delay{};
        // A peer's delay field may be as large as a varint: held at 2^32 µs, far beyond any max_ack_delay, so
        // that the conversion to nanoseconds cannot overflow.
        const uint64_t cap = (uint64_t(1) << 32) >> c.peerParams_.ackDelayExponent;
        if (s == kApp)
          delay = std::chrono::microseconds(int64_t(std::min(a.delay, cap) << c.peerParams_.ackDelayExponent));
        c.rtt_.Update(latest, delay, c.confirmed_, std::chrono::milliseconds(c.peerParams_.maxAckDelay));
      }
    }
    sp.largestAcked = std::max<int64_t>(sp.largestAcked, int64_t(a.Largest()));
    // A packet sent under the current keys was acknowledged, which permits the next key update.
    if (s == kApp && a.Largest() >= phaseFirstPn) phaseAcked = true;
    if (largestNew) c.cc_->MaybeExitSlowStart();
    std::vector<AckedPacketInfo> ackedInfo;
    uint64_t newlyEct0 = 0;
    for (auto& [pn, p] : acked) {
      if (p.inFlight) {
        // All acknowledged bytes leave the count before loss detection runs; prior keeps the value
        // from before for the controller.
        c.bytesInFlight_ -= p.size;
        if (p.ackEliciting) --sp.elicitingInFlight;
      }
      newlyEct0 += p.ect0;
      if (p.mtuProbe) mtuProbeAcked(pn, p.size);
    }
    if (largestNew) ecnAcked(sp, a, newlyEct0, prior);
    std::vector<LostPacketInfo> lostInfo;
    // Losses reach the controller before the acknowledgements, so a cut is in force when the
    // window would otherwise grow.
    detectLoss(s, now, prior, &lostInfo);
    for (auto& [pn, p] : acked) {
      if (p.inFlight) {
        c.cc_->OnPacketAcked(int64_t(pn), p.size, prior, now);
        ackedInfo.push_back({int64_t(pn), int64_t(p.size), now});
      }
      for (auto& item : p.items) onItemAcked(s, item);
    }
    // Controllers that want the whole result of an ACK get it here, in addition to the single
    // calls above.
    if (auto* ex = dynamic_cast<CongestionControlEx*>(c.cc_.get()); ex && (!ackedInfo.empty() || !lostInfo.empty()))
      ex->OnCongestionEventEx(prior, now, ackedInfo, lostInfo);
    // The peer is answering, so the probe timeout starts again without backoff.
    ptoCount = 0;
    bump();
    return true;
  }

  // Declares packets lost that are older than the largest acknowledged one and either three
  // numbers behind it or sent too long ago. Others set lossTime, so the timer can look again. With
  // 10 acknowledged, 7 and below are lost by count, while 8 and 9 wait for the clock.
  void detectLoss(int s, Time now, int64_t prior, std::vector<LostPacketInfo>* lostOut) {
    Space& sp = spaces[s];
    sp.lossTime = Time{};
    if (sp.largestAcked < 0) return;
    // 9/8 of the larger RTT leaves room for slight reordering: 80 ms gives 90 ms. kGranularity
    // keeps it from becoming too short to time.
    Duration delay = std::max(c.rtt_.LatestRTT(), c.rtt_.SmoothedRTT()) * 9 / 8;
    delay = std::max(delay, kGranularity);
    std::vector<std::pair<uint64_t, SentPacket>> lost;
    for (auto it = sp.sent.begin(); it != sp.sent.end() && int64_t(it->first) < sp.largestAcked;) {
      bool byCount = it->first + 3 <= uint64_t(sp.largestAcked);
      bool byTime = it->second.sent + delay <= now;
      if (byCount || byTime) {
        lost.emplace_back(it->first, std::move(it->second));
        it = sp.sent.erase(it);
        continue;
      }
      Time t = it->second.sent + delay;
      if (sp.lossTime == Time{} || t < sp.lossTime) sp.lossTime = t;
      ++it;
    }
    if (lost.empty()) return;
    // Persistent congestion (RFC 9002 §7.6): ack-eliciting losses spanning the period with nothing acknowledged
    // between them (packet numbers of a space are consecutive here).
    bool persistent = false;
    if (c.rtt_.HasSample()) {
      // With a smoothed RTT of 50 ms, a variation of 5 ms and an ACK delay of 25 ms this is (50 +
      // 20 + 25) * 3 = 285 ms, assuming kGranularity is no more than 20 ms.
      Duration period = (c.rtt_.SmoothedRTT() + std::max(4 * c.rtt_.RTTVar(), kGranularity) +
                         std::chrono::milliseconds(c.peerParams_.maxAckDelay)) * 3;
      const std::pair<uint64_t, SentPacket>* first = nullptr;
      for (size_t i = 0; i < lost.size(); ++i) {
        if (i > 0) {
          // A number between two losses that is neither lost nor an ACK-only packet must have been
          // acknowledged, and that starts the run over.
          auto gap = sp.unkept.FirstGap(lost[i - 1].first + 1, lost[i].first);
          if (gap.first < gap.second) first = nullptr;  // something between them was acknowledged
        }
        if (!lost[i].second.ackEliciting || lost[i].second.mtuProbe) continue;
        if (!first) {
          first = &lost[i];
          continue;
        }
        if (lost[i].second.sent - first->second.sent > period) persistent = true;
      }
    }
    for (auto& [pn, p] : lost) {
      if (p.ect0 && (ecn == EcnState::Testing || ecn == EcnState::Unknown) && ++ecnTestLost >= kEcnTestPackets)
        ecnFail();  // every marked packet of the test lost: marks may be what drops them
      if (p.mtuProbe) {
        if (p.inFlight) {
          c.bytesInFlight_ -= p.size;
          if (p.ackEliciting) --sp.elicitingInFlight;
        }
        // A lost size probe is repeated or given up by the search; it is not counted as a loss or
        // reported to the controller.
        mtuProbeLost(pn);
        continue;
      }
      ++c.stats_.packetsLost;
      if (p.inFlight) {
        c.bytesInFlight_ -= p.size;
        if (p.ackEliciting) --sp.elicitingInFlight;
        c.cc_->OnCongestionEvent(int64_t(pn), p.size, prior);
        if (lostOut) lostOut->push_back({int64_t(pn), int64_t(p.size)});
      }
      // Puts the contents up for sending again; the new packet gets a new number.
      for (auto& item : p.items) onItemLost(s, item);
    }
    // After the single losses, so the fall to the minimum window has the last word.
    if (persistent) c.cc_->OnRetransmissionTimeout(true);
    // Numbers below the oldest packet still held cannot lie between future losses and are
    // forgotten.
    sp.unkept.RemoveBelow(sp.sent.empty() ? sp.nextPn : sp.sent.begin()->first);
  }

  // ---- ECN ----
  void ecnFail() {
    // Failed is final for this state machine, and Off must not turn into a failure.
    if (ecn == EcnState::Off || ecn == EcnState::Failed) return;
    ecn = EcnState::Failed;
    c.stats_.ecnFailed = true;
    c.stats_.ecnValidated = false;
  }

  // An ACK frame whose largest packet is newly acknowledged: are the marks arriving, and did the count of
  // congestion marks grow?
  void ecnAcked(Space& sp, const AckFrame& a, uint64_t newlyEct0, int64_t prior) {
    if (ecn == EcnState::Off || ecn == EcnState::Failed) return;
    if (!a.ecn) {
      if (newlyEct0 > 0) ecnFail();  // marked packets acknowledged without counts: the marks were wiped
      return;
    }
    const auto& e = *a.ecn;
    // The counts are running totals. One that went down belongs to an older ACK and says nothing.
    if (e[0] < sp.peerEcn[0] || e[1] < sp.peerEcn[1] || e[2] < sp.peerEcn[2]) return;  // reordered: nothing new
    uint64_t dEct0 = e[0] - sp.peerEcn[0], dCE = e[2] - sp.peerEcn[2];
    // We never send ECT(1); counts beyond what we marked, or fewer than what was acknowledged, are a bleaching or
    // re-marking path.
    if (e[1] > 0 || e[0] + e[2] > sp.ecnSent || dEct0 + dCE < newlyEct0) {
      ecnFail();
      return;
    }
    std::copy(std::begin(e), std::end(e), sp.peerEcn);
    if (newlyEct0 > 0 && ecn != EcnState::Capable) {
      ecn = EcnState::Capable;
      c.stats_.ecnValidated = true;
    }
    if (dCE > 0) {
      c.stats_.ecnCEReported += dCE;
      // A mark is treated like a loss of zero bytes at the newest acknowledged packet, so the
      // controller decides whether it belongs to an episode it already answered.
      c.cc_->OnCongestionEvent(int64_t(a.Largest()), 0, prior);
    }
  }

  // ---- path MTU ----
  bool mtuSearching() const {
    return !c.cfg_.disablePathMTUDiscovery && !c.stats_.mtuSearchDone && mtuHigh > curSize + kMtuStep;
  }

  // The path carried this size, so it becomes the datagram size in use and the controller learns
  // of it. A late ACK for a smaller probe changes nothing.
  void mtuProbeAcked(uint64_t pn, size_t size) {
    ++c.stats_.mtuProbesAcked;
    if (mtuProbePn == pn) mtuProbePn.reset(), mtuProbeFails = 0;
    if (size <= curSize) return;
    curSize = size;
    c.stats_.datagramSizes.push_back(uint16_t(size));
    c.cc_->SetMaxDatagramSize(int64_t(size));
    if (!mtuSearching()) c.stats_.mtuSearchDone = true;
    bump();
  }

  void mtuProbeLost(uint64_t pn) {
    ++c.stats_.mtuProbesLost;
    // An older probe whose outcome no longer matters is counted but does not move the search.
    if (mtuProbePn != pn) return;
    mtuProbePn.reset();
    if (++mtuProbeFails >= kMtuProbeTries) {
      // The path does not carry this size: search below it.
      mtuHigh = mtuProbeSize - 1;
      mtuProbeFails = 0;
      if (!mtuSearching()) c.stats_.mtuSearchDone = true;
    }
  }

  // The next probe's size when one is due now (the handshake confirmed, none in flight, the path settled).
  size_t mtuProbeDue() const {
    if (!c.confirmed_ || c.state_ != State::Open || mtuProbePn || !pathValidated || !mtuSearching()) return 0;
    // After a failure the same size is tried again, up to the limit of tries.
    if (mtuProbeFails > 0) return mtuProbeSize;
    // Halves the remaining range, rounding up: between 1200 and 1452 it tries 1326. If that
    // arrives 1389 follows; if that is given up the bound drops to 1388 and 1357 is next.
    return (curSize + mtuHigh + 1) / 2;
  }

  // Releases what an acknowledged packet carried. Kinds without a case need nothing, since limits
  // and similar frames are only acted on when lost.
  void onItemAcked(int s, const SentItem& it) {
    switch (it.kind) {
      case SentItem::StreamData: {
        auto st = streams.find(it.id);
        if (st == streams.end()) return;
        StreamState& x = st->second;
        x.sacked.Add(it.offset, it.offset + it.len);
        auto [lo, hi] = x.sacked.Front();
        // The buffer is freed only from its front. With sbase at 100, acknowledging 200-299 frees
        // nothing; once 100-199 follows, all 200 bytes go.
        if (lo <= x.sbase && hi > x.sbase) {
          uint64_t drop = std::min<uint64_t>(hi - x.sbase, x.sbuf.size());
          x.sbuf.popFront(drop);
          x.sbase += drop;
          bump();
        }
        if (it.fin) x.finAcked = true;
        if (x.sendDone()) maybeRemove(x.id);
        return;
      }
      case SentItem::ResetStream: {
        auto st = streams.find(it.id);
        if (st != streams.end()) {
          st->second.resetAcked = true;
          maybeRemove(it.id);
        }
        return;
      }
      case SentItem::Ack: {
        Space& sp = spaces[s];
        // The peer knows of everything up to this ACK's largest: older ranges need not be repeated.
        if (it.offset > 64) sp.ignoreBelow = std::max(sp.ignoreBelow, std::min<uint64_t>(it.offset - 64, it.len));
        sp.received.RemoveBelow(sp.ignoreBelow);
        return;
      }
      default: return;
    }
  }

  // Marks the lost content as pending again, unless it has become pointless since: the stream is
  // gone or reset, or its data was acknowledged by another packet.
  void onItemLost(int s, const SentItem& it) {
    switch (it.kind) {
      case SentItem::Crypto: spaces[s].cout.lost.Add(it.offset, it.offset + it.len); return;
      case SentItem::StreamData: {
        auto st = streams.find(it.id);
        if (st == streams.end() || st->second.resetQueued || st->second.resetSent) return;
        StreamState& x = st->second;
        // Bytes below sbase were acknowledged and are no longer in the buffer, so they could not
        // be sent again.
        uint64_t lo = std::max(it.offset, x.sbase);
        uint64_t hi = it.offset + it.len;
        // Only the bytes not acknowledged since.
        while (lo < hi) {
          auto [gl, gh] = x.sacked.FirstGap(lo, hi);
          if (gl >= gh) break;
          x.slost.Add(gl, gh);
          lo = gh;
        }
        if (it.fin && !x.finAcked) x.finLost = true;
        return;
      }
      case SentItem::ResetStream: {
        auto st = streams.find(it.id);
        // Moves from sent back to queued, which keeps the stream in the map until the frame goes
        // out anew.
        if (st != streams.end() && !st->second.resetAcked) st->second.resetQueued = true, st->second.resetSent = false;
        return;
      }
      case SentItem::StopSending: {
        auto st = streams.find(it.id);
        // With the final size known there is nothing left for the peer to stop.
        if (st != streams.end() && !st->second.finalSize) st->second.stopQueued = true, st->second.stopSent = false;
        return;
      }
      case SentItem::MaxData: sendMaxData = true; return;
      case SentItem::MaxStreamData: {
        auto st = streams.find(it.id);
        if (st != streams.end() && !st->second.finalSize) st->second.sendMaxStreamData = true;
        return;
      }
      case SentItem::MaxStreamsBidi: sendMaxStreams[0] = true; return;
      case SentItem::MaxStreamsUni: sendMaxStreams[1] = true; return;
      case SentItem::HandshakeDone: handshakeDonePending = true; return;
      case SentItem::RetireCID: retirePending.push_back(it.id); return;
      case SentItem::NewToken: newTokenPending = true; return;
      case SentItem::NewCID: newCIDPending.push_back(it.id); return;
      case SentItem::PathChallenge:
        // Only if the answer has not arrived in the meantime.
        if (challenge) challengePending = true;
        return;
      case SentItem::Ack: return;
    }
  }

  void resetStream(StreamState& st, uint64_t code) {
    st.resetQueued = true;
    st.resetCode = code;
    // The peer is told how far the stream was sent, and connSent has counted exactly that many
    // bytes for it.
    st.finalSizeSent = st.sent;
    st.slost.Clear();
    st.sbuf.clear();
    // Buffered data is dropped, so base and end both move to the sent offset and the stream shows
    // nothing left to write.
    st.sbase = st.sent;
    bump();
  }

  // Erases a stream once the application released it, both directions are done and no frame is
  // waiting. References to it are invalid afterwards, so callers must not touch the state again
  // without a new lookup.
  void maybeRemove(uint64_t id) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    StreamState& s = it->second;
    // The application's handle keeps the state (a read after the end still gives the end).
    if (!s.released || !s.sendDone() || !s.recvDone()) return;
    // A queued RESET_STREAM or STOP_SENDING reads its code from this entry, so it has to go out
    // first.
    if (s.resetQueued || s.stopQueued) return;
    bool local = isClientStream(id) == (c.role_ == Role::Client);
    if (!local) {
      int t = isBidi(id) ? 0 : 1;
      ++remoteClosed[t];
      // Keep the peer's credit at the configured number of open streams, within the 2^60 streams a
      // connection can have (RFC 9000 §4.6).
      constexpr uint64_t kStreamLimit = uint64_t{1} << 60;
      const uint64_t open = t == 0 ? c.cfg_.maxIncomingStreams : c.cfg_.maxIncomingUniStreams;
      // With 100 streams allowed at once and 3 closed the limit becomes 103. Comparing by
      // subtraction keeps the sum from overflowing.
      const uint64_t want = open >= kStreamLimit - remoteClosed[t] ? kStreamLimit : remoteClosed[t] + open;
      if (want > localMaxStreams[t]) {
        localMaxStreams[t] = want;
        sendMaxStreams[t] = true;
      }
    }
    streams.erase(it);
    bump();
  }

  // ---- sending ----
  struct Building {
    int space;
    bool early = false;  // a 0-RTT packet
    Bytes payload;
    uint64_t pn;
    size_t pnLen;
    size_t ackLen = 0;  // bytes of the ACK frame at the payload's start
    SentPacket rec;
  };

  // Client: packets of the application space go out in 0-RTT until the handshake completes.
  bool sendingEarly() const {
    return c.role_ == Role::Client && !c.handshakeComplete_ && earlyWrite && client->CanWriteEarly() &&
           c.state_ == State::Open;
  }

  // Whether a packet at this level is worth building. ACKs and probes may go even when the window
  // or pacer says no (ccOk false); everything else waits.
  bool spaceHasWork(int s, Time now, bool ccOk) const {
    const Space& sp = spaces[s];
    if (s == kApp && sendingEarly()) return ccOk && appHasWork();
    if (!sp.write || sp.discarded) return false;
    // While closing, the close frame is the only thing sent.
    if (c.state_ == State::Closing) return closeFramePending;
    if (sp.ackNeeded || (sp.ackAlarm != Time{} && now >= sp.ackAlarm)) return true;
    if (sp.probes > 0) return true;
    if (!ccOk) return false;
    if (!sp.cout.lost.Empty() || sp.cout.sent < sp.cout.data.size()) return true;
    if (s == kApp && c.handshakeComplete_) return appHasWork();
    return false;
  }

  bool appHasWork() const {
    if (handshakeDonePending || newTokenPending || sendMaxData || !retirePending.empty() || !pathResponses.empty() ||
        challengePending || !newCIDPending.empty())
      return true;
    if (sendMaxStreams[0] || sendMaxStreams[1] || streamsBlockedPending[0] || streamsBlockedPending[1]) return true;
    if (!dgramOut.empty()) return true;
    for (auto& [id, st] : streams) {
      if (st.resetQueued || st.stopQueued || st.sendMaxStreamData) return true;
      // Data counts only if it can go: new bytes need stream and connection credit, while lost
      // bytes were charged before and a bare FIN costs nothing.
      if (st.hasSendable() && (st.sent < st.sendMax || !st.slost.Empty() || st.sent >= st.writeEnd()) &&
          (connSent < peerMaxData || !st.slost.Empty() || st.sent >= st.writeEnd()))
        return true;
    }
    return false;
  }

  // Reports the newest 32 ranges at most and clears the ACK triggers. The smallest number reported
  // is remembered, so that when this ACK is itself acknowledged, older numbers can be forgotten.
  void ackFrame(int s, Bytes& out, SentPacket& rec, Time now) {
    Space& sp = spaces[s];
    if (sp.received.Empty()) return;
    AckFrame a;
    const auto& r = sp.received.Ranges();
    // The set holds half-open ranges and the frame inclusive ones: [5, 8) goes out as 5 to 7.
    for (auto it = r.rbegin(); it != r.rend() && a.ranges.size() < 32; ++it) a.ranges.emplace_back(it->first, it->second - 1);
    if (s == kApp) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - sp.largestRecvTime).count();
      // Time since the newest packet arrived, in units of 2^exponent microseconds: 800 at exponent
      // 3 is sent as 100.
      a.delay = uint64_t(std::max<int64_t>(0, us)) >> localParams.ackDelayExponent;
    }
    if (sp.ecnSeen) a.ecn = std::array<uint64_t, 3>{sp.ecnRecv[0], sp.ecnRecv[1], sp.ecnRecv[2]};
    AppendFrame(out, a);
    rec.items.push_back({SentItem::Ack, false, 0, a.Largest(), a.ranges.back().first});
    sp.ackNeeded = false;
    sp.unackedEliciting = 0;
    sp.ackAlarm = Time{};
  }

  // Frames of one packet at space s into b.payload, within room bytes.
  void fill(int s, Building& b, size_t room, Time now, bool ccOk) {
    Space& sp = spaces[s];
    Bytes& out = b.payload;
    SentPacket& rec = b.rec;
    if (c.state_ == State::Closing) {
      ConnectionCloseFrame f;
      bool app = closeErr.application && s == kApp;
      f.application = app;
      // An application's code and reason must not appear before 1-RTT protection, so at the lower
      // levels a general code with an empty reason stands in for them.
      f.code = closeErr.application && !app ? code::kApplicationError : closeErr.code;
      f.frameType = closeErr.frameType;
      std::string reason = (closeErr.application && !app) ? std::string() : closeErr.reason;
      if (reason.size() > room / 2) reason.resize(room / 2);
      f.reason = View(reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
      AppendFrame(out, f);
      return;
    }
    if (sp.ackNeeded || (sp.ackAlarm != Time{} && now >= sp.ackAlarm) || (!sp.received.Empty() && ccOk)) {
      // An ACK that is not due yet still rides along when other data may go, which saves a packet
      // of its own later.
      if (sp.ackNeeded || (sp.ackAlarm != Time{} && now >= sp.ackAlarm) || sp.unackedEliciting > 0) {
        ackFrame(s, out, rec, now);
        b.ackLen = out.size();
      }
    }
    auto left = [&]() -> size_t { return out.size() >= room ? 0 : room - out.size(); };
    // Without window or probe the packet ends with its ACK.
    if (!ccOk && sp.probes == 0) return;
    // CRYPTO: lost ranges first, then new bytes.
    auto crypto = [&](uint64_t o, uint64_t end) -> uint64_t {
      size_t over = CryptoFrameOverhead(o, end - o);
      if (left() <= over + 1) return o;
      uint64_t n = std::min<uint64_t>(end - o, left() - over);
      const auto* d = reinterpret_cast<const uint8_t*>(sp.cout.data.data());
      AppendFrame(out, CryptoFrame{o, View(d + o, n)});
      rec.items.push_back({SentItem::Crypto, false, 0, o, n});
      return o + n;
    };
    while (!sp.cout.lost.Empty() && left() > 8) {
      auto [lo, hi] = sp.cout.lost.Front();
      uint64_t done = crypto(lo, hi);
      if (done == lo) break;
      sp.cout.lost.PopFront(done);
    }
    while (sp.cout.sent < sp.cout.data.size() && left() > 8) {
      uint64_t done = crypto(sp.cout.sent, sp.cout.data.size());
      if (done == sp.cout.sent) break;
      sp.cout.sent = done;
    }
    if (s == kApp && (c.handshakeComplete_ || b.early)) fillApp(b, room, now);
    // A probe has to draw an ACK. If no other frame found its way in, a PING does.
    if (sp.probes > 0 && !std::any_of(rec.items.begin(), rec.items.end(),
                                      [](const SentItem& i) { return i.kind != SentItem::Ack; })) {
      if (left() > 0) out.push_back(uint8_t(ft::kPing));
      rec.ackEliciting = true;
    }
  }

  void fillApp(Building& b, size_t room, Time now) {
    Bytes& out = b.payload;
    SentPacket& rec = b.rec;
    auto left = [&]() -> size_t { return out.size() >= room ? 0 : room - out.size(); };
    if (handshakeDonePending && left() > 1) {
      AppendFrame(out, HandshakeDoneFrame{});
      rec.items.push_back({SentItem::HandshakeDone});
      handshakeDonePending = false;
    }
    if (newTokenPending && left() > newToken.size() + 4) {
      AppendFrame(out, NewTokenFrame{newToken});
      rec.items.push_back({SentItem::NewToken});
      newTokenPending = false;
    }
    // Answers are not recorded for repetition: if one is lost, the peer sends a new challenge.
    while (!pathResponses.empty() && left() > 9) {
      AppendFrame(out, PathResponseFrame{pathResponses.front()});
      pathResponses.pop_front();
    }
    if (challengePending && challenge && left() > 9) {
      AppendFrame(out, PathChallengeFrame{*challenge});
      rec.items.push_back({SentItem::PathChallenge});
      challengePending = false;
    }
    while (!newCIDPending.empty() && left() > 30) {
      uint64_t seq = newCIDPending.front();
      newCIDPending.pop_front();
      auto it = localCIDs.find(seq);
      // The ID may have been retired while its announcement waited, or was waiting again after a
      // loss.
      if (it == localCIDs.end()) continue;
      AppendFrame(out, NewConnectionIDFrame{seq, 0, it->second.cid, it->second.token});
      rec.items.push_back({SentItem::NewCID, false, seq});
    }
    if (sendMaxData && left() > 9) {
      // Takes the limit as it is now, so a repeated frame carries the latest value.
      AppendFrame(out, MaxDataFrame{connRecvMax});
      rec.items.push_back({SentItem::MaxData});
      sendMaxData = false;
    }
    for (int t = 0; t < 2; ++t) {
      if (sendMaxStreams[t] && left() > 9) {
        AppendFrame(out, MaxStreamsFrame{t == 0, localMaxStreams[t]});
        rec.items.push_back({t == 0 ? SentItem::MaxStreamsBidi : SentItem::MaxStreamsUni});
        sendMaxStreams[t] = false;
      }
      if (streamsBlockedPending[t] && left() > 9) {
        AppendFrame(out, StreamsBlockedFrame{t == 0, peerMaxStreams[t]});
        streamsBlockedPending[t] = false;
      }
    }
    while (!retirePending.empty() && left() > 9) {
      AppendFrame(out, RetireConnectionIDFrame{retirePending.front()});
      rec.items.push_back({SentItem::RetireCID, false, retirePending.front()});
      retirePending.pop_front();
    }
    // Removal waits until the loop is over, because erasing a stream would invalidate the iterator
    // in use.
    std::vector<uint64_t> settled;
    for (auto& [id, st] : streams) {
      if (left() < 30) break;
      if (st.resetQueued || st.stopQueued) settled.push_back(id);
      if (st.resetQueued) {
        AppendFrame(out, ResetStreamFrame{id, st.resetCode, st.finalSizeSent});
        rec.items.push_back({SentItem::ResetStream, false, id});
        st.resetQueued = false;
        st.resetSent = true;
      }
      if (st.stopQueued) {
        AppendFrame(out, StopSendingFrame{id, st.stopSendCode});
        rec.items.push_back({SentItem::StopSending, false, id});
        st.stopQueued = false;
        st.stopSent = true;
      }
      if (st.sendMaxStreamData) {
        AppendFrame(out, MaxStreamDataFrame{id, st.rmax});
        rec.items.push_back({SentItem::MaxStreamData, false, id});
        st.sendMaxStreamData = false;
      }
    }
    for (uint64_t id : settled) maybeRemove(id);
    // Datagrams that fit; one too large for an empty packet is dropped (its size was checked when queued, so
    // only a shrunken packet gets here).
    while (!dgramOut.empty()) {
      size_t need = 1 + VarintLen(dgramOut.front().size()) + dgramOut.front().size();
      if (need > left()) break;
      AppendFrame(out, DatagramFrame{dgramOut.front()});
      dgramOut.pop_front();
      rec.ackEliciting = true;
      bump();
    }
    // StreamState data, round robin from the stream after the last one served.
    if (streams.empty()) return;
    // lower_bound finds the next stream even if the one at the cursor is gone. The visited count
    // ends the round after each stream had one turn.
    auto it = streams.lower_bound(rrCursor);
    for (size_t visited = 0; visited < streams.size() && left() > 24; ++visited, ++it) {
      if (it == streams.end()) it = streams.begin();
      StreamState& st = it->second;
      if (!st.hasSendable()) continue;
      bool wrote = streamFrames(st, b, room);
      if (wrote) rrCursor = st.id + 1;
    }
    (void)now;
  }

  // Writes a stream's lost ranges first, then new bytes within credit. Every frame is noted with
  // its range and FIN, so that a loss can be mapped back to the buffer.
  bool streamFrames(StreamState& st, Building& b, size_t room) {
    Bytes& out = b.payload;
    auto left = [&]() -> size_t { return out.size() >= room ? 0 : room - out.size(); };
    bool wrote = false;
    auto emit = [&](uint64_t o, uint64_t n, bool fin) {
      StreamFrame f;
      f.id = st.id;
      f.offset = o;
      f.fin = fin;
      f.data = View(st.sbuf.at(o - st.sbase), n);
      AppendFrame(out, f);
      b.rec.items.push_back({SentItem::StreamData, fin, st.id, o, n});
      wrote = true;
    };
    while (!st.slost.Empty() && left() > 24) {
      auto [lo, hi] = st.slost.Front();
      // Part of the range was acknowledged after it was declared lost; those bytes have left the
      // buffer.
      if (lo < st.sbase) {
        st.slost.PopFront(st.sbase);
        continue;
      }
      size_t over = StreamFrameOverhead(st.id, lo, hi - lo);
      uint64_t n = std::min<uint64_t>(hi - lo, left() - over);
      // The FIN goes along again if this piece reaches the very end of a finished stream.
      bool fin = st.finQueued && lo + n == st.writeEnd() && st.sent == st.writeEnd();
      emit(lo, n, fin);
      if (fin) st.finLost = false;
      st.slost.PopFront(lo + n);
    }
    // New bytes within the stream's and the connection's credit.
    while (left() > 24) {
      uint64_t avail = st.writeEnd() - st.sent;
      // The smaller of both credits: with 500 left on the stream and 200 on the connection, 200
      // bytes may go.
      uint64_t credit = std::min(st.sendMax > st.sent ? st.sendMax - st.sent : 0,
                                 peerMaxData > connSent ? peerMaxData - connSent : 0);
      uint64_t n = std::min(avail, credit);
      bool finNow = st.finQueued && (!st.finSent || st.finLost) && st.sent + n == st.writeEnd();
      if (n == 0 && !finNow) {
        // Tells the peer that the connection limit holds us back, once per limit; a raised limit
        // resets the flag.
        if (avail > 0 && credit == 0 && peerMaxData <= connSent && !dataBlockedSent) {
          AppendFrame(out, DataBlockedFrame{peerMaxData});
          dataBlockedSent = true;
        }
        break;
      }
      size_t over = StreamFrameOverhead(st.id, st.sent, n);
      // Cutting to the room left may move the end of the frame away from the end of the stream, so
      // the FIN is decided again below.
      n = std::min<uint64_t>(n, left() - over);
      finNow = st.finQueued && st.sent + n == st.writeEnd();
      emit(st.sent, n, finNow);
      st.sent += n;
      // Only new bytes are charged to the connection; repeated ones were counted the first time.
      connSent += n;
      if (finNow) st.finSent = true, st.finLost = false;
      if (n == 0) break;
    }
    if (wrote) bump();
    return wrote;
  }

  size_t send(std::span<uint8_t> buf, Time now, uint64_t* path, ECN* mark) {
    now_ = now;
    if (path) *path = curPath;
    if (mark) *mark = ECN::NotECT;
    // Marking needs a caller who passed a place to report it. In the Unknown state marks pause
    // until an ACK has confirmed them.
    sealingEct0 = mark && (ecn == EcnState::Testing || ecn == EcnState::Capable);
    size_t n = build(buf, now);
    if (n > 0 && sealingEct0) {
      *mark = ECN::ECT0;
      ++c.stats_.ecnMarked;
      if (ecn == EcnState::Testing && ++ecnTestSent >= kEcnTestPackets) ecn = EcnState::Unknown;
    }
    return n;
  }

  // Assembles one datagram, possibly from packets of several levels. All of them are filled before
  // any is sealed, since padding can only be added once the total is known. Returns 0 when nothing
  // is due or allowed.
  size_t build(std::span<uint8_t> buf, Time now) {
    if (c.state_ == State::Closed || c.state_ == State::Draining) return 0;
    if (c.state_ == State::Closing && !closeFramePending) return 0;
    size_t limit = std::min(buf.size(), maxPacket());
    if (c.role_ == Role::Server && !addressValidated) {
      // With 1200 bytes received and 3000 sent, 600 remain. Below 64 it is not worth building a
      // packet, so the server waits for more to arrive.
      uint64_t budget = 3 * recvBytes > sentBytes ? 3 * recvBytes - sentBytes : 0;
      limit = std::min<size_t>(limit, budget);
      if (limit < 64) return 0;
    }
    if (!pathValidated) {
      uint64_t budget = 3 * pathRecv > pathSent ? 3 * pathRecv - pathSent : 0;
      limit = std::min<size_t>(limit, budget);
      if (limit < 64) return 0;
    }
    // Before a packet is built, because the phase decides its header bit and key.
    if (c.state_ == State::Open) maybeUpdateKeys(now);
    bool ccOk = c.cc_->CanSend(int64_t(c.bytesInFlight_));
    if (ccOk) {
      Time t = c.cc_->TimeUntilSend(int64_t(c.bytesInFlight_));
      // The pacer gets the last word only when its time lies ahead and its budget does not cover a
      // datagram even now.
      if (t != Time{} && t > now && !c.cc_->HasPacingBudget(now)) ccOk = false;
    }
    if (ccOk && c.state_ == State::Open) {
      size_t probe = mtuProbeDue();
      // A probe takes a datagram to itself, and it may exceed the packet limit above because
      // testing a larger size is its purpose.
      if (probe > 0 && probe <= buf.size()) return sealMtuProbe(buf, probe, now);
    }
    std::vector<Building> pkts;
    size_t used = 0;
    bool hasInitial = false, initialEliciting = false;
    for (int s = kInitial; s <= kApp; ++s) {
      if (!spaceHasWork(s, now, ccOk)) continue;
      bool early = s == kApp && sendingEarly();
      if (s == kApp && !c.handshakeComplete_ && c.state_ != State::Closing && !early) continue;
      Space& sp = spaces[s];
      // Header size with the longest packet number. Long form: first byte, version, both IDs with
      // their length bytes, a two-byte length and the number, plus the token in an Initial.
      size_t hdr = s == kApp && !early ? 1 + c.dcid_.len + 4
                             : 1 + 4 + 1 + c.dcid_.len + 1 + c.scid_.len + 2 + 4 +
                                   (s == kInitial ? VarintLen(token.size()) + token.size() : 0);
      // Levels still to come wait for the next datagram rather than being squeezed in with hardly
      // any room for frames.
      if (used + hdr + kAEADTagLen + 8 > limit) break;
      Building b;
      b.space = s;
      b.early = early;
      b.pn = sp.nextPn;
      // Short headers use as few number bytes as the distance to the last acknowledged packet
      // allows. The number itself is used up only in seal.
      b.pnLen = PacketNumberLength(b.pn, sp.largestAcked);
      if (s != kApp || early) b.pnLen = 4;  // room reserved above; long headers take the full four
      size_t room = limit - used - hdr - kAEADTagLen;
      fill(s, b, room, now, ccOk);
      if (b.payload.empty()) continue;
      for (auto& it : b.rec.items)
        if (it.kind != SentItem::Ack) b.rec.ackEliciting = true;
      if (!b.payload.empty() && b.payload[0] == ft::kPing) b.rec.ackEliciting = true;
      // Each probe is spent on one ack-eliciting packet.
      if (b.rec.ackEliciting && sp.probes > 0) --sp.probes;
      used += hdr + b.payload.size() + kAEADTagLen;
      if (s == kInitial) hasInitial = true, initialEliciting |= b.rec.ackEliciting;
      pkts.push_back(std::move(b));
    }
    if (pkts.empty()) return 0;
    // Datagrams with Initials from a client, and with ack-eliciting Initials from a server, are at least 1200.
    size_t target = 0;
    if (hasInitial && (c.role_ == Role::Client || initialEliciting)) target = std::min<size_t>(limit, 1200);
    // Zero bytes are PADDING frames. They go into the last packet, so they are covered by its
    // encryption. The sending limits above still apply, so the target may be less than 1200.
    if (target > used) pkts.back().payload.resize(pkts.back().payload.size() + (target - used), 0);
    size_t off = 0;
    for (auto& b : pkts) {
      // Packet number plus payload must give the sample its four bytes.
      if (b.pnLen + b.payload.size() < 4) b.payload.resize(4 - b.pnLen, 0);
      // Sealing runs in order of levels; a client's first Handshake packet drops the Initial keys,
      // which by then have sealed their packet.
      off += seal(b, buf.subspan(off), now);
    }
    if (c.state_ == State::Closing) {
      closeFramePending = false;
      // After an abandon the single close frame is enough, so the closing period is skipped.
      if (abandoned) closeNow();
    }
    if (c.role_ == Role::Server && !addressValidated) sentBytes += off;
    if (!pathValidated) pathSent += off;
    c.stats_.bytesSent += off;
    return off;
  }

  // A PING padded to size: acknowledged, the path carries datagrams of that size.
  size_t sealMtuProbe(std::span<uint8_t> buf, size_t size, Time now) {
    Space& sp = spaces[kApp];
    Building b;
    b.space = kApp;
    b.pn = sp.nextPn;
    b.pnLen = PacketNumberLength(b.pn, sp.largestAcked);
    size_t hdr = 1 + c.dcid_.len + b.pnLen;
    // Sized so that header, payload and tag add up to exactly the probed size; the zeros after the
    // PING are padding.
    b.payload.assign(size - hdr - kAEADTagLen, 0);
    b.payload[0] = uint8_t(ft::kPing);
    b.rec.ackEliciting = true;
    b.rec.mtuProbe = true;
    mtuProbePn = b.pn;
    mtuProbeSize = size;
    ++c.stats_.mtuProbesSent;
    size_t n = seal(b, buf, now);
    c.stats_.bytesSent += n;
    return n;
  }

  // Writes the header, copies the payload behind it and encrypts in place, then enters the packet
  // in the books: number, key use, bytes in flight and the record for ACK or loss. Out must have
  // room for the header, payload and tag.
  size_t seal(Building& b, std::span<uint8_t> out, Time now) {
    Space& sp = spaces[b.space];
    uint8_t* p = out.data();
    size_t o = 0;
    if (b.space == kApp && !b.early) {
      p[o++] = uint8_t(0x40 | (keyPhase ? 0x04 : 0) | (b.pnLen - 1));
      std::memcpy(p + o, c.dcid_.b.data(), c.dcid_.len);
      o += c.dcid_.len;
    } else {
      // The long header type: 0 for Initial, 1 for 0-RTT, 2 for Handshake.
      uint8_t type = b.space == kInitial ? 0 : b.early ? 1 : 2;
      p[o++] = uint8_t(0xc0 | type << 4 | (b.pnLen - 1));
      p[o++] = 0, p[o++] = 0, p[o++] = 0, p[o++] = 1;
      p[o++] = c.dcid_.len;
      std::memcpy(p + o, c.dcid_.b.data(), c.dcid_.len);
      o += c.dcid_.len;
      p[o++] = c.scid_.len;
      std::memcpy(p + o, c.scid_.b.data(), c.scid_.len);
      o += c.scid_.len;
      if (b.space == kInitial) {
        Bytes tl;
        AppendVarint(tl, token.size());
        std::memcpy(p + o, tl.data(), tl.size());
        o += tl.size();
        if (!token.empty()) std::memcpy(p + o, token.data(), token.size());
        o += token.size();
      }
      // Counts packet number, payload and tag, as a two-byte varint marked by 0x40: 1180 is
      // written as 44 9c. The form ends at 16383.
      uint64_t len = b.pnLen + b.payload.size() + kAEADTagLen;
      p[o++] = uint8_t(0x40 | (len >> 8));
      p[o++] = uint8_t(len);
    }
    size_t pnOffset = o;
    // The low pnLen bytes, highest first: number 0x1234 in two bytes is 12 34.
    for (size_t i = 0; i < b.pnLen; ++i) p[o++] = uint8_t(b.pn >> (8 * (b.pnLen - 1 - i)));
    std::memcpy(p + o, b.payload.data(), b.payload.size());
    (b.early ? *earlyWrite : *sp.write).Seal(p, pnOffset, b.pnLen, b.payload.size(), b.pn);
    if (b.early) ++c.stats_.zeroRTTSent;
    else if (b.space == kApp) ++packetsUnderKey;
    size_t size = o + b.payload.size() + kAEADTagLen;
    ++sp.nextPn;
    ++c.stats_.packetsSent;
    if (sealingEct0) ++sp.ecnSent;
    b.rec.ect0 = sealingEct0;
    // Close packets are not tracked: they are neither acknowledged nor repeated by loss detection.
    if (c.state_ == State::Closing) return size;
    b.rec.sent = now;
    b.rec.size = uint32_t(size);
    // In flight: ack-eliciting packets, and packets padded beyond their ACK (RFC 9002 §2).
    b.rec.inFlight = b.rec.ackEliciting || b.payload.size() > b.ackLen;
    if (b.rec.inFlight) {
      c.cc_->OnPacketSent(now, int64_t(c.bytesInFlight_), int64_t(b.pn), int64_t(size), b.rec.ackEliciting);
      c.bytesInFlight_ += size;
      if (b.rec.ackEliciting) {
        ++sp.elicitingInFlight;
        sp.lastElicitingSent = now;
        if (lastSent < lastActivity) lastActivity = now;  // the first ack-eliciting packet after receiving
        lastSent = now;
      }
    }
    // Packets of ACK frames alone are never acknowledged by themselves: nothing to keep for them.
    if (b.rec.inFlight) sp.sent.emplace(b.pn, std::move(b.rec));
    else sp.unkept.Add(b.pn, b.pn + 1);
    // A client drops its Initial keys once it sends its first Handshake packet (RFC 9001 §4.9.1).
    if (c.role_ == Role::Client && b.space == kHandshake) discard(kInitial);
    return size;
  }

  // ---- timers ----
  Time lossOrPTO(int* which, bool* isLoss) const {
    Time best{};
    for (int s = kInitial; s <= kApp; ++s) {
      if (spaces[s].lossTime != Time{} && (best == Time{} || spaces[s].lossTime < best)) {
        best = spaces[s].lossTime;
        *which = s;
        *isLoss = true;
      }
    }
    if (best != Time{}) return best;
    *isLoss = false;
    // The server has used up its sending allowance, so a probe could not leave; the client's next
    // datagram gets things going again.
    if (c.role_ == Role::Server && !addressValidated && 3 * recvBytes <= sentBytes) return Time{};
    bool anyInFlight = false;
    for (int s = kInitial; s <= kApp; ++s) anyInFlight |= spaces[s].elicitingInFlight > 0;
    // Doubles with each timeout in a row: a base of 100 ms becomes 400 ms after two. The cap of 16
    // keeps the shift in range.
    Duration backoff = c.rtt_.PTOBase() * (1 << std::min(ptoCount, 16));
    if (!anyInFlight) {
      // A client that has not heard its handshake acknowledged keeps probing (anti-deadlock).
      if (c.role_ == Role::Client && !c.handshakeComplete_) {
        *which = spaces[kHandshake].write ? kHandshake : kInitial;
        Time base = lastSent != Time{} ? lastSent : lastActivity;
        return base + backoff;
      }
      return Time{};
    }
    for (int s = kInitial; s <= kApp; ++s) {
      const Space& sp = spaces[s];
      if (sp.elicitingInFlight <= 0 || sp.discarded) continue;
      // The peer may not have the keys to read or acknowledge 1-RTT packets until the handshake is
      // confirmed.
      if (s == kApp && !c.confirmed_) continue;
      Duration d = backoff;
      // With a base of 100 ms, an ACK delay of 25 ms and one earlier timeout this makes 200 + 50 =
      // 250 ms.
      if (s == kApp) d += std::chrono::milliseconds(c.peerParams_.maxAckDelay) * (1 << std::min(ptoCount, 16));
      Time t = sp.lastElicitingSent + d;
      if (best == Time{} || t < best) best = t, *which = s;
    }
    return best;
  }

  // The earliest moment at which onTimeout has something to do, or the zero time if closed. It has
  // to be asked again after each call that sends, receives or changes state.
  Time nextTimeout() const {
    if (c.state_ == State::Closed) return Time{};
    if (c.state_ != State::Open) return closeDeadline;
    Time t{};
    auto take = [&t](Time x) {
      if (x != Time{} && (t == Time{} || x < t)) t = x;
    };
    int which = 0;
    bool isLoss = false;
    take(lossOrPTO(&which, &isLoss));
    take(lastActivity + idleTimeout());
    for (auto& sp : spaces)
      if (!sp.discarded && sp.ackAlarm != Time{}) take(sp.ackAlarm);
    if (c.cfg_.keepAlivePeriod > Duration{} && c.handshakeComplete_)
      take(std::max(lastActivity, lastSent) + std::min(c.cfg_.keepAlivePeriod, idleTimeout() / 2));
    if (prevRead) take(prevReadUntil);
    // The pacer's next slot, when only pacing holds back data the window allows.
    Time pace = c.cc_->TimeUntilSend(int64_t(c.bytesInFlight_));
    if (pace != Time{} && pace > now_ && c.cc_->CanSend(int64_t(c.bytesInFlight_)) && appHasWorkCheap()) take(pace);
    return t;
  }

  bool appHasWorkCheap() const { return (c.handshakeComplete_ || sendingEarly()) && appHasWork(); }

  void onTimeout(Time now) {
    now_ = now;
    if (c.state_ == State::Closed) return;
    if (c.state_ != State::Open) {
      // A close asked for on an idle connection dates from its last event, so its deadline may have passed
      // before the frame went out: the frame gets one full closing period of its own.
      if (now >= closeDeadline && c.state_ == State::Closing && closeFramePending && !closeRenewed) {
        closeRenewed = true;
        closeDeadline = now + 3 * pto(false);
        return;
      }
      if (now >= closeDeadline) closeNow();
      return;
    }
    // Checked before recovery: a connection that has been silent this long ends without a close
    // frame.
    if (now >= lastActivity + idleTimeout()) {
      setClose(c.handshakeComplete_ ? CloseInfo::Kind::IdleTimeout : CloseInfo::Kind::HandshakeTimeout, false, 0, "");
      closeNow();
      return;
    }
    if (prevRead && now >= prevReadUntil) prevRead.reset();
    if (c.cfg_.keepAlivePeriod > Duration{} && c.handshakeComplete_ &&
        now >= std::max(lastActivity, lastSent) + std::min(c.cfg_.keepAlivePeriod, idleTimeout() / 2)) {
      // The probe makes the next packet carry at least a PING, even if nothing else is waiting.
      spaces[kApp].probes = std::max(spaces[kApp].probes, 1);
    }
    int which = 0;
    bool isLoss = false;
    Time t = lossOrPTO(&which, &isLoss);
    // The timer may have fired for one of the other deadlines, or early.
    if (t == Time{} || now < t) return;
    if (isLoss) {
      detectLoss(which, now, int64_t(c.bytesInFlight_), nullptr);
      bump();
      return;
    }
    ++ptoCount;
    ++c.stats_.ptoCount;
    c.cc_->OnRetransmissionTimeout(false);
    Space& sp = spaces[which];
    // Two packets may go past the congestion window, so a single further loss does not cost
    // another timeout.
    sp.probes = 2;
    // The probe carries what is oldest in flight: put the space's unacknowledged data up for sending again.
    for (auto& [pn, p] : sp.sent)
      for (auto& item : p.items)
        if (item.kind == SentItem::Crypto || (item.kind == SentItem::StreamData && &p == &sp.sent.begin()->second))
          onItemLost(which, item);
    bump();
  }
};

Connection::Connection(Role role, const Config& cfg) : role_(role), cfg_(cfg), impl_(std::make_unique<Impl>(*this)) {
  // A QUIC datagram size below 1200 is not allowed, so a smaller setting is raised before window
  // and search start are derived from it.
  cfg_.initialPacketSize = std::max<uint16_t>(cfg_.initialPacketSize, 1200);
  impl_->curSize = cfg_.initialPacketSize;
  impl_->mtuHigh = std::max<size_t>(cfg_.maxPacketSize, cfg_.initialPacketSize);
  if (cfg_.ecn) impl_->ecn = EcnState::Testing;
  // At 1200 bytes the window starts at 38,400 bytes and is capped at 24,000,000.
  cc_ = std::make_unique<NewReno>(cfg_.initialPacketSize, 32 * int64_t(cfg_.initialPacketSize),
                                  20000 * int64_t(cfg_.initialPacketSize));
  cc_->SetRTTStatsProvider(&rtt_);
}

Connection::~Connection() = default;

namespace {
// Translates the configuration into what the peer is told. The same receive window goes out for
// all three kinds of streams, matching what newStream grants.
TransportParameters localParamsOf(const Config& cfg, const ConnectionID& scid) {
  TransportParameters p;
  p.maxIdleTimeout = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(cfg.maxIdleTimeout).count());
  p.initialMaxData = cfg.initialConnectionReceiveWindow;
  p.initialMaxStreamDataBidiLocal = cfg.initialStreamReceiveWindow;
  p.initialMaxStreamDataBidiRemote = cfg.initialStreamReceiveWindow;
  p.initialMaxStreamDataUni = cfg.initialStreamReceiveWindow;
  p.initialMaxStreamsBidi = cfg.maxIncomingStreams;
  p.initialMaxStreamsUni = cfg.maxIncomingUniStreams;
  p.activeConnectionIdLimit = 4;
  p.initialScid = scid;
  // 0 tells the peer not to send datagrams; when enabled without a size, 65535 is announced.
  p.maxDatagramFrameSize = !cfg.enableDatagrams ? 0 : cfg.maxDatagramFrameSize ? cfg.maxDatagramFrameSize : 65535;
  return p;
}

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
}  // namespace

// Sets up a client and runs TLS far enough for the ClientHello to wait in the Initial CRYPTO
// stream; the first Send then delivers it. Both connection IDs are random, and the destination one
// is a placeholder until the server answers.
Result<std::unique_ptr<Connection>> Connection::Client(const Config& cfg, const ClientTLS& t, Time now) {
  std::unique_ptr<Connection> c(new Connection(Role::Client, cfg));
  Impl& m = *c->impl_;
  c->scid_ = ConnectionID::Random(8);
  c->dcid_ = ConnectionID::Random(8);
  // Kept unchanged, because the server's parameters and a Retry's tag are checked against this
  // first value.
  c->odcid_ = c->dcid_;
  m.localParams = localParamsOf(c->cfg_, c->scid_);
  m.connRecvWindow = cfg.initialConnectionReceiveWindow;
  m.connRecvMax = m.connRecvWindow;
  m.localMaxStreams[0] = cfg.maxIncomingStreams;
  m.localMaxStreams[1] = cfg.maxIncomingUniStreams;
  // Initial keys follow from the destination ID: the client reads with the server's direction and
  // writes with its own.
  m.spaces[kInitial].read = PacketKey::Initial(kVersion1, c->dcid_, false);
  m.spaces[kInitial].write = PacketKey::Initial(kVersion1, c->dcid_, true);
  std::string serverName = t.serverName;
  if (serverName.empty() && t.config) serverName = t.config->ServerName;
  m.tokenKey = serverName;
  if (cfg.tokenStore) {
    if (auto tok = cfg.tokenStore->Pop(serverName)) {
      m.token = std::move(*tok);
      c->stats_.usedToken = true;
    }
  }
  std::vector<std::string> alpn = t.alpn;
  if (alpn.empty() && t.config) alpn = t.config->NextProtos;
  auto hello = tls::BuildHello(tls::GetFingerprint(t.fingerprint.empty() ? "chrome" : t.fingerprint).first,
                               {serverName, alpn, {}});
  if (!hello) return Fail(hello.error());
  tls::ClientOptions opt;
  opt.config = t.config ? t.config : std::make_shared<ca::TLSConfig>();
  opt.serverName = serverName;
  opt.disableSNI = t.disableSNI;
  opt.quic = true;
  if (cfg.sessions) {
    if (auto stored = cfg.sessions->Take(serverName)) {
      // The ticket is used for resumption even if the remembered parameters do not permit early
      // data.
      opt.session = stored->ticket;
      ConnError err;
      auto remembered = DecodeTransportParameters(stored->parameters, true, err);
      // RFC 9001 §4.6.1: a ticket that allows early data in QUIC says 0xffffffff.
      if (cfg.early && remembered && stored->ticket && stored->ticket->maxEarlyData == 0xffffffff) {
        opt.earlyData = true;
        m.earlyOffered = true;
        m.earlyParams = true;
        // Only the limits that early sending must respect are taken over; the server's real
        // parameters replace the whole set later.
        TransportParameters& p = c->peerParams_;
        p.initialMaxData = remembered->initialMaxData;
        p.initialMaxStreamDataBidiLocal = remembered->initialMaxStreamDataBidiLocal;
        p.initialMaxStreamDataBidiRemote = remembered->initialMaxStreamDataBidiRemote;
        p.initialMaxStreamDataUni = remembered->initialMaxStreamDataUni;
        p.initialMaxStreamsBidi = remembered->initialMaxStreamsBidi;
        p.initialMaxStreamsUni = remembered->initialMaxStreamsUni;
        p.activeConnectionIdLimit = remembered->activeConnectionIdLimit;
        // RFC 9221 §3: datagrams in 0-RTT keep to the remembered frame size.
        p.maxDatagramFrameSize = remembered->maxDatagramFrameSize;
        m.peerMaxData = p.initialMaxData;
        m.peerMaxStreams[0] = p.initialMaxStreamsBidi;
        m.peerMaxStreams[1] = p.initialMaxStreamsUni;
      }
    }
    Impl* impl = &m;
    // The parameters are saved with the ticket, since a later connection needs them for its early
    // data. The raw pointer holds because the TLS core that calls this belongs to the same Impl.
    opt.onTicket = [impl](tls::SessionTicketPtr ticket) {
      const std::string& tp = impl->client->PeerTransportParameters();
      impl->c.cfg_.sessions->Put(impl->tokenKey, {std::move(ticket), Bytes(tp.begin(), tp.end())});
    };
  }
  opt.quicTransportParameters = str(EncodeTransportParameters(m.localParams));
  m.client = std::make_unique<tls::ClientCore>(std::move(opt), std::move(*hello));
  m.core = m.client.get();
  // Starting produces the ClientHello, and for early data its keys; drainCore moves both into
  // place.
  if (auto e = m.client->Start()) return Fail(e);
  m.lastActivity = now;
  m.drainCore(now);
  return c;
}

// Sets up a server from the header of a client's first Initial. The packet itself is not processed
// here, so the caller has to pass the same datagram to Receive.
Result<std::unique_ptr<Connection>> Connection::Server(const Config& cfg, tls::ServerOptions t, const Header& first,
                                                       Time now, ServerStart start) {
  // A client's made-up ID has at least 8 bytes. After a Retry the ID was chosen by the server
  // side, so any length but zero will do.
  if (first.type != PacketType::Initial || first.dcid.len < (start.retryScid ? 1 : 8))
    return Fail("quic: not a client's first Initial");
  std::unique_ptr<Connection> c(new Connection(Role::Server, cfg));
  Impl& m = *c->impl_;
  c->scid_ = ConnectionID::Random(8);
  c->dcid_ = first.scid;
  // After a Retry the first Initial seen here carries a different ID from the client's very first,
  // so the original comes in from the caller.
  c->odcid_ = start.odcid ? *start.odcid : first.dcid;
  m.clientDcid = first.dcid;
  m.initialDcid = first.scid;
  m.addressValidated = start.addressValidated;
  m.localParams = localParamsOf(c->cfg_, c->scid_);
  m.localParams.originalDcid = c->odcid_;
  m.localParams.retryScid = start.retryScid;
  std::array<uint8_t, 16> resetToken;
  // start is still needed here and just above, so it is moved into the Impl only afterwards.
  if (start.keys) resetToken = start.keys->ResetToken(c->scid_);
  else RAND_bytes(resetToken.data(), 16);
  m.localParams.statelessResetToken = resetToken;
  m.start = std::move(start);
  m.connRecvWindow = cfg.initialConnectionReceiveWindow;
  m.connRecvMax = m.connRecvWindow;
  m.localMaxStreams[0] = cfg.maxIncomingStreams;
  m.localMaxStreams[1] = cfg.maxIncomingUniStreams;
  // The keys come from the ID the client chose, with the directions swapped against the client's.
  m.spaces[kInitial].read = PacketKey::Initial(kVersion1, first.dcid, true);
  m.spaces[kInitial].write = PacketKey::Initial(kVersion1, first.dcid, false);
  t.quic = true;
  // Encoded last, after the IDs and the reset token were filled in.
  t.quicTransportParameters = str(EncodeTransportParameters(m.localParams));
  m.server = std::make_unique<tls::ServerCore>(std::move(t));
  m.core = m.server.get();
  m.lastActivity = now;
  return c;
}

void Connection::Receive(std::span<uint8_t> datagram, Time now, uint64_t path, ECN ecn) {
  impl_->receive(datagram, now, path, ecn);
}
size_t Connection::Send(std::span<uint8_t> buf, Time now, uint64_t* path, ECN* ecn) {
  return impl_->send(buf, now, path, ecn);
}
size_t Connection::MaxDatagramSize() const { return impl_->maxPacket(); }
// Hands each new ID out once; datagrams addressed to it must be routed here before the peer starts
// using it.
std::vector<ConnectionID> Connection::TakeNewLocalCIDs() { return std::exchange(impl_->cidsToRoute, {}); }
Time Connection::NextTimeout() const { return impl_->nextTimeout(); }
bool Connection::Stalled(Time now) const { return impl_->stalled(now); }
void Connection::OnTimeout(Time now) { impl_->onTimeout(now); }

// Only an open connection can be closed, so a second call or one after the peer's close does not
// change the reported cause.
void Connection::CloseWith(uint64_t code, std::string reason, bool application) {
  if (state_ != State::Open) return;
  impl_->closeErr = {code, application, 0, reason};
  impl_->setClose(application ? CloseInfo::Kind::Application : CloseInfo::Kind::Transport, false, code, reason);
  // Without any write key no close frame could be sent, so there is nothing to wait for.
  if (!impl_->spaces[kInitial].write && !impl_->spaces[kHandshake].write && !impl_->spaces[kApp].write) {
    impl_->closeNow();
    return;
  }
  impl_->enterClosing(impl_->now_);
}

// Applies frames that come without a packet as if they had arrived in the application space. No
// packet number or ACK is involved, and calls before completion of the handshake are ignored.
void Connection::ReceiveAppFrames(View frames, Time now) {
  impl_->now_ = now;
  if (state_ != State::Open || !handshakeComplete_) return;
  bool eliciting = false;
  impl_->frames(kApp, frames, now, eliciting);
}

void Connection::Abandon() {
  impl_->abandoned = true;
  // The pending close frame still gets its chance; build closes the connection right after sending
  // it.
  if (state_ == State::Closing && impl_->closeFramePending) return;
  if (state_ != State::Closed) impl_->closeNow();
}

Result<uint64_t> Connection::OpenStream(bool bidi) {
  if (state_ != State::Open) return Fail(close_.err ? close_.err : ErrTransportClose());
  int t = bidi ? 0 : 1;
  // Refused, not queued: the caller tries again later. A STREAMS_BLOCKED frame tells the peer that
  // more are wanted.
  if (impl_->nextLocal[t] >= impl_->peerMaxStreams[t]) {
    impl_->streamsBlockedPending[t] = true;
    return Fail(ErrStreamLimit());
  }
  // Counter, kind and initiator make up the ID: a client's third bidirectional stream is 2 << 2 =
  // 8, a server's second unidirectional one 1 << 2 | 2 | 1 = 7.
  uint64_t id = impl_->nextLocal[t]++ << 2 | uint64_t(t) << 1 | (role_ == Role::Server ? 1 : 0);
  impl_->newStream(id);
  ++generation_;
  return id;
}

std::optional<uint64_t> Connection::AcceptStream(bool bidi) {
  auto& q = impl_->acceptQueue[bidi ? 0 : 1];
  while (!q.empty()) {
    uint64_t id = q.front();
    q.pop_front();
    // A stream may have been removed while it waited; such IDs are skipped.
    if (impl_->streams.count(id)) return id;
  }
  return std::nullopt;
}

bool Connection::CanSendEarly() const { return impl_->sendingEarly(); }
bool Connection::TakesEarlyData() const { return impl_->earlyRead.has_value() && state_ == State::Open; }

bool Connection::StreamExists(uint64_t id) const { return impl_->streams.count(id) != 0; }

// Tells whether a read would return at once. That includes a reset, the end of the stream and a
// stream that is gone, so a waiting reader wakes to learn of it.
bool Connection::StreamReadable(uint64_t id) const {
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end()) return true;
  const StreamState& s = it->second;
  return s.recvReset || !s.rready.empty() || (s.finalSize && s.rread == *s.finalSize);
}

bool Connection::StreamWritable(uint64_t id, size_t want) const {
  if (state_ != State::Open) return true;
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end()) return true;
  const StreamState& s = it->second;
  // States in which a write fails also count as writable, so the writer finds out. Otherwise the
  // wanted space must be free, with want capped at a quarter of the buffer: for 64 KiB a request
  // for 1 MiB waits for 16 KiB.
  return !s.hasSend || s.stopped || s.finQueued || s.resetQueued || s.resetSent ||
         s.unsent() + std::clamp<uint64_t>(want, 1, std::max<uint64_t>(1, cfg_.streamSendBuffer / 4)) <=
             cfg_.streamSendBuffer;
}

// A closed connection also counts, so that a waiting accept can end.
bool Connection::Acceptable(bool bidi) const { return Closing() || !impl_->acceptQueue[bidi ? 0 : 1].empty(); }

bool Connection::CanOpen(bool bidi) const {
  int t = bidi ? 0 : 1;
  return state_ != State::Open || impl_->nextLocal[t] < impl_->peerMaxStreams[t];
}

bool Connection::DatagramWaiting() const { return !impl_->dgramIn.empty(); }

uint64_t Connection::StreamReceiveWindow(uint64_t id) const {
  auto it = impl_->streams.find(id);
  return it == impl_->streams.end() ? 0 : it->second.rwindow;
}

// Copies out bytes in order and gives the peer new credit for them. Zero bytes without fin means
// nothing is there yet; buffered data can still be read after the connection has closed.
Result<Connection::ReadResult> Connection::StreamRead(uint64_t id, std::span<uint8_t> out) {
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end()) return Fail(close_.err ? close_.err : Error("quic: stream " + std::to_string(id) + " is gone"));
  StreamState& s = it->second;
  if (s.recvReset) {
    s.finRead = true;
    // Built before maybeRemove, which may erase the stream and with it the code.
    Error e = Error::Wrap("quic: stream " + std::to_string(id) + " reset by peer with code " + hexCode(s.recvResetCode),
                          {ErrStreamReset()});
    impl_->maybeRemove(id);
    return Fail(e);
  }
  size_t n = std::min(out.size(), s.rready.size());
  if (n) std::memcpy(out.data(), s.rready.at(0), n);
  s.rready.popFront(n);
  s.rread += n;
  impl_->connRead += n;
  ReadResult r{n, false};
  // fin comes with the read that takes the last byte and is repeated on later reads while the
  // stream exists.
  if (s.finalSize && s.rread == *s.finalSize && s.rready.empty()) {
    r.fin = true;
    if (!s.finRead) {
      s.finRead = true;
      impl_->maybeRemove(id);
    }
  } else if (n == 0 && state_ != State::Open) {
    return Fail(close_.err);
  }
  if (n > 0) {
    Time now = impl_->now_;
    Duration srtt = rtt_.SmoothedRTT();
    // maybeRemove may have erased the stream, so s can no longer be relied on and the entry is
    // looked up anew.
    auto* sp = impl_->streams.count(id) ? &impl_->streams[id] : nullptr;
    // Auto-tuned windows: a window used up within two round trips doubles (up to its cap).
    if (sp && !sp->finalSize && sp->rmax - sp->rread < sp->rwindow * 3 / 4) {
      if (sp->rwindowTime != Time{} && now - sp->rwindowTime < 2 * srtt)
        sp->rwindow = std::min(sp->rwindow * 2, cfg_.maxStreamReceiveWindow);
      sp->rwindowTime = now;
      sp->rmax = sp->rread + sp->rwindow;
      sp->sendMaxStreamData = true;
      // Keeps the connection window at 3/2 of a grown stream window, within its cap, so one fast
      // stream is not held back by the shared limit.
      if (impl_->connRecvWindow < sp->rwindow * 3 / 2)
        impl_->connRecvWindow = std::min(sp->rwindow * 3 / 2, cfg_.maxConnectionReceiveWindow);
    }
    auto& m = *impl_;
    // The same rule for the connection as a whole, measured by the bytes read from all streams.
    if (m.connRecvMax - m.connRead < m.connRecvWindow * 3 / 4) {
      if (m.connWindowTime != Time{} && now - m.connWindowTime < 2 * srtt)
        m.connRecvWindow = std::min(m.connRecvWindow * 2, cfg_.maxConnectionReceiveWindow);
      m.connWindowTime = now;
      m.connRecvMax = m.connRead + m.connRecvWindow;
      m.sendMaxData = true;
    }
    ++generation_;
  }
  return r;
}

// Takes as much as the send buffer has room for and returns that amount, which may be 0; the
// caller keeps the rest and waits until the stream is writable.
Result<size_t> Connection::StreamWrite(uint64_t id, View data) {
  if (state_ != State::Open) return Fail(close_.err);
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end() || !it->second.hasSend) return Fail("quic: no send side on stream " + std::to_string(id));
  StreamState& s = it->second;
  if (s.stopped)
    return Fail(Error::Wrap("quic: stream " + std::to_string(id) + " stopped by peer with code " + hexCode(s.stopCode),
                            {ErrStreamStopped()}));
  if (s.finQueued || s.resetQueued || s.resetSent) return Fail("quic: write on a closed stream");
  // Bytes sent but not acknowledged do not count against the buffer, though they still take up
  // memory until the ACK.
  size_t room = s.unsent() >= cfg_.streamSendBuffer ? 0 : size_t(cfg_.streamSendBuffer - s.unsent());
  size_t n = std::min(room, data.size());
  s.sbuf.append(data.first(n));
  if (n) ++generation_;
  return n;
}

// Marks the end after everything written so far; the FIN travels with the last data or alone.
// Calling it again or after a reset is no error.
Error Connection::StreamFinish(uint64_t id) {
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end() || !it->second.hasSend) return Error("quic: no send side on stream " + std::to_string(id));
  StreamState& s = it->second;
  if (s.resetQueued || s.resetSent) return {};
  s.finQueued = true;
  ++generation_;
  return {};
}

void Connection::StreamReset(uint64_t id, uint64_t code) {
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end() || !it->second.hasSend) return;
  StreamState& s = it->second;
  // Once the FIN is acknowledged the peer has the end of the stream, so a reset would say nothing.
  if (s.finAcked || s.resetQueued || s.resetSent) return;
  impl_->resetStream(s, code);
}

// Gives up the receive side: what is buffered is dropped, and later data is discarded when it
// arrives.
void Connection::StreamStopSending(uint64_t id, uint64_t code) {
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end() || !it->second.hasRecv) return;
  StreamState& s = it->second;
  if (s.finRead || s.recvReset || s.stopSent || s.stopQueued) return;
  if (s.finalSize && s.rread + s.rready.size() == *s.finalSize) return;  // all arrived: nothing to stop
  s.stopQueued = true;
  s.stopSendCode = code;
  s.rready.clear();
  s.rpending.clear();
  ++generation_;
}

// Ends the application's interest in a stream: open sending is finished with a FIN, unread
// receiving is stopped, and the entry goes once both are settled. The caller must not use the ID
// afterwards.
void Connection::StreamRelease(uint64_t id) {
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end()) return;
  StreamState& s = it->second;
  s.released = true;
  if (s.hasSend && !s.finQueued && !s.resetQueued && !s.resetSent) s.finQueued = true;
  if (s.hasRecv && !s.finRead && !s.recvReset) {
    // Everything has arrived, so the peer has nothing to stop and the unread rest simply goes with
    // the entry.
    if (s.finalSize && s.rread + s.rready.size() == *s.finalSize) s.finRead = true;
    else StreamStopSending(id, 0);
  }
  impl_->maybeRemove(id);
  ++generation_;
}

// The largest payload that fits one packet and the peer's limit, or 0 while that is unknown or
// datagrams are off. It can grow as the path search finds larger sizes.
size_t Connection::MaxDatagramPayload() const {
  if ((!impl_->peerParamsSet && !impl_->earlyParams) || peerParams_.maxDatagramFrameSize == 0) return 0;
  size_t packet = impl_->maxPacket();
  // First byte, ID, the longest packet number, the tag, and the frame's type and two-byte length.
  // With an 8-byte ID and a 16-byte tag that is 32, so a 1200-byte packet holds 1168.
  size_t overhead = 1 + dcid_.len + 4 + kAEADTagLen + 1 + 2;
  size_t m = packet > overhead ? packet - overhead : 0;
  // The peer's limit covers the whole frame, so type and length come off it as well.
  return std::min<size_t>(m, peerParams_.maxDatagramFrameSize > 3 ? peerParams_.maxDatagramFrameSize - 3 : 0);
}

Error Connection::SendDatagram(View data) {
  if (state_ != State::Open) return close_.err;
  // Before the peer's parameters arrive its refusal cannot be known; the size check below then
  // rejects any payload unless remembered limits allow it.
  if (!cfg_.enableDatagrams || (impl_->peerParamsSet && peerParams_.maxDatagramFrameSize == 0))
    return Error::Wrap("quic: datagram support disabled" +
                           std::string(cfg_.enableDatagrams ? " by the peer" : " on this connection"),
                       {ErrDatagramsDisabled()});
  size_t max = MaxDatagramPayload();
  if (data.size() > max)
    return Error::Wrap("quic: DATAGRAM frame too large (" + std::to_string(data.size()) + " bytes, maximum " +
                           std::to_string(max) + ")",
                       {ErrDatagramTooLarge()});
  if (impl_->dgramOut.size() >= 128) impl_->dgramOut.pop_front();  // unreliable: the oldest gives way
  impl_->dgramOut.emplace_back(data.begin(), data.end());
  ++generation_;
  return {};
}

std::optional<Bytes> Connection::ReceiveDatagram() {
  if (impl_->dgramIn.empty()) return std::nullopt;
  Bytes b = std::move(impl_->dgramIn.front());
  impl_->dgramIn.pop_front();
  return b;
}

void Connection::SetCongestionController(CongestionControlPtr cc) {
  if (!cc) return;
  // The new controller gets its RTT source before it can be asked for a pace. It starts with its
  // own window, and the bytes in flight stay counted in the connection.
  cc->SetRTTStatsProvider(&rtt_);
  cc_ = std::move(cc);
}

Result<std::string> Connection::ExportKeyingMaterial(std::string_view label, std::string_view context,
                                                     size_t len) const {
  // Both sides derive the same value only from the finished handshake's secrets, so earlier calls
  // are refused.
  if (!handshakeComplete_) return Fail("quic: handshake not complete");
  if (impl_->client) return impl_->client->ExportKeyingMaterial(label, context, len);
  return impl_->server->ExportKeyingMaterial(label, context, len);
}

std::string Connection::NegotiatedALPN() const {
  if (impl_->client) return impl_->client->State().alpn;
  return impl_->server->State().alpn;
}

ca::ConnectionState Connection::ConnState() const {
  if (impl_->client) return impl_->client->ConnState();
  // On a server just the negotiated protocol is filled in; the other fields keep their defaults.
  ca::ConnectionState s;
  s.NegotiatedProtocol = impl_->server->State().alpn;
  return s;
}

}  // namespace korvel::quic
