/*
 * Authenticates one VMess request on a server connection and wraps the rest of the stream as its
 * body. Accept reads 16 bytes and tries them as an AEAD authentication id under each user's key;
 * when none fits, it looks them up in a table of legacy ids computed ahead for the seconds around
 * the clock. Both paths decode a header, go through the replay filter and end in finish, which
 * builds the two body ciphers. mu_ guards the user list, the legacy table and the replay memory,
 * and is released before any wait on the network.
 */
#include "korvel/transport/vmess/engine/service.h"

#include <cstring>

#include "korvel/common/base/format.h"
#include "korvel/common/utils/uuid.h"
#include "korvel/transport/vmess/engine/conn.h"

namespace korvel::vmess::engine {

namespace {

std::string keyOf(char kind, std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
  std::string k(1, kind);
  k.append(reinterpret_cast<const char*>(a.data()), a.size());
  k.append(reinterpret_cast<const char*>(b.data()), b.size());
  return k;
}

}  // namespace

Service::Service(ServiceOptions o) : options_(std::move(o)) {}

Service::~Service() = default;

int64_t Service::now() const {
  return UnixSeconds(options_.Clock ? options_.Clock() : std::chrono::system_clock::now());
}

Error Service::UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& uuids,
                           const std::vector<int>& alterIDs) {
  if (names.size() != uuids.size() || names.size() != alterIDs.size())
    return Error("vmess: user lists of different lengths");
  std::vector<user> users;
  std::map<std::string, size_t> byName;
  for (size_t i = 0; i < names.size(); ++i) {
    user u;
    u.name = names[i];
    const Key16 id = utils::UUIDMap(uuids[i]).bytes;
    u.cmdKey = CmdKey(id);
    u.authKey = AuthIDKey(u.cmdKey);
    // A count of 0 leaves legacyIDs empty, so the user adds nothing to the legacy table. A count
    // of 2 gives three ids, the primary one first. The cap comes before the cast because 65536
    // would turn into 0 as uint16_t.
    if (alterIDs[i] > 0) {
      u.legacyIDs.push_back(id);
      auto alters = NewAlterIDs(id, uint16_t(std::min(alterIDs[i], 65535)));
      u.legacyIDs.insert(u.legacyIDs.end(), alters.begin(), alters.end());
    }
    // emplace leaves an existing entry alone, so a repeated name overwrites its first slot: names
    // a, b, a give two users, with the third entry in slot 0.
    auto [it, fresh] = byName.emplace(u.name, users.size());
    if (fresh) users.push_back(std::move(u));
    else users[it->second] = std::move(u);
  }
  // The list is built before locking, so requests wait only for the swap. legacy_ stores indexes
  // into users_ and must be emptied together with it; legacyHi_ below legacyLo_ marks it empty, so
  // the next refresh computes the full window. The replay memory stays.
  std::lock_guard lk(mu_);
  users_ = std::move(users);
  legacy_.clear();
  legacyByTime_.clear();
  legacyLo_ = 0;
  legacyHi_ = -1;
  return {};
}

Error Service::Start() {
  std::lock_guard lk(mu_);
  refreshLegacyLocked(now());
  return {};
}

void Service::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  legacy_.clear();
  legacyByTime_.clear();
  seen_.clear();
  seenOrder_.clear();
}

// Slides the table instead of rebuilding it. At t = 1000 it covers 880 to 1120; at t = 1010 it
// drops 880 to 889 and computes just 1121 to 1130. Without overlap it starts afresh.
void Service::refreshLegacyLocked(int64_t t) {
  const int64_t lo = t - WindowSeconds, hi = t + WindowSeconds;
  if (legacyHi_ < legacyLo_ || lo > legacyHi_ || hi < legacyLo_) {
    legacy_.clear();
    legacyByTime_.clear();
    legacyLo_ = lo;
    legacyHi_ = lo - 1;
  }
  while (!legacyByTime_.empty() && legacyByTime_.begin()->first < lo) {
    for (const auto& k : legacyByTime_.begin()->second) legacy_.erase(k);
    legacyByTime_.erase(legacyByTime_.begin());
  }
  legacyLo_ = std::max(legacyLo_, lo);
  for (int64_t ts = std::max(legacyHi_ + 1, lo); ts <= hi; ++ts) {
    auto& keys = legacyByTime_[ts];
    for (size_t u = 0; u < users_.size(); ++u) {
      for (const auto& id : users_[u].legacyIDs) {
        const Key16 a = LegacyAuth(id, ts);
        std::string k(reinterpret_cast<const char*>(a.data()), a.size());
        keys.push_back(k);
        legacy_[std::move(k)] = {u, ts};
      }
    }
  }
  legacyHi_ = std::max(legacyHi_, hi);
}

// Expiry happens here, at each call, with no timer: an entry stored at 1000 survives a call at
// 1120 and goes at 1121. A refused repeat does not renew the stored time.
bool Service::rememberLocked(std::string key, int64_t t) {
  while (!seenOrder_.empty() && seenOrder_.front().first < t - WindowSeconds) {
    seen_.erase(seenOrder_.front().second);
    seenOrder_.pop_front();
  }
  auto [it, fresh] = seen_.emplace(key, t);
  if (!fresh) return false;
  seenOrder_.emplace_back(t, std::move(key));
  return true;
}

