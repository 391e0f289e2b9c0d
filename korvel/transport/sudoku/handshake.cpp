/*
 * Agrees session keys between a client and a server that share a secret, either live over a stream
 * or as one request and one response payload. Both forms stack a record connection on the table
 * coding, exchange hellos under keys from the shared seed, then use keys that also depend on an
 * X25519 secret. The server first finds the client's table by trial decoding, and it keeps the
 * bytes it consumed so that a failed peer's connection can be handed on with them. After the
 * handshake, the first message other than a no-op picks the session type.
 */
#include "korvel/transport/sudoku/handshake.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <optional>

#include "korvel/common/base/format.h"
#include "korvel/transport/sudoku/obfs/httpmask/httpmask.h"

namespace korvel::sudoku {

namespace {

std::span<const uint8_t> u8(std::span<const std::byte> b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}

// The text stays that of e, but the result matches both e and ErrSuspicious when tested with Is.
Error suspicious(Error e) { return Error::Wrap(e.Text(), {e, ErrSuspicious()}); }

std::string lowerTrim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  std::string out(s.substr(a, b - a));
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

const Error& ErrSuspicious() {
  static const Error e("suspicious peer");
  return e;
}

// ---- connections ----

Error carrierConn::CloseWrite() {
  if (!c_) return Error();
  auto e = c_->CloseWrite();
  // A carrier that cannot half-close counts as success, so callers need no special case for it.
  if (e && e.Is(net::ErrCloseWriteUnsupported())) return Error();
  return e;
}

net::Task<Error> directionalConn::CloseFlushed() {
  Error first;
  // Each flusher runs even if an earlier one failed, and closing comes last because flushing still
  // needs the open connection. The first flush error wins over the closing error.
  for (auto& f : closers_) {
    if (!f) continue;
    auto e = co_await f();
    if (e && !first) first = e;
  }
  auto e = Close();
  co_return first ? first : e;
}

net::Task<Result<size_t>> preBufferedConn::Read(std::span<std::byte> b) {
  // Stored bytes go out before the connection is touched, and one read does not mix the two
  // sources, so it may return less than b holds.
  if (off_ < buf_.size()) {
    size_t n = std::min(b.size(), buf_.size() - off_);
    std::memcpy(b.data(), buf_.data() + off_, n);
    off_ += n;
    // Swapping with an empty vector frees the memory, which clear() would keep for the life of the
    // connection.
    if (off_ == buf_.size()) Bytes().swap(buf_), off_ = 0;
    co_return n;
  }
  if (!c_) co_return Fail(ErrEOF());
  co_return co_await c_->Read(b);
}

net::Task<Result<size_t>> preBufferedConn::Write(std::span<const std::byte> b) {
  if (!c_) co_return Fail(ErrClosedPipe());
  co_return co_await c_->Write(b);
}

// Rebuilds the peer's stream in arrival order: the prefix taken earlier, what the inner connection
// recorded, then what rest_ has not yet handed out. A connection of neither known type adds
// nothing in the middle.
Bytes prefixedRecorderConn::GetBufferedAndRecorded() {
  Bytes out = prefix_;
  Bytes inner;
  if (auto* s = dynamic_cast<obfs::Conn*>(c_.get())) {
    inner = s->GetBufferedAndRecorded();
  } else if (auto* r = dynamic_cast<recordingSource*>(c_.get())) {
    inner = r->GetBufferedAndRecorded();
  }
  out.insert(out.end(), inner.begin(), inner.end());
  if (rest_) {
    auto tail = rest_->Unread();
    out.insert(out.end(), tail.begin(), tail.end());
  }
  return out;
}

net::Task<Result<size_t>> bufferedRecorderConn::Read(std::span<std::byte> b) {
  auto r = co_await r_->Read(b);
  // Bytes are recorded only after a successful read, and the lock is taken after the wait so that
  // it is not held across a suspension.
  if (r && *r > 0) {
    std::lock_guard lk(mu_);
    auto p = u8(b.first(*r));
    recorder_.insert(recorder_.end(), p.begin(), p.end());
  }
  co_return r;
}

Bytes bufferedRecorderConn::GetBufferedAndRecorded() {
  // Delivered bytes come first and bytes still in the reader follow, which restores their order in
  // the stream.
  std::lock_guard lk(mu_);
  Bytes out = recorder_;
  auto un = u8(r_->Unread());
  out.insert(out.end(), un.begin(), un.end());
  return out;
}

net::Task<Result<size_t>> readOnlyConn::Read(std::span<std::byte> b) {
  if (off_ >= b_.size()) co_return Fail(ErrEOF());
  size_t n = std::min(b.size(), b_.size() - off_);
  std::memcpy(b.data(), b_.data() + off_, n);
  off_ += n;
  co_return n;
}

net::Task<Result<size_t>> readOnlyConn::Write(std::span<const std::byte>) { co_return Fail(ErrClosedPipe()); }

// Reading and writing use separate buffers: what is written is never read back. Neither call
// suspends, which is what lets runInMemory finish a handshake over this connection.
net::Task<Result<size_t>> earlyMemoryConn::Read(std::span<std::byte> b) {
  if (off_ >= in_.size()) co_return Fail(ErrEOF());
  size_t n = std::min(b.size(), in_.size() - off_);
  std::memcpy(b.data(), in_.data() + off_, n);
  off_ += n;
  co_return n;
}

net::Task<Result<size_t>> earlyMemoryConn::Write(std::span<const std::byte> b) {
  auto p = u8(b);
  out_.insert(out_.end(), p.begin(), p.end());
  co_return b.size();
}

HostPort earlyMemoryConn::LocalAddr() const { return HostPort(std::string("local"), 0); }
HostPort earlyMemoryConn::RemoteAddr() const { return HostPort(std::string("remote"), 0); }

TablePtr oppositeDirectionTable(const TablePtr& t) { return obfs::OppositeDirection(t); }

net::ConnPtr newClientDownlinkReader(net::ConnPtr c, const TablePtr& t, int padMin, int padMax, bool pure) {
  auto d = oppositeDirectionTable(t);
  if (!pure) return std::make_shared<obfs::PackedConn>(std::move(c), d, padMin, padMax);
  // If both directions share one table, the uplink connection can read as well; nullptr tells
  // clientObfs to use it alone.
  if (d.get() == t.get()) return nullptr;
  return std::make_shared<obfs::Conn>(std::move(c), d, padMin, padMax, false);
}

namespace {

WriteFunc connWriter(net::ConnPtr w) {
  // The lambda holds a shared pointer, so the writer lives as long as the function that uses it.
  return [w](std::span<const std::byte> b) { return w->Write(b); };
}

WriteFunc downlinkWriter(std::shared_ptr<obfs::DownlinkWriter> w) {
  return [w](std::span<const std::byte> b) { return w->Write(u8(b)); };
}

net::ConnPtr clientObfs(net::ConnPtr c, int padMin, int padMax, bool pure, const TablePtr& t) {
  // The client writes through up, coded with t, and reads through down, coded with the opposite
  // table. Both sit on the same connection c.
  auto up = std::make_shared<obfs::Conn>(c, t, padMin, padMax, false);
  auto down = newClientDownlinkReader(c, t, padMin, padMax, pure);
  if (!down) return up;
  return std::make_shared<directionalConn>(c, down, connWriter(up), std::vector<obfs::FlushFunc>{});
}

serverObfs serverObfsConn(net::ConnPtr c, int padMin, int padMax, bool pure, const TablePtr& t, bool record) {
  // The mirror of the client: the server reads with t and writes with the opposite table. The
  // uplink is returned on its own as well, because the handshake needs its recording.
  auto up = std::make_shared<obfs::Conn>(c, t, padMin, padMax, record);
  auto [w, closers] = obfs::NewServerDownlinkWriter(c, oppositeDirectionTable(t), padMin, padMax, pure);
  return {up, std::make_shared<directionalConn>(c, up, downlinkWriter(w), std::move(closers))};
}

}  // namespace

net::ConnPtr buildClientObfsConn(net::ConnPtr c, const ProtocolConfig& cfg, const TablePtr& t) {
  return clientObfs(std::move(c), int(cfg.PaddingMin), int(cfg.PaddingMax), cfg.EnablePureDownlink, t);
}

serverObfs buildServerObfsConn(net::ConnPtr c, const ProtocolConfig& cfg, const TablePtr& t, bool record) {
  return serverObfsConn(std::move(c), int(cfg.PaddingMin), int(cfg.PaddingMax), cfg.EnablePureDownlink, t, record);
}

// ---- probe ----

namespace {

// One candidate's receive stack, kept between passes so that a pass decodes only the bytes that came since the
// last one. It reaches the outcome a full decode of all probe bytes would reach.
class probeTrial {
 public:
  // NeedMore means that the bytes so far fit the table but the hello is incomplete. Failed is
  // final for that candidate.
  enum class State { Done, NeedMore, Failed };

