/*
 * Implements both ends of the 2022 methods over TCP and UDP. newOfKind picks a row of kKinds,
 * parses the password into keys and builds the client or server method, which makes the connection
 * objects. A TCP direction starts with a random salt; the salt and the key give a subkey, and one
 * sealer per direction then counts nonces, so frames must be opened in the order they were sealed.
 * UDP packets stand alone, each with a session ID and packet ID. Time stamps, remembered salts and
 * packet windows reject replays.
 */
#include "korvel/transport/shadowsocks/engine/ss2022.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <mutex>

#include "korvel/common/base/base64.h"
#include "korvel/common/crypto/blake3/blake3.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/transport/shadowsocks/engine/ciphers/ciphers.h"
#include "korvel/transport/shadowsocks/shadowaead/conn.h"
#include "korvel/transport/uot/uot.h"

namespace korvel::shadowsocks::ss2022 {
namespace {

// The two contexts keep the derived keys apart: the same key and salt give unrelated session and
// identity subkeys.
constexpr std::string_view kSessionContext = "shadowsocks 2022 session subkey";
constexpr std::string_view kIdentityContext = "shadowsocks 2022 identity subkey";
constexpr size_t kTag = 16;
// Seconds, in either direction and inclusive: a stamp 30 seconds off passes, 31 does not.
constexpr int64_t kMaxSkew = 30;
// The largest payload a two-byte length can state.
constexpr size_t kMaxChunk = 0xFFFF;

// The flag after the TCP constructor selects the packet layout. Kinds with true encrypt the packet
// header as a single AES block and reuse the TCP AEAD. The others name a second AEAD with a
// 24-byte nonce and seal the header with the body.
constexpr Kind kKinds[] = {
    {"2022-blake3-aes-128-gcm", 16, &shadowaead::NewAESGCM, true},
    {"2022-blake3-aes-256-gcm", 32, &shadowaead::NewAESGCM, true},
    {"2022-blake3-aes-128-ccm", 16, &shadowaead::NewAESCCM, true},
    {"2022-blake3-aes-256-ccm", 32, &shadowaead::NewAESCCM, true},
    {"2022-blake3-chacha20-poly1305", 32, &shadowaead::NewChacha20Poly1305, false, &shadowaead::NewXChacha20Poly1305},
    // The 8-round cipher in both places, its packets' HChaCha subkey of 8 rounds too.
    {"2022-blake3-chacha8-poly1305", 32, &ciphers::NewChacha8Poly1305, false, &ciphers::NewXChacha8Poly1305},
};

const Error& errTimestamp() {
  static const Error e("ss2022: bad timestamp");
  return e;
}
const Error& errHeader() {
  static const Error e("ss2022: bad header");
  return e;
}

int64_t unixNow(const engine::Clock& now) {
  // An empty clock function means the system clock.
  auto t = now ? now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Big-endian, as are the other integers in these headers; getU64 is the reverse.
void putU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint64_t getU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}
// Keeps the low 16 bits only, so callers must pass at most 0xFFFF; 300 is written as 0x01 0x2c.
void putU16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

std::vector<uint8_t> randomBytes(size_t n) {
  std::vector<uint8_t> b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

std::vector<uint8_t> concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::vector<uint8_t> out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// One direction's AEAD and its little-endian counter nonce.
struct sealer {
  shadowaead::AEADPtr aead;
  // Starts at zero under a fresh subkey and moves on by one with each seal or open. A sealer must
  // therefore not be copied and used twice.
  uint8_t nonce[12] = {};
  // Appends the sealed form of plain to out, encrypting in place after the copy. plain must not
  // point into out, because the resize may move the buffer.
  void seal(std::vector<uint8_t>& out, std::span<const uint8_t> plain) {
    const size_t at = out.size();
    out.resize(at + plain.size() + kTag);
    std::memcpy(out.data() + at, plain.data(), plain.size());
    aead->Seal(out.data() + at, nonce, std::span<const uint8_t>(out.data() + at, plain.size()));
    shadowaead::Increment(nonce);
  }
  // Decrypts in place: on success the plaintext is at the front and the last kTag bytes are left
  // over for the caller to cut off.
  bool open(std::span<uint8_t> sealed) {
    bool ok = aead->Open(sealed.data(), nonce, sealed);
    // The counter moves on even when opening failed, so a failed stream cannot be resumed by
    // trying the same frame again.
    shadowaead::Increment(nonce);
    return ok;
  }
  // p as chunks of at most kMaxChunk, each a sealed length and its sealed payload.
  void chunks(std::vector<uint8_t>& out, std::span<const uint8_t> p) {
    // 70000 bytes become chunks of 65535 and 4465, which takes four seals and so four nonces.
    // Empty input writes nothing.
    while (!p.empty()) {
      const size_t n = std::min(kMaxChunk, p.size());
      std::vector<uint8_t> len;
      putU16(len, n);
      seal(out, len);
      seal(out, p.first(n));
      p = p.subspan(n);
    }
  }
};

// A chunk's sealed payload of n bytes, opened into pending (left empty when it fails).
net::Task<Error> readPayload(net::Conn& c, sealer& r, std::vector<uint8_t>& pending, size_t n) {
  pending.resize(n + kTag);
  if (auto e = co_await net::ReadFull(c, std::span(pending))) {
    pending.clear();
    // The length was already read, so an end of stream here cuts a chunk in half and must not look
    // like a normal end.
    co_return e.Is(ErrEOF()) ? ErrUnexpectedEOF() : e;
  }
  if (!r.open(std::span(pending))) {
    pending.clear();
    co_return shadowaead::ErrOpen();
  }
  // Drops the tag, leaving exactly the n bytes of plaintext.
  pending.resize(n);
  co_return Error();
}

// The next chunk, its sealed length then its payload, into pending.
net::Task<Error> readChunk(net::Conn& c, sealer& r, std::vector<uint8_t>& pending) {
  uint8_t len[2 + kTag];
  // An end of stream before a new chunk is the normal end and is passed on unchanged.
  if (auto e = co_await net::ReadFull(c, std::span(len))) co_return e;
  if (!r.open(std::span(len))) co_return shadowaead::ErrOpen();
  // The length is usable only after open, which has authenticated it and left it in clear in the
  // first two bytes.
  const size_t n = size_t{len[0]} << 8 | len[1];
  co_return co_await readPayload(c, r, pending, n);
}

// The client's TCP stream: the request (salt, identity headers, fixed and variable header) goes out with the
// first data, or with padding alone when a read or the plain dial comes first.
class streamConn final : public net::Conn {
 public:
  streamConn(net::ConnPtr c, const Kind& k, Keys keys, engine::Clock now, std::vector<uint8_t> addr, Error refused)
      : c_(std::move(c)), k_(k), keys_(std::move(keys)), now_(std::move(now)), addr_(std::move(addr)),
        refused_(std::move(refused)) {}

  // Before the connection is handed out: nobody else can use it yet. A refused destination sends nothing.
  net::Task<Error> SendRequestNow() {
    if (refused_) co_return refused_;
    auto wire = request({});
    if (!wire) co_return wire.error();
    co_return co_await net::WriteFull(*c_, std::span<const uint8_t>(*wire));
  }

  net::Task<Error> SendRequest(std::span<const uint8_t> payload) {
    co_await lock_.Lock();
    Error e;
    // w_ is filled when request() has built the request, so it doubles as the mark that the
    // request was made. The test is under the lock because a Write may have got there first.
    if (!w_) {
      auto wire = request(payload);
      if (!wire) e = wire.error();
      else e = co_await net::WriteFull(*c_, std::span<const uint8_t>(*wire));
    }
    lock_.Unlock();
    co_return e;
  }

  // net::Conn
  net::Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (refused_) co_return Fail(refused_);
    auto p = std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
    // A quick look without the lock; the decision is made again below once the lock is held.
    if (!w_) {
      co_await lock_.Lock();
      Error e;
      // False when a read sent the request while this call waited. buf then goes out below as
      // ordinary chunks.
      bool first = !w_;
      if (first) {
        auto wire = request(p);
        if (!wire) e = wire.error();
        else e = co_await net::WriteFull(*c_, std::span<const uint8_t>(*wire));
      }
      lock_.Unlock();
      if (e) co_return Fail(e);
      // request() has put all of buf on the wire, including what did not fit the first header, so
      // nothing may be sent again.
      if (first) co_return buf.size();
    }
    std::vector<uint8_t> out;
    w_->chunks(out, p);
    if (auto e = co_await net::WriteFull(*c_, std::span<const uint8_t>(out))) co_return Fail(e);
    co_return buf.size();
  }

  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (refused_) co_return Fail(refused_);
    // A new frame is read only when the last one is used up; a small buf takes a large chunk in
    // pieces.
    if (off_ == pending_.size()) {
      if (failed_) co_return Fail(failed_);
      // The server answers a request, and next() compares the answer with salt_, so the request
      // has to be out before anything is read.
      if (!w_) {
        const std::span<const uint8_t> nothing;
        if (auto e = co_await SendRequest(nothing)) co_return Fail(e);
      }
      auto e = co_await next();
      if (e) {
        // The nonce counter or the position in the stream may be lost after such an error, so
        // later reads return it again. An end of stream is not stored.
        if (!e.Is(ErrEOF())) failed_ = e;
        co_return Fail(e);
      }
    }
    const size_t n = std::min(buf.size(), pending_.size() - off_);
    std::memcpy(buf.data(), pending_.data() + off_, n);
    off_ += n;
    co_return n;
  }

