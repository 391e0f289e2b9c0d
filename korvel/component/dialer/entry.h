// Entry-IP recovery: an outbound's connect-and-handshake step runs again on another address of the same server
// when the handshake fails with a transient I/O error on the address used, within the caller's deadline and
// without a new lookup. Its final failure is marked terminal so that the tunnel does not retry it all again.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/context.h"
#include "korvel/common/base/error.h"
#include "korvel/common/net/conn.h"

namespace korvel::dialer {

// --- error classes

// The terminal marker: NoEntryRetry wraps an error in it unless the chain carries it already.
Error NoEntryRetry(Error err);
bool StopEntryRetry(const Error& err);

// Certificate failures of the TLS layer, recognised by identity.
const Error& ErrCertUnknownAuthority();   // "x509: certificate signed by unknown authority"
const Error& ErrCertHostnameMismatch();   // "x509: certificate is not valid for this host"
const Error& ErrCertInvalid();            // "x509: invalid certificate"
const Error& ErrSystemRootsUnavailable(); // "x509: failed to load system roots"
// The error of an OpenSSL verify result (X509_V_ERR_*), wrapping the matching class above.
Error CertificateVerifyError(long verifyResult, std::string text);

bool permanentEntryError(const Error& err);
bool transientEntryIO(const Error& err);
// The Windows socket error numbers of the transient class, as plain values.
bool transientEntryPlatformIO(int code);

// "host:port" in canonical form (IP text unmapped, name lower-cased without its final dot); empty when the
// text cannot name an entry.
std::string canonicalEntryAddress(std::string_view address);

// --- attempts and dialer selections

struct entryDialCandidate {
  net::ConnPtr conn;
  IP ip;
  AddrPort endpoint;
  bool alternatives = false;
};

class entryDialSelection;

// One try of the setup.
class entryRecoveryAttempt {
 public:
  entryRecoveryAttempt(std::string address, std::vector<entryDialCandidate> excluded, std::vector<IP> ips,
                       std::string port);

  // Marks the handshake done: later failures of its connection are never retried elsewhere.
  void complete();

  struct outcome {
    std::optional<entryDialCandidate> winner;
    std::vector<IP> ips;
    std::string port;
  };
  // Ends the try: what the next one keeps.
  outcome finishTry();

 private:
  friend class entryDialSelection;
  friend std::shared_ptr<entryDialSelection> newEntryDialSelection(const std::shared_ptr<entryRecoveryAttempt>&,
                                                                   std::string_view, std::string_view, bool, bool);
  std::mutex mu_;
  std::string address_;
  bool active_ = true;
  bool completed_ = false;
  int calls_ = 0;
  std::optional<entryDialCandidate> winner_;
  std::vector<IP> ips_;
  std::string port_;
  std::vector<entryDialCandidate> excluded_;
};
using entryRecoveryAttemptPtr = std::shared_ptr<entryRecoveryAttempt>;

// One dialer call under an attempt.
class entryDialSelection {
 public:
  explicit entryDialSelection(entryRecoveryAttemptPtr attempt) : attempt_(std::move(attempt)) {}

  // The addresses kept from an earlier try, so the dialer need not resolve; nullopt when there are none.
  std::optional<std::pair<std::vector<IP>, std::string>> cached() const;
  // The addresses to dial: deduplicated by endpoint (after IP4P translation), excluded ones left out.
  std::vector<IP> prepare(const std::vector<IP>& ips, const std::string& port);
  // After each successful per-address dial.
  void track(const net::ConnPtr& conn, const IP& ip, const IP& endpointIP, const std::string& endpointPort);
  // When the dialer call returns.
  void finish(const net::ConnPtr& conn, const Error& err);

 private:
  entryRecoveryAttemptPtr attempt_;
  std::mutex mu_;
  bool active_ = true;
  bool alternatives_ = false;
  std::vector<entryDialCandidate> candidates_;
};
using entryDialSelectionPtr = std::shared_ptr<entryDialSelection>;

// The dialer's request under an attempt; null unless it is the attempt's first request, to its own address, on
// a "tcp" network, without a custom dialer or Fast Open.
entryDialSelectionPtr newEntryDialSelection(const entryRecoveryAttemptPtr& attempt, std::string_view network,
                                            std::string_view address, bool customDialer, bool fastOpen);
// The same for a dial context: none when it has recovery off or carries no attempt.
entryDialSelectionPtr newEntryDialSelection(const ContextPtr& ctx, std::string_view network,
                                            std::string_view address, bool customDialer, bool fastOpen);

// --- the context's part: which attempt a dial runs under, and the switch that turns recovery off

ContextPtr WithoutEntryRecovery(const ContextPtr& ctx);
bool entryRecoveryDisabled(const ContextPtr& ctx);
// The attempt a context was made for, or null.
entryRecoveryAttemptPtr entryRecoveryAttemptOf(const ContextPtr& ctx);
// Marks the attempt of this context completed, when it has one.
void CompleteEntryHandshake(const ContextPtr& ctx);

// --- the wrapper

// Runs setup; on success it has stored its value, which `close` closes when the try is given up.
using entrySetupFn = std::function<net::Task<Error>(ContextPtr)>;
net::Task<Error> dialEntryWithRecovery(ContextPtr ctx, std::string label, std::string address, entrySetupFn setup,
                                       std::function<void()> close);

template <class T>
net::Task<Result<T>> DialEntryWithRecovery(ContextPtr ctx, std::string label, std::string address,
                                           std::function<net::Task<Result<T>>(ContextPtr)> setup) {
  std::optional<T> value;
  auto run = [&value, &setup](ContextPtr c) -> net::Task<Error> {
    value.reset();
    auto r = co_await setup(std::move(c));
    if (!r) co_return r.error();
    value = std::move(*r);
    co_return Error();
  };
  auto close = [&value] {
    if constexpr (requires(T& v) { v->Close(); }) {
      if (value && *value) (*value)->Close();
    }
    value.reset();
  };
  Error err = co_await dialEntryWithRecovery(std::move(ctx), std::move(label), std::move(address), run, close);
  if (err) co_return Fail(err);
  co_return std::move(*value);
}

}  // namespace korvel::dialer