  probeTrial(TablePtr t, const std::string& method, const Bytes& recvKey) : table(std::move(t)) {
    // The same default as in RecordConn::New; a different one would make the trial derive other
    // keys than the real connection.
    std::string m = method.empty() ? "chacha20-poly1305" : method;
    none_ = m == "none";
    recv_.method = m;
    recv_.base = recvKey;
  }

  // Feeds bytes[fed_...] on; the state reached and the failure.
  std::pair<State, Error> step(std::span<const uint8_t> bytes) {
    if (failed_) return {State::Failed, err_};
    // bytes is the whole probe collected so far and may only grow; the part before fed_ was
    // decoded in earlier passes.
    auto fresh = bytes.subspan(fed_);
    fed_ = bytes.size();
    if (auto r = dec_.decode(*table, fresh, {}, 0, decoded_); !r) return fail(r.error());
    const Bytes* plain = &decoded_.data;
    if (!none_) {
      const Bytes& d = decoded_.data;
      // recOff_ moves only past complete records, so the subtraction cannot wrap. With L = 128 and
      // 130 decoded bytes, one record is opened and recOff_ becomes 130; with 129 bytes the loop
      // waits for more.
      while (d.size() - recOff_ >= 2) {
        size_t L = size_t(d[recOff_]) << 8 | d[recOff_ + 1];
        if (L < crypto::kRecordHeader) return fail(Error("frame too short"));
        if (d.size() - recOff_ - 2 < L) break;
        Bytes p;
        // With encryption on, a wrong table normally shows up here, as a bad length, position or
        // tag. With "none" the magic bytes below have to tell the tables apart.
        if (auto e = recv_.open(std::span(d).subspan(recOff_ + 2, L), p)) return fail(e);
        plain_.insert(plain_.end(), p.begin(), p.end());
        recOff_ += 2 + L;
      }
      plain = &plain_;
    }
    const Bytes& p = *plain;
    // A message starts with six bytes: three of magic, one of type and a two-byte big-endian
    // payload length. No plaintext at all reports end of stream, a partial message an unexpected
    // end.
    if (p.size() < 6) return {State::NeedMore, p.empty() ? ErrEOF() : ErrUnexpectedEOF()};
    if (p[0] != 'k' || p[1] != 'i' || p[2] != 'p') return fail(Errorf("%w: bad magic", ErrKIPProtocol()));
    size_t n = size_t(p[4]) << 8 | p[5];
    if (p.size() < 6 + n) return {State::NeedMore, ErrUnexpectedEOF()};
    if (p[3] != KIPTypeClientHello) return fail(Errorf("unexpected handshake message: %d", int(p[3])));
    auto h = DecodeKIPClientHelloPayload(std::span(p).subspan(6, n));
    if (!h) return fail(h.error());
    // Only the time is checked here. Asking the replay filter is left to ServerHandshake, so a
    // probe does not count as a use of the nonce.
    if (!helloFresh(*h, Now())) return fail(Error("time skew/replay"));
    return {State::Done, Error()};
  }

