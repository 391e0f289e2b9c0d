// The Sudoku connection assembly, the server's table probe, the client and server handshakes and the early
// handshake that fits the key exchange into two payloads.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvel/common/net/bufio.h"
#include "korvel/common/net/conn.h"
#include "korvel/transport/sudoku/crypto/record.h"
#include "korvel/transport/sudoku/obfs/httpmask/auth.h"
#include "korvel/transport/sudoku/obfs/sudoku/conn.h"
#include "korvel/transport/sudoku/protocol.h"

namespace korvel::sudoku {

// ---- connections ----

// A connection that can hand back every byte taken from its peer so far, in order.
class recordingSource {
 public:
  virtual ~recordingSource() = default;
  virtual Bytes GetBufferedAndRecorded() = 0;
};

// Forwards everything but the stream to the carrier.
class carrierConn : public net::Conn {
 public:
  // A null carrier is accepted: closing, addresses and deadlines then give an empty result.
  // Subclasses that pass Read and Write straight to c_ make no such check, so they need a real
  // one.
  explicit carrierConn(net::ConnPtr c) : c_(std::move(c)) {}
  Error Close() override { return c_ ? c_->Close() : Error(); }
  Error CloseWrite() override;
  HostPort LocalAddr() const override { return c_ ? c_->LocalAddr() : HostPort(); }
  HostPort RemoteAddr() const override { return c_ ? c_->RemoteAddr() : HostPort(); }
  Error SetReadDeadline(net::Deadline t) override { return c_ ? c_->SetReadDeadline(t) : Error(); }
  Error SetWriteDeadline(net::Deadline t) override { return c_ ? c_->SetWriteDeadline(t) : Error(); }
  Error SetDeadline(net::Deadline t) override { return c_ ? c_->SetDeadline(t) : Error(); }
  // The pointer is borrowed: c_ keeps the ownership, so it must not be deleted or used after this
  // object is gone.
  Wrapper* Upstream() const override { return c_.get(); }
  const net::ConnPtr& carrier() const { return c_; }