  // No frame carries a half-close: the TCP write side is shut, as the protocol's own clients do.
  Error CloseWrite() override { return c_->CloseWrite(); }
  Error Close() override { return c_->Close(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return c_.get(); }

 private:
  // Builds everything that opens the stream: salt, identity headers, sealed fixed header, sealed
  // variable header, then the rest of payload as chunks. Creating w_ here fixes the nonce order
  // for all later writes.
  Result<std::vector<uint8_t>> request(std::span<const uint8_t> payload) {
    // Kept in a member because the response must repeat it.
    salt_ = randomBytes(k_.keyLen);
    std::vector<uint8_t> out(salt_);
    for (size_t i = 0; i < keys_.Identity.size(); ++i) {
      auto h = TCPIdentityHeader(keys_, i, salt_);
      out.insert(out.end(), h.begin(), h.end());
    }
    auto a = k_.tcp(SessionSubkey(keys_.User, salt_));
    if (!a) return Fail(a.error());
    sealer w;
    w.aead = std::move(*a);
    size_t pad = 0;
    // Without payload the header carries 1 to 900 random bytes, so its length does not give away
    // just the address. A random r of 1805 gives 1805 % 900 = 5 and so 6 bytes.
    if (payload.empty()) {
      uint16_t r = 0;
      RAND_bytes(reinterpret_cast<uint8_t*>(&r), 2);
      pad = 1 + r % 900;
    }
    // The variable header has to fit one chunk. With a 7-byte IPv4 address and no padding, 65535 -
    // 7 - 2 leaves 65526 bytes for payload. The longest address takes 259 bytes, so this cannot go
    // below zero.
    const size_t room = kMaxChunk - addr_.size() - 2 - pad;
    const auto first = payload.first(std::min(room, payload.size()));
    std::vector<uint8_t> var(addr_);
    putU16(var, pad);
    auto padding = randomBytes(pad);
    var.insert(var.end(), padding.begin(), padding.end());
    var.insert(var.end(), first.begin(), first.end());
    std::vector<uint8_t> fixed = {0x00};
    putU64(fixed, static_cast<uint64_t>(unixNow(now_)));
    // States the exact size of the variable header, which the server needs to know how much to
    // read next.
    putU16(fixed, var.size());
    // The fixed header takes nonce 0 and the variable header nonce 1; the server opens them in
    // that order.
    w.seal(out, fixed);
    w.seal(out, var);
    w_.emplace(std::move(w));
    // Whatever did not fit into the variable header; nothing is added when it all did.
    w_->chunks(out, payload.subspan(first.size()));
    return out;
  }


  // The response header with its first payload, or the next chunk, into pending_.
  net::Task<Error> next() {
    pending_.clear();
    off_ = 0;
    if (!r_) {
      // Type, time stamp, the echoed request salt and the length of the first payload: 27 bytes
      // for a 16-byte key and 43 for a 32-byte key.
      const size_t headLen = 1 + 8 + k_.keyLen + 2;
      // Salt and sealed header have a fixed size and are read at once, 16 + 27 + 16 = 59 bytes for
      // a 16-byte key.
      std::vector<uint8_t> b(k_.keyLen + headLen + kTag);
      if (auto e = co_await net::ReadFull(*c_, std::span(b))) co_return e;
      auto salt = std::span<const uint8_t>(b).first(k_.keyLen);
      // The server picks its own salt, so the two directions have different subkeys although both
      // start at nonce 0.
      auto a = k_.tcp(SessionSubkey(keys_.User, salt));
      if (!a) co_return a.error();
      r_.emplace();
      r_->aead = std::move(*a);
      auto head = std::span(b).subspan(k_.keyLen);
      if (!r_->open(head)) co_return shadowaead::ErrOpen();
      if (head[0] != 0x01) co_return errHeader();
      const int64_t ts = static_cast<int64_t>(getU64(head.data() + 1));
      if (std::abs(ts - unixNow(now_)) > kMaxSkew) co_return errTimestamp();
      // Ties the response to this very request: an answer recorded from another connection carries
      // another salt.
      if (!std::equal(salt_.begin(), salt_.end(), head.begin() + 9)) co_return errHeader();
      // The length follows the salt; with a 16-byte key it is in head[25] and head[26].
      const size_t n = size_t{head[9 + k_.keyLen]} << 8 | head[10 + k_.keyLen];
      // The first payload has no length chunk of its own, since the header already gave its size.
      co_return co_await readPayload(*c_, *r_, pending_, n);
    }
    co_return co_await readChunk(*c_, *r_, pending_);
  }

  net::ConnPtr c_;
  const Kind& k_;
  Keys keys_;
  engine::Clock now_;
  std::vector<uint8_t> addr_;
  Error refused_;
  std::vector<uint8_t> salt_;
  // Empty until the request was built and the response header was read, respectively; each holds
  // its direction's key and counter.
  std::optional<sealer> w_, r_;
  std::vector<uint8_t> pending_;
  size_t off_ = 0;
  Error failed_;
  net::packet::AsyncMutex lock_;
};

// Packet IDs seen per server session: the newest and a window of 1024 behind it.
struct window {
  uint64_t top = 0;
  bool any = false;
  // A ring indexed by id % 1024. A slot speaks for just one ID inside the current window.
  std::vector<bool> seen = std::vector<bool>(1024);
  // Returns true once per ID and remembers it. With top 5, ID 8 clears slots 6 to 8 and marks 8;
  // ID 7 is then still accepted once, while a second 8 is refused.
  bool Accept(uint64_t id) {
    constexpr uint64_t n = 1024;
    if (!any || id > top) {
      // A jump of 1024 or more leaves no old ID inside the window, so the whole ring is cleared.
      if (!any || id - top >= n) {
        std::fill(seen.begin(), seen.end(), false);
      } else {
        // These slots still hold marks of IDs 1024 lower; left in place they would make skipped
        // IDs look already seen.
        for (uint64_t i = top + 1; i <= id; ++i) seen[i % n] = false;
      }
      any = true;
      top = id;
    } else if (top - id >= n || seen[id % n]) {
      return false;
    }
    seen[id % n] = true;
    return true;
  }
};

class packetConn final : public net::PacketConn {
 public:
  packetConn(net::PacketConnPtr pc, HostPort server, const Kind& k, Keys keys, engine::Clock now)
      : pc_(std::move(pc)), server_(std::move(server)), k_(k), keys_(std::move(keys)), now_(std::move(now)),
        sid_(randomBytes(8)) {}

  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override {
    auto addr = engine::SocksAddr(to);
    if (!addr) co_return Fail(addr.error());
    // The 16-byte header is the session ID followed by the packet ID.
    std::vector<uint8_t> header(sid_);
    // Atomic because writes may run at the same time, and a repeated ID would repeat the nonce
    // under the same session key.
    putU64(header, pid_.fetch_add(1));
    std::vector<uint8_t> body = {0x00};
    putU64(body, static_cast<uint64_t>(unixNow(now_)));
    // No padding is added to packets; the length field is still required.
    putU16(body, 0);
    body.insert(body.end(), addr->begin(), addr->end());
    auto p = reinterpret_cast<const uint8_t*>(buf.data());
    body.insert(body.end(), p, p + buf.size());
    std::vector<uint8_t> pkt;
    if (k_.aes) {
      // With identity keys the first hop must be able to read the header, so it is encrypted under
      // the first of them, otherwise under the user's key.
      pkt = AESBlock(keys_.Identity.empty() ? keys_.User : keys_.Identity[0], header);
      for (size_t i = 0; i < keys_.Identity.size(); ++i) {
        // Each identity header names the next key in the chain by the first 16 bytes of its hash,
        // the user's key being last. The XOR with the packet header makes it differ from packet to
        // packet.
        auto next = blake3::Sum(i + 1 < keys_.Identity.size() ? keys_.Identity[i + 1] : keys_.User, 16);
        for (size_t j = 0; j < 16; ++j) next[j] ^= header[j];
        auto eih = AESBlock(keys_.Identity[i], next);
        pkt.insert(pkt.end(), eih.begin(), eih.end());
      }
      auto a = k_.tcp(SessionSubkey(keys_.User, sid_));
      if (!a) co_return Fail(a.error());
      const size_t at = pkt.size();
      // The nonce is the last 12 header bytes: four of the session ID and all eight of the packet
      // ID.
      pkt.resize(at + body.size() + kTag);
      (*a)->Seal(pkt.data() + at, header.data() + 4, body);
    } else {
      // Here a random 24-byte nonce leads the packet and the AEAD uses the user's key directly, so
      // no subkey is derived and the header is sealed with the body.
      pkt = randomBytes(24);
      auto plain = concat(header, body);
      auto a = k_.udp(keys_.User);
      if (!a) co_return Fail(a.error());
      pkt.resize(24 + plain.size() + kTag);
      (*a)->Seal(pkt.data() + 24, pkt.data(), plain);
    }
    auto pc = pc_;
    auto w = co_await pc->WriteTo(std::as_bytes(std::span(pkt)), server_);
    if (!w) co_return Fail(w.error());
    co_return buf.size();
  }

  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override {
    auto pc = pc_;
    for (;;) {
      auto r = co_await pc->ReadFrom(buf);
      if (!r) co_return Fail(r.error());
      auto got = open(std::span(reinterpret_cast<uint8_t*>(buf.data()), r->first));
      // Packets that do not open, are replayed or belong to another session are dropped.
      if (!got) continue;
      // open decrypts inside buf, so the payload lies behind headers and address and is moved to
      // the front; the ranges may overlap.
      std::memmove(buf.data(), got->second.data(), got->second.size());
      co_return std::make_pair(got->second.size(), got->first);
    }
  }