  TablePtr table;

 private:
  std::pair<State, Error> fail(Error e) {
    failed_ = true;
    err_ = e;
    return {State::Failed, e};
  }

  bool none_ = false, failed_ = false;
  Error err_;
  // fed_ counts raw bytes already decoded, while recOff_ counts decoded bytes already parsed as
  // records.
  size_t fed_ = 0, recOff_ = 0;
  obfs::hintDecoder dec_;
  obfs::pendingBuffer decoded_;
  crypto::recordReceiver recv_;
  Bytes plain_;
};

Bytes drainBuffered(net::BufReader& r) {
  // Unread gives a view into the reader, so the bytes are copied before Consume gives them up.
  auto un = u8(r.Unread());
  Bytes out(un.begin(), un.end());
  r.Consume(un.size());
  return out;
}

}  // namespace

Result<void> probeHandshakeBytes(std::span<const uint8_t> b, const ProtocolConfig& cfg, const TablePtr& t) {
  // The shared seed yields one key per direction; the hello comes from the client, so the trial
  // opens it with c2s.
  auto keys = derivePSKDirectionalBases(ServerAEADSeed(cfg.Key));
  probeTrial trial(t, cfg.AEADMethod, keys.c2s);
  auto [st, e] = trial.step(b);
  // There is no second pass here, so an incomplete hello is a failure too, reported as an
  // end-of-stream error.
  if (st == probeTrial::State::Done) return {};
  return Fail(e);
}

net::Task<probeOutcome> selectTableByProbe(net::BufReader& r, const ProtocolConfig& cfg,
                                           const std::vector<TablePtr>& candidates) {
  if (candidates.empty()) co_return probeOutcome{nullptr, {}, Error("no table candidates")};
  if (candidates.size() >= 256) {
    co_return probeOutcome{nullptr, {}, Errorf("too many table candidates: %d", candidates.size())};
  }
  std::vector<TablePtr> present;
  for (const auto& t : candidates) {
    if (t) present.push_back(t);
  }
  if (present.empty()) co_return probeOutcome{nullptr, {}, Error("no table candidates")};
  Bytes probe = drainBuffered(r);
  // With one table there is nothing to choose, so no decoding happens; a peer that does not fit it
  // fails later, when the hello is read.
  if (present.size() == 1) co_return probeOutcome{present.front(), std::move(probe), Error()};

  auto keys = derivePSKDirectionalBases(ServerAEADSeed(cfg.Key));
  std::vector<std::unique_ptr<probeTrial>> trials;
  for (const auto& t : present) trials.push_back(std::make_unique<probeTrial>(t, cfg.AEADMethod, keys.c2s));
  constexpr size_t kProbeLimit = 65536;
  std::vector<std::byte> buf(4096);
  for (;;) {
    std::vector<std::unique_ptr<probeTrial>> stay;
    // Each pass offers the full probe to the remaining candidates in order. The first to decode a
    // complete, fresh hello wins, failed ones are dropped, and the others wait for more bytes.
    for (auto& t : trials) {
      auto [st, e] = t->step(probe);
      if (st == probeTrial::State::Done) {
        // The connection built afterwards reads from the stream and not from r, so bytes still
        // buffered in r must move into the probe or they would be lost.
        auto more = drainBuffered(r);
        probe.insert(probe.end(), more.begin(), more.end());
        co_return probeOutcome{t->table, std::move(probe), Error()};
      }
      if (st == probeTrial::State::NeedMore) stay.push_back(std::move(t));
    }
    trials = std::move(stay);
    if (trials.empty()) co_return probeOutcome{nullptr, std::move(probe), Error("handshake table selection failed")};
    // A sole survivor is chosen without waiting for its full hello; the handshake that follows
    // still checks everything.
    if (trials.size() == 1) {
      auto more = drainBuffered(r);
      probe.insert(probe.end(), more.begin(), more.end());
      co_return probeOutcome{trials.front()->table, std::move(probe), Error()};
    }
    // The limit is tested before each read, so a probe of 65535 bytes can still grow by up to 4096
    // more.
    if (probe.size() >= kProbeLimit) {
      co_return probeOutcome{nullptr, std::move(probe), Errorf("handshake probe exceeded %d bytes", kProbeLimit)};
    }
    auto n = co_await r.Read(buf);
    if (!n) {
      co_return probeOutcome{nullptr, std::move(probe), Errorf("handshake probe read failed: %w", n.error())};
    }
    auto got = u8(std::span(buf).first(*n));
    probe.insert(probe.end(), got.begin(), got.end());
  }
}

Result<TablePtr> ResolveClientHelloTable(const TablePtr& probed, const std::vector<TablePtr>& candidates,
                                         const KIPClientHello& hello) {
  if (!probed) return Fail("nil selected table");
  // A client that sends no hint, or the hint of the probed table, keeps the probed table.
  if (!hello.HasTableHint || hello.TableHint == probed->Hint()) return probed;
  if (candidates.empty()) return Fail("no table candidates");
  for (const auto& t : candidates) {
    if (!t || t->Hint() != hello.TableHint) continue;
    // The first candidate with the hinted value decides. A table other than the probed one is
    // accepted only if both have IsASCII set; otherwise the hint contradicts what the uplink has
    // shown.
    if (t.get() == probed.get() || (t->IsASCII && probed->IsASCII)) return t;
    return Fail(Errorf("table hint %d mismatches probed uplink table", hello.TableHint));
  }
  return Fail(Errorf("unknown table hint: %d", hello.TableHint));
}

// ---- handshakes ----

Result<pickedTable> pickClientTable(const ProtocolConfig& cfg) {
  auto c = tableCandidates(cfg);
  if (c.empty()) return Fail("no table configured");
  // With a single table the hint is marked as absent, so the server stays with the table it
  // probed.
  if (c.size() == 1) return pickedTable{c[0], obfs::Hint(c[0]), false};
  uint8_t b = 0;
  if (auto e = randomFill(std::span(&b, 1))) return Fail(Errorf("random table pick failed: %w", e));
  // One random byte selects the table: with three tables, 200 % 3 = 2 takes the last.
  auto t = c[b % c.size()];
  return pickedTable{t, obfs::Hint(t), true};
}

// An unset mode counts as legacy, and case and outer spaces do not matter.
bool isLegacyHTTPMaskMode(std::string_view mode) {
  auto m = lowerTrim(mode);
  return m.empty() || m == "legacy";
}

namespace {

net::Task<Result<uint32_t>> kipHandshakeClient(crypto::RecordConn* rc, const std::string& seed, uint32_t features,
                                               uint32_t hint, bool hasHint, const UserHashBytes& user) {
  if (!rc) co_return Fail("nil conn");
  // The key pair is new for each handshake, so the session keys differ even between handshakes
  // with the same seed.
  auto eph = newX25519Key();
  if (!eph) co_return Fail(Errorf("ecdh generate failed: %w", eph.error()));
  KIPClientHello h;
  if (auto e = randomFill(h.Nonce)) co_return Fail(Errorf("nonce generate failed: %w", e));
  h.Timestamp = std::chrono::floor<std::chrono::seconds>(Now());
  h.UserHash = user;
  h.ClientPub = eph->pub;
  h.Features = features;
  h.TableHint = hint;
  h.HasTableHint = hasHint;
  if (auto e = co_await WriteKIPMessage(rc, KIPTypeClientHello, h.EncodePayload())) {
    co_return Fail(Errorf("write client hello failed: %w", e));
  }
  auto m = co_await ReadKIPMessage(rc);
  if (!m) co_return Fail(Errorf("read server hello failed: %w", m.error()));
  if (m->Type != KIPTypeServerHello) co_return Fail(Errorf("unexpected handshake message: %d", int(m->Type)));
  auto sh = DecodeKIPServerHelloPayload(m->Payload);
  if (!sh) co_return Fail(Errorf("decode server hello failed: %w", sh.error()));
  // The server returns the client's nonce, which ties its reply to this hello and rules out an
  // answer to another one.
  if (sh->Nonce != h.Nonce) co_return Fail("handshake nonce mismatch");
  auto shared = x25519SharedSecret(&*eph, sh->ServerPub);
  if (!shared) co_return Fail(Errorf("ecdh failed: %w", shared.error()));
  auto keys = deriveSessionDirectionalBases(seed, *shared, h.Nonce);
  if (!keys) co_return Fail(Errorf("derive session keys failed: %w", keys.error()));
  // The switch comes only after the server hello has been read, since that message is still sealed
  // under the first keys. The client sends with c2s and receives with s2c; the server passes them
  // the other way round.
  if (auto e = co_await rc->Rekey(keys->c2s, keys->s2c)) co_return Fail(Errorf("rekey failed: %w", e));
  co_return sh->SelectedFeats;
}

}  // namespace

net::Task<Result<std::shared_ptr<crypto::RecordConn>>> ClientHandshake(net::ConnPtr c, const ProtocolConfig* cfg) {
  if (!c) co_return Fail("nil conn");
  if (!cfg) co_return Fail("config is required");
  if (auto e = Validate(*cfg)) co_return Fail(Errorf("invalid config: %w", e));
  // The request header goes straight to c, ahead of the table coding, because the server looks for
  // it before it decodes anything.
  if (!cfg->DisableHTTPMask && isLegacyHTTPMaskMode(cfg->HTTPMaskMode)) {
    if (auto e = co_await httpmask::WriteRandomRequestHeaderWithPathRoot(*c, cfg->ServerAddress,
                                                                         cfg->HTTPMaskPathRoot)) {
      co_return Fail(Errorf("write http mask failed: %w", e));
    }
  }
  auto pick = pickClientTable(*cfg);
  if (!pick) co_return Fail(pick.error());
  auto seed = ClientAEADSeed(cfg->Key);
  auto obfsConn = buildClientObfsConn(c, *cfg, pick->table);
  auto psk = derivePSKDirectionalBases(seed);
  auto rc = crypto::RecordConn::New(obfsConn, cfg->AEADMethod, psk.c2s, psk.s2c);
  if (!rc) co_return Fail(Errorf("setup crypto failed: %w", rc.error()));
  auto r = co_await kipHandshakeClient(rc->get(), seed, kipSupportedFeatures, pick->hint, pick->hasHint,
                                       kipUserHashFromKey(cfg->Key));
  // From here on a failure closes the connection. The earlier errors return without closing it, so
  // c is still the caller's to close.
  if (!r) {
    (*rc)->Close();
    co_return Fail(r.error());
  }
  co_return *rc;
}

namespace {

// Removes the handshake's read deadline on each way out, so neither the finished session nor a
// connection handed back after a failure inherits it.
struct deadlineClear {
  net::ConnPtr c;
  ~deadlineClear() { c->SetReadDeadline(net::Deadline()); }
};

}  // namespace

net::Task<std::expected<ServerHandshakeResult, SuspiciousError>> ServerHandshake(net::ConnPtr c,
                                                                                  const ProtocolConfig* cfg) {
  using R = std::expected<ServerHandshakeResult, SuspiciousError>;
  // Errors of setup carry no connection. Errors caused by what the peer sent go through the other
  // paths, which mark them suspicious and attach a connection holding the bytes already taken.
  auto plain = [](Error e) { return R(std::unexpect, SuspiciousError{std::move(e), nullptr}); };
  if (!c) co_return plain(Error("nil conn"));
  if (!cfg) co_return plain(Error("config is required"));
  if (auto e = Validate(*cfg)) co_return plain(Errorf("invalid config: %w", e));
  // A user hash on the connection means that the early handshake has already run, so no second
  // exchange takes place.
  if (auto [hash, ok] = EarlyHandshakeUserHash(c); ok) co_return ServerHandshakeResult{c, HandshakeMeta{hash}};

  auto br = std::make_shared<net::BufReader>(c, 4096);
  // Zero or a negative setting gives five seconds.
  int64_t secs = cfg->HandshakeTimeoutSeconds > 0 ? cfg->HandshakeTimeoutSeconds : 5;
  c->SetReadDeadline(net::Clock::now() + std::chrono::seconds(secs));
  deadlineClear clear{c};

  Bytes header;
  if (!cfg->DisableHTTPMask && isLegacyHTTPMaskMode(cfg->HTTPMaskMode)) {
    // Peeking leaves the four bytes in the reader, so a peer that sends no HTTP header loses
    // nothing before the probe. Fewer than four bytes also go on to the probe.
    auto pk = co_await br->Peek(4);
    auto head = u8(pk.data);
    if (head.size() == 4 &&
        httpmask::LooksLikeHTTPRequestStart(std::string_view(reinterpret_cast<const char*>(head.data()), 4))) {
      auto [got, err] = co_await httpmask::ConsumeHeader(*br);
      if (err) {
        co_return R(std::unexpect, SuspiciousError{suspicious(Errorf("invalid http header: %w", err)),
                                                   std::make_shared<bufferedRecorderConn>(c, br, got)});
      }
      header = std::move(got);
    }
  }

  auto candidates = tableCandidates(*cfg);
  auto sel = co_await selectTableByProbe(*br, *cfg, candidates);
  if (sel.err) {
    // The header was removed before the probe began, so it goes in front to restore the order of
    // arrival.
    Bytes rec = header;
    rec.insert(rec.end(), sel.bytes.begin(), sel.bytes.end());
    co_return R(std::unexpect, SuspiciousError{suspicious(sel.err), std::make_shared<recordedConn>(c, rec)});
  }
  // The probe has emptied br, so this connection replays the probed bytes and then reads from c
  // directly.
  auto pre = std::make_shared<preBufferedConn>(c, std::move(sel.bytes));
  // Recording is on, so the raw bytes consumed by the handshake can still be handed back if it
  // fails.
  auto so = buildServerObfsConn(pre, *cfg, sel.table, true);
  auto seed = ServerAEADSeed(cfg->Key);
  auto psk = derivePSKDirectionalBases(seed);
  // Keys are mirrored against the client: the server sends with s2c and receives with c2s.
  auto rc = crypto::RecordConn::New(so.conn, cfg->AEADMethod, psk.s2c, psk.c2s);
  if (!rc) co_return plain(Errorf("setup crypto failed: %w", rc.error()));

  // From here the consumed bytes are spread over three places: the HTTP header, the uplink's
  // recording and the unread rest of pre. The returned connection is given all three.
  auto fail = [&](Error e) {
    return R(std::unexpect,
             SuspiciousError{suspicious(std::move(e)), std::make_shared<prefixedRecorderConn>(so.uplink, header, pre)});
  };
  auto m = co_await ReadKIPMessage(rc->get());
  if (!m) co_return fail(Errorf("handshake read failed: %w", m.error()));
  if (m->Type != KIPTypeClientHello) co_return fail(Errorf("unexpected handshake message: %d", int(m->Type)));
  auto h = DecodeKIPClientHelloPayload(m->Payload);
  if (!h) co_return fail(Errorf("decode client hello failed: %w", h.error()));
  auto now = Now();
  if (!helloFresh(*h, now)) co_return fail(Error("time skew/replay"));
  auto userHex = userHashHex(h->UserHash);
  // The replay filter is asked last, so hellos that are malformed or out of time never reach it.
  // User and nonce are checked together.
  if (!handshakeReplay().allow(userHex, h->Nonce, now)) co_return fail(Error("replay"));
  auto resolved = ResolveClientHelloTable(sel.table, candidates, *h);
  if (!resolved) co_return fail(Errorf("resolve table hint failed: %w", resolved.error()));
  // The hint may name another table than the probed one. Only the writer is replaced, and this
  // happens before the server hello, so that message already uses the table the client expects;
  // reading goes on with the probed table.
  if (resolved->get() != sel.table.get()) {
    auto [w, closers] = obfs::NewServerDownlinkWriter(pre, oppositeDirectionTable(*resolved), int(cfg->PaddingMin),
                                                      int(cfg->PaddingMax), cfg->EnablePureDownlink);
    so.conn->ReplaceWriter(downlinkWriter(w), std::move(closers));
  }
  auto eph = newX25519Key();
  if (!eph) co_return fail(Errorf("ecdh generate failed: %w", eph.error()));
  auto shared = x25519SharedSecret(&*eph, h->ClientPub);
  if (!shared) co_return fail(Errorf("ecdh failed: %w", shared.error()));
  auto keys = deriveSessionDirectionalBases(seed, *shared, h->Nonce);
  if (!keys) co_return fail(Errorf("derive session keys failed: %w", keys.error()));
  KIPServerHello sh;
  sh.Nonce = h->Nonce;
  sh.ServerPub = eph->pub;
  // Only features known to both sides remain: an offer of 5 against a supported set of 3 would
  // leave 1.
  sh.SelectedFeats = h->Features & kipSupportedFeatures;
  if (auto e = co_await WriteKIPMessage(rc->get(), KIPTypeServerHello, sh.EncodePayload())) {
    co_return fail(Errorf("write server hello failed: %w", e));
  }
  // The hello must leave under the first keys, because the client derives the new ones from it.
  // Switching earlier would make it unreadable.
  if (auto e = co_await (*rc)->Rekey(keys->s2c, keys->c2s)) co_return fail(Errorf("rekey failed: %w", e));
  // Recording stops only on success; until this point a failure may still need the bytes.
  so.uplink->StopRecording();
  co_return ServerHandshakeResult{*rc, HandshakeMeta{userHex}};
}

net::Task<Result<ServerSession>> ReadServerSession(net::ConnPtr c, const HandshakeMeta* meta) {
  if (!c) co_return Fail("nil conn");
  KIPMessage m;
  // No-op messages are skipped, however many arrive; the first other message decides the session.
  for (;;) {
    auto r = co_await ReadKIPMessage(c.get());
    if (!r) co_return Fail(r.error());
    if (r->Type != KIPTypeNoop) {
      m = std::move(*r);
      break;
    }
  }
  ServerSession s;
  s.Conn = c;
  if (meta) s.UserHash = meta->UserHash;
  switch (m.Type) {
    // Only this message has its payload decoded, as the target address. The other two session
    // types set nothing but the type.
    case KIPTypeOpenTCP: {
      auto a = DecodeAddressBytes(m.Payload);
      if (!a) co_return Fail(Errorf("decode target address failed: %w", a.error()));
      s.Type = SessionTypeTCP;
      s.Target = *a;
      break;
    }
    case KIPTypeStartMux:
      s.Type = SessionTypeMultiplex;
      break;
    case KIPTypeStartUoT:
      s.Type = SessionTypeUoT;
      break;
    default:
      co_return Fail(Errorf("unknown kip message: %d", int(m.Type)));
  }
  co_return s;
}

net::Task<Error> WriteOpenTCP(net::Conn& c, std::string_view target) {
  auto a = EncodeAddress(target);
  // An address that cannot be encoded returns here, before anything is written.
  if (!a) co_return a.error();
  co_return co_await WriteKIPMessage(&c, KIPTypeOpenTCP, *a);
}

// ---- early handshake ----

EarlyCodecConfig newHTTPMaskEarlyCodecConfig(const ProtocolConfig& cfg, std::string seed) {
  return EarlyCodecConfig{std::move(seed), cfg.AEADMethod, cfg.EnablePureDownlink, cfg.PaddingMin, cfg.PaddingMax};
}

namespace {

net::ConnPtr earlyClientObfs(net::ConnPtr c, const EarlyCodecConfig& cfg, const TablePtr& t) {
  return clientObfs(std::move(c), int(cfg.PaddingMin), int(cfg.PaddingMax), cfg.EnablePureDownlink, t);
}

net::ConnPtr earlyServerObfs(net::ConnPtr c, const EarlyCodecConfig& cfg, const TablePtr& t) {
  // Recording is off because a failed early payload is not replayed; the caller still has it
  // whole.
  return serverObfsConn(std::move(c), int(cfg.PaddingMin), int(cfg.PaddingMax), cfg.EnablePureDownlink, t, false)
      .conn;
}

// Runs a task that only touches memory to its end on the calling thread.
template <class T>
T runInMemory(net::Task<T> task) {
  // The task must not wait for anything outside this context. run() returns once no work is left,
  // and the result has to be set by then.
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr ep, T v) {
    // An exception from the task is thrown again inside the handler, leaves through run() and so
    // reaches the caller.
    if (ep) std::rethrow_exception(ep);
    out = std::move(v);
  });
  io.run();
  return std::move(*out);
}

}  // namespace

