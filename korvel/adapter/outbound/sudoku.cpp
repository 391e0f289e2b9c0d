/*
 * Reaches one Sudoku server in three ways, chosen from the configuration at dial time: a plain TCP
 * connection with a handshake, an HTTP tunnel that runs the handshake itself, or a stream on one
 * shared session. NewSudoku checks the options once and fills baseConf_; buildConfig copies it per
 * connection and adds the target. A TCP dial off the shared session handshakes first and then
 * sends the target; UDP does the same with a start message that carries no address. The shared
 * session and the tunnel client are cached, replaced when they fail, and dropped by Close.
 */
#include "korvel/adapter/outbound/sudoku.h"

#include <algorithm>

#include "korvel/adapter/outbound/registry.h"
#include "korvel/common/base/format.h"
#include "korvel/common/net/listener.h"
#include "korvel/component/dialer/entry.h"
#include "korvel/transport/sudoku/handshake.h"
#include "korvel/transport/sudoku/httpmask_tunnel.h"
#include "korvel/transport/sudoku/session.h"

namespace korvel::outbound {
namespace {

namespace sd = ::korvel::sudoku;

// Text made of blanks alone comes back empty, which is what lets NewSudoku treat such a multiplex
// or path root value as unset.
std::string sudokuTrim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F can be.
std::string sudokuLowerTrim(std::string_view s) {
  auto out = sudokuTrim(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// Anything unknown turns multiplexing off: " Auto " gives "auto", while "yes" or an empty text
// gives "off".
std::string normalizeHTTPMaskMultiplex(std::string_view v) {
  auto w = sudokuLowerTrim(v);
  return w == "on" || w == "auto" ? w : "off";
}

// Ties only the release to the scope: locking needs co_await, which a constructor cannot do, so
// the mutex must already be held when this is built. Early returns with an error then unlock too.
struct sudokuMuxUnlock {
  net::packet::AsyncMutex& mu;
  ~sudokuMuxUnlock() { mu.Unlock(); }
};

}  // namespace

Sudoku::Sudoku(BaseOption base, SudokuOption option)
    : Base(std::move(base)), option_(std::make_shared<SudokuOption>(std::move(option))) {}

// The session is closed outright, whereas the tunnel client is told to let go of its idle
// connections. The locks are not taken, so no other user of the object may be left at this point.
Sudoku::~Sudoku() {
  if (muxClient_) muxClient_->Close();
  if (httpMaskClient_) httpMaskClient_->CloseIdleConnections();
}

constant::ProxyInfo Sudoku::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_->Basic.DialerProxy;
  return info;
}

// The target has to be in place before ValidateClient runs, since the copy from baseConf_ starts
// with an empty one. Null metadata and port 0 are refused before anything is dialled.
Result<sd::ProtocolConfig> Sudoku::buildConfig(const MetadataPtr& m) const {
  if (!m || m->DstPort == 0 || !m->Valid()) return Fail("invalid metadata for sudoku outbound");
  sd::ProtocolConfig cfg = baseConf_;
  cfg.TargetAddress = m->RemoteAddress();
  if (auto e = sd::ValidateClient(cfg)) return Fail(e);
  return cfg;
}

Task<Result<constant::ConnPtr>> Sudoku::DialContext(ContextPtr ctx, MetadataPtr m) {
  auto cfg = buildConfig(m);
  if (!cfg) co_return Fail(cfg.error());
  // Just "on" selects the shared session. "auto" goes on to dialAndHandshake, where it decides
  // whether the cached tunnel client is used.
  if (normalizeHTTPMaskMultiplex(cfg->HTTPMaskMultiplex) == "on") {
    // Called ahead of the dial because a stream on an already cached session never passes the same
    // call at the end of dialEntryAndHandshake.
    dialer::CompleteEntryHandshake(ctx);
    auto s = co_await dialMultiplex(ctx, cfg->TargetAddress);
    if (!s) co_return Fail(s.error());
    co_return NewConn(std::move(*s), *this);
  }
  auto c = co_await dialAndHandshake(ctx, *cfg);
  if (!c) co_return Fail(c.error());
  auto addr = sd::EncodeAddress(cfg->TargetAddress);
  // From here the connection is open and handshaken, so every failure closes it before the error
  // is returned.
  if (!addr) {
    (*c)->Close();
    co_return Fail(Errorf("encode target address failed: %w", addr.error()));
  }
  // The server learns the destination from this message. The shared session needs no such step, as
  // the target is given to the client's Dial there.
  if (auto e = co_await sd::WriteKIPMessage(c->get(), sd::KIPTypeOpenTCP, *addr)) {
    (*c)->Close();
    co_return Fail(Errorf("send target address failed: %w", e));
  }
  co_return NewConn(std::move(*c), *this);
}

Task<Result<net::ConnPtr>> Sudoku::dialAndHandshake(ContextPtr ctx, sd::ProtocolConfig cfg) {
  auto conf = std::make_shared<const sd::ProtocolConfig>(std::move(cfg));
  // The lambda owns a share of conf and stays in this coroutine's frame until the recovery dial
  // has finished, so the raw pointer it passes on remains valid however many attempts are made.
  std::function<Task<Result<net::ConnPtr>>(ContextPtr)> attempt = [this, conf](ContextPtr c) {
    return dialEntryAndHandshake(std::move(c), conf.get());
  };
  co_return co_await dialer::DialEntryWithRecovery<net::ConnPtr>(std::move(ctx), Name(), Addr(), attempt);
}

Task<Result<net::ConnPtr>> Sudoku::dialEntryAndHandshake(ContextPtr ctx, const sd::ProtocolConfig* cfg) {
  if (!cfg) co_return Fail("config is required");
  // The handshake gets its own copy, because its mask flag may change below while cfg must keep
  // the configured value for the choice of path.
  auto hs = std::make_shared<sd::ProtocolConfig>(*cfg);
  const bool tunnelMode = sd::httpTunnelModeEnabled(cfg->HTTPMaskMode);
  // In tunnel mode the tunnel already supplies the HTTP layer, so the handshake inside it must not
  // put its own mask on top.
  if (tunnelMode) hs->DisableHTTPMask = true;
  // Handed to the tunnel dial so that the handshake happens within it; this is why handshaken is
  // set after the tunnel branch and the handshake further down is skipped.
  sd::UpgradeFunc upgrade = [hs](net::ConnPtr c) -> Task<Result<net::ConnPtr>> {
    auto rc = co_await sd::ClientHandshake(std::move(c), hs.get());
    if (!rc) co_return Fail(rc.error());
    co_return net::ConnPtr(*rc);
  };
  auto d = dialer();
  sd::httpmask::TunnelDialFunc dial = [d](ContextPtr c, std::string network,
                                          std::string address) -> Task<Result<net::ConnPtr>> {
    auto r = co_await d->DialContext(std::move(c), network, address);
    if (!r) co_return Fail(r.error());
    co_return net::ConnPtr(*r);
  };

  // A placeholder failure, replaced by whichever path below does the dial.
  Result<net::ConnPtr> conn = Fail(Error());
  bool have = false, handshaken = false;
  if (!cfg->DisableHTTPMask && tunnelMode) {
    // The cached client serves "auto" in tunnel modes other than "ws". With "ws", or when the
    // client cannot be made, have stays false and the tunnel is dialled separately below.
    if (normalizeHTTPMaskMultiplex(cfg->HTTPMaskMultiplex) == "auto" && sudokuLowerTrim(cfg->HTTPMaskMode) != "ws") {
      dialer::CompleteEntryHandshake(ctx);
      if (auto client = getOrCreateHTTPMaskClient(*cfg)) {
        sd::httpmask::TunnelDialOptions opts;
        opts.Mode = cfg->HTTPMaskMode;
        opts.TLSEnabled = cfg->HTTPMaskTLSEnabled;
        opts.HostOverride = cfg->HTTPMaskHost;
        opts.PathRoot = cfg->HTTPMaskPathRoot;
        opts.Multiplex = cfg->HTTPMaskMultiplex;
        // The same derived seed that NewSudoku builds the tables from, not the configured key
        // text.
        opts.AuthKey = sd::ClientAEADSeed(cfg->Key);
        opts.Upgrade = upgrade;
        opts.DialContext = dial;
        conn = co_await sd::httpmask::DialTunnel(*client, ctx, std::move(opts));
        // Set after a failed dial too, so there is no second try through the separate tunnel dial.
        // Dropping the client makes the next dial build a new one.
        have = true;
        if (!conn) resetHTTPMaskClient();
      }
    }
    if (!have) {
      conn = co_await sd::DialHTTPMaskTunnel(ctx, cfg->ServerAddress, cfg, dial, upgrade);
      have = true;
    }
    handshaken = true;
  }
  // Reached with the mask disabled or in a mode without a tunnel: the connection is still raw here
  // and needs the handshake below.
  if (!have) {
    auto r = co_await d->DialContext(ctx, "tcp", Addr());
    if (r) conn = net::ConnPtr(*r);
    else conn = Fail(r.error());
  }
  if (!conn) co_return Fail(Errorf("%s connect error: %w", Addr(), conn.error()));
  net::ConnPtr c = *conn;
  if (!handshaken) {
    std::optional<net::ContextDone> done;
    // Lets the end of ctx interrupt the handshake. The background context cannot be cancelled, so
    // it needs no watcher.
    if (ctx != Context::Background()) done = net::SetupContextForConn(ctx, c);
    Error err;
    auto rc = co_await sd::ClientHandshake(c, hs.get());
    if (!rc) err = rc.error();
    if (done) {
      // The watcher must be finished before the connection is handed out. It receives the address
      // of err and may set it, so err is tested afterwards, and a handshake that succeeded can
      // still end as a failure here.
      auto wait = (*done)(&err);
      co_await std::move(wait);
    }
    if (err) {
      c->Close();
      co_return Fail(err);
    }
    c = *rc;
  }
  dialer::CompleteEntryHandshake(ctx);
  co_return c;
}

Task<Result<std::shared_ptr<sd::MultiplexClient>>> Sudoku::getOrCreateMuxClient(ContextPtr ctx) {
  // Held over the dial and handshake: concurrent dials wait for the one that makes the session.
  co_await muxMu_.Lock();
  sudokuMuxUnlock unlock{muxMu_};
  // A dial that waited for the lock finds the new session here and returns without a handshake of
  // its own. A session that has closed is passed over and replaced.
  if (auto cur = currentMux(); cur && !cur->IsClosed()) co_return cur;
  // Uses baseConf_ with its empty target, since the session belongs to no single destination.
  auto c = co_await dialAndHandshake(ctx, baseConf_);
  if (!c) co_return Fail(c.error());
  auto client = co_await sd::StartMultiplexClient(*c);
  if (!client) {
    (*c)->Close();
    co_return Fail(client.error());
  }
  {
    // muxMu_ is still held, but readers of the pointer do not take it; this short lock is what
    // protects them.
    std::lock_guard lk(muxPtrMu_);
    muxClient_ = *client;
  }
  co_return *client;
}

std::shared_ptr<sd::MultiplexClient> Sudoku::currentMux() {
  std::lock_guard lk(muxPtrMu_);
  return muxClient_;
}

// Swapping the pointer out under the lock means that of two concurrent callers just one gets the
// session to close.
std::shared_ptr<sd::MultiplexClient> Sudoku::takeMux() {
  std::lock_guard lk(muxPtrMu_);
  return std::exchange(muxClient_, nullptr);
}

// Waits for muxMu_, so it cannot cut into a session that another dial is setting up.
Task<void> Sudoku::resetMuxClient() {
  co_await muxMu_.Lock();
  if (auto old = takeMux()) old->Close();
  muxMu_.Unlock();
}

// The second round covers a cached session that looks open but can no longer open streams: the
// first Dial fails, the reset drops the session, and the retry makes a new one. Failing to make a
// session ends the loop at once.
Task<Result<net::ConnPtr>> Sudoku::dialMultiplex(ContextPtr ctx, std::string target) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto client = co_await getOrCreateMuxClient(ctx);
    if (!client) co_return Fail(client.error());
    auto s = co_await (*client)->Dial(ctx, target);
    if (s) co_return s;
    co_await resetMuxClient();
  }
  co_return Fail("multiplex open stream failed");
}