  Error Close() override { return pc_->Close(); }
  HostPort LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return pc_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return pc_.get(); }

 private:
  Result<std::pair<HostPort, std::span<uint8_t>>> open(std::span<uint8_t> pkt) {
    std::vector<uint8_t> header;
    std::span<uint8_t> plain;
    if (k_.aes) {
      // Guards the fixed offsets below: one header block and at least a tag.
      if (pkt.size() < 16 + kTag) return Fail(errHeader());
      // Replies are encrypted under the user's key and have no identity headers, even when
      // requests do.
      header = AESBlock(keys_.User, pkt.first(16), true);
      // The first eight bytes are the server's session ID, so the key follows when the server
      // starts a new session.
      auto a = k_.tcp(SessionSubkey(keys_.User, std::span(header).first(8)));
      if (!a) return Fail(a.error());
      auto sealed = pkt.subspan(16);
      if (!(*a)->Open(sealed.data(), header.data() + 4, sealed)) return Fail(shadowaead::ErrOpen());
      plain = sealed.first(sealed.size() - kTag);
    } else {
      if (pkt.size() < 24 + 16 + kTag) return Fail(errHeader());
      auto a = k_.udp(keys_.User);
      if (!a) return Fail(a.error());
      auto sealed = pkt.subspan(24);
      if (!(*a)->Open(sealed.data(), pkt.data(), sealed)) return Fail(shadowaead::ErrOpen());
      header.assign(sealed.begin(), sealed.begin() + 16);
      plain = sealed.subspan(16, sealed.size() - kTag - 16);
    }
    // type, timestamp, the client session, padding length
    if (plain.size() < 1 + 8 + 8 + 2 || plain[0] != 0x01) return Fail(errHeader());
    if (std::abs(static_cast<int64_t>(getU64(plain.data() + 1)) - unixNow(now_)) > kMaxSkew)
      return Fail(errTimestamp());
    // The reply must name the session ID this connection sends with, or it belongs to somebody
    // else.
    if (!std::equal(sid_.begin(), sid_.end(), plain.begin() + 9)) return Fail(errHeader());
    const size_t pad = size_t{plain[17]} << 8 | plain[18];
    // The padding length comes from the packet, so it is checked before it is skipped. With pad 10
    // the address starts at byte 29.
    if (plain.size() < 19 + pad) return Fail(errHeader());
    auto rest = plain.subspan(19 + pad);
    auto addr = uot::ParseAddr(rest, uot::SocksForm);
    if (!addr) return Fail(addr.error());
    {
      std::lock_guard lk(mu_);
      // Every server session has its own window, since a new session counts its packets from the
      // start.
      auto& w = windows_[getU64(header.data())];
      // Last of the checks, so a packet refused for another reason does not use up its ID.
      if (!w.Accept(getU64(header.data() + 8))) return Fail(errHeader());
      if (windows_.size() > 16) windows_.erase(windows_.begin());
    }
    return std::make_pair(addr->first, rest.subspan(addr->second));
  }