Result<std::shared_ptr<EarlyClientState>> NewEarlyClientState(const EarlyCodecConfig& cfg, TablePtr table,
                                                              uint32_t hint, bool hasHint, const UserHashBytes& user,
                                                              uint32_t features) {
  if (!table) return Fail("nil table");
  std::shared_ptr<EarlyClientState> s(new EarlyClientState());
  auto eph = newX25519Key();
  if (!eph) return Fail(Errorf("ecdh generate failed: %w", eph.error()));
  // The private key and the nonce are kept because ProcessResponse needs them to derive the
  // session keys and to match the reply.
  s->ephemeral_ = *eph;
  if (auto e = randomFill(s->nonce_)) return Fail(Errorf("nonce generate failed: %w", e));
  s->cfg_ = cfg;
  s->table_ = table;
  KIPClientHello h;
  h.Timestamp = std::chrono::floor<std::chrono::seconds>(Now());
  h.UserHash = user;
  h.Nonce = s->nonce_;
  h.ClientPub = eph->pub;
  h.Features = features;
  h.TableHint = hint;
  h.HasTableHint = hasHint;
  // The hello is written through the same layers as on a live stream, but into memory. This
  // connection is then dropped and just its output is kept.
  auto mem = std::make_shared<earlyMemoryConn>();
  auto psk = derivePSKDirectionalBases(cfg.PSK);
  auto rc = crypto::RecordConn::New(earlyClientObfs(mem, cfg, table), cfg.AEAD, psk.c2s, psk.s2c);
  if (!rc) return Fail(Errorf("client early crypto setup failed: %w", rc.error()));
  auto payload = h.EncodePayload();
  if (auto e = runInMemory(WriteKIPMessage(rc->get(), KIPTypeClientHello, payload))) {
    return Fail(Errorf("write early client hello failed: %w", e));
  }
  s->RequestPayload = mem->Written();
  return s;
}

