#include "korvel/transport/hysteria2/obfs.h"

#include <sodium.h>

#include <cstring>
#include <random>

#include "korvel/transport/hysteria/conns/udp/obfs.h"

namespace korvel::hysteria2 {

namespace {


// Measured from the arrival of a message's first fragment; later fragments do not extend it.
constexpr auto kGeckoTTL = std::chrono::seconds(8);

// out = in XOR the 32-byte key repeated, a word at a time.
void xorKey(const uint8_t* in, uint8_t* out, size_t n, const uint8_t key[32]) {
  uint64_t k[4];
  std::memcpy(k, key, 32);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    std::memcpy(w, in + i, 32);
    for (int j = 0; j < 4; ++j) w[j] ^= k[j];
    std::memcpy(out + i, w, 32);
  }
  // The block loop stops at a multiple of 32, so i % 32 carries on from key[0]: 70 bytes are two
  // blocks, then six bytes against key[0] to key[5].
  for (; i < n; ++i) out[i] = in[i] ^ key[i % 32];
}
// At either limit a new message is refused; pending ones are not evicted to make room.
constexpr size_t kGeckoMaxEntries = 4096, kGeckoMaxPerSource = 8;

}  // namespace

SalamanderObfuscator::SalamanderObfuscator(std::string_view psk) {
  if (sodium_init() < 0) std::abort();
  auto* st = new crypto_generichash_state;
  crypto_generichash_init(st, nullptr, 0, 32);
  crypto_generichash_update(st, reinterpret_cast<const unsigned char*>(psk.data()), psk.size());
  keyed_ = st;
}

SalamanderObfuscator::~SalamanderObfuscator() { delete static_cast<crypto_generichash_state*>(keyed_); }

void SalamanderObfuscator::KeyStream(const uint8_t salt[kSaltLen], uint8_t digest[32]) const {
  // Finalizing consumes a state, so it is done on a copy, which leaves keyed_ ready for the next
  // salt.
  crypto_generichash_state st = *static_cast<const crypto_generichash_state*>(keyed_);
  crypto_generichash_update(&st, salt, kSaltLen);
  crypto_generichash_final(&st, digest, 32);
}

size_t SalamanderObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (in.size() <= kSaltLen) return 0;
  size_t n = in.size() - kSaltLen;
  if (out.size() < n) return 0;
  uint8_t key[32];
  KeyStream(in.data(), key);
  xorKey(in.data() + kSaltLen, out.data(), n, key);
  return n;
}

// The two spans must not overlap, because the salt is written to out before in is read.
size_t SalamanderObfuscator::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (out.size() < in.size() + kSaltLen) return 0;
  uint64_t salt = Rng()();
  std::memcpy(out.data(), &salt, kSaltLen);
  uint8_t key[32];
  // The key comes from the salt bytes as they lie in out, the same bytes the receiver hashes, so
  // host byte order does not matter.
  KeyStream(out.data(), key);
  xorKey(in.data(), out.data() + kSaltLen, in.size(), key);
  return in.size() + kSaltLen;
}

std::vector<Bytes> GeckoSplit(View packet, uint8_t msgID, size_t minSize, size_t maxSize) {
  if (packet.empty() || (packet[0] & 0x80) == 0) return {Bytes(packet.begin(), packet.end())};
  if (maxSize < minSize) maxSize = minSize;
  // Room per frame for a chunk once the header and salamander's salt are in.
  const size_t room = maxSize > kGeckoHeader + SalamanderObfuscator::kSaltLen + 1
                          ? maxSize - kGeckoHeader - SalamanderObfuscator::kSaltLen
                          : 1;
  // At most 8 fragments, and no more than there are bytes, because the receiver rejects a fragment
  // without a chunk.
  const size_t cap = std::min<size_t>(8, packet.size());
  if (cap < 2) return {Bytes(packet.begin(), packet.end())};
  // The fewest fragments that fit, rounded up, but at least 2: 1200 bytes with maxSize 1200 leave
  // room for 1187 each, so 2. The cap wins for very large packets, whose frames then exceed
  // maxSize.
  size_t total = std::min(cap, std::max<size_t>(2, (packet.size() + room - 1) / room));
  if (total < cap) total += size_t(Rng()() % (cap - total + 1));
  std::vector<Bytes> out;
  out.reserve(total);
  // The first extra chunks are one byte longer: 1200 bytes in 7 chunks give three of 172 and four
  // of 171.
  const size_t base = packet.size() / total, extra = packet.size() % total;
  size_t at = 0;
  for (size_t i = 0; i < total; ++i) {
    size_t len = base + (i < extra ? 1 : 0);
    size_t frame = kGeckoHeader + len + SalamanderObfuscator::kSaltLen;
    size_t pad = 0;
    // Sizes include the salt that salamander adds later. A 171-byte chunk makes a frame of 184;
    // with a target of 700 it gets 516 bytes of padding, written as 0x02 0x04. The target is never
    // below minSize, so the subtraction cannot wrap.
    if (frame < minSize) {
      size_t target = minSize + size_t(Rng()() % (maxSize - minSize + 1));
      pad = std::min<size_t>(target - frame, 0xffff);
    }
    Bytes f;
    f.reserve(kGeckoHeader + pad + len);
    f.push_back(kGeckoFlag);
    f.push_back(msgID);
    f.push_back(uint8_t(i << 4 | total));
    f.push_back(uint8_t(pad >> 8));
    f.push_back(uint8_t(pad));
    f.resize(kGeckoHeader + pad);
    for (size_t p = 0; p < pad; p += 8) {
      uint64_t r = Rng()();
      std::memcpy(f.data() + kGeckoHeader + p, &r, std::min<size_t>(8, pad - p));
    }
    f.insert(f.end(), packet.begin() + ptrdiff_t(at), packet.begin() + ptrdiff_t(at + len));
    at += len;
    out.push_back(std::move(f));
  }
  return out;
}