  net::PacketConnPtr pc_;
  HostPort server_;
  const Kind& k_;
  Keys keys_;
  engine::Clock now_;
  // Chosen once per connection; WriteTo sends and derives its key from it, and open expects it
  // back in replies.
  std::vector<uint8_t> sid_;
  std::atomic<uint64_t> pid_{0};
  // Guards windows_, which concurrent reads would otherwise change at the same time.
  std::mutex mu_;
  std::map<uint64_t, window> windows_;
};

class method final : public engine::Method {
 public:
  method(const Kind& k, Keys keys, engine::Clock now) : k_(k), keys_(std::move(keys)), now_(std::move(now)) {}

  net::Task<Result<net::ConnPtr>> DialConn(net::ConnPtr c, HostPort destination) override {
    // The cast holds because DialEarlyConn below creates nothing but a streamConn.
    auto conn = std::static_pointer_cast<streamConn>(DialEarlyConn(std::move(c), std::move(destination)));
    if (auto e = co_await conn->SendRequestNow()) co_return Fail(e);
    co_return conn;
  }
  net::ConnPtr DialEarlyConn(net::ConnPtr c, HostPort destination) override {
    auto addr = engine::SocksAddr(destination);
    // There is no error return here, so the refusal travels in the connection and comes out of its
    // reads and writes.
    Error refused = addr ? Error() : addr.error();
    return std::make_shared<streamConn>(std::move(c), k_, keys_, now_, addr ? std::move(*addr) : std::vector<uint8_t>{},
                                        refused);
  }
  net::PacketConnPtr DialPacketConn(net::PacketConnPtr pc, HostPort server) override {
    return std::make_shared<packetConn>(std::move(pc), std::move(server), k_, keys_, now_);
  }