 protected:
  net::ConnPtr c_;
};

using WriteFunc = std::function<net::Task<Result<size_t>>(std::span<const std::byte>)>;

// Joins two separately coded directions over one carrier: Read goes to reader_, Write to writer_,
// and everything else to the carrier. Neither is checked before use, so both must be set.
class directionalConn final : public carrierConn {
 public:
  // The closers run in CloseFlushed alone. The inherited Close goes straight to the carrier and
  // skips them, so bits still held back by the writer would be lost that way.
  directionalConn(net::ConnPtr c, net::ConnPtr reader, WriteFunc writer, std::vector<obfs::FlushFunc> closers)
      : carrierConn(std::move(c)), reader_(std::move(reader)), writer_(std::move(writer)),
        closers_(std::move(closers)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override { return reader_->Read(b); }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override { return writer_(b); }
  // Swaps the writer together with its closers, because the closers flush what that writer holds
  // back. The old closers are dropped without being run, and there is no lock, so this must not
  // overlap a Write or CloseFlushed.
  void ReplaceWriter(WriteFunc w, std::vector<obfs::FlushFunc> closers) {
    writer_ = std::move(w);
    closers_ = std::move(closers);
  }
  // Runs the closers (the packed downlink's last bits), then closes the carrier; the first error.
  net::Task<Error> CloseFlushed();

 private:
  net::ConnPtr reader_;
  WriteFunc writer_;
  std::vector<obfs::FlushFunc> closers_;
};

// Bytes already taken from the carrier, read again first.
class preBufferedConn final : public carrierConn {
 public:
  preBufferedConn(net::ConnPtr c, Bytes buf) : carrierConn(std::move(c)), buf_(std::move(buf)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  // The bytes not read yet.
  Bytes Unread() const { return Bytes(buf_.begin() + std::ptrdiff_t(off_), buf_.end()); }

 private:
  Bytes buf_;
  // Count of bytes of buf_ already handed out. It must stay at or below buf_.size(), since Unread
  // starts its range there: with 10 bytes and off_ at 4, Unread copies the last 6.
  size_t off_ = 0;
};

// Carries a record that was complete when the object was built. Bytes read through it later are
// not added, so GetBufferedAndRecorded gives the same answer on every call.
class recordedConn final : public carrierConn, public recordingSource {
 public:
  recordedConn(net::ConnPtr c, Bytes rec) : carrierConn(std::move(c)), rec_(std::move(rec)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override { return c_->Write(b); }
  Bytes GetBufferedAndRecorded() override { return rec_; }

 private:
  Bytes rec_;
};

// The prefix, what the inner stream recorded and holds, then what `rest` has not handed to it yet.
class prefixedRecorderConn final : public carrierConn, public recordingSource {
 public:
  // `rest` is shared, not copied, so that its read position is taken when the record is asked for.
  // A copy made here would still contain bytes the inner stream has consumed since, and they would
  // appear twice.
  prefixedRecorderConn(net::ConnPtr inner, Bytes prefix, std::shared_ptr<preBufferedConn> rest = nullptr)
      : carrierConn(std::move(inner)), prefix_(std::move(prefix)), rest_(std::move(rest)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override { return c_->Write(b); }
  Bytes GetBufferedAndRecorded() override;

 private:
  Bytes prefix_;
  std::shared_ptr<preBufferedConn> rest_;
};

// The buffered reader may already hold bytes pulled from the carrier. Reading c_ directly would
// skip those, so reads here must take r_ into account, while writes need no buffer and go straight
// through.
class bufferedRecorderConn final : public carrierConn, public recordingSource {
 public:
  bufferedRecorderConn(net::ConnPtr c, std::shared_ptr<net::BufReader> r, Bytes recorder)
      : carrierConn(std::move(c)), r_(std::move(r)), recorder_(std::move(recorder)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override { return c_->Write(b); }
  Bytes GetBufferedAndRecorded() override;

 private:
  std::shared_ptr<net::BufReader> r_;
  std::mutex mu_;
  Bytes recorder_;
};

// Fixed bytes to read, then the end of stream; writes fail with the closed pipe; deadlines do nothing.
class readOnlyConn final : public net::Conn {
 public:
  explicit readOnlyConn(Bytes b) : b_(std::move(b)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte>) override;
  // Changes no state, so the bytes and the read position survive it.
  Error Close() override { return {}; }
  HostPort LocalAddr() const override { return {}; }
  HostPort RemoteAddr() const override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  Bytes b_;
  size_t off_ = 0;
};

// Reads from fixed bytes and collects what is written: the carrier of the early payloads.
class earlyMemoryConn final : public net::Conn {
 public:
  // The default empty input suits the side that speaks first, which has nothing to read yet and
  // just collects its output.
  explicit earlyMemoryConn(Bytes in = {}) : in_(std::move(in)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Error Close() override { return {}; }
  HostPort LocalAddr() const override;
  HostPort RemoteAddr() const override;
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  // Returns a copy and clears nothing, so a second call gives the earlier bytes again plus any
  // written since.
  Bytes Written() const { return out_; }

 private:
  Bytes in_, out_;
  size_t off_ = 0;
};

TablePtr oppositeDirectionTable(const TablePtr& t);
net::ConnPtr newClientDownlinkReader(net::ConnPtr c, const TablePtr& t, int padMin, int padMax, bool pure);
net::ConnPtr buildClientObfsConn(net::ConnPtr c, const ProtocolConfig& cfg, const TablePtr& t);
// Keeps the uplink under its concrete type beside the joined connection, because `conn` hides its
// reader and offers no way to reach what is specific to obfs::Conn.
struct serverObfs {
  std::shared_ptr<obfs::Conn> uplink;
  std::shared_ptr<directionalConn> conn;
};
serverObfs buildServerObfsConn(net::ConnPtr c, const ProtocolConfig& cfg, const TablePtr& t, bool record);

// ---- errors ----

// The kind of every error that marks the peer as no Sudoku client; match with Error::Is.
const Error& ErrSuspicious();

// A failure of the server handshake. When the peer is suspicious, Err is of the kind above and Conn returns
// every byte the peer sent, for a fallback.
struct SuspiciousError {
  Error Err;
  // The interface has no read, write or close. A fallback that wants to go on with the stream has
  // to cast to the connection type; the recorders declared above all derive from carrierConn.
  std::shared_ptr<recordingSource> Conn;
  std::string Text() const { return Err.Text(); }
  // Check this before using Conn, since the struct also carries failures of other kinds.
  bool Suspicious() const { return Err.Is(ErrSuspicious()); }
};

// ---- probe ----

Result<void> probeHandshakeBytes(std::span<const uint8_t> b, const ProtocolConfig& cfg, const TablePtr& t);
// A plain struct and not a Result, so that the bytes taken from the reader can travel with an
// error as well as with a table. They are gone from the reader and have to be passed on from here.
struct probeOutcome {
  TablePtr table;
  Bytes bytes;
  Error err;
};
// The reader, config and candidates are taken by reference, so the caller must keep them alive
// until the task has finished.
net::Task<probeOutcome> selectTableByProbe(net::BufReader& r, const ProtocolConfig& cfg,
                                           const std::vector<TablePtr>& candidates);
// Needs both the probe's table and the decoded hello, so it comes after those steps. Go on with
// the returned table, not with `probed`, as the two may differ.
Result<TablePtr> ResolveClientHelloTable(const TablePtr& probed, const std::vector<TablePtr>& candidates,
                                         const KIPClientHello& hello);

// ---- handshakes ----

struct HandshakeMeta {
  // Links the two server steps: ServerHandshake returns it beside the connection, and the caller
  // passes it to ReadServerSession.
  std::string UserHash;
};

enum SessionType : int { SessionTypeTCP = 0, SessionTypeUoT = 1, SessionTypeMultiplex = 2 };

struct ServerSession {
  std::shared_ptr<net::Conn> Conn;
  SessionType Type = SessionTypeTCP;
  std::string Target;
  std::string UserHash;
};

// `hint` counts only when hasHint is true. Zero is also its default, so {hint 0, hasHint true} is
// a real hint of zero while {hint 0, hasHint false} is none.
struct pickedTable {
  TablePtr table;
  uint32_t hint = 0;
  bool hasHint = false;
};
Result<pickedTable> pickClientTable(const ProtocolConfig& cfg);
bool isLegacyHTTPMaskMode(std::string_view mode);

// cfg is a raw pointer and must outlive the task. The result keeps its concrete record type, so
// callers can reach more than the net::Conn interface.
net::Task<Result<std::shared_ptr<crypto::RecordConn>>> ClientHandshake(net::ConnPtr c, const ProtocolConfig* cfg);

struct ServerHandshakeResult {
  net::ConnPtr Conn;
  HandshakeMeta Meta;
};
// Uses std::expected with its own error type because a failure may have to hand back the
// connection and its recorded bytes, not just an error.
net::Task<std::expected<ServerHandshakeResult, SuspiciousError>> ServerHandshake(net::ConnPtr c,
                                                                                  const ProtocolConfig* cfg);
// Second server step, run on the connection from ServerHandshake. `meta` is borrowed and must stay
// valid until the task ends.
net::Task<Result<ServerSession>> ReadServerSession(net::ConnPtr c, const HandshakeMeta* meta);
// Sends the session message of one TCP stream to target.
net::Task<Error> WriteOpenTCP(net::Conn& c, std::string_view target);

// ---- early handshake ----

struct EarlyCodecConfig {
  std::string PSK;
  std::string AEAD;
  bool EnablePureDownlink = false;
  // Held as 64-bit values, while newClientDownlinkReader takes its padding bounds as int, so a
  // bound passed on to it must fit an int.
  int64_t PaddingMin = 0;
  int64_t PaddingMax = 0;
};
EarlyCodecConfig newHTTPMaskEarlyCodecConfig(const ProtocolConfig& cfg, std::string seed);

// Client half, used in order: NewEarlyClientState builds it, RequestPayload is sent, the reply
// goes to ProcessResponse, and WrapConn follows once Ready is true. The same object must be kept
// throughout, as it holds the ephemeral key and nonce of its own request.
class EarlyClientState {
 public:
  Bytes RequestPayload;
  Error ProcessResponse(std::span<const uint8_t> payload);
  bool Ready() const { return responseSet_; }
  Result<net::ConnPtr> WrapConn(net::ConnPtr c) const;