// Runs only when a well-formed fragment arrives, not on a timer. The sender's count must drop
// before the entry is erased, since the iterator supplies the sender's key.
void GeckoAssembler::expire(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.created >= kGeckoTTL) {
      if (--perSource_[it->first.first] == 0) perSource_.erase(it->first.first);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<Bytes> GeckoAssembler::Feed(const std::string& from, View frame, Clock::time_point now) {
  if (frame.empty() || frame[0] != kGeckoFlag) return Bytes(frame.begin(), frame.end());
  if (frame.size() < kGeckoHeader) return std::nullopt;
  const uint8_t id = frame[1], idx = frame[2] >> 4, total = frame[2] & 0x0f;
  const size_t pad = size_t(frame[3]) << 8 | frame[4];
  // The index must fit the chunk list, and at least one byte must follow the padding, which also
  // keeps the subspan in range.
  if (total < 2 || total > 8 || idx >= total || frame.size() <= kGeckoHeader + pad) return std::nullopt;
  View chunk = frame.subspan(kGeckoHeader + pad);
  expire(now);
  auto key = std::make_pair(from, id);
  auto it = entries_.find(key);
  // IDs wrap after 256 messages, so one may return while an old entry is pending; a differing
  // count is dropped rather than mixed in.
  if (it != entries_.end() && it->second.total != total) return std::nullopt;
  if (it == entries_.end()) {
    // The lookup may create a zero count, but then the message is accepted and the count raised
    // below, so no zero is left behind.
    if (entries_.size() >= kGeckoMaxEntries || perSource_[from] >= kGeckoMaxPerSource) return std::nullopt;
    entry e;
    e.created = now;
    e.total = total;
    e.chunks.assign(total, std::nullopt);
    it = entries_.emplace(key, std::move(e)).first;
    ++perSource_[from];
  }
  auto& e = it->second;
  if (e.chunks[idx]) return std::nullopt;
  e.chunks[idx] = Bytes(chunk.begin(), chunk.end());
  // Duplicates were turned away above, so have reaching total means that every slot is filled and
  // can be dereferenced.
  if (++e.have < e.total) return std::nullopt;
  Bytes whole;
  for (auto& c : e.chunks) whole.insert(whole.end(), c->begin(), c->end());
  entries_.erase(it);
  if (--perSource_[from] == 0) perSource_.erase(from);
  return whole;
}

GeckoPacketConn::GeckoPacketConn(net::PacketConnPtr inner, size_t minSize, size_t maxSize)
    : inner_(std::move(inner)), min_(minSize), max_(std::max(minSize, maxSize)), readBuf_(65536) {}

// Reads share readBuf_, so only one may be in progress at a time. Incomplete messages keep the
// loop going, and a packet longer than buf is cut to fit.
net::Task<Result<std::pair<size_t, HostPort>>> GeckoPacketConn::ReadFrom(std::span<std::byte> buf) {
  for (;;) {
    auto r = co_await inner_->ReadFrom(readBuf_);
    if (!r) co_return Fail(r.error());
    View frame(reinterpret_cast<const uint8_t*>(readBuf_.data()), r->first);
    std::optional<Bytes> whole;
    {
      std::lock_guard lk(mu_);
      whole = assembler_.Feed(r->second.String(), frame);
    }
    if (!whole) continue;
    size_t n = std::min(whole->size(), buf.size());
    std::memcpy(buf.data(), whole->data(), n);
    co_return std::make_pair(n, r->second);
  }
}

net::Task<Result<size_t>> GeckoPacketConn::WriteTo(std::span<const std::byte> buf, const HostPort& to) {
  uint8_t id;
  {
    std::lock_guard lk(mu_);
    id = nextID_++;
  }
  auto frames = GeckoSplit(View(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()), id, min_, max_);
  for (auto& f : frames) {
    auto w = co_await inner_->WriteTo(std::as_bytes(std::span(f)), to);
    if (!w) co_return Fail(w.error());
  }
  // Reports the caller's packet size, not the larger amount sent with headers and padding. If a
  // frame fails, those before it have already gone out.
  co_return buf.size();
}

hysteria::obfs::ObfuscatorPtr NewSalamander(const ObfsConfig& o) {
  if (o.Type.empty()) return nullptr;
  return std::make_shared<SalamanderObfuscator>(o.Password);
}

net::PacketConnPtr WrapObfs(net::PacketConnPtr pc, const ObfsConfig& o) {
  if (o.Type.empty()) return pc;
  net::PacketConnPtr s = std::make_shared<hysteria::udp::ObfsUDPConn>(std::move(pc), NewSalamander(o));
  if (o.Type == "gecko")
    s = std::make_shared<GeckoPacketConn>(std::move(s), o.MinPacketSize ? o.MinPacketSize : 512,
                                          o.MaxPacketSize ? o.MaxPacketSize : 1200);
  return s;
}

}  // namespace korvel::hysteria2