 private:
  const Kind& k_;
  Keys keys_;
  engine::Clock now_;
};


// Salts seen within the time window: a request with one of them is a replay.
class saltPool {
 public:
  // False when salt was seen within the window; else it is remembered.
  bool Check(std::span<const uint8_t> salt) {
    // A steady clock, so setting the system time neither frees salts early nor keeps them too
    // long.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(mu_);
    // order_ is sorted by arrival, so clearing stops at the first entry that is young enough. Both
    // containers lose the salt together.
    while (!order_.empty() && now - order_.front().first > kWindow) {
      seen_.erase(order_.front().second);
      order_.pop_front();
    }
    std::string key(salt.begin(), salt.end());
    // Insertion is test and record in one step. A repeated salt does not renew the time of its
    // first entry.
    if (!seen_.insert(key).second) return false;
    order_.emplace_back(now, std::move(key));
    return true;
  }

 private:
  // Twice the allowed clock skew: an older request fails on its time stamp.
  static constexpr auto kWindow = std::chrono::seconds(2 * kMaxSkew);
  std::mutex mu_;
  std::set<std::string> seen_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> order_;
};

// The server's stream once the request was read: the request's payload first, then the client's chunks; the
// response header goes out with the first write.
class serverStreamConn final : public net::Conn {
 public:
  // keys is stored as a reference into the method, which is why Accept sets keep right after
  // construction. r has already opened two frames, so its counter goes on from there.
  serverStreamConn(net::ConnPtr c, const Kind& k, const Keys& keys, engine::Clock now, std::vector<uint8_t> reqSalt,
                   sealer r, std::vector<uint8_t> initial)
      : c_(std::move(c)), k_(k), keys_(keys), now_(std::move(now)), reqSalt_(std::move(reqSalt)), r_(std::move(r)),
        pending_(std::move(initial)) {}

  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    // Keeps the object alive while the coroutine is suspended, even if the caller lets go of it.
    auto self = shared_from_this();
    // A loop, because a chunk may be empty and a read of 0 bytes would tell the caller nothing
    // useful.
    while (off_ == pending_.size()) {
      if (failed_) co_return Fail(failed_);
      auto e = co_await next();
      if (e) {
        // A chunk that does not open ends the stream for good; a read cut short by a deadline does not.
        if (e.Is(shadowaead::ErrOpen())) failed_ = e;
        co_return Fail(e);
      }
    }
    const size_t n = std::min(buf.size(), pending_.size() - off_);
    std::memcpy(buf.data(), pending_.data() + off_, n);
    off_ += n;
    co_return n;
  }

  net::Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    auto self = shared_from_this();
    auto p = std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
    std::vector<uint8_t> out;
    // The response header needs the size of the first payload, so it waits for the first write.
    if (!w_) {
      auto salt = randomBytes(k_.keyLen);
      auto a = k_.tcp(SessionSubkey(keys_.User, salt));
      if (!a) co_return Fail(a.error());
      sealer w;
      w.aead = std::move(*a);
      // No address or padding shares this frame, so the first payload may use the full 65535
      // bytes.
      const auto first = p.first(std::min(kMaxChunk, p.size()));
      out = salt;
      std::vector<uint8_t> fixed = {0x01};
      putU64(fixed, static_cast<uint64_t>(unixNow(now_)));
      // The client compares this with the salt it sent.
      fixed.insert(fixed.end(), reqSalt_.begin(), reqSalt_.end());
      putU16(fixed, first.size());
      w.seal(out, fixed);
      // Sealed without a length chunk in front, as the header has just stated its size.
      w.seal(out, first);
      w_.emplace(std::move(w));
      p = p.subspan(first.size());
    }
    // The rest of a large first write, or all of a later one; nothing is added when the first
    // frame took everything.
    w_->chunks(out, p);
    if (auto e = co_await net::WriteFull(*c_, std::span<const uint8_t>(out))) co_return Fail(e);
    co_return buf.size();
  }

  Error Close() override { return c_->Close(); }
  Error CloseWrite() override { return c_->CloseWrite(); }
  std::shared_ptr<const void> keep;  // the method whose keys this stream uses
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return c_.get(); }

 private:
  net::Task<Error> next() {
    pending_.clear();
    off_ = 0;
    co_return co_await readChunk(*c_, r_, pending_);
  }

  net::ConnPtr c_;
  const Kind& k_;
  const Keys& keys_;
  engine::Clock now_;
  std::vector<uint8_t> reqSalt_;
  sealer r_;
  std::optional<sealer> w_;
  std::vector<uint8_t> pending_;
  size_t off_ = 0;
  Error failed_;
};

