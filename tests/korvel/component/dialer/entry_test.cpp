/*
 * Tests how a connection setup that fails with an I/O error at one address of a server is run
 * again at the next address. `fakeServer::run` hands `DialEntryWithRecovery` a setup that calls
 * `dial`, which gets its address list from the selection hooks, and then `handshake`, which
 * decides how that try ends. The counts of setups and lookups and the list of dialled addresses
 * show the path taken, and `StopEntryRetry` tells whether the returned error carries the terminal
 * mark. Later tests call the selection, the error classes and the address canonicaliser directly.
 */
#include "korvel/component/dialer/entry.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <thread>

#include "korvel/common/base/runtime.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/log/log.h"
#include "tests/korvel/common/net/sync.h"
#include "tests/korvel/component/dialer/dialer_support.h"

namespace korvel::dialer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using korvel::testing::Sync;
using dialtest::ip;
using dialtest::logLines;

// Reads end at once with EOF and writes accept the whole buffer, so the outcome of a try rests on
// the handshake function and not on this stub.
class entryConn : public net::Conn {
 public:
  explicit entryConn(IP to) : to_(std::move(to)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Error Close() override {
    ++closes;
    return {};
  }
  HostPort LocalAddr() const override { return {}; }
  // `run` reads the address back from here to tell the handshake function which candidate it is
  // on.
  HostPort RemoteAddr() const override { return HostPort(to_, 443); }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  int closes = 0;

 private:
  IP to_;
};
using entryConnPtr = std::shared_ptr<entryConn>;

// A server name with three addresses and a dialer that follows the selection hooks the way the system dialer
// does: cached addresses skip the lookup, the first offered address is connected.
struct fakeServer {
  std::vector<IP> ips{ip("127.0.0.2"), ip("127.0.0.3"), ip("127.0.0.4")};
  // An empty `Error` means success. The function also gets the setup's context, through which a
  // test can end the handshake phase or ask for a second selection.
  std::function<Error(const IP&, const ContextPtr&)> handshake = [](const IP&, const ContextPtr&) { return Error(); };
  // Goes up only when a dial finds no cached list, so reuse of an earlier lookup shows as a count
  // below `setups`.
  int lookups = 0;
  int setups = 0;
  std::vector<IP> dialled;

  Result<entryConnPtr> dial(const ContextPtr& ctx) {
    // This spelling differs from the default address of `run` in its capitals and trailing dot.
    // Both reduce to server.test:443, so a selection comes back only if the two are compared in
    // canonical form.
    auto sel = newEntryDialSelection(ctx, "tcp", "Server.Test.:443", false, false);
    std::vector<IP> list;
    // A null selection means an ordinary dial: nothing is cached, nothing is filtered and nothing
    // is reported back.
    if (auto c = sel ? sel->cached() : std::nullopt) {
      list = c->first;
    } else {
      ++lookups;
      list = ips;
    }
    // Cached and fresh lists both pass through here. This is where addresses that already failed
    // in this request drop out, which makes `list.front()` the next candidate.
    if (sel) list = sel->prepare(list, "443");
    if (list.empty()) {
      if (sel) sel->finish(nullptr, Error("no address"));
      return Fail("no address");
    }
    auto conn = std::make_shared<entryConn>(list.front());
    dialled.push_back(list.front());
    if (sel) {
      // `track` ties the connection to its address before `finish` ends the dial, so a handshake
      // that fails later can still be charged to that address.
      sel->track(conn, list.front(), list.front(), "443");
      sel->finish(conn, {});
    }
    return conn;
  }

  // The setup dials under a context of its own made from the try's (a handshake deadline, as outbounds do).
  bool deriveTimeout = false;