Error EarlyClientState::ProcessResponse(std::span<const uint8_t> payload) {
  // A new connection reads the reply under the first keys. Its receiver has no position yet, so it
  // accepts the server's random starting epoch.
  auto mem = std::make_shared<earlyMemoryConn>(Bytes(payload.begin(), payload.end()));
  auto psk = derivePSKDirectionalBases(cfg_.PSK);
  auto rc = crypto::RecordConn::New(earlyClientObfs(mem, cfg_, table_), cfg_.AEAD, psk.c2s, psk.s2c);
  if (!rc) return Errorf("client early crypto setup failed: %w", rc.error());
  auto m = runInMemory(ReadKIPMessage(rc->get()));
  if (!m) return Errorf("read early server hello failed: %w", m.error());
  if (m->Type != KIPTypeServerHello) return Errorf("unexpected early handshake message: %d", int(m->Type));
  auto sh = DecodeKIPServerHelloPayload(m->Payload);
  if (!sh) return Errorf("decode early server hello failed: %w", sh.error());
  if (sh->Nonce != nonce_) return Error("early handshake nonce mismatch");
  auto shared = x25519SharedSecret(&ephemeral_, sh->ServerPub);
  if (!shared) return Errorf("ecdh failed: %w", shared.error());
  auto keys = deriveSessionDirectionalBases(cfg_.PSK, *shared, nonce_);
  if (!keys) return Errorf("derive session keys failed: %w", keys.error());
  // The keys are stored only after each check has passed, and the flag follows them, so WrapConn
  // refuses to work with a failed or pending response.
  session_ = *keys;
  responseSet_ = true;
  return Error();
}

