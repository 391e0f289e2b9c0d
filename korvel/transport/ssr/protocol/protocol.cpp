/*
 * Looks up a protocol method by name and runs connections through it. PickProtocol builds a
 * template from a static table; the template's StreamConn and PacketConn then wrap a connection
 * together with a fresh instance that holds the per-connection state. On a stream, reads collect
 * raw bytes until the method has decoded some payload and then serve callers from that buffer,
 * while writes encode and send in one step. Datagrams are decoded inside the caller's buffer and
 * encoded into a new one. The shared error objects are defined at the end.
 */
#include "korvel/transport/ssr/protocol/protocol.h"

#include <cstring>
#include <map>

#include "korvel/common/base/format.h"
#include "korvel/common/pool/pool.h"
#include "korvel/transport/ssr/protocol/auth.h"

namespace korvel::ssr::protocol {
namespace {

constexpr size_t kStreamReadSize = 32768;

// The method that changes nothing. It returns the connections themselves instead of wrapping them,
// so traffic skips the buffering in Conn and PacketConn.
class origin final : public Protocol {
 public:
  Error Decode(Bytes& dst, Bytes& src) override {
    dst.insert(dst.end(), src.begin(), src.end());
    src.clear();
    return {};
  }
  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> pkt) override { return pkt; }
  Error Encode(Bytes& dst, std::span<const uint8_t> data) override {
    dst.insert(dst.end(), data.begin(), data.end());
    return {};
  }
  Error EncodePacket(Bytes& dst, std::span<const uint8_t> data) override { return Encode(dst, data); }
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const override { return pc; }
  net::ConnPtr StreamConn(net::ConnPtr c, std::span<const uint8_t>) const override { return c; }
  ProtocolPtr NewConnInstance(std::span<const uint8_t>) const override { return std::make_shared<origin>(); }
  ProtocolPtr NewPacketInstance() const override { return std::make_shared<origin>(); }
};

// overhead is the number of bytes PickProtocol adds to Base::Overhead for the method.
struct entry {
  int overhead;
  ProtocolPtr (*make)(const Base&);
};

// Built on first use, which also avoids depending on static initialization order. std::less<> lets
// find take a string_view without creating a std::string.
const std::map<std::string, entry, std::less<>>& registry() {
  static const std::map<std::string, entry, std::less<>> t = {
      {"origin", {0, &newOrigin}},
      {"auth_sha1_v4", {7, &newAuthSHA1V4}},
      {"auth_aes128_md5", {9, &newAuthAES128MD5}},
      {"auth_aes128_sha1", {9, &newAuthAES128SHA1}},
      {"auth_chain_a", {4, &newAuthChainA}},
      {"auth_chain_b", {4, &newAuthChainB}},
  };
  return t;
}


}  // namespace

ProtocolPtr newOrigin(const Base&) { return std::make_shared<origin>(); }

Result<ProtocolPtr> PickProtocol(std::string_view name, Base& b) {
  auto it = registry().find(name);
  if (it == registry().end()) return Fail(Errorf("protocol %s not supported", name));
  // Added before make runs, because the methods copy b and must see the sum: 16 becomes 20 for
  // auth_chain_a. The caller's b is changed, so a second call with the same b adds again; an
  // unknown name leaves it untouched.
  b.Overhead += it->second.overhead;
  return it->second.make(b);
}

// Default for methods that alter datagrams; those that leave UDP alone override it and return pc.
net::PacketConnPtr Protocol::PacketConn(net::PacketConnPtr pc) const {
  return std::make_shared<protocol::PacketConn>(std::move(pc), NewPacketInstance());
}

net::ConnPtr Protocol::StreamConn(net::ConnPtr c, std::span<const uint8_t> iv) const {
  return std::make_shared<protocol::Conn>(std::move(c), NewConnInstance(iv));
}

