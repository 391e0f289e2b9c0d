/*
 * Repeats the setup of a connection on another address of the same server when it fails with a
 * transient I/O error after the dial succeeded. dialEntryWithRecovery runs setup under a context
 * carrying an entryRecoveryAttempt; the first dial inside may get a selection from it, which
 * caches the resolved addresses, drops excluded ones and notes which connection won. After a
 * failure the loop reads the attempt's outcome and excludes the winner, makes one last try with
 * recovery off, or gives up, as the kind of error decides.
 */
#include "korvel/component/dialer/entry.h"

#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <map>

#include "korvel/component/resolver/resolver.h"
#include "korvel/log/log.h"

namespace korvel::dialer {

namespace {

const Error& terminalMarker() {
  static const Error& e = *new Error("entry retry stopped");
  return e;
}

Error joinErrors(const Error& a, const Error& b) { return Error::Wrap(a.Text() + "\n" + b.Text(), {a, b}); }

// The whole string must be a number that fits 32 bits: 80x and an empty string fail, but 70000
// passes, so callers check the port range themselves.
std::optional<uint32_t> parsePort(std::string_view s) {
  uint32_t v = 0;
  if (s.empty()) return std::nullopt;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// What a context says about recovery: the attempt it runs under, or the switch that turns recovery off (a
// disabled context carries no attempt). Contexts made from it inherit it.
struct contextEntry {
  entryRecoveryAttemptPtr attempt;
  bool disabled = false;
};
const char contextEntryKey = 0;

ContextPtr childWith(const ContextPtr& parent, entryRecoveryAttemptPtr attempt, bool disabled) {
  return Context::WithValue(parent, &contextEntryKey,
                            std::make_shared<const contextEntry>(contextEntry{std::move(attempt), disabled}));
}

std::shared_ptr<const contextEntry> entryOf(const ContextPtr& ctx) {
  return std::static_pointer_cast<const contextEntry>(ctx->Value(&contextEntryKey));
}

std::string trim(std::string s) {
  auto sp = [](unsigned char c) { return std::isspace(c) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), sp));
  s.erase(std::find_if_not(s.rbegin(), s.rend(), sp).base(), s.end());
  return s;
}

}  // namespace

// An empty or already marked error comes back unchanged. Otherwise the text stays the same and the
// marker is added as a cause, which StopEntryRetry looks for.
Error NoEntryRetry(Error err) {
  if (!err || StopEntryRetry(err)) return err;
  return Error::Wrap(err.Text(), {err, terminalMarker()});
}

bool StopEntryRetry(const Error& err) { return err && err.Is(terminalMarker()); }

const Error& ErrCertUnknownAuthority() {
  static const Error& e = *new Error("x509: certificate signed by unknown authority");
  return e;
}
const Error& ErrCertHostnameMismatch() {
  static const Error& e = *new Error("x509: certificate is not valid for this host");
  return e;
}
const Error& ErrCertInvalid() {
  static const Error& e = *new Error("x509: invalid certificate");
  return e;
}
const Error& ErrSystemRootsUnavailable() {
  static const Error& e = *new Error("x509: failed to load system roots");
  return e;
}

// Codes not listed, such as an expired certificate, fall to ErrCertInvalid. Each kind chosen here
// counts as permanent, so dialEntryWithRecovery does not try another address after it.
Error CertificateVerifyError(long verifyResult, std::string text) {
  const Error* kind = &ErrCertInvalid();
  switch (verifyResult) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      kind = &ErrCertUnknownAuthority();
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      kind = &ErrCertHostnameMismatch();
      break;
    default:
      break;
  }
  return Error::Wrap(std::move(text), {*kind});
}

bool permanentEntryError(const Error& err) {
  return err.Is(ErrCanceled()) || err.Is(ErrCertUnknownAuthority()) || err.Is(ErrCertHostnameMismatch()) ||
         err.Is(ErrCertInvalid()) || err.Is(ErrSystemRootsUnavailable());
}

bool transientEntryPlatformIO(int code) {
  switch (code) {
    case 10054:  // WSAECONNRESET
    case 10053:  // WSAECONNABORTED
    case 10060:  // WSAETIMEDOUT
    case 10061:  // WSAECONNREFUSED
    case 10051:  // WSAENETUNREACH
    case 10065:  // WSAEHOSTUNREACH
      return true;
  }
  return false;
}

bool transientEntryIO(const Error& err) {
  if (!err || permanentEntryError(err)) return false;
  // Name lookup failures are ruled out before the timeout test at the end, or a lookup that timed
  // out would count as a reason to change address. The text test matches the prefix that
  // dialNetwork puts on lookup errors, so the two must change together.
  if (err.Is(resolver::NoAddressError()) || err.Is(resolver::WrongFamilyError()) || err.Is(resolver::IPv6OffError()) ||
      err.Text().starts_with("dns resolve failed")) {
    return false;
  }
  if (err.Is(ErrEOF()) || err.Is(ErrUnexpectedEOF())) return true;
  switch (int code = err.Code()) {
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
      return true;
    default:
      if (transientEntryPlatformIO(code)) return true;
  }
  return err.Timeout();
}