Result<net::ConnPtr> EarlyClientState::WrapConn(net::ConnPtr c) const {
  if (!responseSet_) return Fail("early handshake not completed");
  // The session keys are given at construction, so no Rekey is needed; counters start afresh on
  // the new connection.
  auto rc = crypto::RecordConn::New(earlyClientObfs(std::move(c), cfg_, table_), cfg_.AEAD, session_.c2s,
                                    session_.s2c);
  if (!rc) return Fail(Errorf("setup client session crypto failed: %w", rc.error()));
  return net::ConnPtr(*rc);
}

Result<std::shared_ptr<EarlyServerState>> processEarlyClientPayloadForTable(const EarlyCodecConfig& cfg,
                                                                            const ReplayAllowFunc* allow,
                                                                            const TablePtr& table,
                                                                            const std::vector<TablePtr>& tables,
                                                                            std::span<const uint8_t> payload) {
  auto psk = derivePSKDirectionalBases(cfg.PSK);
  // The request is read from one memory connection and the reply is written to another, since they
  // may need different tables: the one on trial for reading, the resolved one for writing.
  auto in = std::make_shared<earlyMemoryConn>(Bytes(payload.begin(), payload.end()));
  auto rc = crypto::RecordConn::New(earlyServerObfs(in, cfg, table), cfg.AEAD, psk.s2c, psk.c2s);
  if (!rc) return Fail(rc.error());
  auto m = runInMemory(ReadKIPMessage(rc->get()));
  if (!m) return Fail(m.error());
  if (m->Type != KIPTypeClientHello) return Fail(Errorf("unexpected handshake message: %d", int(m->Type)));
  auto h = DecodeKIPClientHelloPayload(m->Payload);
  if (!h) return Fail(h.error());
  auto now = Now();
  if (!helloFresh(*h, now)) return Fail("time skew/replay");
  auto userHex = userHashHex(h->UserHash);
  // A null pointer or an empty function turns the replay check off. A wrong table normally fails
  // before this point, so trying several tables does not use up the nonce.
  if (allow && *allow && !(*allow)(userHex, h->Nonce, now)) return Fail("replay detected");
  auto resolved = ResolveClientHelloTable(table, tables, *h);
  if (!resolved) return Fail(Errorf("resolve table hint failed: %w", resolved.error()));
  auto eph = newX25519Key();
  if (!eph) return Fail(Errorf("ecdh generate failed: %w", eph.error()));
  auto shared = x25519SharedSecret(&*eph, h->ClientPub);
  if (!shared) return Fail(Errorf("ecdh failed: %w", shared.error()));
  auto keys = deriveSessionDirectionalBases(cfg.PSK, *shared, h->Nonce);
  if (!keys) return Fail(Errorf("derive session keys failed: %w", keys.error()));
  KIPServerHello sh;
  sh.Nonce = h->Nonce;
  sh.ServerPub = eph->pub;
  sh.SelectedFeats = h->Features & kipSupportedFeatures;
  auto out = std::make_shared<earlyMemoryConn>();
  // The reply is sealed under the first keys, as in the live handshake; the session keys are kept
  // for WrapConn.
  auto wc = crypto::RecordConn::New(earlyServerObfs(out, cfg, *resolved), cfg.AEAD, psk.s2c, psk.c2s);
  if (!wc) return Fail(Errorf("server early crypto setup failed: %w", wc.error()));
  if (auto e = runInMemory(WriteKIPMessage(wc->get(), KIPTypeServerHello, sh.EncodePayload()))) {
    return Fail(Errorf("write early server hello failed: %w", e));
  }
  std::shared_ptr<EarlyServerState> s(new EarlyServerState());
  s->ResponsePayload = out->Written();
  s->UserHash = userHex;
  s->cfg_ = cfg;
  // The resolved table is stored, so the later connection uses the one named by the client's hint.
  s->table_ = *resolved;
  s->session_ = *keys;
  return s;
}