// One client session of the packet server: its ID, the server's session answering it, the reply counter and
// the replay window of its packet IDs.
struct serverSession {
  std::vector<uint8_t> client;
  // Drawn anew for each client session; the reply key is derived from it, so reply counters may
  // start at zero.
  std::vector<uint8_t> server = randomBytes(8);
  std::atomic<uint64_t> pid{0};
  window seen;
  // Time of the last accepted packet, by which idle sessions are dropped.
  std::chrono::steady_clock::time_point last;
};

class serverPacketConn final : public engine::ServerPacketConn {
 public:
  serverPacketConn(net::PacketConnPtr pc, const Kind& k, const Keys& keys, engine::Clock now)
      : pc_(std::move(pc)), k_(k), keys_(keys), now_(std::move(now)) {}

  net::Task<Result<engine::ServerDatagram>> ReadPacket(std::span<std::byte> buf) override {
    auto pc = pc_;
    for (;;) {
      auto r = co_await pc->ReadFrom(buf);
      if (!r) co_return Fail(r.error());
      // A packet that open refuses is dropped without a word and the next one is read; just the
      // socket's own errors leave the loop.
      auto d = open(buf.first(r->first), r->second);
      if (d) co_return std::move(*d);
    }
  }

  net::Task<Result<size_t>> WriteBack(const engine::ServerSession& s, std::span<const std::byte> payload,
                                      const HostPort& from) override {
    // State is untyped, so s must come from ReadPacket of this class; a session without state is
    // refused below.
    auto st = std::static_pointer_cast<serverSession>(s.State);
    if (!st) co_return Fail(errHeader());
    auto addr = engine::SocksAddr(from);
    if (!addr) co_return Fail(addr.error());
    std::vector<uint8_t> header(st->server);
    // Takes a new packet ID per reply; with the session ID it forms the nonce of the AES kinds.
    putU64(header, st->pid.fetch_add(1));
    std::vector<uint8_t> body = {0x01};
    putU64(body, static_cast<uint64_t>(unixNow(now_)));
    // Replies repeat the client's session ID, which a request body does not have, so the padding
    // length comes eight bytes later here.
    body.insert(body.end(), st->client.begin(), st->client.end());
    putU16(body, 0);
    body.insert(body.end(), addr->begin(), addr->end());
    auto p = reinterpret_cast<const uint8_t*>(payload.data());
    body.insert(body.end(), p, p + payload.size());
    std::vector<uint8_t> pkt;
    if (k_.aes) {
      // A single header block under the user's key. Replies go straight to the user and need no
      // identity headers.
      pkt = AESBlock(keys_.User, header);
      auto a = k_.tcp(SessionSubkey(keys_.User, st->server));
      if (!a) co_return Fail(a.error());
      pkt.resize(16 + body.size() + kTag);
      (*a)->Seal(pkt.data() + 16, header.data() + 4, body);
    } else {
      pkt = randomBytes(24);
      auto plain = concat(header, body);
      auto a = k_.udp(keys_.User);
      if (!a) co_return Fail(a.error());
      pkt.resize(24 + plain.size() + kTag);
      (*a)->Seal(pkt.data() + 24, pkt.data(), plain);
    }
    auto pc = pc_;
    auto w = co_await pc->WriteTo(std::as_bytes(std::span(pkt)), s.Source);
    if (!w) co_return Fail(w.error());
    co_return payload.size();
  }

  Error Close() override { return pc_->Close(); }
  HostPort LocalAddr() const override { return pc_->LocalAddr(); }
  std::shared_ptr<const void> keep;  // the method whose keys this socket uses

 private:
  // Client sessions idle this long are forgotten.
  static constexpr auto kSessionTimeout = std::chrono::seconds(300);