Result<Request> Service::finish(const RequestHeader& h, const user& u, bool aead, net::ConnPtr c) {
  switch (h.Security) {
    case SecurityLegacy:
    case SecurityAES128GCM:
    case SecurityChacha20Poly1305:
    case SecurityNone:
      break;
    default:
      return Fail(Errorf("vmess: unknown security type: %d", int64_t(h.Security)));
  }
  if (h.Command != CommandTCP && h.Command != CommandUDP && h.Command != CommandMux)
    return Fail(Errorf("vmess: unknown command: %d", int64_t(h.Command)));
  const bool packet = h.Command == CommandUDP;
  auto opener = BodyOpener::New({h.Security, h.Option, h.BodyKey, h.BodyIV, packet, nullptr});
  if (!opener) return Fail(opener.error());
  auto [rk, rv] = ResponseKeys(h.BodyKey, h.BodyIV, aead);
  const Bytes plainHead = {h.ResponseAuth, 0, 0, 0};
  BodyParams resp{h.Security, h.Option, rk, rv, packet, nullptr};
  BodyConn::Setup s;
  if (aead) {
    s.Head = SealAEADResponse(rk, rv, plainHead);
  } else {
    // A legacy header's response and a legacy body share one CFB stream.
    auto cfb = std::make_shared<CFBStream>(rk, rv, true);
    s.Head = plainHead;
    // Encrypting the head moves the stream on by four bytes, so this must come before the sealer
    // encrypts body data through the same object.
    cfb->Apply(s.Head);
    if (h.Security == SecurityLegacy) resp.CFB = cfb;
  }
  auto sealer = BodySealer::New(resp);
  if (!sealer) return Fail(sealer.error());
  s.Sealer = std::move(*sealer);
  s.Opener = std::move(*opener);
  s.Packet = packet;
  Request r;
  r.User = u.name;
  r.Command = h.Command;
  r.Destination = h.Destination;
  r.AEAD = aead;
  r.Conn = std::make_shared<BodyConn>(std::move(c), std::move(s));
  return r;
}

net::Task<Result<Request>> Service::Accept(net::ConnPtr c) {
  Key16 auth;
  if (auto e = co_await net::ReadFull(*c, auth)) co_return Fail(e);
  const int64_t t = now();
  // A copy, not a pointer into users_: UpdateUsers may replace the list while the header is still
  // being read without the lock.
  std::optional<user> matched;
  std::optional<int64_t> stamp;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(Error("vmess: service closed"));
    for (const auto& u : users_) {
      if ((stamp = OpenAuthID(u.authKey, auth))) {
        matched = u;
        break;
      }
    }
    if (matched) {
      // Both ends count as inside: at t = 1000, stamps 880 and 1120 pass. A matched id that is out
      // of time does not go on to the legacy table.
      if (*stamp < t - WindowSeconds || *stamp > t + WindowSeconds)
        co_return Fail(Error("vmess: invalid timestamp"));
      if (!rememberLocked(keyOf('a', auth), t)) co_return Fail(Error("vmess: replayed request"));
    }
  }
  if (matched) {
    std::array<uint8_t, 26> lenAndNonce;
    if (auto e = co_await net::ReadFull(*c, lenAndNonce)) co_return Fail(e);
    auto n = OpenAEADHeaderLength(matched->cmdKey, auth, std::span<const uint8_t, 18>(lenAndNonce.data(), 18),
                                  std::span<const uint8_t, 8>(lenAndNonce.data() + 18, 8));
    if (!n) co_return Fail(Error("vmess: request header length does not authenticate"));
    Bytes sealed(size_t(*n) + AEAD::Overhead);
    if (auto e = co_await net::ReadFull(*c, sealed)) co_return Fail(e);
    auto plain = OpenAEADHeaderPayload(matched->cmdKey, auth, sealed,
                                       std::span<const uint8_t, 8>(lenAndNonce.data() + 18, 8));
    if (!plain) co_return Fail(Error("vmess: request header does not authenticate"));
    auto h = DecodeRequestHeader(*plain);
    if (!h) co_return Fail(h.error());
    co_return finish(*h, *matched, true, std::move(c));
  }

  legacyHit hit;
  {
    std::lock_guard lk(mu_);
    // Refresh and lookup share one lock, so hit.user still indexes the list the table was built
    // from.
    refreshLegacyLocked(t);
    auto it = legacy_.find(std::string(reinterpret_cast<const char*>(auth.data()), auth.size()));
    if (it == legacy_.end()) co_return Fail(Error("vmess: invalid user"));
    hit = it->second;
    matched = users_[hit.user];
  }
  CFBStream cfb(matched->cmdKey, LegacyHeaderIV(hit.ts), false);
  Bytes plain;
  // The header's length is known only piece by piece: RequestHeaderLength names the total wanted
  // for what is decrypted so far, and the loop ends once it asks for no more. Reading no further
  // leaves the body on the stream. Each piece is decrypted once, as the cipher carries its state
  // forward.
  for (size_t want = RequestHeaderLength(plain); plain.size() < want; want = RequestHeaderLength(plain)) {
    const size_t at = plain.size();
    plain.resize(want);
    if (auto e = co_await net::ReadFull(*c, std::span(plain.data() + at, want - at))) co_return Fail(e);
    cfb.Apply(std::span(plain.data() + at, want - at));
  }
  auto h = DecodeRequestHeader(plain);
  if (!h) co_return Fail(h.error());
  {
    // The legacy authentication repeats within a second: a replay is told by the body key and IV.
    std::lock_guard lk(mu_);
    if (!rememberLocked(keyOf('l', h->BodyKey, h->BodyIV), t)) co_return Fail(Error("vmess: replayed request"));
  }
  co_return finish(*h, *matched, false, std::move(c));
}

}  // namespace korvel::vmess::engine