Result<std::shared_ptr<EarlyServerState>> ProcessEarlyClientPayload(const EarlyCodecConfig& cfg,
                                                                    const ReplayAllowFunc* allow,
                                                                    const std::vector<TablePtr>& tables,
                                                                    std::span<const uint8_t> payload) {
  if (payload.empty()) return Fail("empty early payload");
  if (tables.empty()) return Fail("no tables configured");
  Error first;
  // Tables are tried in order and the first success ends the search. If all fail, the error of the
  // first non-null table is reported, which may not be the table the client used.
  for (const auto& t : tables) {
    if (!t) continue;
    auto r = processEarlyClientPayloadForTable(cfg, allow, t, tables, payload);
    if (r) return r;
    if (!first) first = r.error();
  }
  return Fail(first ? first : Error("no tables configured"));
}

Result<net::ConnPtr> EarlyServerState::WrapConn(net::ConnPtr c) const {
  auto so = serverObfsConn(std::move(c), int(cfg_.PaddingMin), int(cfg_.PaddingMax), cfg_.EnablePureDownlink,
                           table_, false);
  // The session starts directly on the derived keys, with the server's directions; the client's
  // WrapConn passes the same pair swapped.
  auto rc = crypto::RecordConn::New(so.conn, cfg_.AEAD, session_.s2c, session_.c2s);
  if (!rc) return Fail(Errorf("setup server session crypto failed: %w", rc.error()));
  return net::ConnPtr(*rc);
}