  std::optional<engine::ServerDatagram> open(std::span<std::byte> raw, const HostPort& source) {
    auto pkt = std::span(reinterpret_cast<uint8_t*>(raw.data()), raw.size());
    std::vector<uint8_t> header;
    std::span<uint8_t> plain;
    if (k_.aes) {
      // Two identity keys mean 32 bytes between the header block and the sealed body.
      const size_t eih = 16 * keys_.Identity.size();
      if (pkt.size() < 16 + eih + kTag) return std::nullopt;
      // The same key choice as in the client's WriteTo: the first identity key when there is one.
      header = AESBlock(keys_.Identity.empty() ? keys_.User : keys_.Identity[0], pkt.first(16), true);
      for (size_t i = 0; i < keys_.Identity.size(); ++i) {
        auto got = AESBlock(keys_.Identity[i], pkt.subspan(16 + 16 * i, 16), true);
        auto want = blake3::Sum(i + 1 < keys_.Identity.size() ? keys_.Identity[i + 1] : keys_.User, 16);
        // Removes the packet header that the sender mixed in, leaving the hash of the next key to
        // compare. The loop checks the whole chain.
        for (size_t j = 0; j < 16; ++j) got[j] ^= header[j];
        if (!std::equal(want.begin(), want.begin() + 16, got.begin())) return std::nullopt;
      }
      auto a = k_.tcp(SessionSubkey(keys_.User, std::span(header).first(8)));
      if (!a) return std::nullopt;
      auto sealed = pkt.subspan(16 + eih);
      if (!(*a)->Open(sealed.data(), header.data() + 4, sealed)) return std::nullopt;
      plain = sealed.first(sealed.size() - kTag);
    } else {
      if (pkt.size() < 24 + 16 + kTag) return std::nullopt;
      auto a = k_.udp(keys_.User);
      if (!a) return std::nullopt;
      auto sealed = pkt.subspan(24);
      if (!(*a)->Open(sealed.data(), pkt.data(), sealed)) return std::nullopt;
      header.assign(sealed.begin(), sealed.begin() + 16);
      plain = sealed.subspan(16, sealed.size() - kTag - 16);
    }
    // type, timestamp, padding length
    if (plain.size() < 1 + 8 + 2 || plain[0] != 0x00) return std::nullopt;
    if (std::abs(static_cast<int64_t>(getU64(plain.data() + 1)) - unixNow(now_)) > kMaxSkew) return std::nullopt;
    const size_t pad = size_t{plain[9]} << 8 | plain[10];
    if (plain.size() < 11 + pad) return std::nullopt;
    auto rest = plain.subspan(11 + pad);
    auto addr = uot::ParseAddr(rest, uot::SocksForm);
    // A target that cannot be reached is refused before a session is looked up or created for it.
    if (!addr || engine::CheckTarget(addr->first)) return std::nullopt;
    std::shared_ptr<serverSession> st;
    {
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lk(mu_);
      const uint64_t id = getU64(header.data());
      auto it = sessions_.find(id);
      if (it == sessions_.end()) {
        // Idle sessions are swept just when an unknown one arrives, so packets of known sessions
        // do not pay for the walk. erase returns the next iterator, which keeps the loop valid.
        for (auto i = sessions_.begin(); i != sessions_.end();) {
          i = now - i->second->last > kSessionTimeout ? sessions_.erase(i) : std::next(i);
        }
        auto fresh = std::make_shared<serverSession>();
        fresh->client.assign(header.begin(), header.begin() + 8);
        it = sessions_.emplace(id, std::move(fresh)).first;
      }
      st = it->second;
      // The window is consulted after authentication and parsing, so a broken packet can neither
      // mark an ID as used nor move the window.
      if (!st->seen.Accept(getU64(header.data() + 8))) return std::nullopt;
      st->last = now;
    }
    // The body was opened in place, so rest still points into the caller's buffer and its offset
    // also holds for raw.
    const size_t at = static_cast<size_t>(rest.data() - pkt.data()) + addr->second;
    engine::ServerDatagram d;
    d.Payload = raw.subspan(at, rest.size() - addr->second);
    d.Destination = std::move(addr->first);
    d.Session.Source = source;
    static const char* digits = "0123456789abcdef";
    // Writes the eight bytes of the session ID as 16 hex digits, 0x0a becoming "0a". A client that
    // changes its address keeps its flow this way.
    for (uint8_t b : st->client) {
      d.Session.Key.push_back(digits[b >> 4]);
      d.Session.Key.push_back(digits[b & 15]);
    }
    // Shared ownership: WriteBack can still answer after the session was swept from the map.
    d.Session.State = st;
    return d;
  }

  net::PacketConnPtr pc_;
  const Kind& k_;
  const Keys& keys_;
  engine::Clock now_;
  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<serverSession>> sessions_;
};

class serverMethod final : public engine::ServerMethod,
                           public std::enable_shared_from_this<serverMethod> {
 public:
  serverMethod(const Kind& k, Keys keys, engine::Clock now) : k_(k), keys_(std::move(keys)), now_(std::move(now)) {}

  net::Task<Result<std::pair<net::ConnPtr, HostPort>>> Accept(net::ConnPtr c) override {
    auto self = shared_from_this();
    std::vector<uint8_t> salt(k_.keyLen);
    if (auto e = co_await net::ReadFull(*c, std::span(salt))) co_return Fail(e);
    // Each identity header is computed anew from the salt and compared, so a client must use the
    // same chain of keys in the same order.
    for (size_t i = 0; i < keys_.Identity.size(); ++i) {
      uint8_t got[16];
      if (auto e = co_await net::ReadFull(*c, std::span(got))) co_return Fail(e);
      const auto want = TCPIdentityHeader(keys_, i, salt);
      if (!std::equal(want.begin(), want.end(), got)) co_return Fail(errHeader());
    }
    auto a = k_.tcp(SessionSubkey(keys_.User, salt));
    if (!a) co_return Fail(a.error());
    sealer r;
    r.aead = std::move(*a);
    // Type, time stamp and length with the tag: 11 + 16 = 27 bytes.
    uint8_t fixed[1 + 8 + 2 + kTag];
    if (auto e = co_await net::ReadFull(*c, std::span(fixed))) co_return Fail(e);
    if (!r.open(std::span(fixed))) co_return Fail(shadowaead::ErrOpen());
    if (fixed[0] != 0x00) co_return Fail(errHeader());
    if (std::abs(static_cast<int64_t>(getU64(fixed + 1)) - unixNow(now_)) > kMaxSkew) co_return Fail(errTimestamp());
    // Checked after the header has opened and its time is valid, so random bytes do not fill the
    // pool. Older requests have failed on the time stamp already.
    if (!salts_.Check(salt)) co_return Fail(Error("ss2022: salt not unique"));
    const size_t n = size_t{fixed[9]} << 8 | fixed[10];
    std::vector<uint8_t> var(n + kTag);
    if (auto e = co_await net::ReadFull(*c, std::span(var))) co_return Fail(e);
    if (!r.open(std::span(var))) co_return Fail(shadowaead::ErrOpen());
    var.resize(n);
    auto addr = uot::ParseAddr(var, uot::SocksForm);
    if (!addr) co_return Fail(addr.error());
    if (auto e = engine::CheckTarget(addr->first)) co_return Fail(e);
    size_t at = addr->second;
    // Address and padding length share one frame with the payload; both steps are checked against
    // its end before anything is read.
    if (var.size() < at + 2) co_return Fail(errHeader());
    const size_t pad = size_t{var[at]} << 8 | var[at + 1];
    at += 2;
    if (var.size() < at + pad) co_return Fail(errHeader());
    at += pad;
    // What follows the padding is the client's first data, handed to the stream so that its first
    // Read returns it.
    std::vector<uint8_t> initial(var.begin() + static_cast<ptrdiff_t>(at), var.end());
    auto conn = std::make_shared<serverStreamConn>(std::move(c), k_, keys_, now_, std::move(salt), std::move(r),
                                                   std::move(initial));
    conn->keep = self;
    co_return std::make_pair(net::ConnPtr(std::move(conn)), std::move(addr->first));
  }

  engine::ServerPacketConnPtr PacketConn(net::PacketConnPtr socket) override {
    auto pc = std::make_shared<serverPacketConn>(std::move(socket), k_, keys_, now_);
    // The socket refers to keys_ of this method, so it has to keep the method alive.
    pc->keep = shared_from_this();
    return pc;
  }

 private:
  const Kind& k_;
  Keys keys_;
  engine::Clock now_;
  // One pool for all streams of the method, as a replay arrives on a new connection.
  saltPool salts_;
};
}  // namespace