Result<std::shared_ptr<sd::httpmask::TunnelClient>> Sudoku::getOrCreateHTTPMaskClient(const sd::ProtocolConfig& cfg) {
  // Server s on port 443 with TLS and host h gives "s:443|true|h". A client is reused only while
  // this text is unchanged.
  const std::string key =
      cfg.ServerAddress + "|" + (cfg.HTTPMaskTLSEnabled ? "true" : "false") + "|" + sudokuTrim(cfg.HTTPMaskHost);
  {
    std::lock_guard lk(httpMaskMu_);
    if (httpMaskClient_ && httpMaskKey_ == key) return httpMaskClient_;
  }
  auto d = dialer();
  // Captures the dialer rather than this, because the cached client keeps the callback beyond this
  // call.
  sd::httpmask::TunnelDialFunc dial = [d](ContextPtr c, std::string network,
                                          std::string address) -> Task<Result<net::ConnPtr>> {
    auto r = co_await d->DialContext(std::move(c), network, address);
    if (!r) co_return Fail(r.error());
    co_return net::ConnPtr(*r);
  };
  auto made = sd::httpmask::NewTunnelClient(cfg.ServerAddress, cfg.HTTPMaskTLSEnabled, cfg.HTTPMaskHost, dial, 32);
  if (!made) return Fail(made.error());
  std::shared_ptr<sd::httpmask::TunnelClient> old;
  {
    std::lock_guard lk(httpMaskMu_);
    // The client was built without the lock, so another dial may have stored one for the same key
    // meanwhile. That one wins and the new one is discarded, which keeps a single client in the
    // cache.
    if (httpMaskClient_ && httpMaskKey_ == key) {
      (*made)->CloseIdleConnections();
      return httpMaskClient_;
    }
    old = std::exchange(httpMaskClient_, *made);
    httpMaskKey_ = key;
  }
  if (old) old->CloseIdleConnections();
  return *made;
}