Result<httpmask::ClientEarlyHandshake> NewHTTPMaskClientEarlyHandshake(const EarlyCodecConfig& cfg, TablePtr table,
                                                                       uint32_t hint, bool hasHint,
                                                                       const UserHashBytes& user, uint32_t features) {
  auto st = NewEarlyClientState(cfg, std::move(table), hint, hasHint, user, features);
  if (!st) return Fail(st.error());
  auto s = *st;
  httpmask::ClientEarlyHandshake h;
  h.RequestPayload = s->RequestPayload;
  // The callbacks share one state object, which keeps the private key and session keys alive
  // between request, response and wrapping. HandleResponse must succeed before WrapConn is used.
  h.HandleResponse = [s](std::span<const uint8_t> p) { return s->ProcessResponse(p); };
  h.Ready = [s] { return s->Ready(); };
  h.WrapConn = [s](net::ConnPtr c) { return s->WrapConn(std::move(c)); };
  return h;
}

httpmask::TunnelServerEarlyHandshake NewHTTPMaskServerEarlyHandshake(const EarlyCodecConfig& cfg,
                                                                     std::vector<TablePtr> tables,
                                                                     ReplayAllowFunc allow) {
  httpmask::TunnelServerEarlyHandshake h;
  // The lambda owns copies of the configuration, tables and filter, so it can outlive this call.
  // Each run creates its own state, and the returned wrapper keeps that state alive until the
  // connection is set up.
  h.Prepare = [cfg, tables = std::move(tables),
               allow = std::move(allow)](std::span<const uint8_t> p) -> Result<httpmask::PreparedServerEarlyHandshake> {
    auto st = ProcessEarlyClientPayload(cfg, allow ? &allow : nullptr, tables, p);
    if (!st) return Fail(st.error());
    auto s = *st;
    return httpmask::PreparedServerEarlyHandshake{
        s->ResponsePayload, [s](net::ConnPtr c) { return s->WrapConn(std::move(c)); }, s->UserHash};
  };
  return h;
}

}  // namespace korvel::sudoku