// Splits the password at colons and decodes each part. "A:B:C" gives the identity keys A and B and
// the user's key C; a single part is the user's key alone.
Result<Keys> ParseKeys(std::string_view password, size_t keyLen) {
  Keys keys;
  std::vector<std::vector<uint8_t>> all;
  for (;;) {
    const size_t colon = password.find(':');
    auto part = password.substr(0, colon);
    auto d = DecodeBase64(part, Base64::Std);
    if (!d.ok) return Fail(Error("decode key: illegal base64 data at input byte " + std::to_string(d.faultAt)));
    // All keys in the chain must have the length of the method's key.
    if (d.bytes.size() != keyLen) return Fail(Error("bad key length: need " + std::to_string(keyLen) + " bytes"));
    all.emplace_back(d.bytes.begin(), d.bytes.end());
    if (colon == std::string_view::npos) break;
    password.remove_prefix(colon + 1);
  }
  keys.User = std::move(all.back());
  all.pop_back();
  keys.Identity = std::move(all);
  return keys;
}

std::vector<uint8_t> SessionSubkey(std::span<const uint8_t> psk, std::span<const uint8_t> saltOrSession) {
  // The subkey is as long as the key, so it fits the same AEAD.
  return blake3::DeriveKey(kSessionContext, concat(psk, saltOrSession), psk.size());
}

std::vector<uint8_t> AESBlock(std::span<const uint8_t> key, std::span<const uint8_t> block, bool decrypt) {
  // One block more than the result needs, as OpenSSL may ask for up to a block of extra room.
  std::vector<uint8_t> out(16 + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr, key.data(), nullptr,
                    decrypt ? 0 : 1);
  // With padding on, decryption would hold the block back until a final call, which is not made
  // here.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, block.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(16);
  return out;
}

std::vector<uint8_t> TCPIdentityHeader(const Keys& keys, size_t i, std::span<const uint8_t> salt) {
  const auto& ipsk = keys.Identity[i];
  // The salt goes into the key, so the header differs for each connection although the hash it
  // encrypts stays the same.
  auto sub = blake3::DeriveKey(kIdentityContext, concat(ipsk, salt), ipsk.size());
  auto next = blake3::Sum(i + 1 < keys.Identity.size() ? keys.Identity[i + 1] : keys.User, 16);
  return AESBlock(sub, next);
}

std::span<const Kind> Kinds() { return kKinds; }

namespace {

// The method of the named kind for the password; null and *known false when no kind has that name.
template <class M, class Ptr>
Result<Ptr> newOfKind(std::string_view name, std::string_view password, engine::Clock now, bool* known) {
  *known = false;
  for (const auto& k : kKinds) {
    if (k.name != name) continue;
    *known = true;
    auto keys = ParseKeys(password, k.keyLen);
    if (!keys) return Fail(keys.error());
    // Just the AES layouts have room for identity headers, so a chain of keys is an error for the
    // other kinds.
    if (!k.aes && !keys->Identity.empty()) return Fail(Error("identity headers need an AES method"));
    // The object keeps a reference to k, which is valid because kKinds lives as long as the
    // program.
    return Ptr(std::make_shared<M>(k, std::move(*keys), std::move(now)));
  }
  // A null result without an error; the caller must look at known before using it.
  return Ptr();
}

}  // namespace

Result<engine::MethodPtr> NewMethod(std::string_view name, std::string_view password, engine::Clock now,
                                    bool* known) {
  return newOfKind<method, engine::MethodPtr>(name, password, std::move(now), known);
}

Result<engine::ServerMethodPtr> NewServerMethod(std::string_view name, std::string_view password, engine::Clock now,
                                                bool* known) {
  return newOfKind<serverMethod, engine::ServerMethodPtr>(name, password, std::move(now), known);
}

}  // namespace korvel::shadowsocks::ss2022