// Gives addresses one spelling so that they can be compared as strings: Proxy.Example.:0443
// becomes proxy.example:443. An empty result means there is no host or no port from 1 to 65535.
std::string canonicalEntryAddress(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp || hp->first.empty()) return {};
  auto port = parsePort(hp->second);
  if (!port || *port < 1 || *port > 65535) return {};
  std::string host;
  if (auto ip = IP::Parse(hp->first)) {
    host = ip->Unmap().String();
  } else {
    host = hp->first;
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (host.ends_with('.')) host.pop_back();
  }
  return JoinHostPort(host, std::to_string(*port));
}

entryRecoveryAttempt::entryRecoveryAttempt(std::string address, std::vector<entryDialCandidate> excluded,
                                           std::vector<IP> ips, std::string port)
    : address_(std::move(address)), ips_(std::move(ips)), port_(std::move(port)), excluded_(std::move(excluded)) {}

void entryRecoveryAttempt::complete() {
  std::lock_guard lk(mu_);
  completed_ = true;
  winner_.reset();
}

// Clearing active_ stops dials still running from naming a winner later. A winner is handed out
// only if setup made exactly one dial and the handshake was not completed; the address list is
// returned either way for the next try.
entryRecoveryAttempt::outcome entryRecoveryAttempt::finishTry() {
  std::lock_guard lk(mu_);
  active_ = false;
  outcome o{std::nullopt, ips_, port_};
  if (!completed_ && calls_ == 1 && winner_) o.winner = winner_;
  return o;
}

std::optional<std::pair<std::vector<IP>, std::string>> entryDialSelection::cached() const {
  std::lock_guard lk(attempt_->mu_);
  if (attempt_->ips_.empty()) return std::nullopt;
  return std::pair{attempt_->ips_, attempt_->port_};
}

// Drops invalid addresses, those leading to an endpoint already seen, and those excluded by
// earlier tries. The cached list keeps the excluded ones, so later tries filter the same set
// again. Of three addresses where two share an endpoint, two remain and alternatives_ is true;
// once one is excluded it becomes false.
std::vector<IP> entryDialSelection::prepare(const std::vector<IP>& ips, const std::string& port) {
  std::vector<IP> out, dedup;
  std::vector<AddrPort> seen;
  {
    std::lock_guard lk(attempt_->mu_);
    for (const auto& raw : ips) {
      if (!raw.IsValid()) continue;
      IP ip = raw.Unmap();
      auto [eip, eport] = resolver::LookupIP4P(ip, port);
      auto p = parsePort(eport);
      if (!p || *p > 65535) continue;
      AddrPort endpoint(eip.Unmap(), static_cast<uint16_t>(*p));
      if (std::find(seen.begin(), seen.end(), endpoint) != seen.end()) continue;
      seen.push_back(endpoint);
      dedup.push_back(ip);
      bool excluded = std::any_of(attempt_->excluded_.begin(), attempt_->excluded_.end(),
                                  [&](const entryDialCandidate& c) { return c.ip == ip || c.endpoint == endpoint; });
      if (!excluded) out.push_back(ip);
    }
    if (attempt_->ips_.empty()) {
      attempt_->ips_ = dedup;
      attempt_->port_ = port;
    }
  }
  std::lock_guard lk(mu_);
  alternatives_ = out.size() > 1;
  return out;
}

// Called for each socket that connects, racing losers included; which one won is known only in
// finish. After that, late ones are ignored so that the selection does not hold on to their
// connections.
void entryDialSelection::track(const net::ConnPtr& conn, const IP& ip, const IP& endpointIP,
                               const std::string& endpointPort) {
  auto p = parsePort(endpointPort);
  std::lock_guard lk(mu_);
  if (!active_) return;
  candidates_.push_back(entryDialCandidate{
      conn, ip.Unmap(), AddrPort(endpointIP.Unmap(), static_cast<uint16_t>(p && *p <= 65535 ? *p : 0)),
      alternatives_});
}

// Picks the winner by comparing connection pointers. mu_ is released before the attempt's lock is
// taken; prepare likewise never holds both, which rules out a deadlock between them.
void entryDialSelection::finish(const net::ConnPtr& conn, const Error& err) {
  std::optional<entryDialCandidate> winner;
  {
    std::lock_guard lk(mu_);
    active_ = false;
    if (!err && conn) {
      for (const auto& c : candidates_) {
        if (c.conn == conn) winner = c;
      }
    }
    candidates_.clear();
  }
  std::lock_guard lk(attempt_->mu_);
  if (attempt_->active_ && !attempt_->completed_ && attempt_->calls_ == 1) attempt_->winner_ = std::move(winner);
}

