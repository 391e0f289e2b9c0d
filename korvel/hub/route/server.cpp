/*
 * Starts, replaces and stops the control servers. ReCreateServer numbers a request for each kind
 * and hands the work to a blocking thread, where recreate closes the kind's running server and
 * starts a new one if an address is configured. A start function opens the listener, joins it with
 * a router from NewRouter and spawns the accept loop; if it fails, it logs the reason and the kind
 * stays down. TCP and TLS servers depend on the secret or a loopback address, the Unix socket and
 * pipe servers on the user id of the peer.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "korvel/adapter/inbound/listen.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/base/blocking.h"
#include "korvel/common/base/format.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/ca/ca.h"
#include "korvel/constant/path/path.h"
#include "korvel/hub/route/route.h"
#include "korvel/hub/route/state.h"
#include "korvel/listener/config/engine_tls.h"
#include "korvel/listener/config/tls_server.h"
#include "korvel/log/log.h"
#include "korvel/ntp/time.h"

namespace korvel::hub::route {
namespace {

using net::Task;

// The values index the slots and kKinds is their number. addrOf and recreate handle kPipe in their
// default branch, so a kind added here needs its own case in both.
enum kind { kPlain, kTLS, kUnix, kPipe, kKinds };

// One running server: its listener and the connections it serves, all closed at once.
class server : public std::enable_shared_from_this<server> {
 public:
  server(net::ListenerPtr l, http::Handler h, bool checkPeer) : l_(std::move(l)), h_(std::move(h)), checkPeer_(checkPeer) {}

  // The flag is set and the map emptied under one lock, so a connection accepted at that moment is
  // either closed here or turned away by Serve. The closing happens after the lock is released,
  // because a connection that ends makes serveConn take the same mutex.
  void Close() {
    std::map<net::Conn*, std::weak_ptr<net::Conn>> conns;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      conns.swap(conns_);
    }
    l_->Close();
    for (auto& [_, weak] : conns)
      if (auto c = weak.lock()) c->Close();
  }
  const net::ListenerPtr& Listener() const { return l_; }

  // Accepts until the listener is closed; the error that ended it.
  Task<Error> Serve() {
    // Holds the server for as long as the loop runs, even after its slot has let go of it.
    auto self = shared_from_this();
    for (;;) {
      auto c = co_await l_->Accept();
      if (!c) co_return c.error();
      // A peer that is not admitted loses only its own connection; the loop goes on with the next.
      if (checkPeer_ && !peerOK(**c)) {
        (*c)->Close();
        continue;
      }
      {
        std::lock_guard lk(mu_);
        // Close has already emptied the map, so a connection entered now would never be closed by
        // it. The next Accept then fails on the closed listener and ends the loop.
        if (closed_) {
          (*c)->Close();
          continue;
        }
        // Stored weakly: the map lets Close reach the connection but does not keep it open.
        // serveConn owns it.
        conns_[c->get()] = *c;
      }
      runtime::Spawn(serveConn(self, *c));
    }
  }

 private:
  // Asks the kernel for the peer's user id as it was when the connection was made. A connection
  // without a raw descriptor or a failed query counts as not admitted.
  static bool peerOK(net::Conn& c) {
    auto* rc = net::Cast<net::RawConn>(&c);
    if (!rc) return false;
    bool ok = false;
    (void)rc->Control([&ok](int fd) {
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) ok = peerAllowed(cred.uid);
    });
    return ok;
  }

  // Both pointers are taken by value, so server and handler outlive the slot's reference until
  // this connection is finished.
  static Task<void> serveConn(std::shared_ptr<server> s, net::ConnPtr c) {
    // No idle limit: a dashboard keeps its connection for as long as it likes.
    http::ServerOptions opt;
    opt.IdleTimeout = std::chrono::hours(24 * 365);
    // No route takes a body over 64 MiB; over-long heads and bodies are answered, not reset.
    opt.AnswerOversize = true;
    opt.MaxBodyBytes = int64_t(64) << 20;
    co_await http::ServeConn(c, s->h_, opt);
    std::lock_guard lk(s->mu_);
    // Erased while c is still held: the key is an address, and once the connection is freed a new
    // one could have the same. After Close the entry is already gone and this does nothing.
    s->conns_.erase(c.get());
  }

  net::ListenerPtr l_;
  http::Handler h_;
  bool checkPeer_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<net::Conn*, std::weak_ptr<net::Conn>> conns_;
};

// There are two locks because mu is held through a whole stop and start, while seqMu is held just
// long enough to read or raise the number. ReCreateServer can thus register a newer request
// without waiting for a slow one. running is used only under mu.
struct slot {
  std::mutex mu;          // one re-creation of the kind at a time
  std::mutex seqMu;
  uint64_t seq = 0;       // the latest re-creation asked for
  std::shared_ptr<server> running;
};

struct state {
  std::array<slot, kKinds> slots;
  std::mutex mu;
  std::string ui;
  std::set<uid_t> peers;
};

// Never destroyed, so tasks still running at process exit find it intact.
state& st() {
  static auto* s = new state();
  return *s;
}

// For the Unix socket and pipe the secret is dropped, because their servers check the peer's user
// id instead. LoopbackOnly is set for the network servers even when there is a secret; NewRouter
// acts on it only when there is none.
RouterOptions routerOptions(const Config& cfg, bool local) {
  RouterOptions o;
  o.IsDebug = cfg.IsDebug;
  o.Secret = local ? "" : cfg.Secret;
  o.DohServer = cfg.DohServer;
  o.Cors = cfg.Cors;
  o.LoopbackOnly = !local;
  return o;
}

// Without a secret only a loopback address may be listened on: any page the browser loads could drive the
// kernel otherwise.
Error needsSecret(const Config& cfg, const std::string& addr) {
  if (!cfg.Secret.empty()) return {};
  auto hp = SplitHostPort(addr);
  // An address such as ":9090" has an empty host, which would listen on all interfaces, so it
  // needs a secret like any other address that is not loopback.
  if (hp && isLoopbackHost(hp->first)) return {};
  return Errorf("a secret is required to listen on %s: only loopback addresses are served without one", addr);
}

void serve(std::shared_ptr<server> s, std::string serveErrorLine) {
  // The lambda captures nothing and gets its values as parameters: those are moved into the
  // coroutine frame, while captures would vanish with the temporary lambda at the first
  // suspension.
  runtime::Spawn([](std::shared_ptr<server> s, std::string line) -> Task<void> {
    Error e = co_await s->Serve();
    // An empty line keeps the end of the loop silent, as startPlain wants. A listener closed on
    // purpose is reported as a closed server, not as a socket error.
    if (!line.empty() && e) log::Errorln(line, e.Is(ErrNetClosing()) ? std::string("http: Server closed") : e.Text());
  }(std::move(s), std::move(serveErrorLine)));
}

std::shared_ptr<server> startPlain(const Config& cfg) {
  if (auto e = needsSecret(cfg, cfg.Addr)) {
    log::Errorln("External controller listen error: %s", e.Text());
    return nullptr;
  }
  auto l = inbound::ListenContext(Context::Background(), "tcp", cfg.Addr);
  if (!l) {
    log::Errorln("External controller listen error: %s", l.error().Text());
    return nullptr;
  }
  log::Infoln("RESTful API listening at: %s", (*l)->Addr().String());
  auto s = std::make_shared<server>(*l, NewRouter(routerOptions(cfg, false)), false);
  serve(s, "");
  return s;
}

std::shared_ptr<server> startTLS(const Config& cfg) {
  auto fail = [](const Error& e) {
    log::Errorln("External controller tls listen error: %s", e.Text());
    return nullptr;
  };
  if (auto e = needsSecret(cfg, cfg.TLSAddr)) return fail(e);
  // The key pair is loaded before the port is opened, so a bad certificate leaves nothing to undo.
  // Each failure after the listener exists has to close it.
  auto loader = ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
  if (!loader) return fail(loader.error());
  auto l = inbound::ListenContext(Context::Background(), "tcp", cfg.TLSAddr);
  if (!l) return fail(l.error());
  log::Infoln("RESTful API tls listening at: %s", (*l)->Addr().String());
  listener::TLSServerConfig tls;
  // Certificate times are judged by the NTP-corrected clock, which may differ from the system's.
  tls.Time = [] { return ntp::Now(); };
  tls.NextProtos = {"h2", "http/1.1"};
  tls.Certificate = std::move(*loader);
  if (auto e = listener::SetClientAuth(tls, cfg.ClientAuthType, cfg.ClientAuthCert)) {
    (*l)->Close();
    return fail(e);
  }
  // OpenSSL's server has no ECH: the own engine serves a port with ECH keys.
  auto t = cfg.EchKey.empty() ? listener::NewTLSListener(*l, std::move(tls))
                              : listener::NewEngineTLSListener(*l, std::move(tls), cfg.EchKey);
  if (!t) {
    (*l)->Close();
    log::Errorln("External controller tls serve error: %s", t.error().Text());
    return nullptr;
  }
  auto s = std::make_shared<server>(*t, NewRouter(routerOptions(cfg, false)), false);
  serve(s, "External controller tls serve error: %s");
  return s;
}

std::shared_ptr<server> startUnix(const Config& cfg) {
  auto fail = [](const Error& e) {
    log::Errorln("External controller unix listen error: %s", e.Text());
    return nullptr;
  };
  auto path = constant::Path().Resolve(cfg.UnixAddr);
  auto dir = std::filesystem::path(path).parent_path();
  std::error_code ec;
  // The mode is set explicitly, independent of the umask, and only on a directory made here; an
  // existing one keeps its permissions.
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(Error(ec.message()));
    ::chmod(dir.c_str(), 0755);
  }
  // Only a socket, and only one at a safe path, is replaced: a mistyped path must not delete a file.
  struct stat sb {};
  // lstat does not follow links, so a symbolic link at the path counts as a file in the way even
  // if it points to a socket. If nothing is there, both checks are skipped.
  if (::lstat(path.c_str(), &sb) == 0) {
    if (!S_ISSOCK(sb.st_mode)) return fail(Errorf("listen unix %s: a file that is not a socket is in the way", path));
    if (!constant::Path().IsSafePath(path)) return fail(constant::Path().ErrNotSafePath(path));
  }
  auto l = inbound::ListenUnix(path);
  if (!l) return fail(l.error());
  log::Infoln("RESTful API unix listening at: %s", path);
  // The two flags belong together: the first builds a router without a secret, the second makes
  // the server check each peer's user id. startPipe relies on the same pair.
  auto s = std::make_shared<server>(*l, NewRouter(routerOptions(cfg, true)), true);
  serve(s, "External controller unix serve error: %s");
  return s;
}

std::shared_ptr<server> startPipe(const Config& cfg) {
  static constexpr std::string_view kPrefix = R"(\\.\pipe\)";
  if (cfg.PipeAddr.size() <= 8 || !cfg.PipeAddr.starts_with(kPrefix)) {
    log::Errorln("External controller pipe listen error: windows namedpipe must start with \"%s\"", kPrefix);
    return nullptr;
  }
  auto l = inbound::ListenNamedPipe(cfg.PipeAddr);
  if (!l) {
    log::Errorln("External controller pipe listen error: %s", l.error().Text());
    return nullptr;
  }
  log::Infoln("RESTful API pipe listening at: %s", cfg.PipeAddr);
  auto s = std::make_shared<server>(*l, NewRouter(routerOptions(cfg, true)), true);
  serve(s, "External controller pipe serve error: %s");
  return s;
}

const std::string& addrOf(const Config& cfg, int k) {
  switch (k) {
    case kPlain: return cfg.Addr;
    case kTLS: return cfg.TLSAddr;
    case kUnix: return cfg.UnixAddr;
    default: return cfg.PipeAddr;
  }
}

// Runs on a blocking thread with its own copy of the configuration. If requests 1 and 2 are both
// registered before the first gets the lock, request 1 finds seq at 2 and returns without touching
// the server.
void recreate(int k, Config cfg, uint64_t seq) {
  auto& s = st().slots[k];
  std::lock_guard lk(s.mu);
  {
    std::lock_guard sl(s.seqMu);
    if (s.seq != seq) return;  // a later re-creation of this kind follows and decides
  }
  // The old server goes first, so that its address is free when the new one wants the same.
  if (s.running) {
    s.running->Close();
    s.running.reset();
  }
  // Tested after the close: removing an address from the configuration is how a kind is stopped.
  if (addrOf(cfg, k).empty()) return;
  switch (k) {
    // A start that fails returns null, and the kind then stays down until the next re-creation;
    // the former server is not brought back.
    case kPlain: s.running = startPlain(cfg); break;
    case kTLS: s.running = startTLS(cfg); break;
    case kUnix: s.running = startUnix(cfg); break;
    default: s.running = startPipe(cfg); break;
  }
}

}  // namespace

std::string uiPath() {
  std::lock_guard lk(st().mu);
  return st().ui;
}

// Root and the process's own real and effective users always pass, without the lock. Others must
// have been added by AllowPeerUID. The question is asked once per accepted connection, so an
// addition takes effect from the next one.
bool peerAllowed(uid_t uid) {
  if (uid == 0 || uid == ::geteuid() || uid == ::getuid()) return true;
  std::lock_guard lk(st().mu);
  return st().peers.count(uid) > 0;
}

void AllowPeerUID(uid_t uid) {
  std::lock_guard lk(st().mu);
  st().peers.insert(uid);
}

void SetUIPath(const std::string& path) {
  // Resolved before the lock is taken, so routers and peer checks do not wait for it.
  auto resolved = constant::Path().Resolve(path);
  std::lock_guard lk(st().mu);
  st().ui = std::move(resolved);
}

void ReCreateServer(const Config& cfg) {
  for (int k = 0; k < kKinds; ++k) {
    auto& s = st().slots[k];
    uint64_t seq;
    {
      std::lock_guard sl(s.seqMu);
      // Taken in the caller's thread, so the order of the calls decides which configuration wins,
      // not the order in which the blocking threads get to run.
      seq = ++s.seq;
    }
    // Key pairs and CA files are read from disk, and a kind waits for its previous re-creation: off the io
    // threads.
    std::function<void()> job = [k, cfg, seq] { recreate(k, cfg, seq); };
    // The job owns a copy of cfg, as the caller's may be gone by the time it runs. It is passed as
    // a parameter so that the coroutine frame holds it.
    runtime::Spawn([](std::function<void()> job) -> Task<void> {
      auto run = runtime::Blocking(nullptr, std::move(job));
      (void)co_await std::move(run);
    }(std::move(job)));
  }
}

}  // namespace korvel::hub::route
