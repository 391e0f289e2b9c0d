/*
 * Carries TCP connections as channels of one shared SSH client. DialContext calls connect, which
 * returns the cached client or, under an async mutex, makes one through connectEntry; that dials,
 * checks the host key during the handshake, stores the client and spawns watch. When the client
 * ends, watch empties the cache, so that the next dial connects anew. Two locks are at work:
 * cMutex_ is held across the whole connection attempt, cache_->mu just for short accesses to the
 * pointer.
 */
#include "korvel/adapter/outbound/ssh.h"

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>

#include "korvel/adapter/outbound/registry.h"
#include "korvel/common/base/base64.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/base/thread_rng.h"
#include "korvel/component/dialer/entry.h"
#include "korvel/constant/path/path.h"
#include "korvel/log/log.h"

namespace korvel::outbound {
namespace {

// "SSH-2.0-OpenSSH_" and 7.0 to 7.9 or 8.0 to 8.8, each family half of the time.
std::string randomClientVersion() {
  auto& rng = ThreadEngine<std::mt19937_64>();
  // Both bounds are inclusive: an odd draw followed by 3 gives "8.3", an even one followed by 9
  // gives "7.9".
  std::string v = (rng() & 1) ? "8." + std::to_string(std::uniform_int_distribution<int>(0, 8)(rng))
                              : "7." + std::to_string(std::uniform_int_distribution<int>(0, 9)(rng));
  return "SSH-2.0-OpenSSH_" + v;
}

Result<std::string> readKeyFile(const std::string& value) {
  auto& paths = constant::Path();
  std::string path = paths.Resolve(value);
  // The check is made on the resolved path and before the file is opened, so a refused path is not
  // touched.
  if (!paths.IsSafePath(path)) return Fail(paths.ErrNotSafePath(path));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open %s: %w", path, ErrorFromErrno(errno)));
  std::ostringstream s;
  // An empty file yields an empty string here, not an error.
  s << in.rdbuf();
  return s.str();
}

std::string mismatch(const ssh::PublicKey& key) {
  return "host key mismatch, server send :" + key.Type + " " +
         EncodeBase64(std::span<const uint8_t>(key.Wire), Base64::Std);
}

}  // namespace

Ssh::Ssh(BaseOption base, SshOption option) : Base(std::move(base)), option_(std::move(option)) {}

// The spawned watch holds the cache and the client but not this object, so the client has to be
// closed here for its wait to end.
Ssh::~Ssh() { Close(); }

constant::ProxyInfo Ssh::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Error Ssh::Close() {
  ssh::ClientPtr c;
  {
    std::lock_guard lk(cache_->mu);
    // The pointer is copied out so that the client is closed without holding the lock, which watch
    // also takes. The slot is left for watch to clear.
    c = cache_->client;
  }
  return c ? c->Close() : Error();
}

Error Ssh::checkHostKey(const ssh::PublicKey& key) {
  // With configured keys, one whose wire bytes are equal is enough, and pinned_ is not consulted.
  if (!hostKeys_.empty()) {
    for (const auto& k : hostKeys_)
      if (k.Wire == key.Wire) return {};
    return Error(mismatch(key));
  }
  // Without host-key the first key seen stands for the server from then on.
  std::lock_guard lk(pinMu_);
  // The pinned key is held in this object, so it lasts across reconnects but not beyond the
  // outbound.
  if (pinned_) return pinned_->Wire == key.Wire ? Error() : Error(mismatch(key));
  pinned_ = key;
  log::Warnln("[SSH] %s: no host-key is set, so the server's key is trusted from now on; to pin it, set host-key: %s",
              Name(), ssh::AuthorizedKeyLine(key));
  return {};
}

namespace {

// Waits for the connection's end, closes it, and forgets it unless a newer one took its place.
Task<void> watch(std::shared_ptr<void> owner, std::mutex* mu, ssh::ClientPtr* slot, ssh::ClientPtr client) {
  // mu and slot point into the cache that owner shares, which keeps them valid even if the
  // outbound is destroyed during this wait.
  co_await client->Wait();
  client->Close();
  std::lock_guard lk(*mu);
  if (*slot == client) slot->reset();
  (void)owner;
}

}  // namespace

Task<Result<ssh::ClientPtr>> Ssh::connectEntry(ContextPtr ctx) {
  auto raw = co_await dialer()->DialContext(ctx, "tcp", Addr());
  if (!raw) co_return Fail(raw.error());
  net::ConnPtr conn = *raw;
  // Ending the context ends the handshake: its connection closes.
  auto reg = ctx->AfterFunc([conn] { conn->Close(); });
  auto cfg = config_;
  cfg.HostKeyCallback = [this](const ssh::PublicKey& k) { return checkHostKey(k); };
  auto client = co_await ssh::Handshake(conn, std::move(cfg));
  // The client outlives this dial, so the end of the caller's context must no longer close its
  // connection.
  reg.Stop();
  if (!client) {
    conn->Close();
    // If the context ended, the handshake failed because its connection was closed; the context's
    // error names the real cause.
    if (auto e = ctx->Err()) co_return Fail(e);
    co_return Fail(client.error());
  }
  // The context may have ended just before Stop, with the connection already closed, so the new
  // client must not be cached.
  if (auto e = ctx->Err()) {
    (*client)->Close();
    co_return Fail(e);
  }
  dialer::CompleteEntryHandshake(ctx);
  {
    std::lock_guard lk(cache_->mu);
    cache_->client = *client;
  }
  auto c = cache_;
  // Spawned after the client is stored: the other way round, a client that ended at once would be
  // stored after watch had looked, and would stay.
  runtime::Spawn(watch(c, &c->mu, &c->client, *client));
  co_return *client;
}

Task<Result<ssh::ClientPtr>> Ssh::connect(ContextPtr ctx) {
  // Concurrent dials queue here, so the first makes the client and the others find it in the cache
  // instead of opening their own.
  co_await cMutex_.Lock();
  struct unlock {
    net::packet::AsyncMutex& m;
    ~unlock() { m.Unlock(); }
  } guard{cMutex_};
  {
    std::lock_guard lk(cache_->mu);
    if (cache_->client) co_return cache_->client;
  }
  std::function<Task<Result<ssh::ClientPtr>>(ContextPtr)> step = [this](ContextPtr c) {
    return connectEntry(std::move(c));
  };
  // Awaited here rather than handed back, so that the guard and step stay alive until the attempts
  // are over.
  co_return co_await dialer::DialEntryWithRecovery<ssh::ClientPtr>(std::move(ctx), Name(), Addr(), step);
}

Task<Result<constant::ConnPtr>> Ssh::DialContext(ContextPtr ctx, MetadataPtr m) {
  auto client = co_await connect(ctx);
  if (!client) co_return Fail(client.error());
  // Unmapping turns an IPv4-mapped address into plain dotted form before it is sent to the server.
  std::string host = m->Host.empty() ? m->DstIP.Unmap().String() : m->Host;
  auto ch = co_await (*client)->Dial(std::move(host), m->DstPort);
  // A refused channel fails this dial alone; the shared client stays cached for others.
  if (!ch) co_return Fail(ch.error());
  co_return NewConn(std::move(*ch), *this);
}

Result<std::shared_ptr<Ssh>> NewSsh(SshOption option, const BuildContext& ctx) {
  ssh::ClientConfig cfg;
  cfg.User = option.UserName;
  cfg.Password = option.Password;
  cfg.Passphrase = option.PrivateKeyPassphrase;
  cfg.HostKeyAlgorithms = option.HostKeyAlgorithms;
  // Drawn once per outbound, so reconnects present the same version.
  cfg.ClientVersion = randomClientVersion();
  if (!option.PrivateKey.empty()) {
    // Text containing this marker is taken as the key itself, and other text as the path of a key
    // file.
    if (option.PrivateKey.find("PRIVATE KEY") != std::string::npos) {
      cfg.PrivateKey = option.PrivateKey;
    } else {
      auto file = readKeyFile(option.PrivateKey);
      if (!file) return Fail(file.error());
      cfg.PrivateKey = std::move(*file);
    }
    // The key and its passphrase are tested now, so a wrong pair fails the build of the outbound
    // and not its first dial.
    if (auto e = ssh::CheckPrivateKey(cfg.PrivateKey, option.PrivateKeyPassphrase)) return Fail(e);
  }
  std::vector<ssh::PublicKey> hostKeys;
  for (const auto& line : option.HostKey) {
    auto k = ssh::ParseAuthorizedKey(line);
    // A single unreadable line rejects the outbound; skipping it could leave the list empty, which
    // checkHostKey takes as no key configured.
    if (!k) return Fail(Error("parse host key :" + line));
    hostKeys.push_back(std::move(*k));
  }

  auto b = NodeBaseOption(constant::AdapterType::Ssh, option.Name,
                          JoinHostPort(option.Server, std::to_string(option.Port)), false, option.Basic, ctx);
  auto basic = option.Basic;
  auto s = std::make_shared<Ssh>(std::move(b), std::move(option));
  s->config_ = std::move(cfg);
  s->hostKeys_ = std::move(hostKeys);
  s->setDialer(basic.NewDialer(s->DialOptions(), ctx));
  return s;
}

namespace {
const Registrar<Builder> kSsh{{"ssh"}, &Typed<SshOption, &NewSsh>};
}  // namespace

}  // namespace korvel::outbound