net::Task<Result<size_t>> Conn::Read(std::span<std::byte> buf) {
  // Until a frame completes there is nothing to hand over; an empty read would look like the stream's end.
  while (decodedAt_ == decoded_.size()) {
    // Reached only when everything decoded earlier has been handed out, so no payload is lost by
    // clearing.
    decoded_.clear();
    decodedAt_ = 0;
    auto scratch = pool::Get(kStreamReadSize);
    auto n = co_await c_->Read(scratch.Full());
    if (!n) co_return Fail(n.error());
    const auto* b = reinterpret_cast<const uint8_t*>(scratch.data());
    // Appended, not assigned: underDecoded_ may still hold the start of a frame from an earlier
    // read. The copy also lets scratch go at the end of the iteration.
    underDecoded_.insert(underDecoded_.end(), b, b + *n);
    if (auto e = p_->Decode(decoded_, underDecoded_)) co_return Fail(e);
  }
  // Leftover payload waits for later calls: 5000 decoded bytes read through a 2000-byte buffer
  // come out as 2000, 2000 and 1000 without another network read.
  const size_t n = std::min(buf.size(), decoded_.size() - decodedAt_);
  std::memcpy(buf.data(), decoded_.data() + decodedAt_, n);
  decodedAt_ += n;
  co_return n;
}

net::Task<Result<size_t>> Conn::Write(std::span<const std::byte> buf) {
  Bytes out;
  // Only an estimate to save reallocations: 1000 bytes reserve 1381. out still grows if the
  // framing needs more.
  out.reserve(buf.size() + buf.size() / 8 + 256);
  if (auto e = p_->Encode(out, std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size())))
    co_return Fail(e);
  // An empty write can produce no frames once the header has gone out, and then nothing is sent.
  if (out.empty()) co_return 0;
  auto w = co_await c_->Write(std::as_bytes(std::span(out)));
  if (!w) co_return Fail(w.error());
  // Reports the caller's bytes, not the longer encoded size, so callers can compare the result
  // with what they passed in.
  co_return buf.size();
}

net::Task<Result<std::pair<size_t, HostPort>>> PacketConn::ReadFrom(std::span<std::byte> buf) {
  auto r = co_await pc_->ReadFrom(buf);
  if (!r) co_return Fail(r.error());
  // buf has to hold the whole encoded datagram, not just its payload; for the auth_chain methods
  // that can be 134 bytes more.
  auto d = p_->DecodePacket(std::span(reinterpret_cast<uint8_t*>(buf.data()), r->first));
  if (!d) co_return Fail(d.error());
  // The decoded span may lie inside buf, so the move to the front has to allow overlap.
  std::memmove(buf.data(), d->data(), d->size());
  co_return std::make_pair(d->size(), r->second);
}

net::Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> buf, const HostPort& to) {
  Bytes out;
  if (auto e = p_->EncodePacket(out, std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size())))
    co_return Fail(e);
  auto w = co_await pc_->WriteTo(std::as_bytes(std::span(out)), to);
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

// Each accessor returns a reference to one function-local static, so repeated calls yield the same
// object and it is built on first use.
#define SENTINEL(name, text)       \
  const Error& name() {            \
    static const Error e(text);    \
    return e;                      \
  }
SENTINEL(ErrAuthSHA1v4CRC32, "auth_sha1_v4 decode data wrong crc32")
SENTINEL(ErrAuthSHA1v4Length, "auth_sha1_v4 decode data wrong length")
SENTINEL(ErrAuthSHA1v4Adler32, "auth_sha1_v4 decode data wrong adler32")
SENTINEL(ErrAuthAES128MAC, "auth_aes128 decode data wrong mac")
SENTINEL(ErrAuthAES128Length, "auth_aes128 decode data wrong length")
SENTINEL(ErrAuthAES128Checksum, "auth_aes128 decode data wrong checksum")
SENTINEL(ErrAuthChainLength, "auth_chain decode data wrong length")
SENTINEL(ErrAuthChainChecksum, "auth_chain decode data wrong checksum")
#undef SENTINEL

}  // namespace korvel::ssr::protocol