 private:
  // Only this factory can fill the private fields from outside. An object made by default
  // construction has an empty payload and is not ready.
  friend Result<std::shared_ptr<EarlyClientState>> NewEarlyClientState(const EarlyCodecConfig&, TablePtr, uint32_t,
                                                                       bool, const UserHashBytes&, uint32_t);
  EarlyCodecConfig cfg_;
  TablePtr table_;
  std::array<uint8_t, 16> nonce_{};
  X25519Key ephemeral_;
  DirectionKeys session_;
  bool responseSet_ = false;
};
Result<std::shared_ptr<EarlyClientState>> NewEarlyClientState(const EarlyCodecConfig& cfg, TablePtr table,
                                                              uint32_t hint, bool hasHint, const UserHashBytes& user,
                                                              uint32_t features);

// Server half. It has no ready flag, unlike the client, because the client payload is an input of
// its creation: a failure arrives as the Result's error, and a returned state already carries the
// reply to send.
class EarlyServerState {
 public:
  Bytes ResponsePayload;
  std::string UserHash;
  Result<net::ConnPtr> WrapConn(net::ConnPtr c) const;

 private:
  // ProcessEarlyClientPayload is not a friend, so it cannot set the keys itself and depends on
  // this per-table function for a filled state.
  friend Result<std::shared_ptr<EarlyServerState>> processEarlyClientPayloadForTable(
      const EarlyCodecConfig&, const ReplayAllowFunc*, const TablePtr&, const std::vector<TablePtr>&,
      std::span<const uint8_t>);
  EarlyCodecConfig cfg_;
  TablePtr table_;
  DirectionKeys session_;
};
Result<std::shared_ptr<EarlyServerState>> ProcessEarlyClientPayload(const EarlyCodecConfig& cfg,
                                                                    const ReplayAllowFunc* allow,
                                                                    const std::vector<TablePtr>& tables,
                                                                    std::span<const uint8_t> payload);

using httpmask::earlyHandshakeConn;
using httpmask::EarlyHandshakeUserHash;
using httpmask::wrapEarlyHandshakeConn;

Result<httpmask::ClientEarlyHandshake> NewHTTPMaskClientEarlyHandshake(const EarlyCodecConfig& cfg, TablePtr table,
                                                                       uint32_t hint, bool hasHint,
                                                                       const UserHashBytes& user, uint32_t features);
// Takes the tables and the replay check by value because the returned handshake outlives this
// call, whereas ProcessEarlyClientPayload merely borrows them for one payload.
httpmask::TunnelServerEarlyHandshake NewHTTPMaskServerEarlyHandshake(const EarlyCodecConfig& cfg,
                                                                     std::vector<TablePtr> tables,
                                                                     ReplayAllowFunc allow);

}  // namespace korvel::sudoku