// The key is cleared together with the client, under one lock, so the pair stays consistent.
void Sudoku::resetHTTPMaskClient() {
  std::shared_ptr<sd::httpmask::TunnelClient> old;
  {
    std::lock_guard lk(httpMaskMu_);
    old = std::exchange(httpMaskClient_, nullptr);
    httpMaskKey_.clear();
  }
  if (old) old->CloseIdleConnections();
}

Task<Result<constant::PacketConnPtr>> Sudoku::ListenPacketContext(ContextPtr ctx, MetadataPtr m) {
  // Comes before buildConfig, so that the target is taken from the metadata as resolution leaves
  // it.
  if (auto e = co_await ResolveUDP(ctx, m)) co_return Fail(e);
  auto cfg = buildConfig(m);
  if (!cfg) co_return Fail(cfg.error());
  // UDP gets a connection of its own even with multiplex "on"; the shared session is not used
  // here.
  auto c = co_await dialAndHandshake(ctx, *cfg);
  if (!c) co_return Fail(c.error());
  const std::span<const uint8_t> none;
  if (auto e = co_await sd::WriteKIPMessage(c->get(), sd::KIPTypeStartUoT, none)) {
    (*c)->Close();
    co_return Fail(Errorf("start uot failed: %w", e));
  }
  auto safe = net::packet::NewThreadSafePacketConn(sd::NewUoTPacketConn(std::move(*c)));
  auto enhanced = std::dynamic_pointer_cast<net::EnhancePacketConn>(safe);
  auto resolve = [this](ContextPtr c2, MetadataPtr md) { return ResolveUDP(std::move(c2), std::move(md)); };
  co_return newPacketConn(std::move(enhanced), *this, resolve);
}