  Result<entryConnPtr> run(ContextPtr ctx, std::string address = "server.test:443") {
    auto setup = [this](ContextPtr c) -> net::Task<Result<entryConnPtr>> {
      ++setups;
      // The selection and the handshake then see only this child context, so the attempt has to be
      // found through a derived context as well.
      if (deriveTimeout) c = Context::WithTimeout(c, 30s).first;
      auto conn = dial(c);
      if (!conn) co_return Fail(conn.error());
      if (auto e = handshake((*conn)->RemoteAddr().Addr(), c)) {
        (*conn)->Close();
        co_return Fail(e);
      }
      co_return *conn;
    };
    // The name is padded with blanks while the expected log lines read "[TCP entry] proxy:", so
    // the tests that count those lines also cover its trimming.
    return Sync(DialEntryWithRecovery<entryConnPtr>(std::move(ctx), " proxy ", std::move(address), setup));
  }
};

// A reset is in the transient class, the kind of failure that lets recovery move on to another
// address.
Error reset() { return Error::FromSystem(ECONNRESET, "read: connection reset by peer"); }

TEST(EntryRecovery, HandshakeResetMovesToTheNextAddressWithoutALookup) {
  for (bool derive : {false, true}) {
    SCOPED_TRACE(derive ? "setup derives a deadline" : "setup uses the try's context");
    logLines logs;
    fakeServer s;
    s.deriveTimeout = derive;
    s.handshake = [](const IP& to, const ContextPtr&) { return to == ip("127.0.0.2") ? reset() : Error(); };
    auto r = s.run(Context::Background());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ((*r)->RemoteAddr().Addr(), ip("127.0.0.3"));
    EXPECT_EQ(s.lookups, 1);
    EXPECT_EQ(s.dialled, (std::vector<IP>{ip("127.0.0.2"), ip("127.0.0.3")}));
    EXPECT_EQ(logs.Count("[TCP entry] proxy: setup I/O failed at 127.0.0.2:443; try another IP within the "
                         "original deadline"),
              1);
  }
}

TEST(EntryRecovery, AllAddressesFailingEndInOneOrdinaryTerminalDial) {
  logLines logs;
  fakeServer s;
  s.handshake = [](const IP&, const ContextPtr&) { return reset(); };
  auto r = s.run(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(StopEntryRetry(r.error()));
  EXPECT_EQ(r.error().Text(), "read: connection reset by peer");
  EXPECT_EQ(r.error().Code(), ECONNRESET);
  EXPECT_EQ(s.setups, 4);
  EXPECT_EQ(s.lookups, 2) << "the ordinary try resolves again";
  EXPECT_EQ(s.dialled, (std::vector<IP>{ip("127.0.0.2"), ip("127.0.0.3"), ip("127.0.0.4"), ip("127.0.0.2")}));
  EXPECT_EQ(logs.Count("[TCP entry] proxy: all candidates failed; clear request exclusions and use original dialing "
                       "once"),
            1);
}

// In each case the setup runs once although two more addresses are left. `terminal` says whether
// the error comes back marked against further retries.
TEST(EntryRecovery, FailuresThatAreNotRetried) {
  struct Case {
    const char* name;
    std::function<Error(const IP&, const ContextPtr&)> handshake;
    bool terminal;
  } cases[] = {
      {"certificate", [](const IP&, const ContextPtr&) {
         return CertificateVerifyError(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
                                       "tls: failed to verify certificate: unable to get local issuer certificate");
       }, true},
      {"after the handshake", [](const IP&, const ContextPtr& c) {
         CompleteEntryHandshake(c);
         return reset();
       }, false},
      {"not I/O on a known address", [](const IP&, const ContextPtr&) { return Error("vmess: invalid user"); }, true},
      {"second dial, so no known address", [](const IP&, const ContextPtr& c) {
         // The setup's own `dial` has already taken the one selection of this try, so a second
         // request gets null.
         EXPECT_EQ(newEntryDialSelection(c, "tcp", "server.test:443", false, false), nullptr);
         return reset();
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeServer s;
    s.handshake = c.handshake;
    auto r = s.run(Context::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(StopEntryRetry(r.error()), c.terminal);
    EXPECT_EQ(s.setups, 1);
  }
}

TEST(EntryRecovery, NotIOAfterRecoveryBeganIsTerminal) {
  fakeServer s;
  s.handshake = [](const IP& to, const ContextPtr&) {
    return to == ip("127.0.0.2") ? reset() : Error("trojan: bad response");
  };
  auto r = s.run(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(StopEntryRetry(r.error()));
  EXPECT_EQ(s.setups, 2);
}

// The four addresses have port 0, no port, no host and a port above 65535. None of them gets an
// attempt in its context, so the first failure is returned unmarked.
TEST(EntryRecovery, RunsOnceWhenNestedDisabledOrWithoutAPort) {
  for (const char* address : {"server.test:0", "server.test", ":443", "server.test:65536"}) {
    fakeServer s;
    s.handshake = [](const IP&, const ContextPtr& c) {
      EXPECT_EQ(entryRecoveryAttemptOf(c), nullptr);
      return reset();
    };
    auto r = s.run(Context::Background(), address);
    EXPECT_FALSE(StopEntryRetry(r.error())) << address;
    EXPECT_EQ(s.setups, 1) << address;
  }
  fakeServer s;
  s.handshake = [](const IP&, const ContextPtr&) { return reset(); };
  auto off = WithoutEntryRecovery(Context::Background());
  EXPECT_TRUE(entryRecoveryDisabled(off));
  // Disabling twice hands back the same context instead of wrapping it again.
  EXPECT_EQ(WithoutEntryRecovery(off), off);
  EXPECT_TRUE(entryRecoveryDisabled(Context::WithCancel(off).first)) << "children keep the switch";
  EXPECT_FALSE(StopEntryRetry(s.run(off).error()));
  EXPECT_EQ(s.setups, 1);

  // A nested wrapper under an attempt runs its setup once; its dial is a second request under the outer attempt,
  // which then knows no single address to blame and returns the failure as it came.
  fakeServer inner;
  inner.handshake = [](const IP&, const ContextPtr&) { return reset(); };
  fakeServer outer;
  outer.handshake = [&](const IP& to, const ContextPtr& c) {
    if (to == ip("127.0.0.2")) {
      (void)inner.run(c);
      return reset();
    }
    return Error();
  };
  auto r = outer.run(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_FALSE(StopEntryRetry(r.error()));
  EXPECT_EQ(inner.setups, 1);
  EXPECT_EQ(outer.setups, 1);
}

TEST(EntryRecovery, AnEndedContextIsTerminal) {
  fakeServer s;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  s.handshake = [&, cancel = cancel](const IP&, const ContextPtr&) {
    cancel();
    return reset();
  };
  auto r = s.run(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(StopEntryRetry(r.error()));
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
  // The setup's own failure comes first and the context's error is joined to it on a new line, so
  // callers can still match `ErrCanceled`.
  EXPECT_EQ(r.error().Text(), "read: connection reset by peer\ncontext canceled");
  EXPECT_EQ(s.setups, 1);
  // The context has already ended, so this run returns a terminal error without calling the setup.
  auto again = s.run(ctx);
  EXPECT_TRUE(StopEntryRetry(again.error()));
  EXPECT_EQ(s.setups, 1) << "no try once the context has ended";
}

TEST(EntryRecovery, SelectionOffersEachEndpointOnce) {
  auto attempt = std::make_shared<entryRecoveryAttempt>("server.test:443", std::vector<entryDialCandidate>{},
                                                        std::vector<IP>{}, "");
  auto sel = newEntryDialSelection(attempt, "tcp4", "server.test:443", false, false);
  ASSERT_NE(sel, nullptr);
  EXPECT_EQ(newEntryDialSelection(attempt, "tcp", "server.test:443", false, false), nullptr) << "only the first";
  // The switch is global. It is turned off again before the result is compared, so that it does
  // not leak into other tests.
  resolver::SetIP4PEnable(true);
  // Two IP4P addresses that name the same IPv4 endpoint, a mapped duplicate and an invalid entry.
  auto out = sel->prepare({ip("2001::1bb:7f00:2"), ip("2001:0:0:1::1bb:7f00:2"), ip("127.0.0.3"),
                           ip("::ffff:127.0.0.3"), IP()},
                          "443");
  resolver::SetIP4PEnable(false);
  // Both IP4P addresses end in 1bb:7f00:2, which is port 443 (0x1bb) at 127.0.0.2. The first
  // spelling is kept as given, and five entries shrink to two.
  EXPECT_EQ(out, (std::vector<IP>{ip("2001::1bb:7f00:2"), ip("127.0.0.3")}));

  // Other requests under an attempt get no selection: a custom dialer, Fast Open, UDP, another address.
  for (auto [network, address, custom, tfo] :
       {std::tuple{"tcp", "server.test:443", true, false}, std::tuple{"tcp", "server.test:443", false, true},
        std::tuple{"udp", "server.test:443", false, false}, std::tuple{"tcp", "other.test:443", false, false}}) {
    // Each case needs a fresh attempt: one attempt gives out a single selection, so a reused one
    // could return null for the wrong reason.
    auto a = std::make_shared<entryRecoveryAttempt>("server.test:443", std::vector<entryDialCandidate>{},
                                                    std::vector<IP>{}, "");
    EXPECT_EQ(newEntryDialSelection(a, network, address, custom, tfo), nullptr) << network << " " << address;
  }
}

TEST(EntryErrors, Classes) {
  struct Case {
    const char* name;
    Error err;
    // No case sets both flags, and an error may belong to neither class. The wrapped refusal shows
    // that the cause inside an error is examined, and the two Windows socket codes are recognised
    // by number on every platform.
    bool transient, permanent;
  } cases[] = {
      {"reset", Error::FromSystem(ECONNRESET, "connection reset by peer"), true, false},
      {"wrapped refused", Error::Wrap("connect failed: x", {Error::FromSystem(ECONNREFUSED, "refused")}), true, false},
      {"broken pipe", Error::FromSystem(EPIPE, "broken pipe"), true, false},
      {"unreachable", Error::FromSystem(EHOSTUNREACH, "no route to host"), true, false},
      {"EOF", ErrEOF(), true, false},
      {"unexpected EOF", ErrUnexpectedEOF(), true, false},
      {"i/o timeout", ErrTimeout(), true, false},
      {"WSAECONNRESET", Error::FromSystem(10054, "wsa"), true, false},
      {"WSAEHOSTUNREACH", Error::FromSystem(10065, "wsa"), true, false},
      {"access", Error::FromSystem(EACCES, "permission denied"), false, false},
      {"cancel", ErrCanceled(), false, true},
      {"name", Error::Wrap("dns resolve failed: couldn't find ip", {resolver::NoAddressError()}), false, false},
      {"unknown authority", CertificateVerifyError(X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, "x"), false, true},
      {"host mismatch", CertificateVerifyError(X509_V_ERR_HOSTNAME_MISMATCH, "x"), false, true},
      {"expired", CertificateVerifyError(X509_V_ERR_CERT_HAS_EXPIRED, "x"), false, true},
      {"no roots", ErrSystemRootsUnavailable(), false, true},
      {"plain", Error("bad response"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transientEntryIO(c.err), c.transient) << c.name;
    EXPECT_EQ(permanentEntryError(c.err), c.permanent) << c.name;
  }
  EXPECT_TRUE(CertificateVerifyError(X509_V_ERR_HOSTNAME_MISMATCH, "x").Is(ErrCertHostnameMismatch()));

  Error e("boom");
  // The mark changes neither the text nor what the error matches, and marking an error twice gives
  // an equal error.
  auto t = NoEntryRetry(e);
  EXPECT_TRUE(StopEntryRetry(t));
  EXPECT_EQ(t.Text(), "boom");
  EXPECT_TRUE(t.Is(e));
  EXPECT_EQ(NoEntryRetry(t), t);
  // An empty error stays empty, so marking a success cannot turn it into a failure.
  EXPECT_FALSE(NoEntryRetry(Error()));
  EXPECT_FALSE(StopEntryRetry(e));
}

// Names are put in lower case and lose a trailing dot, a mapped IPv6 address becomes plain IPv4,
// and a real IPv6 host keeps its brackets. The port is rewritten as a plain number, so host:00443
// becomes host:443.
TEST(EntryErrors, CanonicalAddress) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"Server.Test.:443", "server.test:443"}, {"[::ffff:127.0.0.1]:80", "127.0.0.1:80"},
               {"[::1]:8443", "[::1]:8443"},           {"127.0.0.1:0", ""},
               {"host", ""},                           {":443", ""},
               {"host:65536", ""},                     {"host:+1", ""},
               {"host:http", ""},                      {"host:00443", "host:443"}};
  for (const auto& c : cases) EXPECT_EQ(canonicalEntryAddress(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace korvel::dialer