entryDialSelectionPtr newEntryDialSelection(const entryRecoveryAttemptPtr& attempt, std::string_view network,
                                            std::string_view address, bool customDialer, bool fastOpen) {
  if (!attempt) return nullptr;
  std::lock_guard lk(attempt->mu_);
  if (!attempt->active_ || attempt->completed_) return nullptr;
  // Every dial is counted, including those that get no selection. A first dial to another host
  // therefore uses up the chance, and a later one to the attempt's own address gets none.
  bool first = attempt->calls_++ == 0;
  if (first && canonicalEntryAddress(address) == attempt->address_ && !customDialer && !fastOpen &&
      network.starts_with("tcp")) {
    return std::make_shared<entryDialSelection>(attempt);
  }
  // The setup dialled something else as well: no single winner can be named.
  attempt->winner_.reset();
  return nullptr;
}

entryDialSelectionPtr newEntryDialSelection(const ContextPtr& ctx, std::string_view network,
                                            std::string_view address, bool customDialer, bool fastOpen) {
  if (entryRecoveryDisabled(ctx)) return nullptr;
  return newEntryDialSelection(entryRecoveryAttemptOf(ctx), network, address, customDialer, fastOpen);
}

ContextPtr WithoutEntryRecovery(const ContextPtr& ctx) {
  if (entryRecoveryDisabled(ctx)) return ctx;
  return childWith(ctx, nullptr, true);
}

bool entryRecoveryDisabled(const ContextPtr& ctx) {
  auto v = entryOf(ctx);
  return v && v->disabled;
}

entryRecoveryAttemptPtr entryRecoveryAttemptOf(const ContextPtr& ctx) {
  auto v = entryOf(ctx);
  return v ? v->attempt : nullptr;
}

void CompleteEntryHandshake(const ContextPtr& ctx) {
  if (auto a = entryRecoveryAttemptOf(ctx)) a->complete();
}

// With two addresses, a reset on the first excludes it, a reset on the second leaves no
// alternative, and a third and last setup runs with recovery off. Setup must therefore bear being
// run several times, with close called after a failed run. A nested call, an empty label or an
// unusable address runs setup once and never calls close.
net::Task<Error> dialEntryWithRecovery(ContextPtr ctx, std::string label, std::string address, entrySetupFn setup,
                                       std::function<void()> close) {
  label = trim(std::move(label));
  std::string canon = canonicalEntryAddress(address);
  if (entryRecoveryDisabled(ctx) || entryRecoveryAttemptOf(ctx) || label.empty() || canon.empty()) {
    co_return co_await setup(ctx);
  }
  std::vector<entryDialCandidate> excluded;
  std::vector<IP> ips;
  std::string port;
  bool lastTry = false;
  for (;;) {
    if (ctx->Done()) co_return NoEntryRetry(ctx->Err());
    entryRecoveryAttemptPtr attempt;
    ContextPtr tryCtx;
    if (lastTry) {
      tryCtx = WithoutEntryRecovery(ctx);
    } else {
      attempt = std::make_shared<entryRecoveryAttempt>(canon, excluded, ips, port);
      tryCtx = childWith(ctx, attempt, false);
    }
    Error err = co_await setup(tryCtx);
    std::optional<entryDialCandidate> winner;
    if (attempt) {
      auto o = attempt->finishTry();
      winner = std::move(o.winner);
      ips = std::move(o.ips);
      port = std::move(o.port);
    }
    // A setup that succeeds after the context has ended still counts as failed and takes the
    // context's error.
    if (!err && !ctx->Done()) co_return Error();
    if (!err) err = ctx->Err();
    close();
    if (winner && winner->conn) winner->conn->Close();
    if (StopEntryRetry(err)) co_return err;
    if (ctx->Done()) {
      Error cause = ctx->Err();
      if (!err.Is(cause)) err = joinErrors(err, cause);
      co_return NoEntryRetry(err);
    }
    if (permanentEntryError(err) || lastTry) co_return NoEntryRetry(err);
    // No single connection can be blamed and no address was excluded before, so the error goes
    // back unmarked and StopEntryRetry stays false for it.
    if (!winner && excluded.empty()) co_return err;
    if (!transientEntryIO(err)) co_return NoEntryRetry(err);
    if (winner && winner->alternatives) {
      log::Debugln("[TCP entry] %s: setup I/O failed at %s; try another IP within the original deadline", label,
                   winner->endpoint.String());
      // Exclusion needs only the ip and endpoint; keeping the pointer would hold the closed
      // connection through the later tries.
      winner->conn = nullptr;
      excluded.push_back(std::move(*winner));
      continue;
    }
    log::Debugln("[TCP entry] %s: all candidates failed; clear request exclusions and use original dialing once",
                 label);
    excluded.clear();
    ips.clear();
    port.clear();
    // The next round carries no attempt, so the name is resolved afresh with nothing excluded, and
    // whatever its result, it is the last.
    lastTry = true;
  }
}

}  // namespace korvel::dialer