// No closed flag is kept, so a later dial simply builds the session or the tunnel client again.
Error Sudoku::Close() {
  // Close does not wait for a dial that is making a session; that one is closed by the next reset.
  if (auto mux = takeMux()) mux->Close();
  resetHTTPMaskClient();
  return {};
}

Result<std::shared_ptr<Sudoku>> NewSudoku(SudokuOption option, const BuildContext& ctx) {
  if (option.Server.empty()) return Fail("server is required");
  if (option.Port < 1 || option.Port > 65535) return Fail(Errorf("invalid port: %d", option.Port));
  if (option.Key.empty()) return Fail("key is required");

  sd::ProtocolConfig cfg = sd::DefaultConfig();
  auto tableType = sd::NormalizeTableType(option.TableType);
  if (!tableType) return Fail(tableType.error());
  auto [padMin, padMax] = sd::ResolvePadding(option.PaddingMin, option.PaddingMax, 10, 30);
  cfg.PaddingMin = padMin;
  cfg.PaddingMax = padMax;
  cfg.EnablePureDownlink = sd::DerefBool(option.EnablePureDownlink, true);
  // An absent option and an explicit true both leave the mask on; only an explicit false disables
  // it.
  cfg.DisableHTTPMask = option.HTTPMask.has_value() && !*option.HTTPMask;

  cfg.HTTPMaskMode = option.HTTPMaskMode.empty() ? "legacy" : option.HTTPMaskMode;
  cfg.HTTPMaskTLSEnabled = option.HTTPMaskTLS;
  cfg.HTTPMaskHost = option.HTTPMaskHost;
  cfg.HTTPMaskPathRoot = sudokuTrim(option.PathRoot);
  cfg.HTTPMaskMultiplex = option.HTTPMaskMultiplex.empty() ? "off" : option.HTTPMaskMultiplex;
  // The nested block takes precedence over the flat options. Disable, TLS, host and multiplex are
  // taken over even where the block leaves them out: flat TLS true with a block that omits tls
  // ends as false. Mode and path root replace the flat values only when they are not empty.
  if (const auto& hm = option.HTTPMaskOptions) {
    cfg.DisableHTTPMask = hm->Disable;
    cfg.HTTPMaskTLSEnabled = hm->TLS;
    cfg.HTTPMaskHost = hm->Host;
    auto mux = sudokuTrim(hm->Multiplex);
    cfg.HTTPMaskMultiplex = mux.empty() ? "off" : mux;
    if (!hm->Mode.empty()) cfg.HTTPMaskMode = hm->Mode;
    if (auto root = sudokuTrim(hm->PathRoot); !root.empty()) cfg.HTTPMaskPathRoot = root;
  }

  cfg.ServerAddress = JoinHostPort(option.Server, std::to_string(option.Port));
  auto tables = sd::NewClientTablesWithCustomPatterns(sd::ClientAEADSeed(option.Key), *tableType,
                                                      option.CustomTable, option.CustomTables);
  if (!tables) return Fail(Errorf("build table(s) failed: %w", tables.error()));
  // A single table goes into Table and a longer list into Tables.
  if (tables->size() == 1) cfg.Table = tables->front();
  else cfg.Tables = std::move(*tables);
  if (!option.AEADMethod.empty()) cfg.AEADMethod = option.AEADMethod;
  cfg.Key = option.Key;
  cfg.TargetAddress.clear();
  cfg.HandshakeTimeoutSeconds = 5;

  // Must run before cfg and option are moved from, as it reads both; basic is copied next for the
  // same reason.
  auto b = NodeBaseOption(constant::AdapterType::Sudoku, option.Name, cfg.ServerAddress, true, option.Basic, ctx);
  auto basic = option.Basic;
  auto s = std::make_shared<Sudoku>(std::move(b), std::move(option));
  s->baseConf_ = std::move(cfg);
  // Done after construction because the dialer is built from the finished object's DialOptions.
  s->setDialer(basic.NewDialer(s->DialOptions(), ctx));
  return s;
}

namespace {
// Registers the type during static initialisation, so no other code has to call into this one.
const Registrar<Builder> kSudoku{{"sudoku"}, &Typed<SudokuOption, &NewSudoku>};
}  // namespace

}  // namespace korvel::outbound
